// The own TLS 1.3 server against OpenSSL's client (openssl s_client and libssl through
// stdtls) and against the own client: each suite, X25519 and X25519MLKEM768, a forced
// HelloRetryRequest, ALPN, records of every size, and the refusals.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/utls/interop/own_client.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/utls.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls::utls {
namespace server_interop {

using namespace std::chrono_literals;
using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::InCI;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::TempDir;
using zup::interop::dialer::TestCert;

// Runs the TLS 1.3 server inside the test process and connects to it with openssl s_client as a
// shell command, with libssl through stdtls, or with the own client. Files holds one CA and leaf
// for the whole run, and Cfg hands them to the server through its certificate callback. A test
// builds an EchoServer, whose constructor already listens, and spawns Serve in the same RunFor as
// the client. Afterwards it compares both ends: the results and states that Serve recorded, and
// what the client saw.
struct ServerFiles {
  TempDir dir;
  TestCert ca = MakeCA("Own TLS Server Root");
  TestCert leaf = [this] {
    LeafSpec s;
    s.common_name = "srv";
    s.dns = {"srv.test"};
    return MakeCert(s, &ca);
  }();
  std::string ca_file = dir.Write("ca.pem", ca.cert_pem);
};

ServerFiles& Files() {
  static ServerFiles* f = new ServerFiles();
  return *f;
}

std::shared_ptr<ServerConfig> Cfg() {
  auto c = std::make_shared<ServerConfig>();
  c->get_certificate = [](const ParsedClientHello&) -> Result<ServerCertificate> {
    ServerCertificate sc;
    sc.chain = {Files().leaf.Der(), Files().ca.Der()};
    EVP_PKEY* k = Files().leaf.key.get();
    // Takes a second reference for sc.key, which EVP_PKEY_free gives back when the last owner
    // goes. Without it the first connection to finish could free the key that Files still holds.
    EVP_PKEY_up_ref(k);
    sc.key.reset(k, EVP_PKEY_free);
    return sc;
  };
  return c;
}

// One server connection per accepted socket: the handshake, then an echo of every byte
// until the client closes.
struct EchoServer {
  std::unique_ptr<TCPListener> l;
  uint16_t port = 0;
  std::shared_ptr<const ServerConfig> cfg;
  // Serve adds one entry to results and one to states for each accepted connection, refused ones
  // included, so the same index in both means the same connection. If no client connects they stay
  // empty, hence the size checks before [0].
  std::vector<Result<void>> results;
  std::vector<ServerState> states;
  bool once = false;  // close after the first echo (s_client then ends)

  explicit EchoServer(std::shared_ptr<const ServerConfig> c) : cfg(std::move(c)) {
    // Port 0 lets the system pick a free one, which is read back below.
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln.has_value());
    l = std::move(*ln);
    port = l->Addr().Port();
  }
  // Serves n connections, one after the other.
  awaitable<void> Serve(int n) {
    for (int i = 0; i < n; i++) {
      auto raw = co_await l->Accept();
      if (!raw) co_return;
      auto sc = NewServerConn(*raw, cfg);
      auto [ctx, cancel] = WithTimeout({}, 20s);
      auto h = co_await sc->Handshake(ctx);
      cancel();
      results.push_back(h);
      states.push_back(sc->State());
      if (h) {
        std::vector<uint8_t> buf(40000);
        for (;;) {
          auto r = co_await sc->Read(buf);
          if (!r) break;
          auto w = co_await sc->Write(std::span(buf).first(*r));
          if (!w || once) break;
        }
      }
      (void)sc->Close();
    }
  }
};

// s_client with args, fed `input`; its stdout and stderr.
std::string SClient(uint16_t port, const std::string& args, const std::string& input = "hello\n") {
  // input becomes the format string of printf inside single quotes, so it must hold no quote or
  // percent sign. -ign_eof keeps s_client open after its input ends, so a successful session lasts
  // until the server closes, which is what once brings about. timeout 20 ends the command before
  // RunFor's 30 seconds are up. stderr is merged in because the tests search for alert texts too.
  std::string cmd = "printf '" + input + "' | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -servername srv.test -CAfile " + Files().ca_file + " -verify_return_error -ign_eof " + args +
                    " 2>&1";
  return CommandOutput(cmd);
}

