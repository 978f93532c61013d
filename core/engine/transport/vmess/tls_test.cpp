/*
 * Exercises StreamTLSConn in two ways: real handshakes against openssl s_server processes, and
 * dispatch to camouflage layers replaced by recording fakes. The handshake path builds one
 * certificate set on first use, starts servers from it, dials over TCP and sends a line that the
 * server returns reversed. The dispatch path installs fakes in the process-wide layer table, hands
 * StreamTLSConn a scripted connection, then inspects what the fakes recorded and that no bytes
 * were written. Tests that replace the table save it first and put it back last, because later
 * tests in the process share it.
 */
#include "core/engine/transport/vmess/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/utls/ech_test_config.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

// Test records name only the fields a case sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace engine::transport::vmess {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace ca = component::ca;

// Runs during static initialization, so the variable is set before a test body starts. The final
// argument 1 replaces a value inherited from the environment, and the returned bool exists only to
// give the constant an initializer.
const bool kTlsTestSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

// Member order matters here, since members are initialized top to bottom: dir must exist before
// Write is called, and ca before the two leaves that it signs. The client pair stays in memory as
// PEM because the configuration takes it inline, while openssl needs the other material as files.
struct TlsTestFiles {
  idl::TempDir dir;
  idl::TestCert ca = idl::MakeCA("Carrier Root");
  idl::TestCert server = idl::MakeCert([] {
    idl::LeafSpec s;
    s.common_name = "srv";
    // srv.test is the name the cases verify, so a dial for other.test passes only when
    // NameCertVerify redirects the check.
    s.dns = {"srv.test", "public.test"};
    return s;
  }(), &ca);
  idl::TestCert client = idl::MakeCert([] {
    idl::LeafSpec s;
    s.common_name = "cli";
    // Marks the leaf for client authentication, the role it plays against the server that demands
    // a certificate.
    s.client_usage = true;
    return s;
  }(), &ca);
  std::string ca_file = dir.Write("ca.pem", ca.cert_pem);
  std::string cert_file = dir.Write("srv.pem", server.cert_pem);
  std::string key_file = dir.Write("srv.key", server.key_pem);
};
TlsTestFiles& TlsF() {
  // Built on first use and never deleted, so the directory and its paths stay valid for servers in
  // every test until the process ends.
  static TlsTestFiles* f = new TlsTestFiles();
  return *f;
}

// Writes the chosen port to *port before starting the process. The caller must test the returned
// pointer, with the reason for a failure in *why, and keep it for as long as the server is needed.
std::unique_ptr<idl::Peer> TlsTestServer(const std::vector<std::string>& extra, uint16_t* port, std::string* why) {
  *port = idl::FreePort();
  // With -rev the server sends each received line back reversed, which proves that data crossed
  // the TLS layer in both directions rather than being echoed below it.
  std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(*port),
                                   "-cert", TlsF().cert_file, "-key", TlsF().key_file, "-cert_chain", TlsF().ca_file,
                                   "-rev"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return idl::Peer::Start(argv, "127.0.0.1", *port, TlsF().dir.path() + "/s_server.log", why);
}

awaitable<Result<ConnPtr>> TlsTestDial(uint16_t port, TLSConfig cfg) {
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!raw) co_return raw.error();
  // The 10 seconds cover the handshake alone; the TCP dial above runs with a default context.
  auto [ctx, cancel] = WithTimeout({}, 10s);
  auto c = co_await StreamTLSConn(ctx, *raw, cfg);
  // Called before the result is examined, so the success and failure paths both release the
  // timeout.
  cancel();
  if (!c) {
    (void)(*raw)->Close();
    co_return c.error();
  }
  co_return *c;
}

