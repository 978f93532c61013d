/*
 * Runs the DNS-over-HTTPS client against a small HTTP/1.1 server on the loopback address, within
 * one event loop. The server decodes the query from the URL, records what it saw and sends back a
 * fixed address or a body set by the test. The tests then compare the client's result with those
 * records, to check the id on the wire, the login header, connection reuse and the error texts.
 * Settings such as status and body_override must be in place before the exchange starts.
 */
#include <gtest/gtest.h>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/util.h"

namespace engine::dns {
namespace {

using namespace std::chrono_literals;
namespace stdtls = component::tls::stdtls;

// The query parameter must be unpadded URL-safe base64.
std::vector<uint8_t> FromBase64URL(const std::string& s) {
  auto out = common::encoding::base64::RawURLEncoding.DecodeString(s);
  EXPECT_TRUE(out) << s;
  return out ? std::move(*out) : std::vector<uint8_t>{};
}

// An HTTP/1.1 DNS-over-HTTPS server (TLS unless plain), answering with `status`.
struct H1Server : std::enable_shared_from_this<H1Server> {
  // Port 0 lets the system pick a free one. The listener is bound on construction, so Port() is
  // valid before Serve runs.
  std::unique_ptr<TCPListener> ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  // Null means plain HTTP; One does the TLS handshake only when it is set.
  std::shared_ptr<stdtls::Config> cfg;
  int status = 200;
  // The ids as they came over the wire, not those the caller set.
  std::vector<uint16_t> seen_ids;
  std::string last_auth;
  // If not empty, sent in place of the packed DNS answer.
  std::string body_override;
  // Counts TCP connections, not requests, and so shows reuse or the lack of any connection.
  int accepted = 0;

  explicit H1Server(bool tls) {
    if (!tls) return;
    cfg = std::make_shared<stdtls::Config>();
    auto kp = component::ca::NewRandomTLSKeyPair("p256");
    cfg->certificates.push_back(*stdtls::X509KeyPair(kp->cert_pem, kp->key_pem));
    // The client offers "h2" as well; naming just this protocol steers ALPN to its HTTP/1.1 path.
    cfg->next_protos = {"http/1.1"};
  }
  std::string Port() const { return std::to_string(ln->Addr().Port()); }

  // Accepts until the listener is closed, which each test does at its end. Every connection gets a
  // task of its own with a reference to the server.
  static awaitable<void> Serve(std::shared_ptr<H1Server> self) {
    for (;;) {
      auto c = co_await self->ln->Accept();
      if (!c) co_return;
      self->accepted++;
      Spawn([](std::shared_ptr<H1Server> self, ConnPtr c) -> awaitable<void> { co_await self->One(c); }(self, *c));
    }
  }
  awaitable<void> One(ConnPtr c) {
    if (cfg) {
      auto t = co_await stdtls::ServerTLS({}, c, cfg);
      if (!t) co_return;
      c = *t;
    }
    std::string head;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      // A request is complete at the blank line, since a GET has no body. Bytes after it stay in
      // head for the next round.
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await c->Read(buf);
        if (!n) co_return;
        head.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      std::string req = head.substr(0, head.find("\r\n\r\n"));
      // The 4 is the length of the "\r\n\r\n" that req does not include.
      head.erase(0, req.size() + 4);
      if (auto a = req.find("Authorization: "); a != std::string::npos) last_auth = req.substr(a + 15, req.find("\r\n", a) - a - 15);
      auto q = req.find("?dns=");
      // "?dns=" has 5 characters; the value ends at the space before "HTTP/1.1".
      std::string b64 = req.substr(q + 5, req.find(' ', q) - q - 5);
      auto query = msg::Unpack(FromBase64URL(b64));
      std::string body;
      if (query) {
        seen_ids.push_back(query->id);
        Msg r;
        r.SetReply(*query);
        r.answer.push_back(msg::NewA(query->question[0].name, 60, IP::MustParse("192.0.2.80")));
        auto w = *msg::Pack(r);
        body.assign(w.begin(), w.end());
      }
      if (!body_override.empty()) body = body_override;
      // Content-Length and the absence of a Connection header let the client keep the connection
      // for its next request.
      std::string res = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      if (!co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(res.data()), res.size()))) co_return;
    }
  }
};

