// The REALITY layer of the http and mixed listeners against real peers: nginx with its own
// certificate as the destination, reached by openssl s_client, curl and Chromium through our port
// with nginx's certificate and page byte for byte; the own REALITY client (X25519 and hybrid
// hellos) carrying HTTP CONNECT and SOCKS5 transfers; a Python client that seals its own
// hello; our Trojan adapter with reality-opts against our Trojan server.

#include <gtest/gtest.h>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/reality/reality.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/mixed/mixed.h"
#include "core/engine/listener/reality/reality.h"
#include "core/engine/listener/trojan/trojan.h"
#include "core/engine/log/log.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::reality {
namespace {

using namespace std::chrono_literals;
namespace hpke = common::crypto::hpke;
namespace tls = component::tls;
using testing::FakeTunnel;
using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::FreePort;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::Peer;
using zup::interop::dialer::TempDir;
using zup::interop::dialer::TestCert;

const std::string kPage = "<html><body>the destination's own page</body></html>\n";

// The destination behind the REALITY listeners: nginx on a loopback port, with a certificate for
// reality.test signed by a root made here. The constructor writes the files and starts the
// program. The directory is declared before the peer and so is destroyed after it, which keeps the
// files in place while nginx runs.
struct Nginx {
  TempDir dir;
  TestCert root = MakeCA("Destination Root");
  TestCert cert;
  uint16_t port = 0;
  std::unique_ptr<Peer> peer;
  // Tells why the start failed. The constructor doesn't throw, so tests check peer first and print
  // this text when it is null.
  std::string why;
  std::string ca_file;
  Nginx() {
    LeafSpec s;
    // This name turns up again in the openssl output that the first test searches for "CN =
    // nginx".
    s.common_name = "nginx";
    s.dns = {"reality.test"};
    cert = MakeCert(s, &root);
    port = FreePort();
    const std::string d = dir.path();
    dir.Write("cert.pem", cert.cert_pem);
    dir.Write("key.pem", cert.key_pem);
    dir.Write("page.html", kPage);
    ca_file = dir.Write("ca.pem", root.cert_pem);
    // Log, pid file and all temporary paths point into the test's own directory, so nginx needs no
    // system directories and no special rights. It accepts TLS 1.2 and 1.3.
    const std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                             "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                             "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " +
                             d + "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl;\n  ssl_certificate " +
                             d + "/cert.pem;\n  ssl_protocols TLSv1.2 TLSv1.3;\n  ssl_certificate_key " + d + "/key.pem;\n  root " + d + ";\n }\n}\n";
    dir.Write("nginx.conf", conf);
    // With no daemon and no master process, nginx stays the single process that was started here,
    // so stopping that process stops nginx.
    peer = Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"}, "127.0.0.1",
                       port, d + "/nginx.out", &why);
  }
};

// Destroyed at exit, so nginx is stopped with the test program.
Nginx& N() {
  // Started on first use and shared by the tests. Settings also calls this function, so a test
  // names its needed programs before it touches either.
  static Nginx n;
  return n;
}

// A fixed key pair: the private key counts up from 0x90 to 0xAF over its 32 bytes and the public
// key is computed from it. Server and clients thus agree without exchanging anything, and runs can
// be repeated.
struct Keys {
  hpke::X25519Key priv{}, pub{};
  Keys() {
    for (size_t i = 0; i < priv.size(); i++) priv[i] = uint8_t(0x90 + i);
    pub = hpke::X25519Public(priv);
  }
};

const Keys& K() {
  static const Keys k;
  return k;
}

// Listener settings that the tests share. The call also opens the LAN lists of the whole process
// to all IPv4 sources, and it starts nginx if that hasn't happened yet, because the destination
// needs its port.
config::AuthServer Settings() {
  inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0")});
  inbound::SetDisAllowedIPs({});
  config::AuthServer s;
  s.Listen = "127.0.0.1:0";
  s.RealityConfig.Dest = "127.0.0.1:" + std::to_string(N().port);
  s.RealityConfig.PrivateKey = common::encoding::base64::RawURLEncoding.EncodeToString(K().priv);
  // DialReality sends the same id as the bytes 01 23 AB CD. The refused clients use 0123abce,
  // which differs in the last digit.
  s.RealityConfig.ShortID = {"0123abcd"};
  s.RealityConfig.ServerNames = {"reality.test"};
  s.RealityConfig.MaxTimeDiff = 60000000;
  return s;
}

