// An HTTP proxy's answer to CONNECT: the response head (status line, headers, the bytes
// behind it) read by the http outbound over a stream already open to the proxy. The first
// byte picks the read size.

#include "core/engine/adapter/outbound/http.h"
#include "tests/fuzz/fuzz_conn.h"

namespace outbound = engine::adapter::outbound;
using engine::awaitable;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto adapter = [] {
    outbound::HttpOption o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = 3128;
    o.UserName = "user";
    o.Password = "pass";
    return *outbound::NewHttp(o);
  }();
  auto raw = std::make_shared<engine::fuzzing::InputConn>(std::span<const uint8_t>(data + 1, size - 1), 1 + data[0] * 8);
  engine::constant::Metadata m;
  m.Host = "example.com";
  m.DstPort = 443;
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto c = co_await adapter->StreamConnContext(engine::Context::Background(), raw, m);
    if (!c) co_return;
    uint8_t buf[512];
    for (int i = 0; i < 64; i++) {
      auto n = co_await (*c)->Read(buf);
      if (!n) break;
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
