// The XHTTP handler served by the engine's HTTP/1.1 and HTTP/2 servers, reached by curl
// directly over TLS and through nginx as a TLS front (proxy_pass over HTTP/1.1 with buffering
// off both ways). Tunnels end in an echo handler, so what curl uploads comes back; a packet-up
// download stays open while its posts arrive, so both directions stream at once. Our client
// crosses nginx over HTTP/2 and HTTP/1.1, and caddy as an HTTP/3 front over HTTP/3.

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"
#include "core/engine/transport/xhttp/client.h"
#include "core/engine/transport/xhttp/server.h"
#include "core/engine/transport/xhttp/transport.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::xhttp {
namespace {

using namespace std::chrono_literals;
namespace stdtls = component::tls::stdtls;
namespace dialer = zup::interop::dialer;
namespace carriers = zup::interop::carriers;

const std::string kPadding(200, 'X');

awaitable<void> Echo(ConnPtr c) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    Result<size_t> n = co_await c->Read(buf);
    if (!n) break;
    std::span<const uint8_t> out(buf.data(), *n);
    Result<size_t> w = co_await c->Write(out);
    if (!w) break;
  }
  (void)c->Close();
}

// Our server: TLS with h2 and http/1.1 on one port, cleartext HTTP/1.1 (for nginx) on another.
struct Site : std::enable_shared_from_this<Site> {
  std::unique_ptr<TCPListener> tls_ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  std::unique_ptr<TCPListener> plain_ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  std::shared_ptr<stdtls::Config> tls = std::make_shared<stdtls::Config>();
  httpserver::Handler handler;

  Site(const carriers::PeerPKI& pki, Config cfg) {
    tls->certificates.push_back(*stdtls::LoadX509KeyPair(pki.Cert(), pki.Key()));
    tls->next_protos = {"h2", "http/1.1"};
    auto h = NewServerHandler(std::move(cfg), Echo, nullptr);
    EXPECT_TRUE(h);
    handler = AsHTTPHandler(*h);
  }
  uint16_t TLSPort() const { return tls_ln->Addr().Port(); }
  uint16_t PlainPort() const { return plain_ln->Addr().Port(); }
  void Start() {
    Spawn(Accept(shared_from_this(), true));
    Spawn(Accept(shared_from_this(), false));
  }
  void Stop() {
    (void)tls_ln->Close();
    (void)plain_ln->Close();
  }
  static awaitable<void> Accept(std::shared_ptr<Site> self, bool tls) {
    TCPListener& ln = tls ? *self->tls_ln : *self->plain_ln;
    for (;;) {
      auto c = co_await ln.Accept();
      if (!c) co_return;
      ConnPtr conn = *c;
      Spawn(One(self, conn, tls));
    }
  }
  static awaitable<void> One(std::shared_ptr<Site> self, ConnPtr c, bool tls) {
    std::string alpn;
    if (tls) {
      auto t = co_await stdtls::ServerTLS(Context(), c, self->tls);
      if (!t) co_return;
      alpn = (*t)->State().negotiated_protocol;
      c = *t;
    }
    httpserver::ServeOptions o;
    o.stream_bodies = true;
    co_await httpserver::Serve(Context(), c, self->handler, o, alpn);
  }
};

// Runs a shell script (blocking, on the pool) and gives its output.
awaitable<std::string> Shell(std::string script) {
  auto run = [script] { return dialer::CommandOutput("bash -c '" + script + "' 2>&1"); };
  std::string out = co_await RunBlocking(run);
  co_return out;
}

// A stream-one tunnel through curl: stdin is the upload, streamed as chunks (HTTP/1.1) or
// DATA frames (HTTP/2), and what the echo handler sends back is the response body. curl's
// "Expect: 100-continue" is left out, as XHTTP clients send none.
std::string StreamOneScript(const std::string& curl_args, const std::string& url) {
  return "printf \"ping\\npong\\n\" | curl -sS -N --max-time 20 " + curl_args +
         " -H \"Expect:\" -X POST -T - -H \"Referer: " + url + "?x_padding=" + kPadding + "\" \"" + url + "\"\n";
}

