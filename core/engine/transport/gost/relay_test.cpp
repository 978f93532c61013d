/*
 * Checks the relay client's wire format against byte scripts, without a network. A scripted
 * connection feeds bytes to the code under test and records each write as its own entry, so the
 * tests can compare exact frames and how many writes produced them. Each coroutine runs inside
 * RunFor with a five-second limit, and its result is copied to a variable outside or checked in
 * place. The request and write tables use an empty error text to mean success; a case that should
 * fail must also leave the connection unwritten.
 */
#include "core/engine/transport/gost/relay.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"

namespace engine::transport::gost {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(std::string_view s) { return {s.begin(), s.end()}; }

// Reads hand out the scripted input; writes are kept whole.
class ScriptConn final : public Conn {
 public:
  explicit ScriptConn(Bytes in = {}) : in_(std::move(in)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Running out of script is the end of the stream, which is how the cut-off responses below
    // come to fail.
    if (pos_ >= in_.size()) co_return ErrEOF;
    // A read may return fewer bytes than asked for when the script runs short, so the caller has
    // to loop to fill a fixed-size field.
    size_t n = std::min(b.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + long(pos_), n, b.begin());
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // One entry per call, so a header and a payload sent separately would show up as two writes.
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  // Shows how far the reader went, which reveals whether a response parser took bytes belonging to
  // the stream behind it.
  size_t Consumed() const { return pos_; }
  std::vector<Bytes> writes;

 private:
  Bytes in_;
  size_t pos_ = 0;
};

// A request is a four-byte head (version 1, command, two-byte length) and then features, each a
// type byte, a two-byte length and a payload. The head's length counts the features only. For "tcp
// ipv4" the address feature takes 3 + 7 bytes and the network feature 3 + 2, giving 15.
TEST(GostRelay, Requests) {
  // The network feature closes each expected request: type 4, length 2, then the network number, 0
  // for TCP and 1 for UDP.
  const Bytes net0 = {4, 0, 2, 0, 0}, net1 = {4, 0, 2, 0, 1};
  struct Case {
    std::string name;
    uint8_t cmd;
    std::string target;
    uint16_t network;
    std::string user, pass;
    Bytes want;
    std::string err;
  };
  // User name and password each carry a one-byte length, so 255 is the longest that fits and 256
  // must be refused.
  const std::string u255(255, 'u'), u256(256, 'u');
  // The payload is 1 + 255 + 1 + 1 = 258 bytes, hence the length 0x01 0x02. With its three-byte
  // feature header and the five-byte network feature that makes 266, the 0x01 0x0A in the expected
  // head.
  Bytes auth255 = {1, 0x01, 0x02, 255};
  auth255.insert(auth255.end(), u255.begin(), u255.end());
  auth255.push_back(1);
  auth255.push_back('p');
  const Case cases[] = {
      {"tcp ipv4", kCmdConnect, "1.2.3.4:80", kNetworkTCP, "", "",
       Cat({{1, 0x01, 0, 15}, {2, 0, 7, 1, 1, 2, 3, 4, 0, 80}, net0})},
      {"forward mode", kCmdConnect, "", kNetworkTCP, "", "", Cat({{1, 0x01, 0, 5}, net0})},
      {"forward mode with user", kCmdConnect, "", kNetworkTCP, "ab", "c",
       Cat({{1, 0x01, 0, 13}, {1, 0, 5, 2, 'a', 'b', 1, 'c'}, net0})},
      {"udp mapped ipv4", kCmdConnect | kCmdUDP, "[::ffff:10.0.0.1]:53", kNetworkUDP, "", "",
       Cat({{1, 0x81, 0, 15}, {2, 0, 7, 1, 10, 0, 0, 1, 0, 53}, net1})},
      {"ipv6", kCmdConnect, "[2001:db8::1]:443", kNetworkTCP, "", "",
       Cat({{1, 0x01, 0, 27}, {2, 0, 19, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}, net0})},
      {"name with password only", kCmdConnect, "example.com:65535", kNetworkTCP, "", "pw",
       Cat({{1, 0x01, 0, 30}, {1, 0, 4, 0, 2, 'p', 'w'}, {2, 0, 15, 3, 11}, Str("example.com"), {0xFF, 0xFF}, net0})},
      {"port 0", kCmdConnect, "1.2.3.4:0", kNetworkTCP, "", "", Cat({{1, 0x01, 0, 15}, {2, 0, 7, 1, 1, 2, 3, 4, 0, 0}, net0})},
      {"user of 255", kCmdConnect, "", kNetworkTCP, u255, "p",
       Cat({{1, 0x01, 0x01, 0x0A}, {1, 0x01, 0x02}, Bytes(auth255.begin() + 3, auth255.end()), net0})},
      {"user of 256", kCmdConnect, "1.2.3.4:80", kNetworkTCP, u256, "", {}, "gost relay username or password too long"},
      {"password of 256", kCmdConnect, "1.2.3.4:80", kNetworkTCP, "u", u256, {}, "gost relay username or password too long"},
      {"port 65536", kCmdConnect, "1.2.3.4:65536", kNetworkTCP, "", "", {}, "invalid relay target port in \"1.2.3.4:65536\""},
      {"port text", kCmdConnect, "1.2.3.4:http", kNetworkTCP, "", "", {}, "invalid relay target port in \"1.2.3.4:http\""},
      {"no port", kCmdConnect, "1.2.3.4", kNetworkTCP, "", "", {}, "invalid relay target address \"1.2.3.4\": "},
      {"name of 256", kCmdConnect, std::string(256, 'a') + ":1", kNetworkTCP, "", "", {}, "relay target host too long"},
  };
  for (const auto& c : cases) {
    ScriptConn conn;
    Result<void> r = Ok();
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      r = co_await writeRelayRequest(conn, c.cmd, c.target, c.network, c.user, c.pass);
    }));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      // The whole request has to leave in a single write.
      ASSERT_EQ(conn.writes.size(), 1u) << c.name;
      EXPECT_EQ(conn.writes[0], c.want) << c.name;
    } else {
      // Only the start is compared, because the "no port" message goes on with the address
      // parser's own text after the colon.
      EXPECT_TRUE(!r && r.error().Message().starts_with(c.err)) << c.name << ": " << (r ? "ok" : r.error().Message());
      // Bad input has to be found before anything is sent, so that the server never sees half a
      // request.
      EXPECT_TRUE(conn.writes.empty()) << c.name;
    }
  }
}

