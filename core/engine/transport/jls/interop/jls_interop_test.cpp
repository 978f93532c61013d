// JLS with real programs around it. The real site is nginx (TLS 1.3, h2 and http/1.1, the
// test CA in the engine's pool) or openssl s_server; behind our server runs
// shadowsocks-libev's ss-server, reached by the "ss" outbound with the "jls" plug-in.
// Observers that know no user (curl, openssl s_client) must see only the site, and tshark
// must dissect our hellos and our server's ServerHello as ordinary TLS 1.3. No Debian
// package serves JLS itself, so our server is our client's peer here; the unit tests' script
// vectors catch a fault the two halves would share.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/jls/jls.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/common/layer_front.h"
#include "tests/interop/common/tls_capture.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::jls {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace dialer = zup::interop::dialer;
namespace outbound = adapter::outbound;
using Bytes = std::vector<uint8_t>;

void RunLoop(std::function<awaitable<void>()> f) { ASSERT_TRUE(RunFor(90s, std::move(f))); }

// What our server wrote to the site, per dial.
struct SiteDial {
  uint16_t port;
  std::shared_ptr<std::vector<Bytes>> written = std::make_shared<std::vector<Bytes>>();
};

class WriteTap final : public common::buf::ForwardingConn<Conn, Conn> {
 public:
  WriteTap(ConnPtr c, std::shared_ptr<std::vector<Bytes>> log, size_t i) : ForwardingConn(std::move(c)), log_(log), i_(i) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    (*log_)[i_].insert((*log_)[i_].end(), b.begin(), b.end());
    co_return co_await c_->Write(b);
  }
  bool WriterReplaceable() const override { return false; }

 private:
  std::shared_ptr<std::vector<Bytes>> log_;
  size_t i_;
};

DialFunc Dial(SiteDial d) {
  return [d](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
    auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), d.port));
    if (!c) co_return c.error();
    d.written->emplace_back();
    co_return ConnPtr(std::make_shared<WriteTap>(*c, d.written, d.written->size() - 1));
  };
}

// The test's inbound: every accepted connection goes through Server; a proven stream is
// recorded with its user.
struct Front {
  static std::shared_ptr<carriers::LayerFront> Start(ServerConfigPtr cfg, carriers::LayerFront::BehindFunc behind) {
    auto f = carriers::LayerFront::Start([cfg](ConnPtr c) { return Server({}, c, cfg); }, std::move(behind),
                                         [](const ConnPtr& s) {
                                           auto u = UserFromConn(s);
                                           return u ? "user:" + *u : std::string("no user");
                                         });
    EXPECT_TRUE(f);
    return f;
  }
};
using carriers::RelayTo;
const auto Echo = carriers::EchoStream;

std::shared_ptr<const ClientConfig> Client(std::string user, std::string pass, std::string fingerprint,
                                           std::optional<std::vector<std::string>> alpn = std::nullopt) {
  auto c = NewClientConfig("localhost", std::move(user), std::move(pass), std::move(alpn));
  EXPECT_TRUE(c);
  c->ClientFingerprint = std::move(fingerprint);
  return std::make_shared<const ClientConfig>(*c);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The lines of a log, once it has n of them (or the time is up).
awaitable<std::vector<std::string>> WaitLines(std::string path, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; i++) {
    lines.clear();
    std::istringstream in(ReadFile(path));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= n) break;
    co_await SleepFor(5ms);
  }
  co_return lines;
}

