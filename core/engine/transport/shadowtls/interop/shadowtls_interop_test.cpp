// ShadowTLS with real programs around it. The camouflage site is openssl s_server with a test
// certificate for localhost; behind our server runs shadowsocks-libev's ss-server, reached by
// the "ss" outbound with the "shadow-tls" plug-in; the Trojan outbound's shadow-tls-opts goes
// through the TLS layer's dispatch. Observers that know no password (curl, openssl s_client)
// must see only the site, and tshark must dissect the client's leg as an ordinary TLS 1.3
// exchange. No Debian package serves ShadowTLS itself, so our server is our client's peer here;
// the wire vectors of the unit tests catch a fault the two halves would share.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowtls/shadowtls.h"
#include "core/engine/transport/vmess/tls.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/common/layer_front.h"
#include "tests/interop/common/tls_capture.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::shadowtls {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace dialer = zup::interop::dialer;
namespace outbound = adapter::outbound;

// s_server answering with its status page; TLS 1.3 or 1.2 only; tickets: how many TLS 1.3
// session tickets it issues after the handshake.
carriers::Running StartSite(const carriers::PeerPKI& pki, bool tls12, int tickets = 2) {
  carriers::Running r;
  const uint16_t port = dialer::FreePort();
  r.dir = std::make_unique<dialer::TempDir>();
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port), "-cert", pki.Cert(),
                                   "-key", pki.Key(), "-www", tls12 ? "-tls1_2" : "-tls1_3", "-num_tickets",
                                   std::to_string(tickets)};
  if (r.Start(argv, port, r.dir->path() + "/s_server.log")) r.port = port;
  return r;
}

DialFunc LoopbackDial(uint16_t port) {
  return [port](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
    auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), port));
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
}

// The test's inbound: every accepted connection goes through Server.
struct Front {
  static std::shared_ptr<carriers::LayerFront> Start(ServerConfigPtr cfg, carriers::LayerFront::BehindFunc behind) {
    auto f = carriers::LayerFront::Start([cfg](ConnPtr c) { return Server({}, c, cfg); }, std::move(behind));
    EXPECT_TRUE(f);
    return f;
  }
};
using carriers::RelayTo;

