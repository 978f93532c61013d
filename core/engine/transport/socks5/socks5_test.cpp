/*
 * Checks the SOCKS address conversions, the UDP datagram codec and both SOCKS5 handshakes. The
 * conversions are compared with literal wire bytes. The handshakes run over a ScriptedConn that
 * supplies the peer's bytes and records what is written, so each case states one side of the
 * dialogue and the expected other side. Tables name the error text too, which makes the wording of
 * the messages part of what is tested.
 */
#include "core/engine/transport/socks5/socks5.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/scripted_conn.h"

namespace engine::transport::socks5 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Joins pieces of a message in wire order, so lengths and text stay visible in the cases.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SocksAddr, ParseAndText) {
  EXPECT_EQ(ParseAddr("1.2.3.4:80"), (Bytes{1, 1, 2, 3, 4, 0, 80}));
  // The mapped form collapses to the same 7 bytes as the plain IPv4 text.
  EXPECT_EQ(ParseAddr("[::ffff:1.2.3.4]:80"), (Bytes{1, 1, 2, 3, 4, 0, 80}));
  Addr v6 = ParseAddr("[2001:db8::1]:53");
  EXPECT_EQ(v6.size(), 19u);
  EXPECT_EQ(v6[0], kAtypIPv6);
  // The two sides of the one-byte length limit: 255 characters encode to 1 + 1 + 255 + 2 = 259
  // bytes, and 256 are refused.
  std::string name255(255, 'a'), name256(256, 'a');
  EXPECT_EQ(ParseAddr(name255 + ":1").size(), 259u);
  EXPECT_TRUE(ParseAddr(name256 + ":1").empty());
  // In turn: no port, a port above 65535, two signed ports and an empty port.
  for (auto bad : {"example.com", "example.com:65536", "example.com:-1", "example.com:+1", "a:"})
    EXPECT_TRUE(ParseAddr(bad).empty()) << bad;

  // AddrFromStdAddrPort keeps the 16-byte form, and only AddrString turns it back into dotted
  // text.
  Addr mapped = AddrFromStdAddrPort(AddrPort(IP::MustParse("::ffff:1.2.3.4"), 80));
  EXPECT_EQ(mapped.size(), 19u);
  EXPECT_EQ(AddrString(mapped), "1.2.3.4:80");
  EXPECT_EQ(AddrString(AddrFromStdAddrPort(AddrPort(IP::IPv6Loopback(), 53))), "[::1]:53");
  EXPECT_EQ(AddrString(ParseAddr("a.b:443")), "a.b:443");
  // Type 9 is unknown, so the result is the bare colon used for unreadable addresses.
  EXPECT_EQ(AddrString(Bytes{9, 1, 2}), ":");
  // An AddrPort without a valid address encodes as an all-zero IPv6 address.
  EXPECT_EQ(AddrFromStdAddrPort(AddrPort()).size(), 19u);
  // A domain name has no IP address to return, even though its wire form is valid.
  EXPECT_FALSE(AddrUDPAddr(ParseAddr("a.b:443")));
  EXPECT_EQ(AddrUDPAddr(ParseAddr("1.2.3.4:80"))->String(), "1.2.3.4:80");
  EXPECT_EQ(ParseAddrToSocksAddr(NetAddr("udp", AddrPort(IP::MustParse("::ffff:9.9.9.9"), 53))),
            (Bytes{1, 9, 9, 9, 9, 0, 53}));
  EXPECT_EQ(ParseAddrToSocksAddr(NetAddr::Host("tcp", "x.y", 1)), ParseAddr("x.y:1"));
  EXPECT_TRUE(ParseAddrToSocksAddr(NetAddr()).empty());
}

