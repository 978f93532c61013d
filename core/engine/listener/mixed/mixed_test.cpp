/*
 * Runs the mixed listener on real loopback ports and speaks its protocols from the client's side.
 * What a listener accepts lands in a FakeTunnel, where EachProtocol picks up the record, checks
 * its metadata and sends bytes back to the client. The LAN address lists belong to the whole
 * process, so each test sets them before it dials, and the test that narrows them opens them again
 * at its end. RunFor bounds the runs, so a stall fails the test instead of hanging it.
 */
#include "core/engine/listener/mixed/mixed.h"

#include <gtest/gtest.h>

#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::mixed {
namespace {

using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;
using testing::ReadN;
using testing::ReadUntil;
namespace stdtls = component::tls::stdtls;

// Admits all IPv4 and IPv6 sources and empties the other two lists, so that nothing set by an
// earlier test decides who is served.
void AllowAllForMixed() {
  inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  inbound::SetDisAllowedIPs({});
  inbound::SetSkipAuthPrefixes({});
}

// "u:p" in Basic form.
const std::string kConnectWithCredentials =
    "CONNECT 1.1.1.1:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n";
const std::vector<uint8_t> kSocks4Connect = {4, 1, 1, 0xbb, 1, 1, 1, 1, 0};

// Speaks one protocol on a fresh stream and checks what reached the tunnel.
awaitable<void> EachProtocol(ConnPtr c, int which, std::shared_ptr<FakeTunnel> t, std::string in_name) {
  switch (which) {
    case 0: {
      auto r = co_await transport::socks5::ClientHandshake(*c, transport::socks5::ParseAddr("1.1.1.1:443"),
                                                           transport::socks5::kCmdConnect, std::nullopt);
      EXPECT_TRUE(r);
      break;
    }
    case 1: {
      (void)co_await c->Write(kSocks4Connect);
      // The eight reply bytes must be read off here, or the check for "pong" below would meet them
      // first.
      EXPECT_EQ((co_await ReadN(*c, 8)).size(), 8u);
      break;
    }
    default: {
      (void)co_await c->Write(AsBytes("CONNECT 1.1.1.1:443 HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(co_await ReadUntil(*c, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
      break;
    }
  }
  auto seen = co_await NextOf(t->tcp);
  EXPECT_TRUE(seen) << which;
  if (!seen) co_return;
  // A CONNECT request is recorded as HTTPS, though the client spoke plain HTTP to the proxy.
  constant::Type want = which == 0 ? constant::Type::SOCKS5 : which == 1 ? constant::Type::SOCKS4 : constant::Type::HTTPS;
  EXPECT_EQ(seen->metadata->Type, want);
  EXPECT_EQ(seen->metadata->DstIP.String(), "1.1.1.1");
  EXPECT_EQ(seen->metadata->DstPort, 443);
  EXPECT_EQ(seen->metadata->InName, in_name);
  (void)co_await seen->conn->Write(AsBytes("pong"));
  EXPECT_EQ(co_await ReadN(*c, 4), "pong") << which;
  (void)seen->conn->Close();
  (void)c->Close();
}

TEST(Mixed, ThreeProtocolsOnOnePort) {
  AllowAllForMixed();
  EXPECT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    auto l = New("127.0.0.1:0", t);
    EXPECT_TRUE(l);
    if (!l) co_return;
    // Port 0 lets the system choose, so the real port has to be read from the listener.
    auto at = *AddrPort::Parse((*l)->Address());
    // A silent client holds only its own task: the others are served meanwhile.
    auto silent = co_await DialTCP({}, at);
    EXPECT_TRUE(silent);
    for (int which = 0; which < 3; which++) {
      auto c = co_await DialTCP({}, at);
      EXPECT_TRUE(c);
      if (!c) co_return;
      co_await EachProtocol(*c, which, t, "DEFAULT-MIXED");
    }
    if (silent) (void)(*silent)->Close();
    (void)(*l)->Close();
    // Closed: the port refuses new clients.
    auto after = co_await DialTCP({}, at);
    EXPECT_FALSE(after);
  }));
}

