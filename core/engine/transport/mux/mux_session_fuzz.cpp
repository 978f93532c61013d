// smux or yamux frames from a peer (bit 1 of the first byte picks), through a session of
// either side (bit 0): accepted streams are read until they end, so every frame kind in any
// order reaches the stream code.

#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/mux/smux.h"
#include "core/engine/transport/mux/yamux.h"
#include "tests/fuzz/fuzz_conn.h"

namespace mux = engine::transport::mux;
using engine::awaitable;

static awaitable<void> DrainMuxFuzzStream(engine::ConnPtr s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) break;
  }
  (void)s->Close();
}

static int FuzzMuxSession(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span(data + 1, size - 1), 1 + (data[0] >> 2));
  engine::RunUntilComplete([&]() -> awaitable<void> {
    mux::SessionOptions so;
    so.client = data[0] & 1;
    auto session = (data[0] & 2) ? mux::NewYamuxSession(conn, so) : mux::NewSmuxSession(conn, so);
    for (int i = 0; i < 64; ++i) {
      auto s = co_await session->Accept();
      if (!s) break;
      engine::Spawn(DrainMuxFuzzStream(*s));
    }
    session->Close();
    for (int i = 0; i < 8; ++i) co_await engine::Yield();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzMuxSession(data, size); }