// A packet-up tunnel: the download stays open while three posts arrive out of order.
std::string PacketScript(const std::string& curl_args, const std::string& base) {
  const std::string ref = "-H \"Referer: " + base + "?x_padding=" + kPadding + "\"";
  return "coproc D { exec curl -sS -N --max-time 20 " + curl_args + " " + ref + " \"" + base + "sess1\"; }\n"
         "post() { curl -sS --max-time 10 -o /dev/null -w \"%{http_code} \" " + curl_args + " " + ref +
         " --data-binary \"$2\" \"" + base + "sess1/$1\"; }\n"
         "post 0 \"one \"; post 2 $'three\\n'; post 1 \"two \"\n"
         "read -t 15 line <&${D[0]} || { echo no-line; }\n"
         "echo \"line=$line\"\n"
         "kill $D_PID 2>/dev/null; wait 2>/dev/null; true\n";
}

std::string Q(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out;
}

TEST(XhttpInterop, CurlAgainstTheHandler) {
  ZUP_NEED_PROGRAMS("curl", "bash");
  carriers::PeerPKI pki("XHTTP Interop Root");
  Config cfg;
  cfg.Path = "/xh";
  auto site = std::make_shared<Site>(pki, cfg);
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    site->Start();
    const std::string base = "https://localhost:" + std::to_string(site->TLSPort()) + "/xh/";
    const std::string tls = "--cacert " + pki.Cert();
    {
      std::string plain = "http://localhost:" + std::to_string(site->PlainPort()) + "/xh/";
      std::string out = co_await Shell(Q(StreamOneScript("--http1.1", plain)));
      EXPECT_EQ(out, "ping\npong\n") << "cleartext";
    }
    for (std::string proto : {"--http2", "--http1.1"}) {
      std::string out = co_await Shell(Q(StreamOneScript(tls + " " + proto, base)));
      EXPECT_EQ(out, "ping\npong\n") << proto;
      out = co_await Shell(Q(PacketScript(tls + " " + proto, base)));
      EXPECT_EQ(out, "200 200 200 line=one two three\n") << proto;
    }
    // Requests the route table refuses, and the preflight.
    struct Case {
      std::string what, args, path;
      std::string want;  // status, then the body
    };
    const std::string ref = "-H \"Referer: " + base + "?x_padding=" + kPadding + "\" ";
    const std::string root = "https://localhost:" + std::to_string(site->TLSPort());
    const Case cases[] = {
        {"no padding", "-X POST --data x", "/xh/", "400 invalid xpadding\n"},
        {"short padding", "-X POST --data x -H \"Referer: " + base + "?x_padding=XX\"", "/xh/", "400 invalid xpadding\n"},
        {"GET without a session", ref, "/xh/", "404 404 page not found\n"},
        {"GET with a sequence", ref, "/xh/s9/3", "404 404 page not found\n"},
        {"outside the path", ref + "-X POST --data x", "/other/", "404 404 page not found\n"},
        {"bad sequence", ref + "--data x", "/xh/s9/seven", "400 invalid xhttp seq\n"},
        {"declared length above the limit", ref + "--data-binary @BIG", "/xh/s9/0", "413 body too large\n"},
        {"preflight", "-X OPTIONS -H \"Origin: https://site.example\" -H \"Access-Control-Request-Method: PUT\"",
         "/xh/", "200 "},
    };
    pki.dir().Write("big.bin", std::string(1000001, 'b'));
    const std::string out_file = pki.dir().path() + "/body.out";
    for (const auto& c : cases) {
      for (std::string proto : {"--http2", "--http1.1"}) {
        std::string args = c.args;
        if (auto at = args.find("@BIG"); at != std::string::npos) args.replace(at, 4, "@" + pki.dir().path() + "/big.bin");
        std::string out = co_await Shell(Q("curl -sS --max-time 10 " + tls + " " + proto + " " + args +
                                           " -w \"%{http_code} \" -o " + out_file + " \"" + root + c.path +
                                           "\" && cat " + out_file + "; rm -f " + out_file));
        // The status is written first, the body after it.
        EXPECT_EQ(out, c.want) << c.what << " " << proto;
      }
    }
    std::string head = co_await Shell(Q("curl -sS --max-time 10 " + tls + " --http2 -X OPTIONS -D - -o /dev/null -H \"Origin: https://site.example\" \"" + base + "\""));
    EXPECT_NE(head.find("access-control-allow-origin: https://site.example"), std::string::npos) << head;
    EXPECT_NE(head.find("access-control-allow-methods: *"), std::string::npos) << head;
    EXPECT_NE(head.find("x-padding: XXX"), std::string::npos) << head;
    site->Stop();
  }));
}

