/*
 * Drives HandleConn over in-memory pipes, without sockets: a test writes raw request text on the
 * client end, takes the stream that the handler gave to the fake tunnel, plays the upstream on it
 * and checks the bytes coming back. Pipe writes wait for their reader, so the order of reads and
 * writes in a test is part of its logic. Each session test runs under RunFor and ends by waiting
 * for HandleConn to return. The last test needs no session and calls the header and credential
 * helpers directly.
 */
#include "core/engine/listener/http/http.h"

#include <gtest/gtest.h>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/http/message.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"

namespace engine::listener::http {
namespace {

using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;
using testing::ReadN;
using testing::ReadUntil;

// One client connection served by HandleConn over an in-memory pair; the test holds the client
// end, the fake tunnel the upstream ends.
struct HttpSession {
  // Shared, because the spawned handler keeps its own reference. Streams passed to HandleTCPConn
  // are taken from its tcp queue, so an empty queue shows that nothing was dialled since the last
  // one was taken.
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  ConnPtr client;
  // Written through a raw pointer once HandleConn has returned. The session has to outlive that
  // coroutine, so tests await WaitDone before it goes out of scope.
  bool done = false;

  // Has to run before Send and Response, as it creates the client end they use.
  void Start(StorePtr store, Additions additions = {}) {
    auto [a, b] = common::net::deadline::Pipe();
    client = a;
    // The lambda captures nothing on purpose: coroutine parameters are copied into the coroutine's
    // frame, while captures would stay in the lambda object, a temporary that is gone when this
    // statement ends.
    Spawn([](ConnPtr conn, std::shared_ptr<FakeTunnel> t, StorePtr s, Additions add, bool* done) -> awaitable<void> {
      co_await HandleConn(conn, t, s, add);
      *done = true;
    }(b, tunnel, std::move(store), std::move(additions), &done));
  }
  // Resumes only as the handler reads the text; false means that the write failed, for instance on
  // a closed pipe.
  awaitable<bool> Send(std::string_view text) {
    auto w = co_await client->Write(AsBytes(text));
    co_return static_cast<bool>(w);
  }
  // The head of the next response, and its body when it has a length.
  awaitable<std::string> Response() {
    std::string head = co_await ReadUntil(*client, "\r\n\r\n");
    auto pos = head.find("Content-Length: ");
    // The match is case-sensitive and knows no chunked framing: a chunked answer comes back as its
    // head alone, with the body left in the stream for the test to read.
    if (pos != std::string::npos) {
      // 16 is the length of "Content-Length: ". stoul stops at the line's CR, so "Content-Length:
      // 2" gives n = 2 and two body bytes are read.
      size_t n = std::stoul(head.substr(pos + 16));
      head += co_await ReadN(*client, n);
    }
    co_return head;
  }
  awaitable<bool> WaitDone() {
    // Polls for at most 2000 * 5 ms = 10 s, less than the 20 s given to RunFor, so a handler that
    // hangs shows up as a failed check here and not just as a run that timed out.
    for (int i = 0; i < 2000 && !done; i++) co_await SleepFor(std::chrono::milliseconds(5));
    co_return done;
  }
};

// A store with one valid login. Its authenticator makes HandleConn start out untrusted, whereas
// the sessions on NilAuthStore are served without credentials.
std::shared_ptr<component::auth::AuthStore> StoreWith(std::string user, std::string pass) {
  return auth::NewAuthStore(component::auth::NewAuthenticator({{std::move(user), std::move(pass)}}));
}

// Encodes the text as given, without asking for a colon, so that malformed logins can be built
// too.
std::string BasicOf(std::string_view userpass) {
  return common::encoding::base64::StdEncoding.EncodeToString(userpass);
}

// The payload follows the CONNECT head in the same write, so the handler's buffered reader may
// already hold it. It still reaches the tunnel, because HandleConn hands over that same buffered
// connection.
TEST(HttpConnect, AnswersWithTheRequestsVersionAndPassesPipelinedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.0", "HTTP/1.0 200 Connection established\r\n\r\n"},
      {"1.1", "HTTP/1.1 200 Connection established\r\n\r\n"},
  };
  // HandleConn appends its own slot for the user behind these additions; the InName check below
  // shows that the caller's entries survive that.
  const Additions named{inbound::WithInName("in")};
  for (const auto& [version, want] : cases) {
    EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      HttpSession s;
      s.Start(auth::NilAuthStore(), named);
      EXPECT_TRUE(co_await s.Send("CONNECT [2001:db8::1]:8443 HTTP/" + version + "\r\nHost: x\r\n\r\nHELLO-TLS"));
      // The reply has to be read before waiting on the tunnel: the handler writes it first, and
      // the write waits for this reader, so the stream is not handed over until then.
      std::string head = co_await ReadUntil(*s.client, "\r\n\r\n");
      EXPECT_EQ(head, want) << version;
      auto seen = co_await NextOf(s.tunnel->tcp);
      EXPECT_TRUE(seen);
      // EXPECT and co_return stand in for ASSERT, whose plain return is not allowed in a
      // coroutine.
      if (!seen) co_return;
      EXPECT_EQ(seen->metadata->Type, constant::Type::HTTPS);
      EXPECT_EQ(seen->metadata->DstIP.String(), "2001:db8::1");
      EXPECT_EQ(seen->metadata->DstPort, 8443);
      EXPECT_EQ(seen->metadata->InName, "in");
      EXPECT_EQ(co_await ReadN(*seen->conn, 9), "HELLO-TLS") << version;

      // The tunnel owns the stream now: bytes go both ways (a pipe write waits for its reader).
      Spawn([](ConnPtr c) -> awaitable<void> { (void)co_await c->Write(AsBytes("back")); }(seen->conn));
      EXPECT_EQ(co_await ReadN(*s.client, 4), "back");
      // HandleConn returns right after the handover, while the stream is still open; handed_over
      // keeps it from closing the client.
      EXPECT_TRUE(co_await s.WaitDone());
      (void)seen->conn->Close();
    }));
  }
}