uint16_t PortOf(const std::string& address) { return uint16_t(std::stoi(address.substr(address.rfind(':') + 1))); }

// What a client that is not ours gets through the port: nginx's certificate and page.
TEST(RealityListenerInterop, RefusedClientsSeeTheDestination) {
  ZUP_NEED_PROGRAMS("nginx", "openssl", "curl");
  ASSERT_TRUE(N().peer) << N().why;
  auto tunnel = std::make_shared<FakeTunnel>();
  tunnel->direct = true;
  auto l = http::NewWithConfig(inbound::ListenConfig(), Settings(), tunnel);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const uint16_t ours = PortOf((*l)->Address());
  // The SHA-256 fingerprint of the certificate shown at a port. Input from /dev/null lets s_client
  // end after the handshake instead of waiting for typed data.
  auto fingerprint = [](uint16_t port) {
    return CommandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                         " -servername reality.test </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
  };
  // Fetches the page by name, with the name pinned to loopback. curl therefore sends reality.test
  // in its hello and checks the certificate against it and the test root, whichever port it is
  // told to use.
  auto page = [](uint16_t port) {
    return CommandOutput("curl -s --max-time 20 --cacert " + N().ca_file + " --resolve reality.test:" + std::to_string(port) +
                         ":127.0.0.1 https://reality.test:" + std::to_string(port) + "/page.html");
  };
  std::string direct_fp, our_fp, direct_page, our_page, verify;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // The commands block until they finish, so they run off the event loop. The loop has to stay
    // free, because the listener under test is served by it.
    direct_fp = co_await RunBlocking([&] { return fingerprint(N().port); });
    our_fp = co_await RunBlocking([&] { return fingerprint(ours); });
    direct_page = co_await RunBlocking([&] { return page(N().port); });
    our_page = co_await RunBlocking([&] { return page(ours); });
    verify = co_await RunBlocking([&] {
      return CommandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(ours) + " -servername reality.test -CAfile " +
                           N().ca_file + " -verify_return_error </dev/null 2>&1");
    });
  }));
  (void)(*l)->Close();
  // Two failed commands would give equal, empty results. This check makes sure that the comparison
  // below is about a real fingerprint.
  EXPECT_NE(direct_fp.find("Fingerprint="), std::string::npos) << direct_fp;
  EXPECT_EQ(our_fp, direct_fp);
  EXPECT_EQ(direct_page, kPage);
  EXPECT_EQ(our_page, kPage);
  EXPECT_NE(verify.find("CN = nginx"), std::string::npos) << verify;
  // The chain holds up against the test root, so the client really finished its handshake with
  // nginx's key and wasn't just shown a copied certificate.
  EXPECT_NE(verify.find("Verify return code: 0 (ok)"), std::string::npos) << verify;
}

// A real browser's hello (Chromium's, with its hybrid share) is no REALITY client's: the
// browser gets the destination's page as it gets it from nginx directly.
TEST(RealityListenerInterop, ChromiumSeesTheDestination) {
  ZUP_NEED_PROGRAMS("nginx", "chromium");
  ASSERT_TRUE(N().peer) << N().why;
  auto tunnel = std::make_shared<FakeTunnel>();
  tunnel->direct = true;
  auto l = http::NewWithConfig(inbound::ListenConfig(), Settings(), tunnel);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const uint16_t ours = PortOf((*l)->Address());
  TempDir profile;
  // The resolver rule sends the name to loopback. Chromium doesn't know the test root, so
  // certificate errors are ignored; this test speaks for the page alone, while the one above
  // covers the certificate.
  auto dom = [&](uint16_t port) {
    return CommandOutput("timeout 60 chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                         profile.path() + " --ignore-certificate-errors --host-resolver-rules='MAP reality.test 127.0.0.1'" +
                         " --dump-dom https://reality.test:" + std::to_string(port) + "/page.html 2>/dev/null");
  };
  std::string direct, through;
  // Leaves room for two browser runs, which are cut off after 60 seconds each.
  EXPECT_TRUE(RunFor(150s, [&]() -> awaitable<void> {
    direct = co_await RunBlocking([&] { return dom(N().port); });
    through = co_await RunBlocking([&] { return dom(ours); });
  }));
  (void)(*l)->Close();
  // Checked first, since two failed runs would compare equal as well.
  EXPECT_NE(direct.find("the destination's own page"), std::string::npos) << direct;
  EXPECT_EQ(through, direct);
}

