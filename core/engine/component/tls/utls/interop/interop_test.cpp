// The own TLS client against real servers: openssl s_server (TLS 1.3 and 1.2, forced
// HelloRetryRequest, ALPN, tickets, client certificates), gnutls-serv and nginx with h2.

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/utls/interop/own_client.h"
#include "core/engine/component/tls/utls/profiles.h"
#include "core/engine/component/tls/utls/utls.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls::utls {
namespace {

namespace ca = engine::component::ca;

using namespace std::chrono_literals;
using zup::interop::dialer::FreePort;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::Peer;
using zup::interop::dialer::TempDir;
using zup::interop::dialer::TestCert;

// Runs the TLS client against server programs started on loopback and checks what the connections
// negotiated, answered or failed with. InteropF makes one CA, its certificates and their files for
// the whole run. SServer starts openssl s_server on a free port, InteropCfg builds a client config
// that trusts the CA, and InteropExchange does the handshake and the echo check. The coroutines
// run inside RunFor and hand their results back through variables captured by reference, which the
// test reads once RunFor has returned. The peer pointer has to stay in scope for as long as
// connections are made to it.
LeafSpec Spec(std::string cn, std::vector<std::string> dns, bool client = false) {
  LeafSpec s;
  s.common_name = std::move(cn);
  s.dns = std::move(dns);
  s.client_usage = client;
  return s;
}

// Members initialise in declaration order and lean on each other: dir has to exist before the
// Write calls, ca before the certificates signed with it, and each certificate before its PEM text
// is written. Moving a member up can make an initialiser read one that isn't built yet.
struct InteropFiles {
  TempDir dir;
  TestCert ca = MakeCA("Own TLS Root");
  TestCert server = MakeCert(Spec("srv", {"srv.test"}), &ca);
  // Same name and CA as the server certificate, so only the dates can make verification fail. The
  // offsets of -240 and -24 hours put the whole validity window in the past.
  TestCert expired = [this] {
    LeafSpec s = Spec("old", {"srv.test"});
    s.not_before = std::chrono::hours(-24 * 10);
    s.not_after = std::chrono::hours(-24);
    return MakeCert(s, &ca);
  }();
  TestCert client = MakeCert(Spec("cli", {}, true), &ca);
  std::string ca_file = dir.Write("ca.pem", ca.cert_pem);
  std::string cert_file = dir.Write("srv.pem", server.cert_pem);
  std::string key_file = dir.Write("srv.key", server.key_pem);
  std::string old_cert = dir.Write("old.pem", expired.cert_pem);
  std::string old_key = dir.Write("old.key", expired.key_pem);
  std::shared_ptr<CertPool> Roots() const {
    auto p = std::make_shared<CertPool>();
    p->AddCert(ca.cert);
    return p;
  }
};

// Built on first use and never deleted, so no destructor runs on dir and the paths given to child
// servers hold for the whole run.
InteropFiles& InteropF() {
  static InteropFiles* f = new InteropFiles();
  return *f;
}

// Chooses the port first, since the child needs it in its arguments, and reports it through *port.
// cert and key fall back separately to the srv pair when empty, so a caller with its own
// certificate must pass both or the two won't match. Callers check the returned pointer and print
// *why when it is null.
std::unique_ptr<Peer> SServer(const std::vector<std::string>& extra, uint16_t* port, std::string* why,
                              const std::string& cert = "", const std::string& key = "") {
  *port = FreePort();
  // -cert_chain sends the CA certificate after the leaf, which is why tests expect two peer
  // certificates. -rev answers each line with its characters reversed, the reply InteropExchange
  // looks for.
  std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(*port),
                                   "-cert", cert.empty() ? InteropF().cert_file : cert, "-key", key.empty() ? InteropF().key_file : key,
                                   "-cert_chain", InteropF().ca_file, "-rev"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Peer::Start(argv, "127.0.0.1", *port, InteropF().dir.path() + "/s_server.log", why);
}

std::shared_ptr<Config> InteropCfg(std::string name = "srv.test") {
  auto c = std::make_shared<Config>();
  c->server_name = std::move(name);
  c->root_cas = InteropF().Roots();
  return c;
}

using interop::Outcome;

// Handshakes with port, sends a line and checks the reversed answer of s_server -rev
// (check_echo) or just handshakes.
awaitable<Outcome> InteropExchange(uint16_t port, std::shared_ptr<Config> cfg, std::optional<HelloSpec> spec,
                            bool check_echo = true) {
  std::string line = check_echo ? "hello own tls\n" : "";
  Outcome out = co_await interop::Exchange(port, std::move(cfg), std::move(spec), line, 5s);
  // err is a Result, so true means success: the reply is compared only when the exchange itself
  // worked, and a wrong one becomes an error, leaving callers a single field to test. The line is
  // 14 bytes with its newline, which -rev keeps at the end. Exchange reads the answer through a
  // 7-byte buffer, so it takes two reads or more.
  if (check_echo && out.err && out.reply != "slt nwo olleh\n") out.err = Errorf("unexpected answer %q", out.reply);
  co_return out;
}

std::string Msg(const Result<void>& r) { return r ? "" : r.error().Message(); }

TEST(OwnTLSInterop, OpenSSLVersionsGroupsAndSuites) {
  ZUP_NEED_PROGRAMS("openssl");
  struct Case {
    std::string what;
    std::vector<std::string> server_args;
    std::vector<uint16_t> curves;  // the plain client's groups (first gets a key share)
    uint16_t want_version, want_suite, want_group;
    bool want_hrr;
  };
  // In the HelloRetryRequest rows the client's first hello carries an X25519 share that the server
  // won't take, so the server asks for P-256 or P-384 and that becomes the final group. The TLS
  // 1.2 row for P-256 needs no retry, because there the client sends its key share after the
  // server has named the curve. The ECDHE-ECDSA rows rely on the srv key being an EC key.
  const std::vector<Case> cases = {
      {"TLS 1.3 X25519 AES-128-GCM", {"-tls1_3", "-groups", "X25519", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
       {}, VersionTLS13, TLS_AES_128_GCM_SHA256, X25519, false},
      {"TLS 1.3 P-256 AES-256-GCM", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       {CurveP256, X25519}, VersionTLS13, TLS_AES_256_GCM_SHA384, CurveP256, false},
      {"TLS 1.3 ChaCha20", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       {}, VersionTLS13, TLS_CHACHA20_POLY1305_SHA256, X25519, false},
      {"HelloRetryRequest for P-256", {"-tls1_3", "-groups", "P-256"},
       {}, VersionTLS13, TLS_AES_128_GCM_SHA256, CurveP256, true},
      {"HelloRetryRequest for P-384", {"-tls1_3", "-groups", "P-384", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       {}, VersionTLS13, TLS_AES_256_GCM_SHA384, CurveP384, true},
      {"TLS 1.2 ECDHE-ECDSA AES-128-GCM X25519", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       {}, VersionTLS12, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, X25519, false},
      {"TLS 1.2 ECDHE-ECDSA AES-256-GCM P-256", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384", "-groups", "P-256"},
       {}, VersionTLS12, TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, CurveP256, false},
      {"TLS 1.2 ChaCha20", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       {}, VersionTLS12, TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305, X25519, false},
  };
  for (const auto& c : cases) {
    uint16_t port;
    std::string why;
    auto peer = SServer(c.server_args, &port, &why);
    ASSERT_TRUE(peer) << why;
    Outcome out;
    auto cfg = InteropCfg();
    cfg->curve_preferences = c.curves;
    // Exchange gives the handshake 5 seconds of its own, within the 10 that RunFor allows, so a
    // stalled handshake comes back as an error in out instead of using up the outer limit.
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { out = co_await InteropExchange(port, cfg, std::nullopt); }));
    EXPECT_TRUE(out.err.has_value()) << c.what << ": " << Msg(out.err);
    EXPECT_EQ(out.state.version, c.want_version) << c.what;
    EXPECT_EQ(out.state.cipher_suite, c.want_suite) << c.what;
    EXPECT_EQ(out.sh.group, c.want_group) << c.what;
    EXPECT_EQ(out.sh.hello_retry, c.want_hrr) << c.what;
    EXPECT_TRUE(out.state.handshake_complete) << c.what;
    EXPECT_EQ(out.state.peer_certificates.size(), 2u) << c.what;
  }
}

// RSA keys: RSA-PSS in TLS 1.3, PKCS#1 or PSS in TLS 1.2 ServerKeyExchange.
TEST(OwnTLSInterop, RSAServer) {
  ZUP_NEED_PROGRAMS("openssl");
  // This pair is made without the test CA, so the config below turns verification off and can use
  // a server name that has nothing to do with the certificate.
  auto pair = ca::NewRandomTLSKeyPair("rsa");
  ASSERT_TRUE(pair.has_value());
  std::string cert = InteropF().dir.Write("rsa.pem", pair->cert_pem), key = InteropF().dir.Write("rsa.key", pair->key_pem);
  struct Case {
    std::vector<std::string> args;
    uint16_t version, suite;
  };
  // An RSA key needs the ECDHE-RSA suites in TLS 1.2, while TLS 1.3 suites say nothing about the
  // key type. -sigalgs RSA+SHA384 leaves the server only PKCS#1 v1.5 with SHA-384 to sign its key
  // exchange; the other TLS 1.2 rows leave the scheme to negotiation.
  const std::vector<Case> cases = {
      {{"-tls1_3"}, VersionTLS13, TLS_AES_128_GCM_SHA256},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, VersionTLS12, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-sigalgs", "RSA+SHA384"}, VersionTLS12,
       TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, VersionTLS12, TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305},
  };
  for (const auto& c : cases) {
    uint16_t port;
    std::string why;
    auto peer = SServer(c.args, &port, &why, cert, key);
    ASSERT_TRUE(peer) << why;
    auto cfg = InteropCfg("whatever.test");
    cfg->insecure_skip_verify = true;
    Outcome out;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { out = co_await InteropExchange(port, cfg, std::nullopt); }));
    EXPECT_TRUE(out.err.has_value()) << c.args.back() << ": " << Msg(out.err);
    EXPECT_EQ(out.state.version, c.version);
    EXPECT_EQ(out.state.cipher_suite, c.suite);
  }
}