// The fake upstream: reads one request from the tunnel's stream and answers it.
awaitable<std::string> ServeOne(Conn& upstream, std::string response) {
  // The request has to be drained before the answer is written: the handler is itself waiting in
  // its write of the head, and two waiting writers would block each other. Stopping at the blank
  // line is enough for requests without a body.
  std::string req = co_await ReadUntil(upstream, "\r\n\r\n");
  (void)co_await upstream.Write(AsBytes(response));
  co_return req;
}

// Checks when the client connection outlives an answer: the client has to ask through
// Proxy-Connection, and the answer has to leave its end recognisable.
TEST(HttpForward, Persistence) {
  struct Case {
    std::string proxyConnection;  // header line or ""
    std::string upstream;         // the upstream answer
    bool keep;
  };
  // In the second row the value has spaces around it and capitals: HandleConn trims spaces and
  // tabs and lowers the case before comparing with "keep-alive". A plain Connection header in the
  // request is not consulted.
  const Case cases[] = {
      {"Proxy-Connection: keep-alive\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"Proxy-Connection:  Keep-Alive \r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"Connection: keep-alive\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"Proxy-Connection: close\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      // A positive length keeps the connection even when the upstream ends its own.
      {"Proxy-Connection: keep-alive\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true},
      // No length and an upstream that closes: the client connection ends too.
      {"Proxy-Connection: keep-alive\r\n", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      HttpSession s;
      s.Start(auth::NilAuthStore());
      EXPECT_TRUE(co_await s.Send("GET http://example.com:80/path?q=1 HTTP/1.1\r\nHost: example.com\r\n" +
                                  c.proxyConnection + "X-Keep: yes\r\nProxy-Authorization: Basic eDp5\r\n\r\n"));
      auto up = co_await NextOf(s.tunnel->tcp);
      EXPECT_TRUE(up);
      if (!up) co_return;
      EXPECT_EQ(up->metadata->Type, constant::Type::HTTP);
      EXPECT_EQ(up->metadata->Host, "example.com");
      EXPECT_EQ(up->metadata->DstPort, 80);
      std::string req = co_await ServeOne(*up->conn, c.upstream);
      // The absolute URL goes upstream as path and query only, and the default port is dropped
      // from the host: "example.com:80" becomes "example.com".
      EXPECT_TRUE(req.starts_with("GET /path?q=1 HTTP/1.1\r\nHost: example.com\r\n")) << req;
      EXPECT_NE(req.find("X-Keep: yes"), std::string::npos) << req;
      // Proxy headers are meant for this hop. They are stripped even when no authenticator is
      // there to check the credentials.
      EXPECT_EQ(req.find("Proxy-"), std::string::npos) << req;
      std::string resp = co_await s.Response();
      EXPECT_EQ(resp.find("Proxy-Connection: keep-alive") != std::string::npos, c.keep) << c.proxyConnection << resp;
      EXPECT_EQ(resp.find("Keep-Alive: timeout=4") != std::string::npos, c.keep) << resp;
      // A connection that is not kept ends by itself, so the client end stays open here. A kept
      // one waits for the next request head and ends only when the client closes.
      if (!c.keep) {
        EXPECT_TRUE(co_await s.WaitDone()) << c.proxyConnection << c.upstream;
      } else {
        EXPECT_FALSE(s.done);
        (void)s.client->Close();
        EXPECT_TRUE(co_await s.WaitDone());
      }
      (void)up->conn->Close();
    }));
  }
}