// Two lower-case digits for each byte, the high half first: 0xAF becomes "af". The Python client
// takes the public key in this form on its command line.
std::string HexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// A client that shares no code with ours (component/tls/reality/interop/reality_client.py)
// seals its own hello and completes TLS 1.3 with the REALITY layer, each suite; with a short
// id the server does not know, it meets nginx and finds no HMAC-signed certificate.
TEST(RealityListenerInterop, PythonClientSealsItsOwnHello) {
  ZUP_NEED_PROGRAMS("nginx", "python3");
  // A missing Python module either skips the test or fails it, as SkipsFor decides, and the reason
  // is given in both cases.
  if (!zup::interop::dialer::HavePythonModule("cryptography")) {
    const std::string why = zup::interop::dialer::MissingPackage("the Python module cryptography", "python3-cryptography");
    if (zup::interop::dialer::SkipsFor(why)) GTEST_SKIP() << why;
    FAIL() << why;
  }
  ASSERT_TRUE(N().peer) << N().why;
  auto tunnel = std::make_shared<FakeTunnel>();
  tunnel->direct = true;
  // The layer is built and wrapped around a plain TCP listener directly, with no HTTP or SOCKS on
  // top, so what the client exchanges is the bare stream.
  auto b = Build(FromServer(Settings().RealityConfig), tunnel);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto tcp = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(tcp.has_value());
  // Read before the listener is moved into the wrapper, after which tcp no longer holds it.
  const uint16_t port = (*tcp)->Addr().Port();
  auto l = (*b)->NewListener(common::net::NewTCPListener(std::move(*tcp)));
  const std::string script = zup::interop::dialer::SourcePath("core/engine/component/tls/reality/interop/reality_client.py");
  struct Case {
    std::string suite, short_id, want;
  };
  // The first three rows differ in the TLS 1.3 cipher suite. The last has an unknown short id: the
  // client lands on nginx, whose certificate doesn't have the key type a REALITY server would
  // show.
  const Case cases[] = {
      {"1301", "0123abcd", "ok 1301 sealed by python"},
      {"1302", "0123abcd", "ok 1302 sealed by python"},
      {"1303", "0123abcd", "ok 1303 sealed by python"},
      {"1301", "0123abce", "failed: the certificate key is not Ed25519"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      // Echoes one connection per row. The listener is passed as an argument, not captured,
      // because the lambda is a temporary and is gone while its coroutine still runs.
      Spawn([](common::net::ListenerPtr l) -> awaitable<void> {
        auto conn = co_await l->Accept();
        if (!conn) co_return;
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto r = co_await (*conn)->Read(buf);
          if (!r || !co_await (*conn)->Write(std::span(buf).first(*r))) break;
        }
        (void)(*conn)->Close();
      }(l));
      out = co_await RunBlocking([&] {
        return CommandOutput("timeout 40 python3 " + script + " 127.0.0.1 " + std::to_string(port) + " " + HexOf(K().pub) +
                             " " + c.short_id + " reality.test " + c.suite + " 2>&1");
      });
    })) << c.suite;
    // Compares the beginning alone, so a line end or further output after the expected text
    // doesn't matter.
    EXPECT_EQ(out.substr(0, c.want.size()), c.want) << c.suite << " " << c.short_id << ": " << out;
  }
  (void)l->Close();
}

// An echo server standing in for what the proxied streams reach.
struct Echo {
  // The socket is open as soon as the object exists, so clients may connect before Serve runs.
  // Port 0 leaves the choice to the system, and Port() tells the result.
  std::unique_ptr<TCPListener> l = std::move(*ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0)));
  uint16_t Port() const { return l->Addr().Port(); }
  // Holds a bare pointer, so the Echo object must outlive the task. Closing the listener makes
  // Accept fail, which ends the loop; connections run in tasks of their own and don't hold each
  // other up.
  static awaitable<void> Serve(TCPListener* l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      Spawn([](ConnPtr c) -> awaitable<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto r = co_await c->Read(buf);
          if (!r || !co_await c->Write(std::span(buf).first(*r))) break;
        }
        (void)c->Close();
      }(*c));
    }
  }
};

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// `size` bytes through the stream and back, in chunks, checked byte for byte.
awaitable<Result<void>> EchoTransfer(ConnPtr c, size_t size) {
  std::vector<uint8_t> out(size), back(size);
  // The pattern repeats after 1792 bytes. The chunk size of 60000 is no multiple of that, so a
  // chunk that is lost or swapped with its neighbour shows up in the comparison.
  for (size_t i = 0; i < size; i++) out[i] = uint8_t(i * 131 + i / 7);
  size_t sent = 0, got = 0;
  // One chunk goes out and is read back in full before the next. At most 60000 bytes are under
  // way, so the two sides can't block each other with full buffers. For 1 << 20 bytes that makes
  // 17 full chunks and a last one of 28576.
  while (got < size) {
    if (sent < size) {
      const size_t n = std::min<size_t>(size - sent, 60000);
      auto w = co_await c->Write(std::span(out).subspan(sent, n));
      if (!w) co_return w.error();
      sent += n;
    }
    while (got < sent) {
      auto r = co_await c->Read(std::span(back).subspan(got, sent - got));
      if (!r) co_return r.error();
      got += *r;
    }
  }
  if (out != back) co_return NewError("the echo differs");
  co_return Ok();
}