TEST(TLSLayer, PathTable) {
  ZUP_NEED_PROGRAMS("openssl");
  // The generated root is in no system store, so without this step the cases that verify the chain
  // could not succeed.
  ASSERT_TRUE(ca::AddCertificate(TlsF().ca.cert_pem).has_value());
  uint16_t port;
  std::string why;
  auto peer = TlsTestServer({"-alpn", "http/1.1"}, &port, &why);
  ASSERT_TRUE(peer) << why;
  uint16_t mtls_port;
  // -Verify makes a client certificate mandatory, unlike the lower-case option, which only
  // requests one. This server gets no -alpn, so nothing is negotiated on it.
  auto mtls = TlsTestServer({"-Verify", "1", "-CAfile", TlsF().ca_file}, &mtls_port, &why);
  ASSERT_TRUE(mtls) << why;

  auto ech = std::make_shared<component::ech::Config>();
  auto list = component::tls::utls::testconfig::ECHConfigList({{}});
  // The list is captured by value, so each call returns the same configuration without depending
  // on this scope.
  ech->GetEncryptedClientHelloConfigList = [list](Context, std::string) -> awaitable<Result<std::vector<uint8_t>>> {
    co_return list;
  };
  struct Case {
    std::string name;
    TLSConfig cfg;
    // Selects the server that demands a client certificate.
    bool mutual;
    // Matched as a substring, so the text may carry a prefix or more detail.
    std::string want_err;  // empty: a round trip works
    std::string want_alpn;
  };
  // The fingerprint row sets no NextProtos yet expects http/1.1, because the browser profile's
  // hello brings its own ALPN offer. The row with another verified name offers none, so its
  // expected protocol is empty. The two pin rows separate a pin that parses but does not match
  // from one that is not hexadecimal at all.
  const Case cases[] = {
      {"plain", {.Host = "srv.test", .NextProtos = std::vector<std::string>{"http/1.1"}}, false, "", "http/1.1"},
      {"fingerprint", {.Host = "srv.test", .ClientFingerprint = "chrome"}, false, "", "http/1.1"},
      {"other name verified", {.Host = "other.test", .NameCertVerify = "srv.test"}, false, "", ""},
      {"wrong name", {.Host = "other.test"}, false, "x509: certificate is valid for srv.test", ""},
      {"bad pin", {.Host = "srv.test", .FingerPrint = std::string(64, '0')}, false, "certificate fingerprints do not match", ""},
      {"malformed pin", {.Host = "srv.test", .FingerPrint = "zz"}, false, "fingerprint", ""},
      {"client certificate", {.Host = "srv.test", .Certificate = TlsF().client.cert_pem, .PrivateKey = TlsF().client.key_pem},
       true, "", ""},
      // The standard library cannot send ECH: the own client runs with its plain hello and
      // reaches the server's answer for the public name, which rejects ECH.
      {"ECH without profile", {.Host = "srv.test", .ECH = ech}, false, "tls: server rejected ECH", ""},
  };
  for (const auto& c : cases) {
    // The outer limit exceeds the 10 second handshake limit, so a stalled handshake comes back as
    // an error with its case name and time remains for the round trip.
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto conn = co_await TlsTestDial(c.mutual ? mtls_port : port, c.cfg);
      if (!c.want_err.empty()) {
        EXPECT_FALSE(conn) << c.name;
        if (!conn) {
          EXPECT_NE(conn.error().Message().find(c.want_err), std::string::npos) << c.name << ": " << conn.error().Message();
        }
        co_return;
      }
      EXPECT_TRUE(conn) << c.name << ": " << (conn ? "" : conn.error().Message());
      // EXPECT plus an explicit co_return is used because the ASSERT macros expand to a plain
      // return, which a coroutine may not contain.
      if (!conn) co_return;
      EXPECT_EQ(component::tls::GetTLSConnectionState(**conn).negotiated_protocol, c.want_alpn) << c.name;
      const std::string line = "carrier\n";
      EXPECT_TRUE(co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
      std::string got;
      std::vector<uint8_t> buf(64);
      // A read may deliver only part of the line, so reading goes on until the newline. A read
      // error ends the loop too, and the comparison below then shows the partial text.
      while (got.find('\n') == std::string::npos) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        got.append(buf.begin(), buf.begin() + *n);
      }
      EXPECT_EQ(got, "reirrac\n") << c.name;
      (void)(*conn)->Close();
    }));
  }
}

