// What a JLS server reads from anyone: the ClientHello records, the proof check over the
// hello and the two hellos' proof data. The first byte picks the read size.

#include "core/engine/transport/jls/internal.h"
#include "tests/fuzz/fuzz_conn.h"

namespace ji = engine::transport::jls::internal;
using engine::awaitable;

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const std::vector<engine::transport::jls::User> users = {{"a", "password"}, {"b", "other"}};
  (void)ji::jlsServerHelloAuthData(in);
  (void)ji::checkClientHello(in, users);
  auto raw = std::make_shared<engine::fuzzing::InputConn>(in, 1 + data[0] * 16);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto hello = co_await ji::readClientHello(*raw);
    if (hello) (void)ji::checkClientHello(*hello, users);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