TEST(SocksAddr, PutAddrInPlaceWithEitherNumbering) {
  struct Case {
    NetAddr addr;
    Bytes socks;  // empty: refused
  };
  std::string name255(255, 'h');
  const Case cases[] = {
      {NetAddr("udp", AddrPort(IP::V4(1, 2, 3, 4), 80)), {1, 1, 2, 3, 4, 0, 80}},
      {NetAddr("udp", AddrPort(IP::MustParse("::ffff:1.2.3.4"), 0x1234)), {1, 1, 2, 3, 4, 0x12, 0x34}},
      {NetAddr("udp", AddrPort(IP::IPv6Loopback(), 53)), {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}},
      {NetAddr::Host("tcp", "a.b", 443), Cat({{3, 3}, Str("a.b"), {1, 187}})},
      {NetAddr::Host("tcp", name255, 1), Cat({{3, 255}, Str(name255), {0, 1}})},
      {NetAddr::Host("tcp", name255 + "h", 1), {}},
      {NetAddr(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.String());
    uint8_t out[kMaxAddrLen];
    auto n = PutAddr(out, c.addr);
    // The result must be a failure exactly where the case lists no bytes.
    EXPECT_EQ(bool(n), !c.socks.empty());
    // Stops before n is dereferenced, and where there are no bytes to compare.
    if (!n || c.socks.empty()) continue;
    EXPECT_EQ(Bytes(out, out + *n), c.socks);
    // The datagram numbering of UDP over TCP (0, 2, 1) changes only the type byte.
    auto m = PutAddr(out, c.addr, AddrTypes{0, 2, 1});
    EXPECT_TRUE(m && *m == *n);
    // Translates the type byte from 1, 3, 4 to 0, 2, 1 for IPv4, domain and IPv6.
    const uint8_t want = c.socks[0] == kAtypIPv4 ? 0 : c.socks[0] == kAtypDomainName ? 2 : 1;
    EXPECT_EQ(out[0], want);
    EXPECT_TRUE(std::equal(c.socks.begin() + 1, c.socks.end(), out + 1));
  }
}

TEST(SocksAddr, ReadAddrLimits) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    ScriptedConn c(Bytes{3, 0, 0, 80, 1, 1, 2, 3, 4, 0, 80, 7});
    // One byte less than kMaxAddrLen, which is 259.
    uint8_t small[258];
    auto s = co_await ReadAddr(c, small);
    EXPECT_TRUE(!s && Is(s.error(), ErrShortBuffer));
    EXPECT_EQ(c.Unread(), 12u);  // nothing was read
    uint8_t buf[kMaxAddrLen];
    auto a = co_await ReadAddr(c, buf);
    EXPECT_TRUE(a && a->size() == 4);  // a domain of length 0
    auto b = co_await ReadAddr0(c);
    EXPECT_TRUE(b && *b == (Bytes{1, 1, 2, 3, 4, 0, 80}));
    auto bad = co_await ReadAddr(c, buf);
    // The 8 is ReadAddr's own code for an unknown type, not a byte from the stream.
    EXPECT_TRUE(!bad && SocksErrorCode(bad.error()) == 8);
    EXPECT_EQ(bad.error().Message(), "SOCKS error: 8");
    // The IPv4 type calls for six more bytes but two follow, so the input ends in the middle of a
    // read.
    ScriptedConn cut(Bytes{1, 1, 2});
    auto e = co_await ReadAddr(cut, buf);
    EXPECT_TRUE(!e && Is(e.error(), ErrUnexpectedEOF));
  }));
}

TEST(SocksUDP, Codec) {
  struct Case {
    Bytes in;
    std::string err;
  };
  // Each failing input passes the checks that come before the one it is meant to hit. The last
  // failing one has a known type but 7 bytes, where IPv4 needs 10.
  const Case cases[] = {
      {{0, 0, 0, 1}, "insufficient length of packet"},
      {{0, 1, 0, 1, 1, 1, 1, 1, 0, 1}, "reserved fields should be zero"},
      {{0, 0, 1, 1, 1, 1, 1, 1, 0, 1}, "discarding fragmented payload"},
      {{0, 0, 0, 7, 1, 2, 3}, "failed to read UDP header"},
      {{0, 0, 0, 1, 1, 2, 3}, "failed to read UDP header"},
      {{0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'h', 'i'}, ""},
  };
  for (const auto& c : cases) {
    auto d = DecodeUDPPacket(c.in);
    EXPECT_EQ(d.err ? d.err.Message() : "", c.err);
    if (c.err.empty()) {
      EXPECT_EQ(AddrString(d.addr), "1.2.3.4:53");
      EXPECT_EQ(Bytes(d.payload.begin(), d.payload.end()), Str("hi"));
    }
  }
  // With an unknown type the payload is all that follows the three header bytes: 7 - 3 = 4.
  auto h = DecodeUDPPacket(Bytes{0, 0, 0, 7, 1, 2, 3});
  EXPECT_TRUE(h.addr.empty());
  EXPECT_EQ(h.payload.size(), 4u);  // from byte 3
  // Gives the same bytes as the table's valid datagram, so encoding and decoding agree.
  auto enc = EncodeUDPPacket(ParseAddr("1.2.3.4:53"), Str("hi"));
  EXPECT_TRUE(enc && *enc == (Bytes{0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'h', 'i'}));
  EXPECT_EQ(EncodeUDPPacket({}, Str("x")).error().Message(), "address is invalid");
}