TEST(TLSLayer, RealityNeedsProfileBeforeAnyByte) {
  // An empty name, an explicit none and an unknown name must all count as having no profile.
  for (std::string fp : {"", "none", "no-such-browser"}) {
    auto conn = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
    TLSConfig cfg{.Host = "www.example.com", .ClientFingerprint = fp,
                  .Reality = std::make_shared<component::tls::RealityConfig>()};
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto c = co_await StreamTLSConn({}, conn, cfg);
      EXPECT_FALSE(c) << fp;
      if (!c) {
        EXPECT_EQ(c.error().Message(), kRealityNeedsProfile) << fp;
      }
    }));
    // Empty output shows the refusal came before a hello was written, so the peer sees nothing of
    // the attempt.
    EXPECT_TRUE(conn->output.empty()) << fp;
  }
  // A malformed pin fails before REALITY too.
  auto conn = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
  // The profile is valid here, so the failure cannot come from the profile check tested above.
  TLSConfig cfg{.Host = "www.example.com", .FingerPrint = "zz", .ClientFingerprint = "chrome",
                .Reality = std::make_shared<component::tls::RealityConfig>()};
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { EXPECT_FALSE(co_await StreamTLSConn({}, conn, cfg)); }));
  EXPECT_TRUE(conn->output.empty());
}

struct TlsTestRestls final : RestlsSettings {
  // Copies through the derived type, so the password survives along with the base fields. A
  // base-class copy would slice it off.
  std::shared_ptr<RestlsSettings> Clone() const override { return std::make_shared<TlsTestRestls>(*this); }
  std::string Password = "p";
};

// Records which layer ran and with what record.
struct TlsTestCalls {
  std::vector<std::string> layers;
  // Stays empty until the fake runs, which lets a test tell an uncalled layer from one called with
  // default values.
  std::optional<ShadowTLSOption> shadow;
  std::shared_ptr<RestlsSettings> restls;
  std::string restls_pin, restls_pin_name;
  std::optional<JLSClientOption> jls;
  std::optional<TLSMirrorClientOption> mirror;
};

// The fakes keep the raw pointer, so calls must outlive every use of the installed table. Each
// connection fake returns its input unchanged, so dispatch succeeds without traffic.
CamouflageLayers TlsTestFakes(TlsTestCalls* calls) {
  CamouflageLayers l;
  l.NewShadowTLS = [calls](Context, ConnPtr c, ShadowTLSOption o) -> awaitable<Result<ConnPtr>> {
    calls->layers.push_back("ShadowTLS");
    calls->shadow = o;
    co_return c;
  };
  // A configuration step rather than a connection layer, so it leaves layers alone. It records the
  // pin before judging it, and the value "bad" gives tests a way to trigger failure.
  l.RestlsSetFingerprint = [calls](RestlsSettings&, std::string fp, std::string name) -> Result<void> {
    calls->restls_pin = fp;
    calls->restls_pin_name = name;
    if (fp == "bad") return NewError("restls: bad fingerprint");
    return Ok();
  };
  l.NewRestls = [calls](Context, ConnPtr c, std::shared_ptr<RestlsSettings> s) -> awaitable<Result<ConnPtr>> {
    calls->layers.push_back("Restls");
    calls->restls = s;
    co_return c;
  };
  l.NewJLSClient = [calls](Context, ConnPtr c, JLSClientOption o) -> awaitable<Result<ConnPtr>> {
    calls->layers.push_back("JLS");
    calls->jls = o;
    co_return c;
  };
  l.TLSMirrorDial = [calls](Context, ConnPtr c, TLSMirrorClientOption o) -> awaitable<Result<ConnPtr>> {
    calls->layers.push_back("TLSMirror");
    calls->mirror = o;
    co_return c;
  };
  return l;
}