std::string Yaml(uint16_t port, int version, const std::string& fingerprint, const std::string& alpn = "") {
  std::string y = "{name: st, type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                  ", cipher: aes-128-gcm, password: ss-key, plugin: shadow-tls, plugin-opts: {host: localhost, "
                  "password: st-pass, version: " +
                  std::to_string(version) + (alpn.empty() ? "" : ", alpn: [" + alpn + "]") + "}";
  if (!fingerprint.empty()) y += ", client-fingerprint: " + fingerprint;
  return y + "}";
}

void RunLoop(std::function<awaitable<void>()> f) { ASSERT_TRUE(RunFor(60s, std::move(f))); }

TEST(ShadowTLSInterop, ShadowsocksPluginToSSServer) {
  ZUP_NEED_PROGRAMS("openssl", "ss-server");
  carriers::PeerPKI pki("ShadowTLS Interop Root");
  auto ss = carriers::StartSSServer("aes-128-gcm", "ss-key");
  ASSERT_TRUE(ss) << ss.why;
  struct Case {
    int version;
    bool tls12;
    int tickets;
    std::string fingerprint;
  };
  // Version 2 carries no mark that tells the site's late records from data, so its site
  // issues no tickets after the handshake.
  const Case cases[] = {{1, true, 2, ""},       {1, true, 2, "chrome"}, {2, false, 0, ""},
                        {2, false, 0, "chrome"}, {3, false, 2, ""},      {3, false, 2, "chrome"},
                        {3, false, 2, "firefox"}, {3, true, 2, "chrome"}};
  for (const auto& c : cases) {
    auto site = StartSite(pki, c.tls12, c.tickets);
    ASSERT_TRUE(site) << site.why;
    const std::string what = "v" + std::to_string(c.version) + (c.tls12 ? " TLS 1.2 " : " TLS 1.3 ") + c.fingerprint;
    RunLoop([&]() -> awaitable<void> {
      auto cfg = NewServerConfig(c.version, "st-pass", {{"alice", "st-pass"}}, {"localhost:443", LoopbackDial(site.port)},
                                 {}, false, 0);
      EXPECT_TRUE(cfg) << what;
      auto front = Front::Start(*cfg, RelayTo(ss.port));
      if (!front) co_return;
      auto a = carriers::AdapterFromYAML<outbound::ShadowSocksOption>(
          Yaml(front->Port(), c.version, c.fingerprint),
          [](outbound::ShadowSocksOption o) { return outbound::NewShadowSocks(std::move(o)); });
      // One stream after the other: s_server serves one connection at a time, and a relayed
      // handshake holds it until the client's first data.
      if (a) {
        co_await carriers::EchoStreams(a, 1);
        co_await carriers::EchoStreams(a, 1);
      }
      co_await front->WaitResults(2);
      EXPECT_EQ(front->results, (std::vector<std::string>{"ok", "ok"})) << what;
      (void)front->l->Close();
    });
    if (HasFailure()) {
      ADD_FAILURE() << what << "\n" << site.LogTails() << ss.LogTails();
      break;
    }
  }
}

// nginx (TLS 1.3 only, h2) as the camouflage site, which serves many connections at once.
TEST(ShadowTLSInterop, NginxAsTheSite) {
  ZUP_NEED_PROGRAMS("nginx", "ss-server");
  carriers::PeerPKI pki("ShadowTLS Interop Root");
  auto ss = carriers::StartSSServer("aes-128-gcm", "ss-key");
  ASSERT_TRUE(ss) << ss.why;
  struct Case {
    int version;
    std::string fingerprint, alpn;
  };
  // Version 2 cannot tell a record the site sends after its handshake from data: its site
  // issues no tickets (as with s_server above) and speaks http/1.1, since an h2 site sends its
  // settings at once. Version 3 drops those records by their tags.
  const Case cases[] = {{2, "", "http/1.1"}, {2, "chrome", "http/1.1"}, {3, "", ""}, {3, "chrome", ""},
                        {3, "firefox", ""}};
  for (const auto& c : cases) {
    auto site = carriers::StartNginxTLSPage(pki, "nginx page", c.version == 2 ? "  ssl_conf_command NumTickets 0;" : "");
    ASSERT_TRUE(site) << site.why;
    const std::string what = "v" + std::to_string(c.version) + " " + c.fingerprint + " " + c.alpn;
    RunLoop([&]() -> awaitable<void> {
      auto cfg = NewServerConfig(c.version, "st-pass", {{"alice", "st-pass"}}, {"localhost:443", LoopbackDial(site.port)},
                                 {}, false, 0);
      EXPECT_TRUE(cfg) << what;
      auto front = Front::Start(*cfg, RelayTo(ss.port));
      if (!front) co_return;
      auto a = carriers::AdapterFromYAML<outbound::ShadowSocksOption>(
          Yaml(front->Port(), c.version, c.fingerprint, c.alpn),
          [](outbound::ShadowSocksOption o) { return outbound::NewShadowSocks(std::move(o)); });
      if (a) co_await carriers::EchoStreams(a, 3);
      co_await front->WaitResults(3);
      EXPECT_EQ(front->results, (std::vector<std::string>{"ok", "ok", "ok"})) << what;
      (void)front->l->Close();
    });
    if (HasFailure()) {
      ADD_FAILURE() << what << "\n" << site.LogTails() << ss.LogTails();
      break;
    }
  }
}

TEST(ShadowTLSInterop, ClientAimedAtTheSiteItself) {
  ZUP_NEED_PROGRAMS("openssl");
  carriers::PeerPKI pki("ShadowTLS Interop Root");
  auto site = StartSite(pki, false);
  ASSERT_TRUE(site) << site.why;
  RunLoop([&]() -> awaitable<void> {
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), site.port));
    if (!raw) co_return;
    std::optional<ShadowTLSOption> o = ShadowTLSOption{.Password = "pw", .Host = "localhost", .Version = 3, .ALPN = {"h2", "http/1.1"}};
    auto s = co_await NewShadowTLS({}, *raw, o);
    EXPECT_FALSE(s);
    if (!(!(s))) co_return;
    EXPECT_EQ(s.error().Message(), "shadow-tls v3: HMAC mismatch, possible data corruption");
    (void)(*raw)->Close();
  });
}

