// The WebSocket frame reader of the tunnel's ws mode on arbitrary bytes, as the server and as
// the client, read in pieces of every size.
//
// What a read delivers is never more than the input carried, and what the reader wrote back
// (control answers, a close) is whole frames with payloads of at most 125 bytes.

#include <cstdlib>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/sudoku/obfs/httpmask/ws.h"

namespace httpmask = engine::transport::sudoku::httpmask;

namespace {

engine::awaitable<void> runOne(std::vector<uint8_t> input, bool client, size_t chunk) {
  auto raw = std::make_shared<engine::ScriptedConn>(input);
  auto ws = httpmask::newWSStreamConn(raw, client);
  std::vector<uint8_t> buf(chunk);
  size_t total = 0;
  for (;;) {
    auto n = co_await ws->Read(buf);
    if (!n) break;
    if (*n == 0 || *n > chunk) std::abort();
    total += *n;
  }
  if (total > input.size()) std::abort();
  const auto& out = raw->output;
  for (size_t at = 0; at < out.size();) {
    if (out.size() - at < 2) std::abort();
    const uint8_t op = out[at] & 0x0f;
    if ((out[at] & 0x80) == 0 || (op != 0x8 && op != 0xA)) std::abort();
    const bool masked = (out[at + 1] & 0x80) != 0;
    if (masked != client) std::abort();
    const size_t len = out[at + 1] & 0x7f;
    if (len > 125) std::abort();
    at += 2 + (masked ? 4 : 0) + len;
    if (at > out.size()) std::abort();
  }
  (void)ws->Close();
  for (int i = 0; i < 4; ++i) co_await engine::Yield();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t ctl = data[0];
  std::vector<uint8_t> input(data + 1, data + size);
  const bool client = (ctl & 0x80) != 0;
  const size_t chunk = size_t(ctl & 0x7f) + 1;
  engine::RunUntilComplete([&input, client, chunk] { return runOne(input, client, chunk); });
  return 0;
}