TEST(CamouflageDispatch, PrecedenceAndRecords) {
  auto shadow = std::make_shared<ShadowTLSSettings>(ShadowTLSSettings{"pw", 3});
  auto restls = std::make_shared<TlsTestRestls>();
  auto jls = std::make_shared<JLSSettings>(JLSSettings{"u", "p"});
  auto mirror = std::make_shared<TLSMirrorSettings>();
  auto reality = std::make_shared<component::tls::RealityConfig>();
  struct Case {
    bool s, r, j, m, re;
    std::string want;
  };
  // Each of the first four rows drops the previous winner, which fixes the order ShadowTLS,
  // Restls, JLS, TLSMirror, all ahead of REALITY. The last row checks that the first still beats
  // REALITY with nothing set between them.
  const Case cases[] = {
      {true, true, true, true, true, "ShadowTLS"}, {false, true, true, true, true, "Restls"},
      {false, false, true, true, true, "JLS"},     {false, false, false, true, true, "TLSMirror"},
      {true, false, false, false, true, "ShadowTLS"},
  };
  auto saved = GetCamouflageLayers();
  for (const auto& c : cases) {
    TlsTestCalls calls;
    // Installed anew for each row because the fakes point at that row's own calls object.
    SetCamouflageLayers(TlsTestFakes(&calls));
    TLSConfig cfg{.Host = "h.example", .ClientFingerprint = "chrome"};
    if (c.s) cfg.ShadowTLS = shadow;
    if (c.r) cfg.Restls = restls;
    if (c.j) cfg.JLS = jls;
    if (c.m) cfg.TLSMirror = mirror;
    if (c.re) cfg.Reality = reality;
    auto conn = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await StreamTLSConn({}, conn, cfg)); }));
    // Comparing the whole list also proves that no second layer ran after the winner.
    EXPECT_EQ(calls.layers, std::vector<std::string>{c.want}) << c.want;
    EXPECT_TRUE(conn->output.empty());
  }
  SetCamouflageLayers(saved);
}