TEST(DoH, HTTP1ExchangesAndFailures) {
  struct Case {
    const char* what;
    bool tls;
    int status;
    std::string body;
    std::string want_err;  // empty: success
  };
  // PORT is filled in later, as the port differs from run to run. In the garbage case the error
  // shows the first 64 bytes of the body: 2 control bytes, 8 of "<script>" and 54 of the 200
  // letters.
  const Case cases[] = {
      {"https over HTTP/1.1", true, 200, "", ""},
      {"plain http", false, 200, "", ""},
      {"404", true, 404, "", "expected status 200, got 404 from https://127.0.0.1:PORT/dns-query"},
      {"garbage body is escaped and cut", true, 200, "\x01\x02<script>" + std::string(200, 'A'),
       "unpacking response from https://127.0.0.1:PORT/dns-query: body is \\x01\\x02<script>" + std::string(54, 'A') + "...: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto srv = std::make_shared<H1Server>(c.tls);
      srv->status = c.status;
      srv->body_override = c.body;
      Spawn(H1Server::Serve(srv));
      std::string url = std::string(c.tls ? "https" : "http") + "://user:s3cret@127.0.0.1:" + srv->Port() + "/dns-query";
      auto client = transform({NameServer{"https", url, nullptr, "", {{"skip-cert-verify", "true"}}, false}}, nullptr)[0];
      // The address goes into logs, so the password must not be in it.
      EXPECT_EQ(client->Address().find("s3cret"), std::string::npos) << c.what;
      Msg q = Msg::Query("doh.example.", msg::TypeA);
      q.id = 4242;
      auto r = co_await client->ExchangeContext({}, q);
      if (c.want_err.empty()) {
        EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().Message());
        if (r) {
          EXPECT_EQ(r->id, 4242) << c.what;
          EXPECT_EQ(msgToIP(*r), std::vector<IP>{IP::MustParse("192.0.2.80")}) << c.what;
        }
        // The caller's id 4242 must not reach the server, yet the reply above has to carry it.
        EXPECT_EQ(srv->seen_ids, std::vector<uint16_t>{0}) << c.what;
        EXPECT_EQ(srv->last_auth, "Basic dXNlcjpzM2NyZXQ=") << c.what;
        // The connection is kept for the next exchange.
        EXPECT_TRUE(co_await client->ExchangeContext({}, q)) << c.what;
        EXPECT_EQ(srv->accepted, 1) << c.what;
      } else {
        EXPECT_FALSE(r) << c.what;
        if (!r) {
          std::string want = c.want_err;
          want.replace(want.find("PORT"), 4, srv->Port());
          // Compares the start only, because the client appends further text, such as the result
          // of re-creating its HTTP client.
          EXPECT_EQ(r.error().Message().substr(0, want.size()), want) << c.what;
          EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << c.what;
        }
      }
      EXPECT_EQ(q.id, 4242);
      (void)srv->ln->Close();
    })) << c.what;
  }
}

// "h3" alone: no TLS probe (the TCP listener on the port sees nothing) and no fallback to
// HTTP/2; without QUIC on the port the exchange fails.
TEST(DoH, H3OnlyMakesNoTLSProbeAndFailsWithoutQUIC) {
  auto srv = std::make_shared<H1Server>(true);
  auto c = transform({NameServer{"https", "https://127.0.0.1:" + srv->Port() + "/dns-query", nullptr, "", {{"h3", "true"}}, false}},
                     nullptr)[0];
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Spawn(H1Server::Serve(srv));
    auto r = co_await c->ExchangeContext({}, Msg::Query("a.example.", msg::TypeA));
    EXPECT_FALSE(r);
    if (!r) {
      // This text would come from createTransport's TCP branch; its absence shows that the HTTP/3
      // transport was built without a probe.
      EXPECT_EQ(r.error().Message().find("HTTP1/1 and HTTP2"), std::string::npos) << r.error().Message();
      // The failure must come from the request itself, after the client was created.
      EXPECT_NE(r.error().Message().find("requesting https://127.0.0.1:" + srv->Port()), std::string::npos)
          << r.error().Message();
    }
    (void)srv->ln->Close();
  }));
  EXPECT_EQ(srv->accepted, 0);
}

}  // namespace
}  // namespace engine::dns