TEST(HttpForward, KeptConnectionReusesItsUpstreamAndPortRules) {
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    HttpSession s;
    s.Start(auth::NilAuthStore());
    const std::string keep = "Proxy-Connection: keep-alive\r\n\r\n";
    EXPECT_TRUE(co_await s.Send("GET http://a.example:8080/one HTTP/1.1\r\nHost: a.example:8080\r\n" + keep));
    auto up = co_await NextOf(s.tunnel->tcp);
    EXPECT_TRUE(up);
    if (!up) co_return;
    EXPECT_EQ(up->metadata->DstPort, 8080);
    std::string req = co_await ServeOne(*up->conn, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(req.find("Host: a.example:8080\r\n"), std::string::npos) << req;
    std::string r1 = co_await s.Response();
    EXPECT_TRUE(r1.starts_with("HTTP/1.1 302 Found\r\n")) << r1;  // not followed
    EXPECT_NE(r1.find("Location: /elsewhere"), std::string::npos);
    // The same host again: the kept upstream serves it, nothing new enters the tunnel.
    EXPECT_TRUE(co_await s.Send("GET http://a.example:8080/two HTTP/1.1\r\nHost: a.example:8080\r\n" + keep));
    // Serving on the first stream again is the proof of reuse: had the handler dialled anew, this
    // read would get no request.
    std::string req2 = co_await ServeOne(*up->conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_TRUE(req2.starts_with("GET /two HTTP/1.1")) << req2;
    // Reads up to the last chunk by itself, since Response would stop after a head that has no
    // Content-Length.
    std::string r2 = co_await ReadUntil(*s.client, "0\r\n\r\n");
    EXPECT_NE(r2.find("Transfer-Encoding: chunked"), std::string::npos) << r2;
    EXPECT_NE(r2.find("3\r\nabc\r\n"), std::string::npos) << r2;
    EXPECT_EQ(s.tunnel->tcp.Size(), 0u);
    (void)s.client->Close();
    EXPECT_TRUE(co_await s.WaitDone());
    (void)up->conn->Close();
  }));
}

