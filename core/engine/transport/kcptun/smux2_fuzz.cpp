// smux version 2 frames from a peer through a session of either side (bit 0 of the first
// byte): accepted streams are read and written until they end, so window updates, data and
// closes in any order reach the stream code.

#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/mux/smux.h"
#include "tests/fuzz/fuzz_conn.h"

namespace mux = engine::transport::mux;
using engine::awaitable;

static awaitable<void> DrainSmux2FuzzStream(engine::ConnPtr s) {
  std::vector<uint8_t> buf(4096, 'x');
  for (int i = 0; i < 16; ++i) {
    auto r = co_await s->Read(buf);
    if (!r) break;
    (void)s->SetWriteDeadline(engine::SteadyClock::now() + std::chrono::milliseconds(1));
    auto w = co_await s->Write(std::span(buf).first(*r));
    if (!w) break;
  }
  (void)s->Close();
}

static int FuzzSmux2(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span(data + 1, size - 1), 1 + (data[0] >> 2));
  engine::RunUntilComplete([&]() -> awaitable<void> {
    mux::SessionOptions so;
    so.client = data[0] & 1;
    mux::SmuxConfig cfg;
    cfg.version = 2;
    cfg.max_stream_buffer = 4096;
    auto session = mux::NewSmuxSession(conn, so, cfg);
    for (int i = 0; i < 64; ++i) {
      auto s = co_await session->Accept();
      if (!s) break;
      engine::Spawn(DrainSmux2FuzzStream(*s));
    }
    session->Close();
    for (int i = 0; i < 8; ++i) co_await engine::Yield();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzSmux2(data, size); }
