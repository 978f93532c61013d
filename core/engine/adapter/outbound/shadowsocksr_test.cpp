/*
 * Exercises the ssr adapter from construction to the bytes on the wire, without a network. A table
 * pins which cipher, plug-in and protocol names build an adapter and the exact error text of the
 * rest. Two tests run StreamConnContext over a scripted connection and compare the writes it
 * recorded, and the last passes scripted datagrams through ssrPacketConn in both directions. The
 * coroutine lambdas check with EXPECT, because the plain return inside ASSERT does not compile in
 * a coroutine; ASSERT is kept for the code around RunFor.
 */
#include "core/engine/adapter/outbound/shadowsocksr.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/shadowsocks/shadowstream/stream.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

ShadowSocksROption SSROpt(std::string cipher, std::string obfs = "plain", std::string protocol = "origin") {
  ShadowSocksROption o;
  o.Name = "ssr";
  o.Server = "127.0.0.1";
  o.Port = 8388;
  o.Password = "ssr-pass";
  o.Cipher = std::move(cipher);
  o.Obfs = std::move(obfs);
  o.Protocol = std::move(protocol);
  return o;
}

TEST(ShadowSocksRAdapter, ConstructionTable) {
  const auto kdf = transport::shadowsocks::core::Kdf("ssr-pass", 16);
  // Rows that expect an error leave keyLen and ivSize at zero, and neither is read for them. An
  // ivSize of 0 in a built row means that no stream cipher is expected, so the keyLen of 16 given
  // there is not compared.
  struct Case {
    std::string cipher, obfs, protocol;
    std::string err;  // empty: built
    size_t keyLen;
    int ivSize;
  } cases[] = {
      {"none", "plain", "origin", "", 16, 0},
      {"dummy", "plain", "origin", "", 16, 0},
      {"None", "plain", "origin", "ssr 127.0.0.1:8388 cipher: None initialize error: cipher not supported"},
      // The table takes "DUMMY", but only the exact name means no cipher here.
      {"DUMMY", "plain", "origin", "DUMMY is not none or a supported stream cipher in ssr"},
      {"aes-256-gcm", "plain", "origin", "aes-256-gcm is not none or a supported stream cipher in ssr"},
      {"rc4-md5", "plain", "origin", "", 16, 16},
      {"RC4-MD5", "plain", "origin", "", 16, 16},
      {"aes-256-cfb", "plain", "origin", "", 32, 16},
      {"chacha20-ietf", "plain", "origin", "", 32, 12},
      {"aes-128-ctr", "tls1.2_ticket_auth", "auth_chain_a", "", 16, 16},
      {"dummy", "Plain", "origin", "ssr 127.0.0.1:8388 initialize obfs error: Obfs Plain not supported"},
      {"dummy", "plain", "AUTH_SHA1_V4",
       "ssr 127.0.0.1:8388 initialize protocol error: protocol AUTH_SHA1_V4 not supported"},
  };
  for (const auto& c : cases) {
    auto a = NewShadowSocksR(SSROpt(c.cipher, c.obfs, c.protocol));
    // The message is compared in full, so rewording an error in the adapter fails here. The test
    // for failure comes first because error() is only meaningful on a failed result.
    if (!c.err.empty()) {
      ASSERT_FALSE(a) << c.cipher;
      EXPECT_EQ(a.error().Message(), c.err) << c.cipher;
      continue;
    }
    ASSERT_TRUE(a) << c.cipher << ": " << a.error().Message();
    EXPECT_EQ((*a)->Type(), AdapterType::ShadowsocksR);
    // The cast gives null both for an empty pointer and for a cipher of another kind, so the
    // "none" and "dummy" rows accept either form.
    auto* sc = dynamic_cast<const transport::shadowsocks::core::StreamCipher*>((*a)->Cipher().get());
    if (c.ivSize == 0) {
      EXPECT_EQ(sc, nullptr) << c.cipher;
    } else {
      ASSERT_NE(sc, nullptr) << c.cipher;
      EXPECT_EQ(sc->Key.size(), c.keyLen) << c.cipher;
      EXPECT_EQ(int(sc->cipher->IVSize()), c.ivSize) << c.cipher;
    }
  }
}

// With plain, no cipher and origin, the first bytes on the wire are the target's address.
TEST(ShadowSocksRAdapter, FirstBytesAreTheTarget) {
  // An empty host makes the address come from ip. The port follows in network order: 443 is 0x01
  // 0xbb and 80 is 0x00 0x50. In the domain row 11 is the length of "example.org", written ahead
  // of its letters.
  struct Case {
    std::string host;
    IP ip;
    uint16_t port;
    std::vector<uint8_t> want;
  } cases[] = {
      {"", IP::V4(10, 1, 2, 3), 443, {0x01, 10, 1, 2, 3, 0x01, 0xbb}},
      {"example.org", IP(), 80, {0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0x00, 0x50}},
  };
  for (const auto& c : cases) {
    auto a = NewShadowSocksR(SSROpt("none"));
    ASSERT_TRUE(a);
    auto raw = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
    Metadata m;
    m.Host = c.host;
    m.DstIP = c.ip;
    m.DstPort = c.port;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto s = co_await (*a)->StreamConnContext({}, raw, m);
      EXPECT_TRUE(s);
      // No layer at all: the connection comes back as it went in.
      if (s) EXPECT_EQ(s->get(), raw.get());
    }));
    // One write is part of the expectation: an address sent in two pieces would fail even if the
    // joined bytes were right.
    ASSERT_EQ(raw->writes.size(), 1u) << c.host;
    EXPECT_EQ(raw->writes[0], c.want) << c.host;
  }
}

