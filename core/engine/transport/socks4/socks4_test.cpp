/*
 * Runs the SOCKS4 server handshake on scripted client bytes and compares the error text, address,
 * user id and exact reply. One table covers both address forms, a refused user and requests that
 * end before a reply. A separate run checks the longest user id that is accepted.
 */
#include "core/engine/transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/scripted_conn.h"

namespace engine::transport::socks4 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Joins header bytes, text and terminators, so that a case reads in wire order.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Socks4Server, Handshakes) {
  Verifier only_bob = [](std::string_view u, std::string_view) { return u == "bob"; };
  struct Case {
    std::string name;
    Bytes in;
    // True passes only_bob; false passes an empty Verifier, which lets any user id through.
    bool auth;
    std::string addr, user, err;
    // Empty where the handshake fails before it writes a reply.
    Bytes out;
  };
  const Case cases[] = {
      {"socks4", Cat({{4, 1, 0, 80, 1, 2, 3, 4}, Str("bob"), {0}}), false, "1.2.3.4:80", "bob", "",
       {0, 90, 0, 80, 1, 2, 3, 4}},
      {"socks4a", Cat({{4, 1, 1, 187, 0, 0, 0, 1}, Str("u"), {0}, Str("example.com"), {0}}), false,
       "example.com:443", "u", "", {0, 90, 1, 187, 0, 0, 0, 1}},
      {"0.0.0.0 reads no domain", Cat({{4, 1, 0, 80, 0, 0, 0, 0}, {0}}), false, "0.0.0.0:80", "", "",
       {0, 90, 0, 80, 0, 0, 0, 0}},
      {"refused user", Cat({{4, 1, 0, 80, 1, 2, 3, 4}, Str("eve"), {0}}), true, "1.2.3.4:80", "eve",
       "request rejected because the client program and identd report different user-ids",
       {0, 93, 0, 80, 1, 2, 3, 4}},
      {"version", {5, 1, 0, 80, 1, 2, 3, 4}, false, "", "", "version code mismatched", {}},
      {"bind", {4, 2, 0, 80, 1, 2, 3, 4}, false, "", "", "command not supported", {}},
      {"long user id", Cat({{4, 1, 0, 80, 1, 2, 3, 4}, Bytes(257, 'a'), {0}}), false, "", "",
       "readUntilNull: data too long", {}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      ScriptedConn conn(c.in);
      auto r = co_await ServerHandshake(conn, c.auth ? only_bob : Verifier());
      EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.name;
      // The refused user still has an address here, because addr is filled before the verifier
      // runs.
      EXPECT_EQ(r.addr, c.addr) << c.name;
      EXPECT_EQ(r.user, c.user) << c.name;
      EXPECT_EQ(conn.output, c.out) << c.name;
    })) << c.name;
  }
  // 256 bytes of user id are still accepted.
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // One byte shorter than the table's long user id: the 0 arrives when exactly 256 bytes are
    // held.
    ScriptedConn conn(Cat({{4, 1, 0, 80, 1, 2, 3, 4}, Bytes(256, 'a'), {0}}));
    auto r = co_await ServerHandshake(conn, Verifier());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.user.size(), 256u);
  }));
}

}  // namespace
}  // namespace engine::transport::socks4
