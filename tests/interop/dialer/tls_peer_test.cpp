// Our TLS client and certificate store against openssl s_server: a custom CA, pins,
// verification against another name, client certificates and key-exchange groups.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/component/ca/ca.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace zup::interop::dialer {
namespace {

using namespace std::chrono_literals;
using namespace engine;
namespace ca = engine::component::ca;
namespace stdtls = engine::component::tls::stdtls;
namespace dialer = engine::component::dialer;

// The pair files live under the temporary folder; the home-directory record is made at its
// first use, so the variable is set before any test runs.
const bool kSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

LeafSpec Spec(std::string cn, std::vector<std::string> dns, bool client = false) {
  LeafSpec s;
  s.common_name = std::move(cn);
  s.dns = std::move(dns);
  s.client_usage = client;
  return s;
}

// Members are initialised in the order they are declared: the directory and the root must come
// first, because the leaves are signed by ca and the files are written into dir. Moving a member
// up past what it uses would read an object not yet built.
struct Files {
  TempDir dir;
  TestCert ca = MakeCA("Interop Root");
  TestCert server = MakeCert(Spec("srv", {"srv.test"}), &ca);
  TestCert client = MakeCert(Spec("cli", {}, true), &ca);
  std::string ca_file = dir.Write("ca.pem", ca.cert_pem);
  std::string cert_file = dir.Write("srv.pem", server.cert_pem);
  std::string key_file = dir.Write("srv.key", server.key_pem);
};

// One set is made on the first call and shared afterwards, so servers and clients in all these
// tests agree on the same root.
Files& F() {
  static Files* f = new Files();
  return *f;
}

// s_server on a free port with extra arguments.
std::unique_ptr<Peer> SServer(const std::vector<std::string>& extra, uint16_t* port, std::string* why) {
  *port = FreePort();
  std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(*port),
                                   "-cert", F().cert_file, "-key", F().key_file, "-cert_chain", F().ca_file, "-rev"};
  // Extra arguments follow the common ones, so a test adds only what differs, such as -Verify or
  // -groups.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Peer::Start(argv, "127.0.0.1", *port, F().dir.path() + "/s_server.log", why);
}

// Dials the server, completes the configuration from opt, handshakes and checks one
// round trip (s_server -rev answers each line reversed).
awaitable<Result<void>> Exchange(uint16_t port, ca::Option opt, std::string server_name) {
  // Each failure is returned and not asserted, because several cases expect one and compare its
  // message. The parameters are taken by value, so they live in the coroutine's frame across every
  // suspension.
  auto raw = co_await dialer::DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
  if (!raw) co_return raw.error();
  auto cfg = ca::GetTLSConfig(opt);
  if (!cfg) co_return cfg.error();
  (*cfg)->server_name = server_name;
  // The five seconds bound the handshake alone; the write and reads after it are limited only by
  // the caller's RunFor. cancel() comes before the result is checked, so it runs on both paths.
  auto [ctx, cancel] = WithTimeout({}, 5s);
  auto c = co_await stdtls::ClientTLS(ctx, *raw, *cfg);
  cancel();
  if (!c) co_return c.error();
  std::string line = "hello\n";
  auto w = co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (!w) co_return w.error();
  std::string got;
  std::vector<uint8_t> buf(64);
  // The answer may come in pieces, so reading goes on until the newline. In TLS 1.3 a client
  // finishes its handshake before the server has judged its certificate, so a refusal can surface
  // as an error here and not from ClientTLS.
  while (got.find('\n') == std::string::npos) {
    auto r = co_await (*c)->Read(buf);
    if (!r) co_return r.error();
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)(*c)->Close();
  if (got != "olleh\n") co_return Errorf("unexpected answer %q", got);
  co_return Ok();
}

ca::Option Opt(std::string pin = "", std::string name = "") {
  ca::Option o;
  o.Fingerprint = std::move(pin);
  o.NameCertVerify = std::move(name);
  return o;
}

TEST(TLSPeer, CustomCAPinsAndNames) {
  uint16_t port;
  std::string why;
  auto peer = SServer({}, &port, &why);
  ZUP_NEED_PEER(peer, why);
  // The certificate store is shared by the tests in this process, so it is emptied before the root
  // is added; otherwise an earlier test's roots could decide the outcome.
  ca::ResetCertificate();
  ASSERT_TRUE(ca::AddCertificate(F().ca.cert_pem).has_value());
  std::string leaf_pin = ca::CalculateFingerprint(F().server.Der());
  std::string ca_pin = ca::CalculateFingerprint(F().ca.Der());
  struct Case {
    std::string what;
    ca::Option opt;
    std::string sni;
    std::string err;  // a part of the error; empty: success
  };
  // A leaf pin identifies the certificate itself, so "whatever.test" passes. A CA pin only settles
  // which root is accepted, so "other.test" still fails against a certificate for srv.test.
  // NameCertVerify replaces the name that is compared: "cdn.example" is sent to the server, but
  // srv.test is checked, and passes.
  const std::vector<Case> cases = {
      {"custom CA", Opt(), "srv.test", ""},
      {"custom CA, wrong name", Opt(), "other.test", "x509: certificate is valid for srv.test, not other.test"},
      {"leaf pin, any name", Opt(leaf_pin), "whatever.test", ""},
      {"CA pin, right name", Opt(ca_pin), "srv.test", ""},
      {"CA pin, wrong name", Opt(ca_pin), "other.test", "x509: certificate is valid for srv.test"},
      {"pin that does not match", Opt(std::string(64, '0')), "srv.test", "certificate fingerprints do not match"},
      {"verify against another name", Opt("", "srv.test"), "cdn.example", ""},
      {"another name that does not match", Opt("", "nope.test"), "srv.test", "not nope.test"},
  };
  for (const auto& c : cases) {
    Result<void> r;
    // RunFor's own result is checked too, since r says nothing about an exchange that never
    // finished.
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { r = co_await Exchange(port, c.opt, c.sni); })) << c.what;
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().Message());
    } else {
      EXPECT_FALSE(r.has_value()) << c.what;
      if (!r) {
        EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << c.what << ": " << r.error().Message();
      }
    }
  }
  // Without the custom root the same server is unknown.
  ca::ResetCertificate();
  Result<void> r;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { r = co_await Exchange(port, Opt(), "srv.test"); }));
  EXPECT_FALSE(r.has_value());
}