TEST(OwnTLSInterop, CertificateChecks) {
  ZUP_NEED_PROGRAMS("openssl");
  uint16_t port, old_port;
  std::string why;
  auto peer = SServer({}, &port, &why);
  ASSERT_TRUE(peer) << why;
  auto old = SServer({}, &old_port, &why, InteropF().old_cert, InteropF().old_key);
  ASSERT_TRUE(old) << why;
  struct Case {
    std::string what;
    uint16_t port;
    std::string name;
    bool roots;
    bool skip_verify;
    std::string err;
  };
  // Each failing row departs from the first in one point: the name, the roots or the dates. The
  // last repeats the expired case with verification off, which shows that the refusal came from
  // the client's checks.
  const std::vector<Case> cases = {
      {"right name", port, "srv.test", true, false, ""},
      {"wrong name", port, "other.test", true, false, "x509: certificate is valid for srv.test, not other.test"},
      {"unknown authority", port, "srv.test", false, false, "tls: failed to verify certificate: x509:"},
      {"expired", old_port, "srv.test", true, false, "x509: certificate has expired or is not yet valid"},
      {"expired, checks skipped", old_port, "srv.test", true, true, ""},
  };
  for (const auto& c : cases) {
    auto cfg = InteropCfg(c.name);
    // An empty pool instead of an unset one: the config then trusts no authority, with nothing
    // left to a default.
    if (!c.roots) cfg->root_cas = std::make_shared<CertPool>();
    cfg->insecure_skip_verify = c.skip_verify;
    Outcome out;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { out = co_await InteropExchange(c.port, cfg, std::nullopt); }));
    if (c.err.empty()) {
      EXPECT_TRUE(out.err.has_value()) << c.what << ": " << Msg(out.err);
    } else {
      EXPECT_FALSE(out.err.has_value()) << c.what;
      EXPECT_NE(Msg(out.err).find(c.err), std::string::npos) << c.what << ": " << Msg(out.err);
    }
  }
}

