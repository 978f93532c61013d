// A SOCKS4/4a client's bytes at the server's handshake. The first byte picks the read size
// and whether a user id is checked.

#include "core/engine/transport/socks4/socks4.h"
#include "tests/fuzz/fuzz_conn.h"

namespace socks4 = engine::transport::socks4;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  engine::fuzzing::InputConn conn(std::span<const uint8_t>(data + 1, size - 1), 1 + (data[0] & 0x3f));
  socks4::Verifier verify;
  if (data[0] & 0x40) verify = [](std::string_view user, std::string_view) { return user == "user"; };
  engine::RunUntilComplete([&]() -> engine::awaitable<void> { (void)co_await socks4::ServerHandshake(conn, verify); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