// What an observer without the password gets from our server: the site's certificate and page.
TEST(ShadowTLSInterop, ProbersSeeTheSite) {
  ZUP_NEED_PROGRAMS("openssl", "curl");
  carriers::PeerPKI pki("ShadowTLS Interop Root");
  auto site = StartSite(pki, false);
  ASSERT_TRUE(site) << site.why;
  for (int version : {2, 3}) {
    RunLoop([&]() -> awaitable<void> {
      auto cfg = NewServerConfig(version, "st-pass", {{"alice", "st-pass"}}, {"localhost:443", LoopbackDial(site.port)},
                                 {}, false, 0);
      auto front = Front::Start(*cfg, [](ConnPtr s) -> awaitable<void> {
        (void)s->Close();
        co_return;
      });
      if (!front) co_return;
      const std::string port = std::to_string(front->Port());
      int status = -1;
      const std::string curl = "curl -s --max-time 20 --cacert " + pki.Cert() + " --resolve localhost:" + port +
                               ":127.0.0.1 https://localhost:" + port + "/ 2>&1";
      auto page = co_await RunBlocking([&] { return dialer::CommandOutput(curl, &status); });
      EXPECT_EQ(status, 0) << version << ": " << page;
      EXPECT_NE(page.find("s_server"), std::string::npos) << version << ": " << page;
      const std::string sclient = "echo | openssl s_client -connect 127.0.0.1:" + port +
                                  " -servername localhost -CAfile " + pki.Cert() + " 2>&1";
      auto out = co_await RunBlocking([&] { return dialer::CommandOutput(sclient, &status); });
      EXPECT_NE(out.find("subject=CN = peer"), std::string::npos) << version << ": " << out;
      EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << version << ": " << out;
      co_await front->WaitResults(2);
      for (const auto& r : front->results) EXPECT_NE(r, "ok") << version;
      (void)front->l->Close();
    });
  }
}

// A TLS 1.2 site under strict mode: the proven client is not served but relayed.
TEST(ShadowTLSInterop, StrictModeWithATLS12Site) {
  ZUP_NEED_PROGRAMS("openssl");
  carriers::PeerPKI pki("ShadowTLS Interop Root");
  auto site = StartSite(pki, true);
  ASSERT_TRUE(site) << site.why;
  RunLoop([&]() -> awaitable<void> {
    auto cfg = NewServerConfig(3, "", {{"alice", "st-pass"}}, {"localhost:443", LoopbackDial(site.port)}, {}, true, 0);
    auto front = Front::Start(*cfg, [](ConnPtr s) -> awaitable<void> {
      (void)s->Close();
      co_return;
    });
    if (!front) co_return;
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), front->Port()));
    if (!raw) co_return;
    std::optional<ShadowTLSOption> o = ShadowTLSOption{.Password = "st-pass", .Host = "localhost", .Version = 3, .ALPN = {"http/1.1"}};
    auto s = co_await NewShadowTLS({}, *raw, o);
    EXPECT_TRUE(s) << "the handshake with the site itself completes: " << s.error().Message();
    if (!((s))) co_return;
    // Our tagged data reaches the site, which refuses it.
    co_await (*s)->Write(std::vector<uint8_t>(100, 'x'));
    std::vector<uint8_t> b(64);
    auto r = co_await (*s)->Read(b);
    EXPECT_FALSE(r);
    (void)(*raw)->Close();
    co_await front->WaitResults(1);
    EXPECT_EQ(front->results.size(), 1u);
    if (!((front->results.size()) == (1u))) co_return;
    EXPECT_EQ(front->results[0], "shadow-tls: connection relayed to fallback");
    (void)front->l->Close();
  });
}