TEST(HttpForward, BadRequestsAndFailedUpstreams) {
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    HttpSession s;
    s.Start(auth::NilAuthStore());
    const std::string keep = "Proxy-Connection: keep-alive\r\n\r\n";
    // In origin form the request has neither scheme nor URL host, so it is answered 400 before any
    // dial. The connection is kept, and the next request goes over the same session.
    EXPECT_TRUE(co_await s.Send("GET /only/a/path HTTP/1.1\r\nHost: example.com\r\n" + keep));
    std::string r1 = co_await s.Response();
    EXPECT_TRUE(r1.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r1;
    EXPECT_EQ(s.tunnel->tcp.Size(), 0u);
    // The tunnel drops the upstream at once: 502.
    EXPECT_TRUE(co_await s.Send("GET http://gone.example/ HTTP/1.0\r\n" + keep));
    auto up = co_await NextOf(s.tunnel->tcp);
    EXPECT_TRUE(up);
    // The upstream is new, not taken from the idle list, so its failure is not retried: a single
    // stream enters the tunnel and the 502 follows. The answer repeats the request's version, here
    // 1.0.
    if (up) (void)up->conn->Close();
    std::string r2 = co_await s.Response();
    EXPECT_TRUE(r2.starts_with("HTTP/1.0 502 Bad Gateway\r\n")) << r2;
    EXPECT_NE(r2.find("Content-Length: 0"), std::string::npos) << r2;
    (void)s.client->Close();
    EXPECT_TRUE(co_await s.WaitDone());
  }));
}