TEST(OwnTLSInterop, VerifyHookSeesTheChain) {
  ZUP_NEED_PROGRAMS("openssl");
  uint16_t port;
  std::string why;
  auto peer = SServer({}, &port, &why);
  ASSERT_TRUE(peer) << why;
  for (bool refuse : {false, true}) {
    auto cfg = InteropCfg();
    size_t seen = 0;
    cfg->verify_peer_certificate = [&](const std::vector<Cert>& chain) -> Result<void> {
      seen = chain.size();
      if (refuse) return NewError("pin does not match");
      return Ok();
    };
    Outcome out;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { out = co_await InteropExchange(port, cfg, std::nullopt); }));
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(out.err.has_value(), !refuse) << Msg(out.err);
    if (refuse) {
      EXPECT_EQ(Msg(out.err), "pin does not match");
    }
  }
}

TEST(OwnTLSInterop, ALPNTicketsAndResumption) {
  ZUP_NEED_PROGRAMS("openssl");
  uint16_t port;
  std::string why;
  auto peer = SServer({"-tls1_3", "-alpn", "h2,http/1.1"}, &port, &why);
  ASSERT_TRUE(peer) << why;
  auto cfg = InteropCfg();
  cfg->next_protos = {"h2", "http/1.1"};
  cfg->client_session_cache = std::make_shared<ClientSessionCache>();
  Outcome first, second;
  // TLS 1.3 servers send tickets after the handshake, so the client takes them in while it reads
  // the echoed line. A handshake-only exchange could close before any had been read.
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { first = co_await InteropExchange(port, cfg, std::nullopt); }));
  EXPECT_TRUE(first.err.has_value()) << Msg(first.err);
  EXPECT_EQ(first.state.negotiated_protocol, "h2");
  EXPECT_FALSE(first.state.did_resume);
  ASSERT_NE(cfg->client_session_cache->Get("srv.test"), nullptr) << "no ticket kept";
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { second = co_await InteropExchange(port, cfg, std::nullopt); }));
  EXPECT_TRUE(second.err.has_value()) << Msg(second.err);
  EXPECT_TRUE(second.state.did_resume);
  // A resumed TLS 1.3 handshake carries no certificates, so these two have to come from the stored
  // session.
  EXPECT_EQ(second.state.peer_certificates.size(), 2u);

  // A Chrome profile resumes with its own PSK extension as well.
  auto spec = SpecFor({"Chrome", "114_PSK"});
  ASSERT_TRUE(spec.has_value());
  auto ccfg = InteropCfg();
  // A separate cache, so the ticket c2 offers comes from the Chrome hello of c1 and not from the
  // plain connections above.
  ccfg->client_session_cache = std::make_shared<ClientSessionCache>();
  Outcome c1, c2;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { c1 = co_await InteropExchange(port, ccfg, *spec); }));
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { c2 = co_await InteropExchange(port, ccfg, *spec); }));
  EXPECT_TRUE(c2.err.has_value()) << Msg(c2.err);
  EXPECT_EQ(c1.state.negotiated_protocol, "h2");
  EXPECT_TRUE(c2.state.did_resume);
}

