// What a server sends back on a client stream: the stream status (with its error text),
// then echoed datagrams read through the client's packet stream, or a Brutal answer.

#include "core/engine/transport/mux/protocol.h"
#include "tests/fuzz/fuzz_conn.h"

namespace mux = engine::transport::mux;
using engine::awaitable;

static int FuzzMuxStatus(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span(data + 1, size - 1), 1 + (data[0] >> 1));
  engine::RunUntilComplete([&]() -> awaitable<void> {
    if (data[0] & 1) {
      auto rate = co_await mux::ReadBrutalResponse(*conn);
      (void)rate;
      co_return;
    }
    auto s = co_await mux::ReadStreamStatus(*conn);
    (void)s;
    auto v = co_await mux::ReadVString(*conn);
    (void)v;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzMuxStatus(data, size); }