// Walks one connection through the states of authentication; the order of the requests matters,
// because a successful check marks the connection as trusted for those after it.
TEST(HttpAuth, RefusesRetriesAndServes) {
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    HttpSession s;
    s.Start(StoreWith("alice", "secret"));
    // Has no closing blank line, unlike in the tests above, so that a Proxy-Authorization line can
    // still be appended to the request.
    const std::string keep = "Proxy-Connection: keep-alive\r\n";
    const std::string get = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + keep;
    EXPECT_TRUE(co_await s.Send(get + "\r\n"));
    std::string r1 = co_await s.Response();
    EXPECT_TRUE(r1.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << r1;
    EXPECT_NE(r1.find("Proxy-Authenticate: Basic\r\n"), std::string::npos) << r1;
    EXPECT_FALSE(s.done);  // kept for the retry
    // Credentials without a colon, and a wrong password: 403 before trust.
    EXPECT_TRUE(co_await s.Send(get + "Proxy-Authorization: Basic " + BasicOf("nocolon") + "\r\n\r\n"));
    // Without a colon the decoding fails, so there is no login to verify, and authenticate answers
    // 403. The 407 is kept for requests with no Basic credentials at all.
    std::string r2 = co_await s.Response();
    EXPECT_TRUE(r2.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r2;
    // The scheme word in lower case is accepted.
    EXPECT_TRUE(co_await s.Send(get + "Proxy-Authorization: basic " + BasicOf("alice:secret") + "\r\n\r\n"));
    auto up = co_await NextOf(s.tunnel->tcp);
    EXPECT_TRUE(up);
    if (!up) co_return;
    EXPECT_EQ(up->metadata->InUser, "alice");
    (void)co_await ServeOne(*up->conn, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    EXPECT_TRUE((co_await s.Response()).starts_with("HTTP/1.1 200 OK"));
    // Trusted now: a request without credentials is served, with an empty user; the user
    // changed, so the kept upstream (dialled for alice) is not reused.
    EXPECT_TRUE(co_await s.Send(get + "\r\n"));
    // authenticate still returns a 407 for this request, but HandleConn drops it on a trusted
    // connection; only a 403 counts as refused.
    auto up2 = co_await NextOf(s.tunnel->tcp);
    EXPECT_TRUE(up2);
    if (!up2) co_return;
    EXPECT_EQ(up2->metadata->InUser, "");
    (void)co_await ServeOne(*up2->conn, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
    EXPECT_TRUE((co_await s.Response()).starts_with("HTTP/1.1 200 OK"));
    // Credentials that fail the check are refused even on the trusted connection.
    EXPECT_TRUE(co_await s.Send(get + "Proxy-Authorization: Basic " + BasicOf("mallory:guess") + "\r\n\r\n"));
    std::string r5 = co_await s.Response();
    EXPECT_TRUE(r5.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r5;
    // Both earlier streams were taken from the queue, so zero means that the refused request
    // dialled nothing.
    EXPECT_EQ(s.tunnel->tcp.Size(), 0u);
    (void)s.client->Close();
    EXPECT_TRUE(co_await s.WaitDone());
    (void)up->conn->Close();
    (void)up2->conn->Close();
  }));
}

TEST(HttpUpgrade, RelaysA101AndPassesOtherAnswers) {
  struct Case {
    std::string answer;
    bool relay;
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", true},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad", false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
      HttpSession s;
      s.Start(auth::NilAuthStore());
      // Origin form with a Host header: relayed to that host, not answered 400.
      EXPECT_TRUE(co_await s.Send("GET /chat HTTP/1.1\r\nHost: ws.example:80\r\nConnection: keep-alive, Upgrade\r\n"
                                  "Upgrade: websocket\r\nProxy-Authorization: Basic eDp5\r\n\r\n"));
      auto up = co_await NextOf(s.tunnel->tcp);
      EXPECT_TRUE(up);
      if (!up) co_return;
      EXPECT_EQ(up->metadata->Host, "ws.example");
      // The port is removed and put back: "ws.example:80" becomes "ws.example" for the Host
      // header, then handleUpgrade adds 80 again for the dial address.
      EXPECT_EQ(up->metadata->DstPort, 80);
      std::string req = co_await ServeOne(*up->conn, c.answer);
      EXPECT_TRUE(req.starts_with("GET /chat HTTP/1.1\r\nHost: ws.example\r\n")) << req;
      EXPECT_NE(req.find("Upgrade: websocket"), std::string::npos) << req;
      EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos) << req;
      std::string resp = co_await s.Response();
      // Twelve characters cover version and status, as in "HTTP/1.1 101"; the headers may differ
      // from the upstream's.
      EXPECT_TRUE(resp.starts_with(c.answer.substr(0, 12))) << resp;
      if (c.relay) {
        (void)co_await s.client->Write(AsBytes("frame"));
        EXPECT_EQ(co_await ReadN(*up->conn, 5), "frame");
        (void)co_await up->conn->Write(AsBytes("reply"));
        EXPECT_EQ(co_await ReadN(*s.client, 5), "reply");
        (void)up->conn->Close();
      } else {
        EXPECT_NE(resp.find("bad"), std::string::npos) << resp;
      }
      // After a 101 the relay ends because the upstream end was closed above. After another answer
      // handleUpgrade closes both sides itself, once the body is copied.
      EXPECT_TRUE(co_await s.WaitDone());
      (void)up->conn->Close();
    }));
  }
}

// The request has no body, so the handler starts peeking at the client as soon as the head is
// sent. The client's close makes that peek fail, which cancels the context, and the context closes
// the upstream.
TEST(HttpForward, LeavingClientCancelsTheUpstreamRequest) {
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    HttpSession s;
    s.Start(auth::NilAuthStore());
    EXPECT_TRUE(co_await s.Send("GET http://slow.example/ HTTP/1.1\r\nHost: slow.example\r\nProxy-Connection: keep-alive\r\n\r\n"));
    auto up = co_await NextOf(s.tunnel->tcp);
    EXPECT_TRUE(up);
    if (!up) co_return;
    // Taking the whole head first makes sure that the request is in flight when the client leaves.
    std::string req = co_await ReadUntil(*up->conn, "\r\n\r\n");
    EXPECT_FALSE(req.empty());
    (void)s.client->Close();
    // The upstream's stream ends while it still prepares the answer.
    uint8_t b[1];
    (void)up->conn->SetReadDeadline(SteadyClock::now() + std::chrono::seconds(10));
    auto r = co_await up->conn->Read(b);
    EXPECT_FALSE(r);
    // A timeout is an error too, but it would mean that the upstream was left open until the read
    // deadline.
    if (!r) {
      EXPECT_FALSE(IsTimeout(r.error())) << r.error().Message();
    }
    EXPECT_TRUE(co_await s.WaitDone());
  }));
}