// A PSK offered in the hello that follows a HelloRetryRequest: its binder covers the
// retry exchange.
TEST(OwnTLSInterop, ResumptionAfterHelloRetry) {
  ZUP_NEED_PROGRAMS("openssl");
  uint16_t port;
  std::string why;
  // With P-256 as its only group the server turns down the client's X25519 share on both
  // connections, so the resuming one goes through a retry too.
  auto peer = SServer({"-tls1_3", "-groups", "P-256"}, &port, &why);
  ASSERT_TRUE(peer) << why;
  auto cfg = InteropCfg();
  cfg->client_session_cache = std::make_shared<ClientSessionCache>();
  Outcome first, second;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { first = co_await InteropExchange(port, cfg, std::nullopt); }));
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { second = co_await InteropExchange(port, cfg, std::nullopt); }));
  EXPECT_TRUE(first.sh.hello_retry);
  EXPECT_TRUE(second.sh.hello_retry);
  EXPECT_TRUE(second.err.has_value()) << Msg(second.err);
  EXPECT_TRUE(second.state.did_resume);
}

// The disguises' edits: a session id from the generator, or written into the built hello
// by the caller, is what the server echoes and what both transcripts hash.
TEST(OwnTLSInterop, EditedSessionIds) {
  ZUP_NEED_PROGRAMS("openssl");
  uint16_t port;
  std::string why;
  auto peer = SServer({"-groups", "P-256:X25519"}, &port, &why);
  ASSERT_TRUE(peer) << why;
  for (bool retry : {false, true}) {
    auto cfg = InteropCfg();
    if (retry) cfg->curve_preferences = {X25519MLKEM768, X25519};  // the hybrid share is unknown to the server: X25519 after a retry
    int calls = 0;
    // Fills the id from the length of the hello: 517 bytes would give 5, 6, 7 and so on, as 517
    // mod 256 is 5. The hello after a retry has a different key share, so its id can differ from
    // the first one, and the client has to go on with the id it sent last.
    cfg->session_id_generator = [&](std::span<const uint8_t> hello, std::span<uint8_t> sid) -> Result<void> {
      calls++;
      for (size_t i = 0; i < sid.size(); i++) sid[i] = uint8_t(hello.size() + i);
      return Ok();
    };
    Outcome out;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { out = co_await InteropExchange(port, cfg, std::nullopt); }));
    EXPECT_TRUE(out.err.has_value()) << Msg(out.err);
    EXPECT_EQ(out.sh.hello_retry, retry);
    EXPECT_EQ(calls, retry ? 2 : 1);
  }
  Result<void> err;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
    if (!raw) co_return;
    auto c = NewConn(*raw, InteropCfg(), *SpecFor({"Chrome", "133"}));
    auto& h = c->Hello();
    // In raw the id starts at 39: 4 bytes of handshake header, 2 of version, 32 of random and 1 of
    // id length. The loop writes 0xa0 to 0xbf into bytes 39 to 70. raw holds the message bytes and
    // session_id is what the check below compares, so both copies have to change together. The
    // hello must already hold a 32-byte id, because the length byte isn't touched.
    for (size_t i = 0; i < 32; i++) h.raw[39 + i] = h.session_id[i] = uint8_t(0xa0 + i);
    err = co_await c->Handshake();
    if (err) {
      EXPECT_EQ(c->ServerHello().session_id, h.session_id);
      // The server knows no X25519MLKEM768 and takes the classic share.
      EXPECT_EQ(c->ServerHello().group, X25519);
    }
    (void)c->Close();
  }));
  EXPECT_TRUE(err.has_value()) << Msg(err);
}