// A browser-profile client that meets a real site with a valid certificate visits it once,
// as a browser would, and gives up; the plain hello gives up without the visit.
TEST(JLSInterop, ClientAgainstARealSite) {
  ZUP_NEED_PROGRAMS("nginx");
  carriers::PeerPKI pki("JLS Interop Root");
  auto site = carriers::StartNginxTLSPage(pki, "nginx page");
  ASSERT_TRUE(site) << site.why;
  const std::string access = site.logs.back();
  struct Case {
    std::string fingerprint;
    std::optional<std::vector<std::string>> alpn;
    std::string request;  // the access-log line's start; empty: no request
    std::string ua;
  };
  const Case cases[] = {
      {"chrome", std::nullopt, "GET / HTTP/2.0", "Chrome"},
      {"firefox", std::nullopt, "GET / HTTP/2.0", "Firefox"},
      {"chrome", std::vector<std::string>{"http/1.1"}, "GET / HTTP/1.1", "Chrome"},
      {"", std::nullopt, "", ""},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    const std::string what = (c.fingerprint.empty() ? "plain" : c.fingerprint) + (c.alpn ? " http/1.1" : "");
    RunLoop([&]() -> awaitable<void> {
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), site.port));
      if (!raw) co_return;
      auto s = co_await NewClient({}, *raw, Client("alice", "secret", c.fingerprint, c.alpn));
      EXPECT_FALSE(s) << what;
      EXPECT_EQ(s ? "" : s.error().Message(), "tls: jls authentication failed") << what;
      (void)(*raw)->Close();
      if (c.request.empty()) {
        co_await SleepFor(300ms);
        auto got = co_await WaitLines(access, 0);
        EXPECT_EQ(got.size(), lines) << what << ": no request";
        co_return;
      }
      auto got = co_await WaitLines(access, lines + 1);
      EXPECT_EQ(got.size(), lines + 1) << what;
      if (got.size() != lines + 1) co_return;
      const std::string& l = got.back();
      lines++;
      EXPECT_EQ(l.substr(0, c.request.size()), c.request) << what << ": " << l;
      // One "padding" cookie of 30 to 61 zeros.
      auto at = l.find("cookie=padding=");
      EXPECT_NE(at, std::string::npos) << l;
      if (at == std::string::npos) co_return;
      size_t zeros = 0;
      for (size_t i = at + 15; i < l.size() && l[i] == '0'; i++) zeros++;
      EXPECT_GE(zeros, 30u) << l;
      EXPECT_LE(zeros, 61u) << l;
      EXPECT_EQ(l[at + 15 + zeros], ' ') << l;
      EXPECT_NE(l.find("ua=" + c.ua), std::string::npos) << l;
    });
    if (HasFailure()) {
      ADD_FAILURE() << what << "\n" << site.LogTails();
      break;
    }
  }
}

// Our server's certificate is self-signed and accepted because its ServerHello proves it; the
// same certificate from a server that proves nothing fails the certificate check.
TEST(JLSInterop, SelfSignedOnlyWithTheProof) {
  ZUP_NEED_PROGRAMS("openssl");
  carriers::PeerPKI pki("JLS Interop Root");
  auto cfg = NewServerConfig("localhost", "localhost:443", {{"alice", "secret"}}, 0, Dial({1}), std::nullopt);
  ASSERT_TRUE(cfg);
  dialer::TempDir dir;
  const std::string cert = dir.Write("cert.pem", (*cfg)->TLSConfig->certificatePEM);
  const std::string key = dir.Write("key.pem", (*cfg)->TLSConfig->keyPEM);
  carriers::Running s;
  const uint16_t port = dialer::FreePort();
  s.dir = std::make_unique<dialer::TempDir>();
  ASSERT_TRUE(s.Start({"openssl", "s_server", "-accept", std::to_string(port), "-cert", cert, "-key", key, "-www",
                       "-tls1_3"},
                      port, s.dir->path() + "/s_server.log"))
      << s.why;
  RunLoop([&]() -> awaitable<void> {
    for (const std::string fp : {"chrome", ""}) {
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      if (!raw) co_return;
      auto c = co_await NewClient({}, *raw, Client("alice", "secret", fp));
      EXPECT_FALSE(c) << fp;
      const std::string err = c ? "" : c.error().Message();
      EXPECT_EQ(err, "x509: certificate signed by unknown authority") << fp;
      (void)(*raw)->Close();
    }
    auto front = Front::Start(*cfg, Echo);
    if (!front) co_return;
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), front->Port()));
    if (!raw) co_return;
    auto c = co_await NewClient({}, *raw, Client("alice", "secret", "chrome"));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    co_await (*c)->Write(Bytes(5, 'x'));
    Bytes b(5);
    EXPECT_TRUE(co_await ReadFull(**c, b));
    (void)(*c)->Close();
    (void)front->l->Close();
  });
}

