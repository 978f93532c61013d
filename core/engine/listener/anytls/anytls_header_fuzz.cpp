// The header an AnyTLS client sends before its session: a digest, a padding length and the
// padding, read from a peer that splits it at any sizes (the first byte gives the chunk).

#include "core/engine/listener/anytls/anytls.h"
#include "core/engine/transport/anytls/client.h"
#include "tests/fuzz/fuzz_conn.h"

using engine::awaitable;

static int FuzzAnyTLSHeader(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span(data + 1, size - 1), 1 + data[0]);
  auto users = std::make_shared<engine::listener::anytls::UserMap>();
  (*users)[engine::transport::anytls::PasswordSha256("password")] = "user";
  engine::RunUntilComplete([&]() -> awaitable<void> {
    auto user = co_await engine::listener::anytls::ReadHeader(conn, users);
    (void)user;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzAnyTLSHeader(data, size); }
