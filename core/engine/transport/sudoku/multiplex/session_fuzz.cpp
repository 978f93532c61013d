// The multiplex read loop on arbitrary carrier bytes, as a server (streams accepted and read
// to their end) and as a client (three streams opened first), chosen by the first byte.
//
// Whatever arrives, the session ends when the input does, leaves no stream or pending open
// behind, gives back every unread byte it counted, and no stream reads more payload than the
// input carried.

#include <cstdlib>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/sudoku/multiplex/session.h"
#include "tests/fuzz/fuzz_conn.h"

namespace mux = engine::transport::sudoku::multiplex;
using engine::awaitable;

static awaitable<void> DrainMuxStream(engine::ConnPtr s, size_t* total, int* open) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) break;
    *total += *r;
  }
  (void)s->Close();
  --*open;
}

static int FuzzMux(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool server = data[0] & 1;
  const size_t chunk = 1 + (data[0] >> 1);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span(data + 1, size - 1), chunk);
  mux::SessionOptions options;
  options.Keepalive = engine::Duration::zero();
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto made = server ? mux::NewServerSession(conn, options) : mux::NewClientSession(conn, options);
    if (!made) std::abort();
    mux::SessionPtr session = *made;
    size_t total = 0;
    int open = 0;
    if (!server) {
      for (int i = 0; i < 3; ++i) {
        auto s = co_await session->OpenStream({});
        if (!s) break;
        ++open;
        engine::Spawn(DrainMuxStream(*s, &total, &open));
      }
    }
    if (server) {
      for (;;) {
        auto a = co_await session->AcceptStream();
        if (!a) break;
        ++open;
        engine::Spawn(DrainMuxStream(a->Stream, &total, &open));
      }
    }
    co_await session->Done().Wait();
    for (int i = 0; i < 1000 && open > 0; ++i) co_await engine::Yield();
    if (open != 0 || session->StreamCount() != 0 || session->PendingAccepts() != 0) std::abort();
    if (session->Unread() != 0 || total > size) std::abort();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzMux(data, size); }