bool NeedOpenSSL() {
  if (HaveProgram("openssl")) return true;
  // In CI a missing program counts as a failure; elsewhere the caller just skips.
  if (InCI()) ADD_FAILURE() << "openssl is not installed (package openssl)";
  return false;
}

TEST(ServerHandshakeInterop, OpenSSLClientEachSuiteAndGroup) {
  if (!NeedOpenSSL()) GTEST_SKIP() << "openssl is not installed (package openssl)";
  struct Case {
    std::string args;
    uint16_t suite, group;
    bool retry;
  };
  // The row that forces a retry names no suite and gets AES-256-GCM, because OpenSSL puts that
  // suite first by default and the server follows the client's order.
  const Case cases[] = {
      {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -groups X25519", TLS_AES_128_GCM_SHA256, X25519, false},
      {"-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384 -groups X25519", TLS_AES_256_GCM_SHA384, X25519, false},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256 -groups X25519", TLS_CHACHA20_POLY1305_SHA256, X25519, false},
      // The client's own order decides.
      {"-ciphersuites TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", TLS_CHACHA20_POLY1305_SHA256, X25519, false},
      // A share for P-256 only: the server asks again for X25519.
      {"-tls1_3 -groups P-256:X25519", TLS_AES_256_GCM_SHA384, X25519, true},
  };
  for (const auto& c : cases) {
    EchoServer srv(Cfg());
    srv.once = true;
    std::string out;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      Spawn(srv.Serve(1));
      // SClient blocks until the command ends, so it runs through RunBlocking; on the event loop
      // it would keep the spawned Serve from answering.
      out = co_await RunBlocking([&] { return SClient(srv.port, c.args); });
    })) << c.args;
    ASSERT_EQ(srv.results.size(), 1u) << c.args << "\n" << out;
    EXPECT_TRUE(srv.results[0].has_value()) << c.args << ": " << srv.results[0].error().Message() << "\n" << out;
    EXPECT_EQ(srv.states[0].cipher_suite, c.suite) << c.args;
    EXPECT_EQ(srv.states[0].group, c.group) << c.args;
    EXPECT_EQ(srv.states[0].hello_retry, c.retry) << c.args;
    EXPECT_EQ(srv.states[0].server_name, "srv.test") << c.args;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << c.args << "\n" << out;
    EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << c.args << "\n" << out;
    // The echo came back through both directions' keys.
    EXPECT_NE(out.rfind("\nhello"), std::string::npos) << c.args << "\n" << out;
  }
}

TEST(ServerHandshakeInterop, OpenSSLClientRefused) {
  if (!NeedOpenSSL()) GTEST_SKIP() << "openssl is not installed (package openssl)";
  struct Case {
    std::string args;
    std::string server_error, client_sees;
  };
  // Each row leaves the two sides without one thing in common: the version, the group or the
  // suite. The server's error is compared whole, the client's alert text as a part of the output.
  const Case cases[] = {
      {"-tls1_2", "tls: client offered only unsupported versions", "alert protocol version"},
      {"-tls1_3 -groups P-256:P-384", "tls: no ECDHE curve supported by both client and server", "handshake failure"},
      {"-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256", "tls: no cipher suite supported by both client and server",
       "handshake failure"},
  };
  for (const auto& c : cases) {
    EchoServer srv(Cfg());
    std::string out;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      Spawn(srv.Serve(1));
      out = co_await RunBlocking([&] { return SClient(srv.port, c.args); });
    })) << c.args;
    ASSERT_EQ(srv.results.size(), 1u) << c.args;
    ASSERT_FALSE(srv.results[0].has_value()) << c.args;
    EXPECT_EQ(srv.results[0].error().Message(), c.server_error) << c.args;
    EXPECT_NE(out.find(c.client_sees), std::string::npos) << c.args << "\n" << out;
  }
}