// Opens a stream to a REALITY listener with our own client. With hybrid set, the hello offers the
// X25519MLKEM768 share as well; the tests run both ways.
awaitable<Result<ConnPtr>> DialReality(uint16_t port, bool hybrid) {
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!raw) co_return raw.error();
  tls::RealityConfig rc;
  rc.PublicKey = K().pub;
  rc.ShortID = {0x01, 0x23, 0xab, 0xcd};
  rc.SupportX25519MLKEM768 = hybrid;
  // Ten seconds for the handshake. The context is cancelled as soon as that returns, before the
  // result is looked at, so success and failure both release it.
  auto [ctx, cancel] = WithTimeout({}, 10s);
  tls::ClientHelloID id;
  id.client = "Chrome";
  id.version = "133";
  auto c = co_await tls::GetRealityConn(ctx, *raw, "reality.test", rc, id);
  cancel();
  if (!c) co_return c.error();
  co_return ConnPtr(*c);
}

// Sets up nginx, the tunnel, the listener that make returns and an echo server, then runs body
// with the ports of the last two. It returns void because the ASSERT macros leave the function
// with a plain return; body doesn't run in that case, and callers see it by the value they preset.
template <class F>
void WithListener(F make, std::function<awaitable<void>(uint16_t port, uint16_t echo)> body) {
  ZUP_NEED_PROGRAMS("nginx");
  ASSERT_TRUE(N().peer) << N().why;
  auto tunnel = std::make_shared<FakeTunnel>();
  // With this set the fake tunnel connects to the requested target itself, which is how the bytes
  // get to the echo server.
  tunnel->direct = true;
  auto l = make(tunnel);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  Echo echo;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // Serving has to start before body, whose transfer waits for the echo.
    Spawn(Echo::Serve(echo.l.get()));
    co_await body(PortOf((*l)->Address()), echo.Port());
  }));
  (void)echo.l->Close();
  (void)(*l)->Close();
}

TEST(RealityListenerInterop, HttpConnectOverReality) {
  for (bool hybrid : {false, true}) {
    // Starts as an error, so a body that didn't run or left early counts as a failure.
    Result<void> err = NewError("not run");
    std::string head;
    WithListener([](auto t) { return http::NewWithConfig(inbound::ListenConfig(), Settings(), t); },
                 [&](uint16_t port, uint16_t echo) -> awaitable<void> {
                   auto c = co_await DialReality(port, hybrid);
                   if (!c) {
                     err = c.error();
                     co_return;
                   }
                   const std::string req = "CONNECT 127.0.0.1:" + std::to_string(echo) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(echo) + "\r\n\r\n";
                   (void)co_await (*c)->Write(Bytes(req));
                   std::vector<uint8_t> b(1);
                   // Read byte by byte up to the empty line, so that nothing of the tunnelled
                   // stream is swallowed before EchoTransfer reads it.
                   while (head.find("\r\n\r\n") == std::string::npos) {
                     auto r = co_await (*c)->Read(b);
                     if (!r) break;
                     head.push_back(char(b[0]));
                   }
                   // Three MiB, far more than a single TLS record holds, so the stream has to
                   // survive many records in both directions.
                   err = co_await EchoTransfer(*c, 3 << 20);
                   (void)(*c)->Close();
                 });
    EXPECT_TRUE(err.has_value()) << hybrid << ": " << err.error().Message();
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
  }
}