TEST(TLSPeer, ClientCertificate) {
  uint16_t port;
  std::string why;
  // -Verify with a capital V makes the client certificate mandatory, where -verify would only ask
  // for one; -CAfile gives the root it must chain to. Without these the "no certificate" case
  // would succeed.
  auto peer = SServer({"-Verify", "1", "-CAfile", F().ca_file}, &port, &why);
  ZUP_NEED_PEER(peer, why);
  ca::ResetCertificate();
  ASSERT_TRUE(ca::AddCertificate(F().ca.cert_pem).has_value());
  // The same pair is tried as PEM text and as paths. The files lie under the temporary folder that
  // SAFE_PATHS names above.
  std::string cert_file = F().dir.Write("cli.pem", F().client.cert_pem);
  std::string key_file = F().dir.Write("cli.key", F().client.key_pem);
  struct Case {
    std::string what;
    std::string cert, key;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"inline pair", F().client.cert_pem, F().client.key_pem, true},
      {"pair from files", cert_file, key_file, true},
      {"no certificate", "", "", false},
  };
  for (const auto& c : cases) {
    ca::Option o;
    o.Certificate = c.cert;
    o.PrivateKey = c.key;
    Result<void> r;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { r = co_await Exchange(port, o, "srv.test"); })) << c.what;
    EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << (r ? "" : r.error().Message());
  }
}

TEST(TLSPeer, Groups) {
  struct Case {
    std::string server_group;
    std::vector<std::string> client_groups;
    bool ok;
  };
  // The server offers exactly one group. An empty client list means the defaults, which must cover
  // X25519 and P-256. With "X25519", "P-384" against a P-384 server, the second choice has to be
  // agreed on; with X25519 alone nothing is shared, so the handshake must fail.
  const std::vector<Case> cases = {
      {"X25519", {}, true},
      {"P-256", {}, true},
      {"P-384", {"X25519", "P-384"}, true},
      {"P-384", {"X25519"}, false},
  };
  ca::ResetCertificate();
  ASSERT_TRUE(ca::AddCertificate(F().ca.cert_pem).has_value());
  // The group is fixed on the server's command line, so each case starts a server of its own on a
  // new port.
  for (const auto& c : cases) {
    uint16_t port;
    std::string why;
    auto peer = SServer({"-groups", c.server_group}, &port, &why);
    ZUP_NEED_PEER(peer, why);
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->curve_preferences = c.client_groups;
    ca::Option o;
    // The prepared configuration goes in through the option; Exchange has GetTLSConfig complete it
    // and then sets the server name.
    o.TLSConfig = cfg;
    Result<void> r;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { r = co_await Exchange(port, o, "srv.test"); }))
        << c.server_group;
    EXPECT_EQ(r.has_value(), c.ok) << c.server_group << ": " << (r ? "" : r.error().Message());
  }
}

// Plain dial targets: socat echoes on IPv4 and IPv6.
TEST(DialPeer, SocatEcho) {
  // The configuration's "ipv6" switch is off by default; the IPv6 case needs it on.
  const bool ipv6_was_off = engine::component::resolver::DisableIPv6();
  engine::component::resolver::SetDisableIPv6(false);
  // A destructor puts the switch back however the test body is left, so an early return does not
  // leave IPv6 enabled for later tests.
  struct RestoreIPv6 {
    bool off;
    ~RestoreIPv6() { engine::component::resolver::SetDisableIPv6(off); }
  } restore{ipv6_was_off};
  for (std::string host : {"127.0.0.1", "::1"}) {
    uint16_t port = FreePort(host);
    std::string why;
    // The IPv6 address needs brackets, or its colons would be read as separators. With fork the
    // listener outlives each connection, so an earlier connection to the port does not use it up.
    std::string listen = host == "::1" ? "TCP6-LISTEN:" + std::to_string(port) + ",bind=[::1],reuseaddr,fork"
                                       : "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    auto peer = Peer::Start({"socat", listen, "EXEC:cat"}, host, port, F().dir.path() + "/socat.log", &why);
    ZUP_NEED_PEER(peer, why);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto c = co_await dialer::DialContext({}, "tcp", JoinHostPort(host, port));
      // ASSERT macros contain a plain return, which a coroutine does not allow, hence EXPECT
      // followed by co_return.
      EXPECT_TRUE(c.has_value()) << host << (c ? "" : c.error().Message());
      if (!c) co_return;
      EXPECT_EQ((*c)->RemoteAddr().IPValue().Is6(), host == "::1");
      std::string msg = "ping";
      (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      std::vector<uint8_t> buf(4);
      // TCP may split even four bytes, so ReadFull waits for the whole buffer.
      auto r = co_await ReadFull(**c, buf);
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(std::string(buf.begin(), buf.end()), "ping");
      (void)(*c)->Close();
    })) << host;
  }
}

}  // namespace
}  // namespace zup::interop::dialer