TEST(OwnTLSInterop, ClientCertificate) {
  ZUP_NEED_PROGRAMS("openssl");
  for (const char* ver : {"-tls1_3", "-tls1_2"}) {
    uint16_t port;
    std::string why;
    // A capital -Verify makes the client certificate mandatory, where -verify would let a client
    // without one through.
    auto peer = SServer({ver, "-Verify", "1", "-CAfile", InteropF().ca_file}, &port, &why);
    ASSERT_TRUE(peer) << why;
    for (bool give : {true, false}) {
      auto cfg = InteropCfg();
      if (give) cfg->certificates.push_back(*stdtls::X509KeyPair(InteropF().client.cert_pem, InteropF().client.key_pem));
      Outcome out;
      // The echo matters here. In TLS 1.3 the client finishes its handshake before the server has
      // looked at its certificate, so the refusal of a missing one arrives only on a later read;
      // in TLS 1.2 the handshake itself fails.
      EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { out = co_await InteropExchange(port, cfg, std::nullopt); }));
      EXPECT_EQ(out.err.has_value(), give) << ver << " give=" << give << ": " << Msg(out.err);
    }
  }
}

TEST(OwnTLSInterop, EveryProfileHandshakes) {
  ZUP_NEED_PROGRAMS("openssl");
  uint16_t port;
  std::string why;
  auto peer = SServer({"-alpn", "http/1.1"}, &port, &why);
  ASSERT_TRUE(peer) << why;
  for (const auto& id : KnownProfiles()) {
    auto spec = SpecFor(id);
    ASSERT_TRUE(spec.has_value()) << id.Str();
    Outcome out;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { out = co_await InteropExchange(port, InteropCfg(), *spec); }));
    EXPECT_TRUE(out.err.has_value()) << id.Str() << ": " << Msg(out.err);
    // InteropCfg sets no protocols, so this depends on each profile offering http/1.1 in its own
    // ALPN extension.
    EXPECT_EQ(out.state.negotiated_protocol, "http/1.1") << id.Str();
    // The 360 profile offers TLS 1.2 only.
    EXPECT_EQ(out.state.version, id.client == "360Browser" ? VersionTLS12 : VersionTLS13) << id.Str();
  }
}