// The same port logic behind TLS, where the first byte is that of the decrypted stream. It also
// shows that an inbound name given by the caller is used in place of "DEFAULT-MIXED".
TEST(Mixed, UnderTLS) {
  AllowAllForMixed();
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const Additions tls_name{inbound::WithInName("tls-mixed")};
  EXPECT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    config::AuthServer s;
    s.Listen = "127.0.0.1:0";
    s.Certificate = pair->cert_pem;
    s.PrivateKey = pair->key_pem;
    auto l = NewWithConfig(inbound::ListenConfig(), s, t, tls_name);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    if (!l) co_return;
    auto at = *AddrPort::Parse((*l)->Address());
    auto cfg = std::make_shared<stdtls::Config>();
    // The key pair was made on the spot, so no root would vouch for it.
    cfg->insecure_skip_verify = true;
    // Steps from 0 to 2: SOCKS5 and HTTP are tried, SOCKS4 is left out.
    for (int which = 0; which <= 2; which += 2) {
      auto raw = co_await DialTCP({}, at);
      EXPECT_TRUE(raw);
      if (!raw) co_return;
      auto tc = co_await stdtls::ClientTLS({}, *raw, cfg);
      EXPECT_TRUE(tc) << (tc ? "" : tc.error().Message());
      if (!tc) co_return;
      co_await EachProtocol(*tc, which, t, "tls-mixed");
    }
    // HTTP inside TLS: an origin-form request is answered 400 in the clear of the TLS stream.
    auto raw = co_await DialTCP({}, at);
    auto tc = co_await stdtls::ClientTLS({}, *raw, cfg);
    EXPECT_TRUE(tc);
    if (tc) {
      (void)co_await (*tc)->Write(AsBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string head = co_await ReadUntil(**tc, "\r\n\r\n");
      EXPECT_TRUE(head.starts_with("HTTP/1.1 400 Bad Request")) << head;
      (void)(*tc)->Close();
    }
    // REALITY settings with a certificate are refused.
    s.RealityConfig.PrivateKey = "key";
    // The settings still hold the certificate from above, and that is the conflict. It is found
    // when the listener is made, before any client connects.
    auto bad = NewWithConfig(inbound::ListenConfig(), s, t);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().Message(), "certificate is unavailable in reality");
    }
    (void)(*l)->Close();
  }));
}

TEST(Mixed, LanListsGovernTheDefaultPortOnly) {
  inbound::SetAllowedIPs({*Prefix::Parse("10.0.0.0/8")});  // loopback is outside
  inbound::SetDisAllowedIPs({});
  const Additions entry_name{inbound::WithInName("entry")};
  EXPECT_TRUE(RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    auto legacy = New("127.0.0.1:0", t);
    config::AuthServer own;
    own.Listen = "127.0.0.1:0";
    own.AuthStore = auth::NewAuthStore(component::auth::NewAuthenticator({{"u", "p"}}));  // its own users
    auto entry = NewWithConfig(inbound::ListenConfig(), own, t, entry_name);
    config::AuthServer none;
    none.Listen = "127.0.0.1:0";
    none.AuthStore = auth::NewAuthStore(nullptr);
    auto empty = NewWithConfig(inbound::ListenConfig(), none, t, entry_name);
    EXPECT_TRUE(empty);
    if (!empty) co_return;
    EXPECT_TRUE(legacy && entry);
    if (!legacy || !entry) co_return;
    auto refused = co_await DialTCP({}, *AddrPort::Parse((*legacy)->Address()));
    EXPECT_TRUE(refused);
    if (refused) {
      (void)co_await (*refused)->Write(AsBytes("CONNECT 1.1.1.1:443 HTTP/1.1\r\n\r\n"));
      uint8_t b[1];
      // The connection itself succeeds, since the refusal comes after the accept. It shows as a
      // failed read with no reply before it.
      auto r = co_await (*refused)->Read(b);
      EXPECT_FALSE(r);  // closed without a word
    }
    auto served = co_await DialTCP({}, *AddrPort::Parse((*entry)->Address()));
    EXPECT_TRUE(served);
    if (served) {
      (void)co_await (*served)->Write(testing::AsBytes(kConnectWithCredentials));
      EXPECT_EQ(co_await ReadUntil(**served, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen);
      if (seen) {
        // The name from the credentials must reach the metadata.
        EXPECT_EQ(seen->metadata->InUser, "u");
        (void)seen->conn->Close();
      }
      (void)(*served)->Close();
    }
    // An entry with an empty users list asks nobody for credentials: the LAN lists apply.
    auto openEntry = co_await DialTCP({}, *AddrPort::Parse((*empty)->Address()));
    EXPECT_TRUE(openEntry);
    if (openEntry) {
      (void)co_await (*openEntry)->Write(testing::AsBytes("CONNECT 1.1.1.1:443 HTTP/1.1\r\n\r\n"));
      uint8_t b[1];
      auto r = co_await (*openEntry)->Read(b);
      EXPECT_FALSE(r);
    }
    (void)(*empty)->Close();
    (void)(*legacy)->Close();
    (void)(*entry)->Close();
  }));
  // Opens the lists again for tests that run later in the same program.
  AllowAllForMixed();
}

}  // namespace
}  // namespace engine::listener::mixed
