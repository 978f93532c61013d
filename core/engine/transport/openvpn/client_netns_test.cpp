// The client against openvpn 2.6 as a server (`server 10.8.0.0 255.255.255.0`, topology
// subnet, a kernel tun) in a network namespace of the test's own: the whole handshake (hard
// reset, TLS, key method 2, push request and reply) and then an ICMP echo to the server's
// tunnel address 10.8.0.1 through the data channel, for several ciphers and protections over
// UDP and TCP; and a server certificate without server-auth usage refused.
// Needs root (namespace and tun) and openvpn; without them the test fails.

#include <gtest/gtest.h>

#include <cstring>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/openvpn/client.h"
#include "core/engine/transport/openvpn/server_fixture_test.h"

namespace engine::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::Material;
using testing::ReadFile;
using testing::TestMaterial;
using testing::EnterNamespace;
using testing::EchoRequest;
namespace itd = zup::interop::dialer;

// One row of the table: how the server is started and how the client is configured. The test
// compares the negotiated cipher with data_ciphers as a whole string, so a row that expects
// success must name exactly one cipher there.
struct Case {
  const char* name;
  bool tcp;
  std::string data_ciphers;  // the server's list
  std::string client_cipher;
  std::string auth;
  std::string protection;  // "", "tls-crypt", "tls-auth"
  std::string server_cert = "server";
  // Null means the handshake must succeed. Otherwise the text is searched for as a substring, so a
  // row can give just the stable part of a longer error.
  const char* want_error = nullptr;  // a handshake that must fail, with this text inside
};

// Filled in by the coroutine and checked by the test body afterwards, since gtest's ASSERT macros
// contain a plain return, which a coroutine can't have.
struct Result_ {
  bool ok = false;
  std::string error;
  PushReply push;
  std::string cipher;
  bool echoed = false;
};

// Runs one client from config to echo. Each early exit leaves its reason in out->error. Both c and
// out are used across suspensions, so the caller must keep them alive until the coroutine ends.
awaitable<void> RunSession(const Case& c, uint16_t port, Result_* out) {
  const Material& m = TestMaterial();
  auto cfg = std::make_shared<ClientConfig>();
  cfg->RemoteHost = "127.0.0.1";
  cfg->RemotePort = port;
  cfg->Proto = c.tcp ? "tcp" : "udp";
  cfg->CA = ReadFile(m.dir + "/ca.crt");
  cfg->Cert = m.client_cert_pem;
  cfg->Key = m.client_key_pem;
  cfg->Cipher = c.client_cipher;
  cfg->Auth = c.auth;
  if (c.protection == "tls-crypt") cfg->TLSCrypt = ReadFile(m.dir + "/ta.key");
  if (c.protection == "tls-auth") {
    cfg->TLSAuth = ReadFile(m.dir + "/ta.key");
    // With a key direction set, the two ends of tls-auth must use opposite values, so this one
    // holds only against a server on direction 0.
    cfg->KeyDirection = "1";
  }
  if (auto r = Prepare(cfg.get()); !r) {
    out->error = "prepare: " + r.error().Message();
    co_return;
  }
  const AddrPort server(IP::V4(127, 0, 0, 1), port);
  PacketIOPtr carrier;
  if (c.tcp) {
    auto conn = co_await DialTCP({}, server);
    if (!conn) {
      out->error = "dial: " + conn.error().Message();
      co_return;
    }
    carrier = NewStreamPacketIO(*conn);
  } else {
    auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!udp) {
      out->error = "udp: " + udp.error().Message();
      co_return;
    }
    carrier = NewDatagramPacketIO(common::net::NewBindPacketConn(*udp, NetAddr("udp", server)), true);
  }
  auto client = Client::New(cfg, carrier);
  if (!client) {
    out->error = "new client: " + client.error().Message();
    co_return;
  }
  // Closes the client on every way out from here on, including the early co_returns below.
  struct Closer {
    ClientPtr c;
    ~Closer() { c->Close(); }
  } closer{*client};
  // One 30 s budget covers the handshake and all the echoes. It is shorter than the test's 60 s
  // around the whole run, so a stuck handshake comes back as an error text and the server log can
  // be printed.
  auto limit = WithTimeout({}, std::chrono::duration_cast<Duration>(itd::ScaledTimeout(30s)));
  const Context ctx = limit.first;
  auto push = co_await (*client)->Handshake(ctx);
  if (!push) {
    out->error = push.error().Message();
    co_return;
  }
  // Set before the echoes: if a later write fails, ok stays true and the test reports the failure
  // through echoed and error.
  out->ok = true;
  out->push = *push;
  out->cipher = (*client)->negotiatedCipher();
  const IP self = push->Prefixes.at(0).Addr();
  const IP gateway = IP::V4(10, 8, 0, 1);
  // Ask once a second until the kernel behind the server's tun answers.
  for (uint16_t seq = 1; seq <= 10 && !out->echoed; ++seq) {
    const Bytes req = EchoRequest(self, gateway, 0x4242, seq);
    auto w = co_await (*client)->writeDataPacket(ctx, req, true);
    if (!w) {
      out->error = "write: " + w.error().Message();
      co_return;
    }
    // Each request gets its own second within the outer limit. A failed read, timeout included,
    // only leaves the inner loop, and the next request goes out.
    auto wait = WithTimeout(ctx, std::chrono::seconds(1));
    const Context wctx = wait.first;
    while (!out->echoed) {
      auto p = co_await (*client)->ReadIPPacket(wctx);
      if (!p) break;
      auto b = p->Bytes();
      // Offsets assume a 20-byte IPv4 header: protocol 1 (ICMP) at 9, source address at 12, then
      // type 0 (echo reply) at 20 and the identifier at 24, so 28 bytes is the least. The sequence
      // number isn't compared, so a late reply to an earlier request counts too.
      if (b.size() >= 28 && b[9] == 1 && b[20] == 0 && BE16(b.data() + 24) == 0x4242 &&
          std::memcmp(b.data() + 12, gateway.Bytes().data(), 4) == 0)
        out->echoed = true;
    }
  }
}