TEST(Socks5Server, Handshakes) {
  // The request alone, without the method list; cases put the negotiation in front of it.
  const Bytes connect = Cat({{5, 1, 0}, ParseAddr("example.com:443")});
  const Bytes reply_ok = {5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38};  // bound 127.0.0.1:1080
  Verifier alice = [](std::string_view u, std::string_view p) { return u == "alice" && p == "pw"; };
  struct Case {
    std::string name;
    Bytes in;
    bool with_auth;
    Bytes out;
    std::string err;
    // Still set after a wrong password, but empty when no authenticator checked the name.
    std::string user;
    // Stays 0 when the handshake ends before the request. A refused BIND is still recorded as 2.
    uint8_t command;
  };
  const Case cases[] = {
      {"no auth", Cat({{5, 1, 0}, connect}), false, Cat({{5, 0}, reply_ok}), "", "", 1},
      {"auth ok", Cat({{5, 1, 2, 1, 5}, Str("alice"), {2}, Str("pw"), connect}), true,
       Cat({{5, 2, 1, 0}, reply_ok}), "", "alice", 1},
      {"auth wrong password", Cat({{5, 1, 2, 1, 5}, Str("alice"), {1}, Str("x")}), true, {5, 2, 1, 1}, "auth failed",
       "alice", 0},
      {"auth empty user", {5, 1, 2, 1, 0}, true, {5, 2, 1, 1}, "auth failed", "", 0},
      {"auth empty password", Cat({{5, 1, 2, 1, 1}, Str("a"), {0}}), true, {5, 2, 1, 1}, "auth failed", "a", 0},
      // The server asks for user/password even from a client that offered none.
      {"auth but client offers none", {5, 1, 0}, true, {5, 2}, "EOF", "", 0},
      {"only user/password, no authenticator", Cat({{5, 1, 2, 1, 3}, Str("bob"), {1}, Str("z"), connect}), false,
       Cat({{5, 2, 1, 0}, reply_ok}), "", "", 1},
      {"only user/password, empty password", Cat({{5, 1, 2, 1, 3}, Str("bob"), {0}}), false, {5, 2, 1, 1},
       "auth failed", "", 0},
      {"bind refused", Cat({{5, 1, 0, 5, 2, 0}, ParseAddr("1.2.3.4:80")}), false, {5, 0}, "SOCKS error: 7", "", 2},
      {"udp associate", Cat({{5, 1, 0, 5, 3, 0}, ParseAddr("0.0.0.0:0")}), false, Cat({{5, 0}, reply_ok}), "", "", 3},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      ScriptedConn conn(c.in);
      // An empty Verifier stands for a server with no authentication set up.
      auto r = co_await ServerHandshake(conn, c.with_auth ? alice : Verifier());
      EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.name;
      EXPECT_EQ(conn.output, c.out) << c.name;
      EXPECT_EQ(r.user, c.user) << c.name;
      EXPECT_EQ(r.command, c.command) << c.name;
      if (c.err.empty() && c.command == 1) {
        EXPECT_EQ(AddrString(r.addr), "example.com:443") << c.name;
      }
    })) << c.name;
  }
}

TEST(Socks5Client, Handshakes) {
  const Bytes bound = {5, 0, 0, 1, 10, 0, 0, 1, 0, 99};
  Addr dst = ParseAddr("a.b:80");
  struct Case {
    std::string name;
    Bytes in;
    bool creds;
    std::string err;
    // Only the start of the output is compared. An empty prefix matches any output, so the failing
    // cases leave it empty and rely on the error text.
    Bytes out_prefix;
  };
  const Case cases[] = {
      {"no auth", Cat({{5, 0}, bound}), false, "", Cat({{5, 1, 0, 5, 1, 0}, dst})},
      {"user/password", Cat({{5, 2, 1, 0}, bound}), true, "", Cat({{5, 1, 2, 1, 1}, Str("u"), {1}, Str("p")})},
      {"rejected", {5, 2, 1, 1}, true, "rejected username/password", {}},
      {"auth without credentials", {5, 2}, false, "auth failed", {}},
      {"version", {4, 0}, false, "SOCKS version error", {}},
      {"need auth", {5, 0xff}, false, "SOCKS need auth", {}},
      {"reply code", {5, 0, 5, 5, 0}, false, "SOCKS error: 5", {}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      ScriptedConn conn(c.in);
      std::optional<Credentials> creds;
      if (c.creds) creds = Credentials{"u", "p"};
      auto r = co_await ClientHandshake(conn, dst, kCmdConnect, creds);
      EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.name;
      if (r) {
        EXPECT_EQ(AddrString(*r), "10.0.0.1:99") << c.name;
      }
      // std::min keeps the range inside the output when less was written than the prefix holds;
      // the expectation then fails instead of reading past the end.
      EXPECT_TRUE(std::equal(c.out_prefix.begin(), c.out_prefix.end(), conn.output.begin(),
                             conn.output.begin() + std::min(conn.output.size(), c.out_prefix.size())) &&
                  conn.output.size() >= c.out_prefix.size())
          << c.name;
      if (c.name == "reply code") {
        EXPECT_EQ(conn.Unread(), 0u);  // the bound address was not read (none was sent)
        // The server's code can be recovered as a value as well as from the message.
        EXPECT_EQ(SocksErrorCode(r.error()), 5);
      }
    })) << c.name;
  }
}

}  // namespace
}  // namespace engine::transport::socks5