TEST(XhttpInterop, ThroughNginx) {
  ZUP_NEED_PROGRAMS("curl", "bash", "nginx");
  carriers::PeerPKI pki("XHTTP Nginx Root");
  Config cfg;
  cfg.Path = "/xh";
  auto site = std::make_shared<Site>(pki, cfg);
  const std::string front_conf = "  location /xh/ { proxy_pass http://127.0.0.1:" + std::to_string(site->PlainPort()) +
                                 "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off; "
                                 "proxy_read_timeout 60s; }\n";
  auto nginx = carriers::StartNginxTLSPage(pki, "front page", front_conf);
  ZUP_NEED_PEER(nginx, nginx.why);
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    site->Start();
    const std::string base = "https://localhost:" + std::to_string(nginx.port) + "/xh/";
    const std::string tls = "--cacert " + pki.Cert();
    for (std::string proto : {"--http2", "--http1.1"}) {
      std::string out = co_await Shell(Q(PacketScript(tls + " " + proto, base)));
      EXPECT_EQ(out, "200 200 200 line=one two three\n") << proto << "\n" << nginx.LogTails();
      out = co_await Shell(Q(StreamOneScript(tls + " " + proto, base)));
      EXPECT_EQ(out, "ping\npong\n") << proto << "\n" << nginx.LogTails();
    }
    // nginx's own page outside the path.
    std::string page = co_await Shell(Q("curl -sS --max-time 10 " + tls + " https://localhost:" +
                                        std::to_string(nginx.port) + "/"));
    EXPECT_EQ(page, "front page");
    site->Stop();
  }));
}


// One tunnel of the client: 100000 bytes written at once come back through the echo handler.
awaitable<void> EchoThrough(Client& client, std::string what, std::function<std::string()> logs) {
  auto conn = co_await client.Dial(Context());
  EXPECT_TRUE(conn) << what << ": " << (conn ? "" : conn.error().Message()) << "\n" << logs();
  if (!conn) co_return;
  std::string sent(100000, 'q');
  for (size_t i = 0; i < sent.size(); i += 997) sent[i] = static_cast<char>('a' + i % 26);
  auto w = co_await (*conn)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
  EXPECT_TRUE(w) << what;
  std::string got;
  std::vector<uint8_t> buf(16384);
  while (got.size() < sent.size()) {
    auto n = co_await (*conn)->Read(buf);
    EXPECT_TRUE(n) << what << " after " << got.size() << ": " << (n ? "" : n.error().Message()) << "\n" << logs();
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(got == sent) << what << " got " << got.size();
  (void)(*conn)->Close();
}

// Our client through nginx as the TLS front: posts, a held download and streamed uploads
// cross a real intermediary (HTTP/2 and HTTP/1.1 towards nginx, HTTP/1.1 behind it).
TEST(XhttpInterop, OurClientThroughNginx) {
  ZUP_NEED_PROGRAMS("nginx");
  carriers::PeerPKI pki("XHTTP Client Nginx Root");
  Config cfg;
  cfg.Path = "/xh";
  auto site = std::make_shared<Site>(pki, cfg);
  const std::string front_conf = "  location /xh/ { proxy_pass http://127.0.0.1:" + std::to_string(site->PlainPort()) +
                                 "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off; "
                                 "proxy_read_timeout 60s; }\n";
  auto nginx = carriers::StartNginxTLSPage(pki, "front page", front_conf);
  ZUP_NEED_PEER(nginx, nginx.why);
  struct Case {
    std::string mode, alpn;
  };
  const Case cases[] = {{"packet-up", "h2"},  {"packet-up", "http/1.1"},  {"stream-up", "h2"},
                        {"stream-up", "http/1.1"}, {"stream-one", "h2"}, {"stream-one", "http/1.1"}};
  const uint16_t port = nginx.port;
  auto tlsH2 = std::make_shared<stdtls::Config>();
  tlsH2->server_name = "localhost";
  tlsH2->insecure_skip_verify = true;  // the test's throw-away certificate
  tlsH2->next_protos = {"h2"};
  auto tlsH1 = std::make_shared<stdtls::Config>(*tlsH2);
  tlsH1->next_protos = {"http/1.1"};
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    site->Start();
    for (const auto& c : cases) {
      auto xc = std::make_shared<Config>();
      xc->Host = "localhost";
      xc->Path = "/xh";
      xc->Mode = c.mode;
      xc->ScMinPostsIntervalMs = "5";
      DialRawFunc raw = [port](Context ctx) -> awaitable<Result<ConnPtr>> {
        auto t = co_await DialTCP(ctx, *AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
        if (!t) co_return t.error();
        co_return ConnPtr(*t);
      };
      WrapTLSFunc wrap = [tlsH2, tlsH1](Context ctx, ConnPtr conn, bool h2) -> awaitable<Result<ConnPtr>> {
        std::shared_ptr<const stdtls::Config> tc = tlsH1;
        if (h2) tc = tlsH2;
        auto t = co_await stdtls::ClientTLS(ctx, conn, tc);
        if (!t) co_return t.error();
        co_return ConnPtr(*t);
      };
      std::vector<std::string> alpn{c.alpn};
      auto client = NewClient(xc, [raw, wrap, alpn] { return NewTransport(raw, wrap, nullptr, alpn, 0s); }, nullptr, false);
      EXPECT_TRUE(client);
      if (!client) co_return;
      std::string what = c.mode + " " + c.alpn;
      std::function<std::string()> logs = [&nginx] { return nginx.LogTails(); };
      co_await EchoThrough(**client, what, logs);
      (*client)->Close();
    }
    site->Stop();
  }));
}