class OpenVPNServer : public ::testing::TestWithParam<Case> {};

TEST_P(OpenVPNServer, HandshakeAndEcho) {
  const Case& c = GetParam();
  std::string why;
  ASSERT_TRUE(EnterNamespace(&why)) << why;
  const Material& m = TestMaterial();
  ASSERT_TRUE(m.why.empty()) << m.why;
  const uint16_t port = itd::FreePort();
  const testing::Server server = testing::StartServer(
      {c.name, c.tcp, port, c.data_ciphers, c.auth, c.protection, c.server_cert, {}});
  ASSERT_TRUE(server.peer) << server.why;
  const std::string& log = server.log;

  Result_ out;
  ASSERT_TRUE(RunFor(std::chrono::duration_cast<Duration>(itd::ScaledTimeout(60s)),
                     [&]() -> awaitable<void> { co_await RunSession(c, port, &out); }));
  // Must come before the checks below, which need a completed handshake.
  if (c.want_error) {
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.error.find(c.want_error), std::string::npos) << out.error;
    return;
  }
  ASSERT_TRUE(out.ok) << out.error << "\n" << ReadFile(log);
  ASSERT_FALSE(out.push.Prefixes.empty());
  EXPECT_EQ(out.push.Prefixes[0].Bits(), 24);
  EXPECT_TRUE(Prefix(IP::V4(10, 8, 0, 0), 24).Contains(out.push.Prefixes[0].Addr()));
  EXPECT_NE(out.push.PeerID, 0xFFFFFFu) << "the server pushes a peer id for P_DATA_V2";
  EXPECT_EQ(out.cipher, c.data_ciphers) << out.push.Raw.size();
  EXPECT_TRUE(out.echoed) << out.error << "\n" << ReadFile(log);
  // An echo may succeed on a later try after earlier packets were rejected; the server's log shows
  // those rejections.
  EXPECT_EQ(ReadFile(log).find("Authenticate/Decrypt packet error"), std::string::npos) << ReadFile(log);
}

// The name becomes the test's suffix, so gtest needs it unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, OpenVPNServer,
    ::testing::Values(Case{"udp_aes128gcm", false, "AES-128-GCM", "AES-128-GCM", "SHA256", ""},
                      Case{"tcp_chacha", true, "CHACHA20-POLY1305", "CHACHA20-POLY1305", "SHA256", ""},
                      Case{"udp_aes256cbc_sha256", false, "AES-256-CBC", "AES-256-CBC", "SHA256", ""},
                      Case{"udp_tlscrypt_aes256gcm", false, "AES-256-GCM", "AES-256-GCM", "SHA256", "tls-crypt"},
                      Case{"tcp_tlsauth_aes128cbc_sha1", true, "AES-128-CBC", "AES-128-CBC", "SHA1", "tls-auth"},
                      Case{"no_server_usage", false, "AES-128-GCM", "AES-128-GCM", "SHA256", "", "noserver",
                           "openvpn tls handshake"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace engine::transport::openvpn