// The Trojan outbound with shadow-tls-opts: the TLS layer's dispatch runs the ShadowTLS
// client, and the Trojan header arrives as written, over the version-3 stream.
TEST(ShadowTLSInterop, TrojanThroughTheDispatch) {
  ZUP_NEED_PROGRAMS("openssl");
  carriers::PeerPKI pki("ShadowTLS Interop Root");
  auto site = StartSite(pki, false);
  ASSERT_TRUE(site) << site.why;
  auto saved = vmess::GetCamouflageLayers();
  auto layers = saved;
  layers.NewShadowTLS = [](Context ctx, ConnPtr conn, vmess::ShadowTLSOption o) {
    return NewShadowTLS(std::move(ctx), std::move(conn),
                        ShadowTLSOption{o.Password, o.Host, o.Fingerprint, o.Certificate, o.PrivateKey,
                                        o.ClientFingerprint, o.SkipCertVerify, o.NameCertVerify, o.Version, o.ALPN});
  };
  vmess::SetCamouflageLayers(layers);
  // hex(SHA-224("trojan-pw")), the Trojan key.
  uint8_t d[SHA224_DIGEST_LENGTH];
  const std::string pw = "trojan-pw";
  SHA224(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(), d);
  std::string key;
  for (uint8_t c : d) {
    char hx[3];
    std::snprintf(hx, sizeof hx, "%02x", c);
    key += hx;
  }
  auto headers = std::make_shared<std::vector<std::string>>();
  RunLoop([&]() -> awaitable<void> {
    auto cfg = NewServerConfig(3, "", {{"alice", "st-pass"}}, {"localhost:443", LoopbackDial(site.port)}, {}, false, 0);
    // The Trojan server half: the key line, CONNECT to an IPv4 address, CRLF; then an echo.
    auto front = Front::Start(*cfg, [headers](ConnPtr s) -> awaitable<void> {
      std::vector<uint8_t> h(56 + 2 + 1 + 1 + 4 + 2 + 2);
      if (co_await ReadFull(*s, h)) headers->emplace_back(h.begin(), h.end());
      std::vector<uint8_t> b(32 * 1024);
      for (;;) {
        auto r = co_await s->Read(b);
        if (!r || !co_await s->Write(std::span(b).first(*r))) break;
      }
      (void)s->Close();
    });
    if (!front) co_return;
    auto a = carriers::AdapterFromYAML<outbound::TrojanOption>(
        "{name: tj, type: trojan, server: 127.0.0.1, port: " + std::to_string(front->Port()) +
            ", password: trojan-pw, sni: localhost, client-fingerprint: chrome, shadow-tls-opts: {password: st-pass, "
            "version: 3}}",
        [](outbound::TrojanOption o) { return outbound::NewTrojan(std::move(o)); });
    if (!a) co_return;
    auto c = co_await a->DialContext(Context(), adapter::outbound::interop::Target(4321));
    EXPECT_TRUE(c) << c.error().Message();
    if (!((c))) co_return;
    EXPECT_TRUE(co_await adapter::outbound::interop::Transfer(**c, 64 * 1024));
    (void)(*c)->Close();
    co_await front->WaitResults(1);
    (void)front->l->Close();
  });
  vmess::SetCamouflageLayers(saved);
  ASSERT_EQ(headers->size(), 1u);
  const std::string want = key + "\r\n\x01\x01" + std::string("\x7f\x00\x00\x01", 4) + "\x10\xe1\r\n";
  EXPECT_EQ((*headers)[0], want);
}

// tshark on the client's leg of a version-3 dial sees an ordinary TLS 1.3 exchange with the
// site's name.
TEST(ShadowTLSInterop, WireLooksLikeTLS13) {
  ZUP_NEED_PROGRAMS("openssl", "tshark");
  carriers::PeerPKI pki("ShadowTLS Interop Root");
  auto site = StartSite(pki, false);
  ASSERT_TRUE(site) << site.why;
  dialer::TempDir dir;
  carriers::LoopbackCapture capture;
  RunLoop([&]() -> awaitable<void> {
    auto cfg = NewServerConfig(3, "", {{"alice", "st-pass"}}, {"localhost:443", LoopbackDial(site.port)}, {}, false, 0);
    auto front = Front::Start(*cfg, carriers::EchoStream);
    if (!front) co_return;
    std::string why;
    capture = co_await carriers::LoopbackCapture::Start(dir.path(), front->Port(), &why);
    if (!capture.tshark) {
      ADD_FAILURE() << why;
      co_return;
    }
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), front->Port()));
    std::optional<ShadowTLSOption> o = ShadowTLSOption{.Password = "st-pass", .Host = "localhost", .ClientFingerprint = "chrome", .Version = 3,
                      .ALPN = {"h2", "http/1.1"}};
    auto s = co_await NewShadowTLS({}, *raw, o);
    EXPECT_TRUE(s) << s.error().Message();
    if (!((s))) co_return;
    co_await (*s)->Write(std::vector<uint8_t>(3000, 'd'));
    std::vector<uint8_t> b(3000);
    EXPECT_TRUE(co_await ReadFull(**s, b));
    (void)(*raw)->Close();
    co_await capture.Stop();
    (void)front->l->Close();
  });
  ASSERT_FALSE(capture.pcap.empty());
  std::string why;
  auto leg = capture.ReadTLS13Leg("localhost", &why);
  EXPECT_EQ(why, "");
  // Each dial's ClientHello names the site; each ServerHello selects TLS 1.3.
  EXPECT_EQ(leg.hellos, 1u) << leg.out;
  EXPECT_EQ(leg.servers, 1u) << leg.out;
}

}  // namespace
}  // namespace engine::transport::shadowtls