// Our client over HTTP/3 through caddy (protocols h1 h2 h3), which proxies to our handler over
// HTTP/1.1 and flushes at once, with the QUIC connections our hook opens.
TEST(XhttpInterop, OurClientOverHTTP3ThroughCaddy) {
  ZUP_NEED_PROGRAMS("caddy");
  carriers::PeerPKI pki("XHTTP Client Caddy Root");
  Config cfg;
  cfg.Path = "/xh";
  auto site = std::make_shared<Site>(pki, cfg);
  auto caddy = carriers::StartCaddyHTTP3Front(pki, site->PlainPort());
  ZUP_NEED_PEER(caddy, caddy.why);
  const uint16_t port = caddy.port;
  component::tls::stdtls::Config plain;
  plain.insecure_skip_verify = true;  // the test's throw-away certificate
  std::shared_ptr<component::tls::utls::Config> tls = component::tls::UConfig(plain);
  tls->server_name = "localhost";
  tls->next_protos = {"h3"};
  int dials = 0;
  DialQUICFunc dialQUIC = [port, tls, &dials](Context ctx, component::quic::Config q)
      -> awaitable<Result<component::quic::ConnectionPtr>> {
    dials++;
    q.handshake_idle_timeout = std::chrono::seconds(60);
    auto pc = ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
    if (!pc) co_return pc.error();
    Result<component::quic::ConnectionPtr> c =
        co_await component::quic::Dial(ctx, *pc, NetAddr("udp", *AddrPort::Parse("127.0.0.1:" + std::to_string(port))),
                                       tls, q, std::nullopt, true);
    co_return c;
  };
  // Only packet-up: caddy 2.6 passes a streamed HTTP/3 request body of unknown length on to its
  // upstream as an empty one, so a stream-one or stream-up tunnel ends at once behind it.
  const std::string modes[] = {"packet-up"};
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    site->Start();
    for (const auto& mode : modes) {
      auto xc = std::make_shared<Config>();
      xc->Host = "127.0.0.1:" + std::to_string(port);
      xc->Path = "/xh";
      xc->Mode = mode;
      xc->ScMinPostsIntervalMs = "5";
      const int before = dials;
      auto client = NewClient(xc, [dialQUIC] { return NewTransport(nullptr, nullptr, dialQUIC, {"h3"}, 0s); }, nullptr, false);
      EXPECT_TRUE(client);
      if (!client) co_return;
      std::string what = mode + " h3";
      std::function<std::string()> logs = [&caddy] { return caddy.LogTails(); };
      co_await EchoThrough(**client, what, logs);
      co_await EchoThrough(**client, what, logs);
      EXPECT_EQ(dials, before + 2) << mode << ": each tunnel's transport dials its own QUIC connection";
      (*client)->Close();
    }
    site->Stop();
  }));
}

}  // namespace
}  // namespace engine::transport::xhttp