TEST(HttpHead, SilentClientIsClosedWhenTheBoundPasses) {
  auto clock = std::make_shared<testing::FakeHeadClock>();
  inbound::SetHeadClock(clock);
  inbound::SetHeadTimeout(std::chrono::seconds(60));
  EXPECT_TRUE(RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> {
    HttpSession s;
    s.Start(auth::NilAuthStore());
    // Lets the spawned handler run up to its head guard, so that the time advanced next counts
    // against the bound.
    co_await Yield();
    clock->Advance(std::chrono::seconds(30));
    co_await Yield();
    EXPECT_FALSE(s.done);
    // Half a head, then silence.
    EXPECT_TRUE(co_await s.Send("GET http://x/ HTTP/1.1\r\n"));
    // 30 s + 30 s reaches the bound of 60 s. The bytes sent in between do not start it afresh: the
    // bound covers the whole head, not the silence between two reads.
    clock->Advance(std::chrono::seconds(30));
    EXPECT_TRUE(co_await s.WaitDone());
  }));
  // The clock is shared by the whole process, so it is reset for the tests that run after this
  // one.
  inbound::SetHeadClock(nullptr);
}

TEST(HttpHeaders, Rules) {
  // Keep-Alive and X-Drop go because Connection names them, the other removed ones whatever it
  // says. "Trailer" stays, as only the spelling "Trailers" is on the list.
  HeaderList h{{"Connection", "Keep-Alive, X-Drop"}, {"Keep-Alive", "300"}, {"X-Drop", "1"}, {"Trailers", "a"},
               {"Trailer", "b"}, {"TE", "trailers"}, {"Upgrade", "h2c"}, {"Proxy-Authorization", "x"},
               {"X-Stay", "1"}};
  removeHopByHopHeaders(h);
  HeaderList want{{"Trailer", "b"}, {"X-Stay", "1"}};
  EXPECT_EQ(h, want);
  HeaderList k{{"Keep-Alive", "300"}};
  removeHopByHopHeaders(k);
  EXPECT_EQ(k.size(), 1u);  // only removed when Connection names it

  struct HostCase {
    std::string host, want;
  };
  // Only a port written exactly as ":80" is cut: "8080" and "080" stay, and the brackets of an
  // IPv6 host are kept.
  const HostCase hosts[] = {
      {"example.com:80", "example.com"}, {"[::1]:80", "[::1]"}, {"example.com:8080", "example.com:8080"},
      {"example.com", "example.com"},    {"example.com:080", "example.com:080"},
  };
  for (const auto& c : hosts) {
    Request r;
    r.Host = c.host;
    removeExtraHTTPHostPort(r);
    EXPECT_EQ(r.Host, c.want) << c.host;
    // URLHost starts out empty here, so the helper sets it from Host and does not merely trim it.
    EXPECT_EQ(r.URLHost, c.want) << c.host;
  }
  // Five characters are too short for the prefix "basic " with its space, so the result is empty.
  EXPECT_EQ(parseBasicProxyAuthorization("Basic"), "");
  EXPECT_EQ(parseBasicProxyAuthorization("BASIC abc"), "abc");
  EXPECT_EQ(parseBasicProxyAuthorization("Bearer abc"), "");
  // The split is at the first colon, so a password may contain colons while a user name cannot.
  auto up = decodeBasicProxyAuthorization(BasicOf("u:p:q"));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->first, "u");
  EXPECT_EQ(up->second, "p:q");
  auto bad = decodeBasicProxyAuthorization(BasicOf("nocolon"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid login");
}

}  // namespace
}  // namespace engine::listener::http