TEST(CamouflageDispatch, FilledRecords) {
  auto saved = GetCamouflageLayers();
  TlsTestCalls calls;
  SetCamouflageLayers(TlsTestFakes(&calls));
  auto conn = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
  auto restls = std::make_shared<TlsTestRestls>();
  auto ech = std::make_shared<component::ech::Config>();
  // Discards the connection result and reports only whether the run finished in time; the checks
  // rely on the recorded calls instead.
  auto run = [&](TLSConfig cfg) {
    return RunFor(10s, [&]() -> awaitable<void> { (void)co_await StreamTLSConn({}, conn, cfg); });
  };
  // ShadowTLS: the default ALPN pair only when NextProtos is absent.
  EXPECT_TRUE(run({.Host = "a", .FingerPrint = "fp", .ShadowTLS = std::make_shared<ShadowTLSSettings>(ShadowTLSSettings{"pw", 3})}));
  ASSERT_TRUE(calls.shadow);
  EXPECT_EQ(calls.shadow->ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(calls.shadow->Password, "pw");
  EXPECT_EQ(calls.shadow->Version, 3);
  EXPECT_EQ(calls.shadow->Fingerprint, "fp");
  EXPECT_TRUE(run({.Host = "a", .NextProtos = std::vector<std::string>{}, .ShadowTLS = std::make_shared<ShadowTLSSettings>()}));
  EXPECT_TRUE(calls.shadow->ALPN.empty());
  // Restls: a clone per call; the pin step gets the name too and replaces the name check.
  EXPECT_TRUE(run({.Host = "r1", .NameCertVerify = "n", .FingerPrint = "pin", .NextProtos = std::vector<std::string>{"h2"},
                   .Restls = restls}));
  ASSERT_TRUE(calls.restls);
  // Configurations may share one settings object, so per-connection fields must land in a copy.
  // The original's unchanged ServerName below confirms it.
  EXPECT_NE(calls.restls.get(), restls.get());
  EXPECT_EQ(calls.restls->ServerName, "r1");
  EXPECT_EQ(restls->ServerName, "");
  EXPECT_EQ(calls.restls_pin, "pin");
  EXPECT_EQ(calls.restls_pin_name, "n");
  EXPECT_FALSE(calls.restls->VerifyPeerCertificate);
  // Cleared so that the empty value after the next run proves the pin step was skipped, not merely
  // left over from this one.
  calls.restls_pin.clear();
  EXPECT_TRUE(run({.Host = "r2", .NameCertVerify = "n", .Restls = restls}));
  EXPECT_EQ(calls.restls->ServerName, "r2");
  EXPECT_TRUE(calls.restls_pin.empty());
  // Without a pin, the alternate name is enforced by a callback, with the built-in verification
  // switched off so that it does not check the host name first. The callback must itself reject an
  // empty certificate list.
  EXPECT_TRUE(calls.restls->VerifyPeerCertificate);
  EXPECT_TRUE(calls.restls->InsecureSkipVerify);
  EXPECT_TRUE(calls.restls->VerifyPeerCertificate({}).error().Message() == "tls: no peer certificates");
  calls.layers.clear();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    TLSConfig bad{.Host = "r3", .FingerPrint = "bad", .Restls = restls};
    auto r = co_await StreamTLSConn(Context(), conn, bad);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "restls: bad fingerprint");
    }
  }));
  // A pin error has to stop the dial before the Restls layer touches the connection.
  EXPECT_TRUE(calls.layers.empty());
  // JLS and the mirror get NextProtos unchanged, the mirror the host as its address hint.
  EXPECT_TRUE(run({.Host = "j", .ClientFingerprint = "firefox", .JLS = std::make_shared<JLSSettings>(JLSSettings{"u", "p"})}));
  ASSERT_TRUE(calls.jls);
  EXPECT_EQ(calls.jls->ServerName, "j");
  // An absent list stays absent here, whereas ShadowTLS above turns it into h2 and http/1.1.
  EXPECT_FALSE(calls.jls->ALPN.has_value());
  EXPECT_EQ(calls.jls->Settings.UserName, "u");
  EXPECT_EQ(calls.jls->ClientFingerprint, "firefox");
  EXPECT_TRUE(run({.Host = "m", .SkipCertVerify = true, .NextProtos = std::vector<std::string>{"x"}, .ECH = ech,
                   .TLSMirror = std::make_shared<TLSMirrorSettings>()}));
  ASSERT_TRUE(calls.mirror);
  EXPECT_EQ(calls.mirror->ForwardAddressHint, "m");
  EXPECT_EQ(calls.mirror->ServerName, "m");
  EXPECT_TRUE(calls.mirror->SkipCertVerify);
  EXPECT_EQ(calls.mirror->ALPN, std::optional<std::vector<std::string>>(std::vector<std::string>{"x"}));
  // Compares pointers, so the mirror must receive the same shared ECH object and not a copy.
  EXPECT_EQ(calls.mirror->ECH, ech);
  SetCamouflageLayers(saved);
}

TEST(CamouflageDispatch, MissingLayerNamesIt) {
  auto saved = GetCamouflageLayers();
  // A default table holds empty functions, so dispatch must test an entry before calling it and
  // turn the gap into an error.
  SetCamouflageLayers({});
  struct Case {
    TLSConfig cfg;
    std::string want;
  };
  // Each row sets a single camouflage option, so precedence cannot hide the entry under test.
  const Case cases[] = {
      {{.ShadowTLS = std::make_shared<ShadowTLSSettings>()}, "shadow-tls is not available in this build"},
      {{.Restls = std::make_shared<TlsTestRestls>()}, "restls is not available in this build"},
      {{.JLS = std::make_shared<JLSSettings>()}, "jls is not available in this build"},
      {{.TLSMirror = std::make_shared<TLSMirrorSettings>()}, "tlsmirror is not available in this build"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto r = co_await StreamTLSConn({}, conn, c.cfg);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Message(), c.want);
      }
    }));
  }
  SetCamouflageLayers(saved);
}

}  // namespace
}  // namespace engine::transport::vmess

#pragma GCC diagnostic pop