TEST(OwnTLSInterop, GnuTLS) {
  ZUP_NEED_PROGRAMS("gnutls-serv");
  struct Case {
    std::string what, priority;
    uint16_t version, group;
    bool hrr;
  };
  // Each priority string removes all versions and then adds one, which fixes the version; the
  // -GROUP-ALL rows do the same for groups. With TLS 1.3 and P-256 alone the X25519 share is
  // turned down and a retry follows. %NO_SESSION_HASH turns off the extended master secret, so the
  // client has to derive the master secret from the two randoms instead of the transcript hash.
  const std::vector<Case> cases = {
      {"TLS 1.3 X25519", "NORMAL:-VERS-ALL:+VERS-TLS1.3", VersionTLS13, X25519, false},
      {"TLS 1.3 HelloRetryRequest", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1", VersionTLS13, CurveP256, true},
      {"TLS 1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2", VersionTLS12, X25519, false},
      {"TLS 1.2 without extended master secret", "NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH", VersionTLS12, X25519, false},
      {"TLS 1.2 P-256", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-GROUP-ALL:+GROUP-SECP256R1", VersionTLS12, CurveP256, false},
  };
  for (const auto& c : cases) {
    uint16_t port = FreePort();
    std::string why;
    auto peer = Peer::Start({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile", InteropF().cert_file,
                             "--x509keyfile", InteropF().key_file, "--priority", c.priority},
                            "127.0.0.1", port, InteropF().dir.path() + "/gnutls.log", &why);
    ASSERT_TRUE(peer) << why;
    Outcome out;
    // No echo check, as --echo returns the line unreversed and InteropExchange would call that an
    // error.
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { out = co_await InteropExchange(port, InteropCfg(), std::nullopt, false); }));
    EXPECT_TRUE(out.err.has_value()) << c.what << ": " << Msg(out.err);
    EXPECT_EQ(out.state.version, c.version) << c.what;
    EXPECT_EQ(out.sh.group, c.group) << c.what;
    EXPECT_EQ(out.sh.hello_retry, c.hrr) << c.what;
  }
}

// nginx with HTTP/2: a Chrome hello gets h2 and the server's SETTINGS frame; the same
// profile limited to http/1.1 gets a plain HTTP/1.1 answer.
TEST(OwnTLSInterop, NginxH2) {
  ZUP_NEED_PROGRAMS("nginx");
  TempDir dir;
  std::string d = dir.path();
  dir.Write("cert.pem", InteropF().server.cert_pem + InteropF().ca.cert_pem);
  dir.Write("key.pem", InteropF().server.key_pem);
  uint16_t port = FreePort();
  std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                     "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                     "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " +
                     d + "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
                     "  ssl_certificate " + d + "/cert.pem;\n  ssl_certificate_key " + d + "/key.pem;\n" +
                     "  ssl_protocols TLSv1.2 TLSv1.3;\n  location / { return 200 \"own tls\"; }\n }\n}\n";
  dir.Write("nginx.conf", conf);
  std::string why;
  // Both directives keep nginx as one foreground process, the one Peer has started; a daemon would
  // detach from it.
  auto peer = Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                          "127.0.0.1", port, d + "/nginx.out", &why);
  ASSERT_TRUE(peer) << why;
  auto spec = SpecFor({"Chrome", "133"});
  ASSERT_TRUE(spec.has_value());
  for (bool h2 : {true, false}) {
    std::string got, alpn;
    Result<void> err;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      if (!raw) {
        err = raw.error();
        co_return;
      }
      auto c = NewConn(*raw, InteropCfg(), *spec);
      if (!h2) {
        for (auto& e : c->Hello().spec.extensions) {
          if (e.type == kExtALPN) e.protos = {"http/1.1"};
        }
        // The hello was already built from the profile, so the edited protocol list takes effect
        // only once ApplySpec has run, and that has to be before Handshake.
        auto a = c->ApplySpec();
        if (!a) {
          err = a.error();
          co_return;
        }
      }
      auto hs = co_await c->Handshake();
      if (!hs) {
        err = hs.error();
        co_return;
      }
      alpn = c->State().negotiated_protocol;
      // The HTTP/2 preface is 24 bytes and an empty SETTINGS frame 9: length 0 in three bytes,
      // type 4, flags 0, stream 0 in four. The explicit 9 is needed because the literal starts
      // with a zero byte; without it the constructor would stop there and add nothing.
      std::string req = h2 ? std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)
                           : std::string("GET / HTTP/1.1\r\nHost: srv.test\r\nConnection: close\r\n\r\n");
      auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
      if (!w) err = w.error();
      std::vector<uint8_t> buf(4096);
      // For h2 the 9 bytes of a frame header are enough. The HTTP/1.1 reply is shorter than 1000
      // bytes, so there the loop ends when nginx closes the connection and Read fails; a failed
      // read therefore must not be recorded in err. A failed write keeps the loop from starting.
      while (err && got.size() < (h2 ? 9u : 1000u)) {
        auto r = co_await c->Read(buf);
        if (!r) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      (void)c->Close();
    }));
    EXPECT_TRUE(err.has_value()) << Msg(err);
    if (h2) {
      EXPECT_EQ(alpn, "h2");
      ASSERT_GE(got.size(), 9u);
      EXPECT_EQ(got[3], 4) << "the server's first frame is SETTINGS";
    } else {
      EXPECT_EQ(alpn, "http/1.1");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      EXPECT_NE(got.find("own tls"), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace engine::component::tls::utls