// The feature length is a two-byte field, so 65535 payload bytes are the last that fit and 65536
// must give an error instead of a wrapped length of 0.
TEST(GostRelay, FeatureLimits) {
  EXPECT_TRUE(encodeRelayFeature(2, Bytes(65535)));
  auto big = encodeRelayFeature(2, Bytes(65536));
  EXPECT_TRUE(!big && big.error().Message() == "gost relay feature payload too large");
}

// A response is a four-byte head (version, status, two-byte feature length) followed by that many
// feature bytes, which are skipped. The trailing 'x' in the success cases stands for the first
// stream byte and must stay unread: five feature bytes mean 4 + 5 = 9 consumed.
TEST(GostRelay, Responses) {
  struct Case {
    std::string name;
    Bytes in;
    std::string err;  // empty: success
    size_t consumed;  // bytes read by the response, when it succeeds
  };
  const Case cases[] = {
      {"success", {1, 0, 0, 0, 'x'}, "", 4},
      {"five feature bytes skipped", {1, 0, 0, 5, 9, 9, 9, 9, 9, 'x'}, "", 9},
      {"unauthorized", {1, 2, 0, 0}, "gost relay connect failed with status 0x02 (unauthorized)"},
      {"internal error", {1, 8, 0, 0}, "gost relay connect failed with status 0x08 (internal server error)"},
      {"unknown status", {1, 9, 0, 0}, "gost relay connect failed with status 0x09 (unknown)"},
      {"high status", {1, 0xAB, 0, 0}, "gost relay connect failed with status 0xab (unknown)"},
      {"bad version", {5, 0, 0, 0}, "gost relay bad version: 5"},
      {"short head", {1, 0}, "unexpected EOF"},
      {"features cut", {1, 0, 0, 5, 1, 2}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    ScriptConn conn(c.in);
    Result<void> r = Ok();
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { r = co_await readRelayConnectResponse(conn); }));
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(conn.Consumed(), c.consumed) << c.name;
    } else {
      EXPECT_TRUE(!r && r.error().Message() == c.err) << c.name << ": " << (r ? "ok" : r.error().Message());
    }
  }
}