// What an observer without a user gets from our server: the site's certificate and page, and
// the site gets the observer's ClientHello as it was sent.
TEST(JLSInterop, ProbersSeeTheSite) {
  ZUP_NEED_PROGRAMS("nginx", "openssl", "curl");
  carriers::PeerPKI pki("JLS Interop Root");
  auto site = carriers::StartNginxTLSPage(pki, "nginx page");
  ASSERT_TRUE(site) << site.why;
  SiteDial d{site.port};
  auto cfg = NewServerConfig("localhost", "localhost:443", {{"alice", "secret"}}, 0, Dial(d), std::nullopt);
  ASSERT_TRUE(cfg);
  RunLoop([&]() -> awaitable<void> {
    auto front = Front::Start(*cfg, Echo);
    if (!front) co_return;
    const std::string port = std::to_string(front->Port());
    int status = -1;
    const std::string curl = "curl -s --max-time 20 --cacert " + pki.Cert() + " --resolve localhost:" + port +
                             ":127.0.0.1 https://localhost:" + port + "/ 2>&1";
    auto page = co_await RunBlocking([&] { return dialer::CommandOutput(curl, &status); });
    EXPECT_EQ(status, 0) << page;
    EXPECT_EQ(page, "nginx page");
    const std::string sclient = "echo | openssl s_client -connect 127.0.0.1:" + port +
                                " -servername localhost -CAfile " + pki.Cert() + " 2>&1";
    auto out = co_await RunBlocking([&] { return dialer::CommandOutput(sclient, &status); });
    EXPECT_NE(out.find("subject=CN = peer"), std::string::npos) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;

    // Our own client with a wrong password, its hello recorded as it leaves.
    const size_t before = d.written->size();
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), front->Port()));
    if (!raw) co_return;
    struct Tap final : common::buf::ForwardingConn<Conn, Conn> {
      using ForwardingConn::ForwardingConn;
      awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
        out.insert(out.end(), b.begin(), b.end());
        co_return co_await c_->Write(b);
      }
      Bytes out;
    };
    auto tap = std::make_shared<Tap>(*raw);
    auto c = co_await NewClient({}, tap, Client("alice", "wrong", ""));
    EXPECT_EQ(c ? "" : c.error().Message(), "tls: jls authentication failed") << "it met nginx and its valid certificate";
    (void)(*raw)->Close();
    co_await front->WaitResults(3);
    EXPECT_EQ(front->results, std::vector<std::string>(3, "jls: connection relayed to fallback"));
    EXPECT_EQ(d.written->size(), before + 1);
    if (d.written->size() != before + 1) co_return;
    const Bytes sent = (*d.written)[before];
    // The hello record as the client sent it, first on the site's leg.
    const size_t helloLen = 5 + (size_t(tap->out[3]) << 8 | tap->out[4]);
    EXPECT_GE(sent.size(), helloLen);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + std::min(sent.size(), helloLen)),
              Bytes(tap->out.begin(), tap->out.begin() + helloLen));
    (void)front->l->Close();
  });
}

