// A carrier's first bytes as the server half reads them: the session preface with its
// filler, then the first stream request. The first byte sets the read size.

#include "core/engine/transport/mux/protocol.h"
#include "tests/fuzz/fuzz_conn.h"

namespace mux = engine::transport::mux;
using engine::awaitable;

static int FuzzMuxPreface(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span(data + 1, size - 1), 1 + data[0]);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto p = co_await mux::ReadPreface(*conn);
    if (!p) co_return;
    engine::ConnPtr c = conn;
    if (p->padding) c = mux::NewPaddingConn(conn);
    auto req = co_await mux::ReadStreamRequest(*c);
    (void)req;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzMuxPreface(data, size); }