// Datagrams arrive as a two-byte big-endian length and the payload. The script holds one of 300
// bytes (0x01 0x2C), one of 3 and an empty one.
TEST(GostRelay, DatagramsRead) {
  Bytes big(300);
  // A counting pattern lets the check below tell the first 100 bytes from any other part of the
  // datagram.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
  auto conn = std::make_shared<ScriptConn>(Cat({{0x01, 0x2C}, big, {0x00, 0x03}, Str("abc"), {0x00, 0x00}}));
  relayPacketConn pc(conn, NetAddr("udp", AddrPort(IP::V4(10, 0, 0, 1), 53)));
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Bytes buf(100);
    auto d = co_await pc.ReadFrom(buf);
    // The buffer is filled with the first 100 bytes and the error reports the cut. The other 200
    // must be dropped from the stream, or the next read would take payload bytes for a length.
    EXPECT_TRUE(!d && Is(d.error(), ErrShortBuffer));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
    d = co_await pc.ReadFrom(buf);
    EXPECT_TRUE(d && d->n == 3);
    if (d) {
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), Str("abc"));
      // The stream carries no sender address, so the packet reports the one the association was
      // bound to.
      EXPECT_EQ(d->addr.String(), "10.0.0.1:53");
    }
    d = co_await pc.ReadFrom(buf);
    // An empty datagram is a valid result of zero bytes, distinct from the end of the script,
    // which the next read reports as an error.
    EXPECT_TRUE(d && d->n == 0);
    d = co_await pc.ReadFrom(buf);
    EXPECT_FALSE(d);
  }));
}

// An association serves one target. An absent address or one equal to the bound address is
// accepted, with the IPv4-mapped IPv6 form counting as equal to plain IPv4; another port or host
// is refused.
TEST(GostRelay, DatagramsWritten) {
  struct Case {
    std::string name;
    NetAddr bound, to;
    size_t size;
    std::string err;
  };
  const NetAddr v4("udp", AddrPort(IP::V4(10, 0, 0, 1), 53));
  const Case cases[] = {
      {"no address", v4, {}, 5, ""},
      {"same address", v4, v4, 5, ""},
      {"mapped form of the same address", v4, NetAddr("udp", AddrPort(IP::MustParse("::ffff:10.0.0.1"), 53)), 5, ""},
      {"same name", NetAddr::Host("udp", "example.com", 53), NetAddr::Host("udp", "example.com", 53), 5, ""},
      {"other port", v4, NetAddr("udp", AddrPort(IP::V4(10, 0, 0, 1), 54)), 5,
       "gost relay udp association is bound to 10.0.0.1:53, got 10.0.0.1:54"},
      {"other address", v4, NetAddr("udp", AddrPort(IP::V4(10, 0, 0, 2), 53)), 5,
       "gost relay udp association is bound to 10.0.0.1:53, got 10.0.0.2:53"},
      {"largest", v4, {}, 65535, ""},
      {"too large", v4, {}, 65536, "gost relay udp packet too large: 65536"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptConn>();
    relayPacketConn pc(conn, c.bound);
    Bytes payload(c.size, 0x5A);
    Result<size_t> r = size_t(0);
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { r = co_await pc.WriteTo(payload, c.to); }));
    if (c.err.empty()) {
      EXPECT_TRUE(r && *r == c.size) << c.name;
      ASSERT_EQ(conn->writes.size(), 1u) << c.name;
      // Length and payload must go out together in one write: 5 bytes start with 00 05, 65535 with
      // FF FF.
      EXPECT_EQ(conn->writes[0], Cat({{uint8_t(c.size >> 8), uint8_t(c.size)}, payload})) << c.name;
    } else {
      EXPECT_TRUE(!r && r.error().Message() == c.err) << c.name << ": " << (r ? "ok" : r.error().Message());
      EXPECT_TRUE(conn->writes.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace engine::transport::gost