// With a stream cipher the IV leaves first, then the address and later writes enciphered.
TEST(ShadowSocksRAdapter, StreamCipherUnderOrigin) {
  auto a = NewShadowSocksR(SSROpt("aes-256-cfb"));
  ASSERT_TRUE(a);
  auto raw = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
  Metadata m;
  m.DstIP = IP::V4(1, 2, 3, 4);
  m.DstPort = 53;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto s = co_await (*a)->StreamConnContext({}, raw, m);
    EXPECT_TRUE(s);
  }));
  // The first write is the bare 16-byte IV and the second is the enciphered address, so merging
  // the two would break the indexes used below.
  ASSERT_EQ(raw->writes.size(), 2u);
  ASSERT_EQ(raw->writes[0].size(), 16u);
  auto* sc = dynamic_cast<const transport::shadowsocks::core::StreamCipher*>((*a)->Cipher().get());
  ASSERT_NE(sc, nullptr);
  std::vector<uint8_t> plain(raw->writes[1]);
  // The decrypter is keyed by the adapter's own cipher and started from the IV that was really
  // sent, which proves the receiver can read the stream. It works in place on a copy, leaving the
  // recorded write as it was. The result is seven bytes: type 0x01, four address bytes and port 53
  // as 0x00 0x35.
  sc->cipher->Decrypter(raw->writes[0])->XORKeyStream(plain.data(), plain.data(), plain.size());
  EXPECT_EQ(plain, (std::vector<uint8_t>{0x01, 1, 2, 3, 4, 0x00, 0x35}));
}

// A packet connection that hands out scripted datagrams and records what is sent.
class ScriptedPacketConn final : public PacketConn {
 public:
  // Handed out front first, one for each ReadFrom. An empty element is an empty datagram and is
  // delivered with a length of 0; only an empty list reads as ErrEOF.
  std::vector<std::vector<uint8_t>> in;
  // The bytes are copied because the span given to WriteTo belongs to the caller and need not
  // outlive the call.
  std::vector<std::pair<std::vector<uint8_t>, NetAddr>> sent;
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    if (in.empty()) co_return ErrEOF;
    auto d = in.front();
    in.erase(in.begin());
    // A datagram longer than the buffer is cut to fit and its tail is lost, since the whole
    // datagram has already left the queue.
    size_t n = std::min(d.size(), b.size());
    std::copy_n(d.begin(), n, b.begin());
    co_return Datagram{n, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 8388))};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr a) override {
    sent.emplace_back(std::vector<uint8_t>(b.begin(), b.end()), a);
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 5000)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
};

TEST(ShadowSocksRAdapter, PacketConnAddresses) {
  const NetAddr server("udp", AddrPort(IP::V4(127, 0, 0, 1), 8388));
  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
    std::string err;  // empty: delivered
    std::vector<uint8_t> payload;
    std::string from;
  } cases[] = {
      {"ipv4", {0x01, 8, 8, 4, 4, 0x00, 0x35, 'h', 'i'}, "", {'h', 'i'}, "8.8.4.4:53"},
      {"ipv4 empty payload", {0x01, 8, 8, 4, 4, 0x00, 0x35}, "", {}, "8.8.4.4:53"},
      {"ipv6",
       {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb, 'x'},
       "",
       {'x'},
       "[2001:db8::1]:443"},
      {"domain", {0x03, 1, 'a', 0x00, 0x50, 'x'}, "parse addr error"},
      {"empty", {}, "parse addr error"},
      {"short ipv4", {0x01, 8, 8, 4}, "parse addr error"},
      {"other type", {0x05, 1, 2, 3, 4, 5, 6, 7}, "parse addr error"},
  };
  for (bool wait : {false, true}) {
    for (const auto& c : cases) {
      auto raw = std::make_shared<ScriptedPacketConn>();
      raw->in.push_back(c.datagram);
      ssrPacketConn pc(raw, server);
      EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
        std::vector<uint8_t> payload;
        NetAddr from;
        Error err;
        if (wait) {
          auto p = co_await pc.WaitReadFrom();
          if (p) {
            auto b = p->data.Bytes();
            payload.assign(b.begin(), b.end());
            from = p->addr;
          } else {
            err = p.error();
          }
        } else {
          std::vector<uint8_t> b(64);
          auto d = co_await pc.ReadFrom(b);
          if (d) {
            // The payload is taken from the start of the buffer, so ReadFrom has to move it over
            // the address header and return the payload length alone.
            payload.assign(b.begin(), b.begin() + std::ptrdiff_t(d->n));
            from = d->addr;
          } else {
            err = d.error();
          }
        }
        if (c.err.empty()) {
          EXPECT_FALSE(err) << c.name << ": " << err.Message();
          EXPECT_EQ(payload, c.payload) << c.name;
          EXPECT_EQ(from.String(), c.from) << c.name;
        } else {
          EXPECT_EQ(err.Message(), c.err) << c.name;
        }
      }));
    }
  }
  // Sending: the address and the payload, to the server whatever the target.
  auto raw = std::make_shared<ScriptedPacketConn>();
  ssrPacketConn pc(raw, server);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    const uint8_t p[] = {'q'};
    auto n = co_await pc.WriteTo(p, NetAddr("udp", AddrPort(IP::V4(9, 9, 9, 9), 53)));
    // The count covers the caller's payload: 1 for "q", although eight bytes leave for the server.
    EXPECT_TRUE(n && *n == 1);
  }));
  ASSERT_EQ(raw->sent.size(), 1u);
  EXPECT_EQ(raw->sent[0].first, (std::vector<uint8_t>{0x01, 9, 9, 9, 9, 0x00, 0x35, 'q'}));
  EXPECT_EQ(raw->sent[0].second.String(), server.String());
}

}  // namespace
}  // namespace engine::adapter::outbound
