// SOCKS5 from outside: a client's bytes at the server's handshake (with and without
// RFC 1929 authentication), a server's replies at the client's handshake, and UDP
// datagrams of an association. The first byte picks the reader (and the read size).

#include <algorithm>
#include <cstdlib>

#include "core/engine/transport/socks5/socks5.h"
#include "tests/fuzz/fuzz_conn.h"

namespace socks5 = engine::transport::socks5;
using engine::awaitable;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t chunk = 1 + (data[0] >> 2);
  switch (data[0] & 3) {
    case 0:
    case 1: {
      engine::fuzzing::InputConn conn(in, chunk);
      socks5::Verifier verify;
      if (data[0] & 1) verify = [](std::string_view u, std::string_view p) { return u == "user" && p == "pass"; };
      engine::RunUntilComplete([&]() -> awaitable<void> {
        auto r = co_await socks5::ServerHandshake(conn, verify);
        if (!r.err) (void)socks5::AddrString(r.addr);
      });
      break;
    }
    case 2: {
      engine::fuzzing::InputConn conn(in, chunk);
      const socks5::Addr dest = socks5::ParseAddr("example.com:443");
      std::optional<socks5::Credentials> creds;
      if (data[0] & 4) creds = socks5::Credentials{"user", "pass"};
      engine::RunUntilComplete([&]() -> awaitable<void> {
        auto bound = co_await socks5::ClientHandshake(conn, dest, socks5::kCmdUDPAssociate, creds);
        if (bound) {
          (void)socks5::AddrString(*bound);
          (void)socks5::AddrUDPAddr(*bound);
        }
      });
      break;
    }
    case 3: {
      auto d = socks5::DecodeUDPPacket(in);
      if (d.err) break;
      (void)socks5::AddrString(d.addr);
      (void)socks5::AddrUDPAddr(d.addr);
      // A datagram that decodes encodes back to the same bytes.
      auto again = socks5::EncodeUDPPacket(d.addr, d.payload);
      if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
      break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
