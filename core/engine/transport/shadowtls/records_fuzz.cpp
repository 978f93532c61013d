// What a ShadowTLS server reads from anyone and what its client reads from the network: the
// first byte picks the reader (the server's hello checks, the version-3 handshake reader
// under the TLS client, the version-3 and version-2 data streams) and the read size.

#include "core/engine/transport/shadowtls/internal.h"
#include "tests/fuzz/fuzz_conn.h"

namespace st = engine::transport::shadowtls;
namespace sti = engine::transport::shadowtls::internal;
using engine::awaitable;

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const std::vector<st::User> users = {{"a", "password"}, {"b", "other"}};
  switch (data[0] & 3) {
    case 0: {
      (void)sti::extractServerName(in);
      (void)sti::verifyClientHello(in, users);
      (void)sti::isServerHelloSupportTLS13(in);
      return 0;
    }
    default:
      break;
  }
  auto raw = std::make_shared<engine::fuzzing::InputConn>(in, 1 + (data[0] >> 2) * 32);
  engine::ConnPtr c;
  switch (data[0] & 3) {
    case 1: c = std::make_shared<sti::StreamWrapper>(raw, "password"); break;
    case 2: {
      sti::HMAC h("password");
      h.Write(std::string_view("S"));
      c = std::make_shared<sti::VerifiedConn>(raw, h, h, std::optional<sti::HMAC>(h));
      break;
    }
    default: c = std::make_shared<sti::ShadowConn>(raw); break;
  }
  engine::RunUntilComplete([&]() -> awaitable<void> {
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 512; i++) {
      auto n = co_await c->Read(buf);
      if (!n) break;
    }
  });
  (void)c->Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