// Speaks SOCKS5 in raw bytes over the REALITY stream to show that the mixed listener picks the
// protocol from the decrypted bytes.
TEST(RealityListenerInterop, Socks5OverRealityToTheMixedListener) {
  for (bool hybrid : {false, true}) {
    Result<void> err = NewError("not run");
    // ReadFull fills a buffer to its size: two bytes for the method choice and ten for a reply
    // with an IPv4 address.
    std::vector<uint8_t> greeting(2), reply(10);
    WithListener([](auto t) { return mixed::NewWithConfig(inbound::ListenConfig(), Settings(), t); },
                 [&](uint16_t port, uint16_t echo) -> awaitable<void> {
                   auto c = co_await DialReality(port, hybrid);
                   if (!c) {
                     err = c.error();
                     co_return;
                   }
                   // Version 5 with one method offered, 0, which means no authentication. The
                   // expected answer is 5, 0.
                   const uint8_t hello[] = {5, 1, 0};
                   (void)co_await (*c)->Write(hello);
                   if (!co_await ReadFull(**c, greeting)) co_return;
                   const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(echo >> 8), uint8_t(echo)};
                   (void)co_await (*c)->Write(req);
                   if (!co_await ReadFull(**c, reply)) co_return;
                   err = co_await EchoTransfer(*c, 1 << 20);
                   (void)(*c)->Close();
                 });
    EXPECT_TRUE(err.has_value()) << hybrid << ": " << err.error().Message();
    EXPECT_EQ(greeting, (std::vector<uint8_t>{5, 0}));
    EXPECT_EQ(reply[1], 0) << "SOCKS5 reply " << int(reply[1]);
  }
}

// Our Trojan adapter with reality-opts against our Trojan server with reality-config: the
// frame takes the REALITY layer from its table. An unknown short id lands on nginx and the
// adapter refuses nginx's certificate.
TEST(RealityListenerInterop, TrojanOverReality) {
  ZUP_NEED_PROGRAMS("nginx");
  ASSERT_TRUE(N().peer) << N().why;
  Install();
  auto tunnel = std::make_shared<FakeTunnel>();
  tunnel->direct = true;
  config::TrojanServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"peer", "reality-trojan"}};
  // The Trojan server gets just the REALITY part of the shared settings; its address and user are
  // set here.
  cfg.RealityConfig = Settings().RealityConfig;
  auto server = trojan::New(inbound::ListenConfig(), tunnel, {}, cfg);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const uint16_t port = PortOf((*server)->AddrList().at(0));
  const std::string pub = common::encoding::base64::RawURLEncoding.EncodeToString(K().pub);
  // Builds the client from YAML as a user would write it. The public key and server name match the
  // server's, so the short id is what separates the good adapter from the refused one.
  auto adapter = [&](const std::string& short_id) {
    return zup::interop::carriers::AdapterFromYAML<adapter::outbound::TrojanOption>(
        "{name: tj, server: 127.0.0.1, port: " + std::to_string(port) +
            ", password: reality-trojan, sni: reality.test, client-fingerprint: chrome, reality-opts: {public-key: " + pub +
            ", short-id: " + short_id + "}}",
        [](adapter::outbound::TrojanOption o) { return adapter::outbound::NewTrojan(std::move(o)); });
  };
  auto good = adapter("0123abcd"), wrong = adapter("0123abce");
  ASSERT_TRUE(good && wrong);
  auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(tl.has_value());
  std::shared_ptr<TCPListener> echo(std::move(*tl));
  const uint16_t echo_port = echo->Addr().Port();
  bool moved = false;
  // Already an error, so the final check for a missing value alone would prove nothing. The search
  // for the certificate message shows that the dial took place and why it failed.
  Result<ConnPtr> refused = NewError("not run");
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // Runs in the same loop as the dials, so the echo is being served while the transfer waits for
    // it.
    Spawn(adapter::outbound::interop::EchoTCP(echo));
    auto c = co_await good->DialContext(Context(), adapter::outbound::interop::Target(echo_port));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (c) {
      moved = co_await adapter::outbound::interop::Transfer(**c, 1 << 20);
      (void)(*c)->Close();
    }
    refused = co_await wrong->DialContext(Context(), adapter::outbound::interop::Target(echo_port));
  }));
  (void)echo->Close();
  (void)(*server)->Close();
  EXPECT_TRUE(moved);
  ASSERT_FALSE(refused.has_value());
  // The client met nginx's certificate, which no root it holds has signed.
  EXPECT_NE(refused.error().Message().find("certificate signed by unknown authority"), std::string::npos)
      << refused.error().Message();
}

}  // namespace
}  // namespace engine::listener::reality