// libssl as the client, through stdtls: ALPN, and payloads that fill many records both ways.
TEST(ServerHandshakeInterop, LibsslClientTransfers) {
  auto cfg = Cfg();
  cfg->next_protos = {"h2", "http/1.1"};
  EchoServer srv(cfg);
  auto ccfg = std::make_shared<stdtls::Config>();
  ccfg->server_name = "srv.test";
  ccfg->root_cas = std::make_shared<CertPool>();
  ccfg->root_cas->AddCert(Files().ca.cert);
  ccfg->min_version = VersionTLS13;
  // The reverse of the server's order, so the result shows whose preference counts.
  ccfg->next_protos = {"http/1.1", "h2"};
  std::vector<uint8_t> sent(3 * 16384 + 77);
  // 31 is odd, so the pattern (7, 38, 69 and so on) repeats only after 256 bytes, and data shifted
  // by less than that doesn't match.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(i * 31 + 7);
  std::vector<uint8_t> got;
  Result<void> err;
  std::string alpn;
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Spawn(srv.Serve(1));
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), srv.port));
    if (!raw) {
      err = raw.error();
      co_return;
    }
    auto c = co_await stdtls::ClientTLS({}, *raw, ccfg);
    if (!c) {
      err = c.error();
      co_return;
    }
    alpn = (*c)->State().negotiated_protocol;
    // One byte, a full record, one byte more than a record, and 49229 bytes, which need four. The
    // last is also larger than the 40000-byte buffer in Serve, so its echo takes several writes
    // and ReadFull has to collect the pieces.
    for (size_t size : {size_t(1), size_t(16384), size_t(16385), sent.size()}) {
      auto w = co_await (*c)->Write(std::span(sent).first(size));
      if (!w) {
        err = w.error();
        break;
      }
      std::vector<uint8_t> back(size);
      auto r = co_await ReadFull(**c, back);
      if (!r) {
        err = r.error();
        break;
      }
      got.insert(got.end(), back.begin(), back.end());
      if (!std::equal(back.begin(), back.end(), sent.begin())) err = NewError("echo differs at size " + std::to_string(size));
    }
    (void)(*c)->Close();
  }));
  EXPECT_TRUE(err.has_value()) << err.error().Message();
  EXPECT_EQ(got.size(), 1 + 16384 + 16385 + sent.size());
  EXPECT_EQ(alpn, "h2");  // the server's preference
  ASSERT_EQ(srv.states.size(), 1u);
  EXPECT_EQ(srv.states[0].negotiated_protocol, "h2");
}

// The own client: the hybrid group, and the exporter agreeing on both ends.
TEST(ServerHandshakeInterop, OwnClientHybridAndX25519) {
  for (uint16_t group : {X25519MLKEM768, X25519}) {
    EchoServer srv(Cfg());
    auto ccfg = std::make_shared<Config>();
    ccfg->server_name = "srv.test";
    ccfg->root_cas = std::make_shared<CertPool>();
    ccfg->root_cas->AddCert(Files().ca.cert);
    // X25519 stays in the list as a fallback, so in the hybrid round a server that passed over the
    // first choice would show up as a different group below.
    ccfg->curve_preferences = {group, X25519};
    interop::Outcome out;
    std::vector<uint8_t> client_ekm;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      Spawn(srv.Serve(1));
      out = co_await interop::Exchange(srv.port, ccfg, std::nullopt, "ping\n", 10s);
    }));
    EXPECT_TRUE(out.err.has_value()) << out.err.error().Message();
    EXPECT_EQ(out.reply, "ping\n");
    EXPECT_EQ(out.sh.group, group);
    ASSERT_EQ(srv.states.size(), 1u);
    EXPECT_EQ(srv.states[0].group, group);
    EXPECT_EQ(srv.states[0].cipher_suite, TLS_AES_128_GCM_SHA256);
    ASSERT_TRUE(out.state.export_keying_material && srv.states[0].export_keying_material);
    // The two ends give the same 32 bytes only if they derived the same exporter secret. Exchange
    // has closed the client's connection by now, so its callable has to work after that.
    auto a = out.state.export_keying_material("EXPORTER-test", {}, 32);
    auto b = srv.states[0].export_keying_material("EXPORTER-test", {}, 32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
}

}  // namespace server_interop
}  // namespace engine::component::tls::utls