TEST(JLSInterop, ShadowsocksPluginToSSServer) {
  ZUP_NEED_PROGRAMS("nginx", "ss-server");
  carriers::PeerPKI pki("JLS Interop Root");
  auto site = carriers::StartNginxTLSPage(pki, "nginx page");
  ASSERT_TRUE(site) << site.why;
  auto ss = carriers::StartSSServer("aes-128-gcm", "ss-key");
  ASSERT_TRUE(ss) << ss.why;
  auto cfg = NewServerConfig("localhost", "localhost:443", {{"alice", "secret"}}, 0, Dial({site.port}), std::nullopt);
  ASSERT_TRUE(cfg);
  for (const std::string fp : {"chrome", "firefox", ""}) {
    RunLoop([&]() -> awaitable<void> {
      auto front = Front::Start(*cfg, RelayTo(ss.port));
      if (!front) co_return;
      std::string y = "{name: jl, type: ss, server: 127.0.0.1, port: " + std::to_string(front->Port()) +
                      ", cipher: aes-128-gcm, password: ss-key, plugin: jls, plugin-opts: {host: localhost, "
                      "username: alice, password: secret}";
      if (!fp.empty()) y += ", client-fingerprint: " + fp;
      y += "}";
      auto a = carriers::AdapterFromYAML<outbound::ShadowSocksOption>(
          y, [](outbound::ShadowSocksOption o) { return outbound::NewShadowSocks(std::move(o)); });
      if (a) co_await carriers::EchoStreams(a, 3);
      co_await front->WaitResults(3);
      EXPECT_EQ(front->results, std::vector<std::string>(3, "user:alice")) << fp;
      (void)front->l->Close();
    });
    if (HasFailure()) {
      ADD_FAILURE() << fp << "\n" << site.LogTails() << ss.LogTails();
      break;
    }
  }
  // A wrong password reaches the site, whose valid certificate ends the dial.
  RunLoop([&]() -> awaitable<void> {
    auto front = Front::Start(*cfg, RelayTo(ss.port));
    if (!front) co_return;
    auto a = carriers::AdapterFromYAML<outbound::ShadowSocksOption>(
        "{name: jl, type: ss, server: 127.0.0.1, port: " + std::to_string(front->Port()) +
            ", cipher: aes-128-gcm, password: ss-key, plugin: jls, plugin-opts: {host: localhost, username: alice, "
            "password: wrong}}",
        [](outbound::ShadowSocksOption o) { return outbound::NewShadowSocks(std::move(o)); });
    if (!a) co_return;
    auto c = co_await a->DialContext(Context(), adapter::outbound::interop::Target(4321));
    EXPECT_FALSE(c);
    EXPECT_EQ(c ? "" : c.error().Message(),
              "127.0.0.1:" + std::to_string(front->Port()) + " (jls) connect error: tls: jls authentication failed");
    (void)front->l->Close();
  });
}

// tshark on the client's leg of a proven dial sees an ordinary TLS 1.3 exchange with the
// site's name.
TEST(JLSInterop, WireLooksLikeTLS13) {
  ZUP_NEED_PROGRAMS("tshark");
  auto cfg = NewServerConfig("localhost", "localhost:443", {{"alice", "secret"}}, 0, Dial({1}), std::nullopt);
  ASSERT_TRUE(cfg);
  dialer::TempDir dir;
  carriers::LoopbackCapture capture;
  RunLoop([&]() -> awaitable<void> {
    auto front = Front::Start(*cfg, Echo);
    if (!front) co_return;
    std::string why;
    capture = co_await carriers::LoopbackCapture::Start(dir.path(), front->Port(), &why);
    if (!capture.tshark) {
      ADD_FAILURE() << why;
      co_return;
    }
    for (const std::string fp : {"chrome", ""}) {
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), front->Port()));
      if (!raw) co_return;
      auto c = co_await NewClient({}, *raw, Client("alice", "secret", fp));
      EXPECT_TRUE(c) << fp << ": " << c.error().Message();
      if (!c) co_return;
      co_await (*c)->Write(Bytes(3000, 'd'));
      Bytes b(3000);
      EXPECT_TRUE(co_await ReadFull(**c, b));
      (void)(*c)->Close();
    }
    co_await capture.Stop();
    (void)front->l->Close();
  });
  ASSERT_FALSE(capture.pcap.empty());
  std::string why;
  auto leg = capture.ReadTLS13Leg("localhost", &why);
  EXPECT_EQ(why, "");
  // Each dial's ClientHello names the site; each ServerHello selects TLS 1.3.
  EXPECT_EQ(leg.hellos, 2u) << leg.out;
  EXPECT_EQ(leg.servers, 2u) << leg.out;
}

}  // namespace
}  // namespace engine::transport::jls
