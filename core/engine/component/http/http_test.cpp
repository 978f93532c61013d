/*
 * Runs the HTTP client against small scripted servers on loopback and against in-memory
 * connections, then checks the bytes sent, the values returned and the error texts. Each networked
 * test is a coroutine handed to RunFor, which bounds it in time. The loopback servers, EchoHead
 * and AnswerHeads, are spawned before the client sends anything, accept one connection each and
 * report what they saw through pointers to the test's locals. The tests of the request bytes and
 * of the status parsing use fake connections instead, so that they decide how the answer is split
 * into reads.
 */
#include "core/engine/component/http/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/dialer/dialer.h"
#include "tests/fuzz/fuzz_conn.h"

namespace engine::component::http {
namespace {

using namespace std::chrono_literals;

// Answers one request with its own head and body as the response body.
awaitable<void> EchoHead(TCPListener* l, std::string* seen) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::string req;
  std::vector<uint8_t> buf(4096);
  // Stays 0 when the request has no Content-Length, so such a request is complete at its blank
  // line.
  size_t body_len = 0;
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return;
    req.append(reinterpret_cast<char*>(buf.data()), *n);
    auto end = req.find("\r\n\r\n");
    // The blank line may be split over two reads, so the search runs again over everything
    // received so far.
    if (end == std::string::npos) continue;
    auto cl = req.find("Content-Length: ");
    // The searched text is 16 characters long, so the number starts at cl + 16; stoul stops at the
    // carriage return behind it.
    if (cl != std::string::npos) body_len = std::stoul(req.substr(cl + 16));
    // The head ends 4 bytes after end, past the blank line. For the body "payload" the loop goes
    // on until end + 4 + 7 bytes are there.
    if (req.size() >= end + 4 + body_len) break;
  }
  *seen = req;
  // X-Two is sent twice to show that the client keeps both values in order, and the chunked coding
  // leaves the length out of the head, so the client has to find the body's end itself.
  std::string resp = "HTTP/1.1 200 OK\r\nX-Two: a\r\nX-Two: b\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  // A chunk starts with its size in hexadecimal: a request of 200 bytes gives "c8" and a line
  // break.
  std::snprintf(size, sizeof size, "%zx\r\n", req.size());
  // The line break closes the chunk's data; the chunk of size 0 and the empty line after it end
  // the body.
  resp += size + req + "\r\n0\r\n\r\n";
  (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
  (void)(*c)->Close();
}

TEST(Http, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first three show that each letter after a hyphen is raised and the others lowered. A blank
  // cannot stand in a header name, so "bad key" comes back unchanged.
  for (const auto& c : {Case{"content-type", "Content-Type"}, Case{"USER-AGENT", "User-Agent"},
                        Case{"x-a-b", "X-A-B"}, Case{"bad key", "bad key"}}) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST(Http, RequestShapeAndTunnelEntry) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // Port 0 lets the system pick a free port, which is read back for the URL, so parallel runs do
    // not collide.
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    std::string base = "http://127.0.0.1:" + std::to_string((*ln)->Addr().Port());
    std::vector<std::pair<std::string, std::string>> entered;
    SetInnerHandler([&](std::string address, std::string special) -> Result<ConnPtr> {
      // The entry is recorded before the refusal, so the test can tell a request that tried the
      // tunnel first from one that never asked.
      entered.emplace_back(address, special);
      return NewError("tunnel uninitialized");
    });

    // Before the tunnel is registered a request goes out directly.
    std::string seen;
    Spawn(EchoHead(ln->get(), &seen));
    Header h;
    // The key is in lower case on purpose: the request must carry it as X-Multi, once for each
    // value.
    h["x-multi"].push_back("one");
    h["x-multi"].push_back("two");
    h["User-Agent"].push_back("");
    // The method is given in lower case too and must arrive as POST.
    auto r = co_await HttpRequest({}, base + "/p?q=1", "post", h, NewStringReader("payload"));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) co_return;
    EXPECT_EQ((*r)->StatusCode, 200);
    std::vector<std::string> two;
    two.push_back("a");
    two.push_back("b");
    EXPECT_EQ((*r)->Header["X-Two"], two);
    auto body = co_await (*r)->Body->ReadAll();
    (void)(*r)->Body->Close();
    // The server stores seen before it answers, so it is complete here. Equality shows that the
    // chunk framing was removed and no byte of the body lost.
    EXPECT_EQ(body.value_or("no body"), seen) << (body ? "" : body.error().Message());
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    EXPECT_EQ(seen.rfind("POST /p?q=1 HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("X-Multi: one\r\nX-Multi: two\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("User-Agent"), std::string::npos) << seen;  // an empty agent is not sent
    // The 7 is the length of "payload". The blank line directly behind it also pins Content-Length
    // as the last header and the body as following at once.
    EXPECT_NE(seen.find("Content-Length: 7\r\n\r\npayload"), std::string::npos) << seen;
    // One entry shows that the direct connection was made only after the inner handler had been
    // asked and had refused.
    EXPECT_EQ(entered.size(), 1u);
    if (!entered.empty()) {
      EXPECT_EQ(entered[0].first, "127.0.0.1:" + std::to_string((*ln)->Addr().Port()));
      EXPECT_EQ(entered[0].second, "");
    }

    // A request bound to a named proxy fails rather than leave directly.
    std::vector<Option> via;
    via.push_back(WithSpecialProxy("Proxy A"));
    Header none;
    auto named = co_await HttpRequest({}, base + "/", "GET", none, nullptr, via);
    EXPECT_FALSE(named.has_value());
    if (!named) {
      // The error names the method with just its first letter raised, then the quoted URL, then
      // the cause as the handler gave it.
      EXPECT_EQ(named.error().Message(), "Get \"" + base + "/\": tunnel uninitialized");
    }
    EXPECT_EQ(entered.back().second, "Proxy A");

    auto bad = co_await HttpRequest({}, "ftp://127.0.0.1/x", "GET", none, nullptr);
    EXPECT_EQ(bad.error().Message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
    // The handler refers to entered, a local of this coroutine, so it is taken out before that
    // local goes.
    SetInnerHandler({});
  }));
}

// Answers each request head on one connection with the next reply, recording the heads.
awaitable<void> AnswerHeads(TCPListener* l, std::vector<std::string> replies, std::vector<std::string>* heads) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::string got;
  std::vector<uint8_t> buf(4096);
  size_t next = 0;
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
    // One read may bring several heads or a part of one: each complete head is cut off the front,
    // and the rest waits for the next read. Bodies are not parsed, so this server suits only
    // requests without one.
    for (size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
      heads->push_back(got.substr(0, end + 4));
      got.erase(0, end + 4);
      // Once the replies are used up, heads are still recorded but get no answer. With an empty
      // list this is the silent server that the time-out and cancel tests need.
      if (next < replies.size()) {
        const std::string& r = replies[next++];
        (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()));
      }
    }
  }
  (void)(*c)->Close();
}

TEST(Http, ConnClientRequestsOnOneConnection) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    const uint16_t port = (*ln)->Addr().Port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/204";
    // The first head is longer than the client's first read buffer.
    std::vector<std::string> replies = {"HTTP/1.1 204 No Content\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n",
                                        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    std::vector<std::string> heads;
    Spawn(AnswerHeads(ln->get(), replies, &heads));
    auto conn = co_await dialer::DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    ConnClient client(*conn, nullptr, 5s);

    Header h;
    // The carriage return and the line feed each become one blank, so the value goes out as "a
    // Injected: 1" with two blanks, as checked below.
    h["x-probe"].push_back("a\r\nInjected: 1");
    auto first = co_await client.Do({}, url, "head", h);
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().Message());
    if (!first) co_return;
    EXPECT_EQ((*first)->StatusCode, 204);
    EXPECT_EQ((*first)->HeaderValue("x-big").size(), 3000u);
    (void)(*first)->Body->Close();

    Header none;
    // This may follow on the same connection because the first response's body was closed above.
    auto second = co_await client.Do({}, url, "HEAD", none);
    EXPECT_TRUE(second.has_value()) << (second ? "" : second.error().Message());
    if (second) {
      EXPECT_EQ((*second)->StatusCode, 200);
      (void)(*second)->Body->Close();
    }
    // The server accepts a single connection, so two recorded heads prove that both requests used
    // it.
    EXPECT_EQ(heads.size(), 2u);
    if (!heads.empty()) {
      EXPECT_EQ(heads[0].rfind("HEAD /204 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", 0), 0u) << heads[0];
      // Names are sent canonical, and a line break in a value cannot start a header.
      EXPECT_NE(heads[0].find("\r\nX-Probe: a  Injected: 1\r\n"), std::string::npos) << heads[0];
    }

    // Closing twice is harmless; a request after it fails as on a closed connection.
    client.CloseIdleConnections();
    client.CloseIdleConnections();
    auto after = co_await client.Do({}, url, "HEAD", none);
    EXPECT_FALSE(after.has_value());
    if (!after) {
      EXPECT_TRUE(Is(after.error(), ErrNetClosing)) << after.error().Message();
    }
  }));
}

// A request ends at the earlier of the caller's deadline and the client's time-out, with the
// context's time-out error either way.
TEST(Http, ConnClientRequestEndsAtTheEarlierDeadline) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> caller;
    std::chrono::milliseconds client;
  };
  // The 30 s side of a case lies beyond the 10 s given to RunFor, so a client that waited for the
  // later deadline would fail the test rather than pass slowly.
  const Case cases[] = {
      {"caller first", 150ms, 30s},
      {"client first", 30s, 150ms},
      {"no caller deadline", std::nullopt, 150ms},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      const uint16_t port = (*ln)->Addr().Port();
      std::vector<std::string> heads;
      Spawn(AnswerHeads(ln->get(), {}, &heads));  // reads the request and never answers
      auto conn = co_await dialer::DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
      EXPECT_TRUE(conn.has_value()) << c.name;
      if (!conn) co_return;
      Context ctx;
      // Starts as a function that does nothing, so the call after the request is valid in the case
      // without a caller deadline.
      CancelFunc cancel = [] {};
      if (c.caller) std::tie(ctx, cancel) = WithTimeout(Context(), *c.caller);
      ConnClient client(*conn, nullptr, c.client);
      Header none;
      auto r = co_await client.Do(ctx, "http://127.0.0.1:" + std::to_string(port) + "/", "HEAD", none);
      // Comes after the request has returned; any earlier and the request could end as cancelled
      // instead of timed out.
      cancel();
      EXPECT_FALSE(r.has_value()) << c.name;
      if (!r) {
        EXPECT_TRUE(IsTimeout(r.error())) << c.name << ": " << r.error().Message();
        EXPECT_NE(r.error().Message().find("context deadline exceeded"), std::string::npos)
            << c.name << ": " << r.error().Message();
      }
      client.CloseIdleConnections();
    })) << c.name;
  }
}

// HEAD requests under a shared closer end when its context does, whether they wait on the
// answer when it ends or start after it; a request whose own time-out comes first ends at
// that time-out while the shared context lives on.
TEST(Http, ConnClientHeadsUnderASharedCloserEndWithTheirContext) {
  struct Case {
    const char* name;
    std::chrono::milliseconds client;  // the client's time-out
    bool cancel_first;                 // the context ends before the requests start
    bool want_deadline;                // the requests end at their own time-out
  };
  const Case cases[] = {
      {"waiting when the context ends", 30s, false, false},
      {"started after the context ended", 30s, true, false},
      {"a time-out of their own first", 150ms, false, true},
  };
  // More than one, so that the shared set has several connections to close with its single
  // registration.
  constexpr int kRequests = 3;
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      const uint16_t port = (*ln)->Addr().Port();
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
      std::vector<std::string> heads;
      // Each server task accepts one connection, so there is one per request. They share heads,
      // whose size then tells how many requests have arrived.
      for (int i = 0; i < kRequests; i++) Spawn(AnswerHeads(ln->get(), {}, &heads));  // never answers
      // The caller's deadline is later than the client's short time-out and earlier than its
      // long one, as a group's delay test has it.
      auto [base, cancel] = WithTimeout(Context(), 15s);
      // The requests are given this context itself, not one derived from it, since that is the
      // condition for joining the shared set.
      const Context ctx = WithSharedHeadCloser(base);
      // The dials below use an empty context, so they still succeed and the ended context meets
      // the requests alone.
      if (c.cancel_first) cancel();
      // Sized before any task starts: each task writes through a pointer to its element, so the
      // vector must not grow afterwards.
      std::vector<Result<int>> got(kRequests, 0);
      WaitGroup wg;
      wg.Add(kRequests);
      for (int i = 0; i < kRequests; i++) {
        auto conn = co_await dialer::DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(conn.has_value()) << c.name;
        if (!conn) co_return;
        // Everything is passed as a parameter and nothing captured. Parameters are kept in the
        // coroutine's own frame, while captures would live in this temporary lambda, which is gone
        // once the statement ends.
        Spawn([](ConnPtr conn, Context ctx, std::string url, std::chrono::milliseconds timeout, Result<int>* out,
                 WaitGroup* wg) -> awaitable<void> {
          ConnClient client(conn, nullptr, timeout);
          *out = co_await client.Head(ctx, url, true);
          // Signalled after the result is stored, so the wait below cannot end with an element
          // still unset.
          wg->Done();
        }(*conn, ctx, url, c.client, &got[i], &wg));
      }
      if (!c.cancel_first && !c.want_deadline) {
        // Every request is out and waits on its answer before the context ends.
        while (heads.size() < kRequests) co_await Yield();
        cancel();
      }
      co_await wg.Wait();
      for (const auto& r : got) {
        EXPECT_FALSE(r.has_value()) << c.name;
        if (r) continue;
        if (c.want_deadline) {
          EXPECT_TRUE(IsTimeout(r.error())) << c.name << ": " << r.error().Message();
        } else {
          EXPECT_TRUE(Is(r.error(), ErrCanceled)) << c.name << ": " << r.error().Message();
        }
      }
      // Must be checked before the cancel below. In the last case the requests end after 150 ms
      // while base, with its 15 s, is still live; in the other two base has been cancelled.
      EXPECT_EQ(!base.Err(), c.want_deadline) << c.name;
      cancel();
      (void)(*ln)->Close();
    })) << c.name;
  }
}

TEST(Http, ConnClientNeedsTLSConfigurationOnlyForHTTPS) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    const uint16_t port = (*ln)->Addr().Port();
    std::vector<std::string> heads;
    Spawn(AnswerHeads(ln->get(), {}, &heads));
    auto conn = co_await dialer::DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    ConnClient client(*conn, nullptr, 5s);
    Header none;
    // The client was built without a TLS configuration, which the plain-text tests do as well; the
    // https scheme is what turns that into an error.
    auto r = co_await client.Do({}, "https://127.0.0.1:" + std::to_string(port) + "/", "HEAD", none);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_NE(r.error().Message().find("no TLS configuration"), std::string::npos) << r.error().Message();
    }
  }));
}

// Gives one scripted answer per read and keeps every write.
class AnswerPerReadConn final : public Conn {
 public:
  explicit AnswerPerReadConn(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // A read past the script gives the end of the stream, so a client that reads more often than
    // planned gets an error instead of hanging.
    if (next_ == answers_.size()) co_return ErrEOF;
    const std::string& a = answers_[next_++];
    // next_ has already moved on, so the tail of an answer larger than the buffer would be lost:
    // the expectation reports that, and the minimum keeps the copy within b.
    EXPECT_LE(a.size(), b.size());
    std::copy_n(a.begin(), std::min(a.size(), b.size()), b.begin());
    co_return std::min(a.size(), b.size());
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // One entry for each call, so comparing entries also shows how the request was divided into
    // writes.
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 1)); }
  NetAddr RemoteAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 2)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  std::vector<std::string> writes;

 private:
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

// The delay tests' HEAD writes the bytes Do writes for the same request, with and without
// "Connection: close", and a second one on the client's connection writes them again.
TEST(Http, ConnClientHeadWritesWhatDoWrites) {
  // The port, the query and the escaped blank must reach the request unchanged, the port in Host
  // and the rest in the request line.
  const std::string url = "http://t.example:8080/gen?a=1&b=%20";
  const std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
  for (bool close : {true, false}) {
    SCOPED_TRACE(close);
    auto by_do = std::make_shared<AnswerPerReadConn>(std::vector<std::string>{answer});
    auto by_head = std::make_shared<AnswerPerReadConn>(std::vector<std::string>{answer, answer});
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      ConnClient a(by_do, nullptr, 5s);
      Header h;
      if (close) h["Connection"].push_back("close");
      auto r = co_await a.Do({}, url, "HEAD", h);
      EXPECT_TRUE(r.has_value());
      if (r) (void)(*r)->Body->Close();
      ConnClient b(by_head, nullptr, 5s);
      // The second round covers the request head kept from the first. With close set it still uses
      // the same connection, as the header alone does not make the client give it up.
      for (int i = 0; i < 2; i++) {
        auto s = co_await b.Head({}, url, close);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
        if (s) EXPECT_EQ(*s, 204);
      }
    }));
    // ASSERT leaves the function with a plain return, which a coroutine does not allow, so it
    // stands out here; inside the coroutines EXPECT and co_return do that work. It guards the
    // indexing below.
    ASSERT_EQ(by_head->writes.size(), 2u);
    ASSERT_EQ(by_do->writes.size(), 1u);
    EXPECT_EQ(by_head->writes[0], by_do->writes[0]);
    EXPECT_EQ(by_head->writes[1], by_do->writes[0]);
    // Comparing with the literal text keeps the test from passing when Do and Head are wrong in
    // the same way.
    EXPECT_EQ(by_head->writes[0], std::string("HEAD /gen?a=1&b=%20 HTTP/1.1\r\nHost: t.example:8080\r\n") +
                       (close ? "Connection: close\r\n" : "") + "\r\n");
  }
}

// The answer's head is read for its status code however the stream splits it; a head not
// of the form, one past the head limit or a stream that ends first is an error.
TEST(Http, ConnClientHeadReadsTheStatusAlone) {
  // A pad field this long makes a head of exactly the first buffer's size.
  constexpr size_t kPad = detail::kHeadInlineBytes - std::string_view("HTTP/1.1 204 No Content\r\nX-Pad: \r\n\r\n").size();
  struct Case {
    const char* what;
    std::string answer;
    int status;         // 0: an error
    std::string error;  // part of its text
  };
  // The fixed part of the padded heads is 36 bytes, so with a buffer of 256 kPad is 220. Two more
  // make a head of 258 bytes whose blank line takes offsets 254 to 257, two on each side of the
  // buffer's end. The interim answer expects 100: the head that comes first counts, and no later
  // one is waited for.
  const Case cases[] = {
      {"nginx's 204", "HTTP/1.1 204 No Content\r\nServer: nginx\r\nDate: Fri, 18 Dec 2026 04:18:04 GMT\r\n"
                      "Connection: close\r\n\r\n", 204, ""},
      {"HTTP/1.0 without fields", "HTTP/1.0 200 OK\r\n\r\n", 200, ""},
      {"no reason", "HTTP/1.1 302\r\nLocation: /x\r\n\r\n", 302, ""},
      {"empty reason", "HTTP/1.1 500 \r\n\r\n", 500, ""},
      {"bytes after the head", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nhello", 500, ""},
      {"an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 100, ""},
      {"a head larger than the first buffer", "HTTP/1.1 204 No Content\r\nX-Big: " + std::string(3000, 'b') +
                                                  "\r\n\r\n", 204, ""},
      // The blank line spans the two bytes on each side of the first buffer's end.
      {"a blank line across the first buffer's end", "HTTP/1.1 204 No Content\r\nX-Pad: " + std::string(kPad + 2, 'p') +
                                                         "\r\n\r\n", 204, ""},
      {"a head that fills the first buffer", "HTTP/1.1 204 No Content\r\nX-Pad: " + std::string(kPad, 'p') +
                                                 "\r\n\r\n", 204, ""},
      {"a head past the limit", "HTTP/1.1 204 No Content\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 0,
       "server response headers exceeded limit"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", 0, "malformed HTTP response"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", 0, "malformed HTTP response"},
      {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", 0, "malformed HTTP response"},
      {"bad version", "HTTP/1x1 200 OK\r\n\r\n", 0, "malformed HTTP response"},
      {"a line without a colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", 0, "malformed HTTP response"},
      {"an empty field name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", 0, "malformed HTTP response"},
      {"a blank in the name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", 0, "malformed HTTP response"},
      {"a folded line", "HTTP/1.1 200 OK\r\nA: b\r\n c: d\r\n\r\n", 0, "malformed HTTP response"},
      {"cut head", "HTTP/1.1 200 OK\r\nServer: x\r\n", 0, "EOF"},
      {"no answer", "", 0, "EOF"},
  };
  for (const auto& c : cases) {
    // Reads of 1 and 3 bytes split the line breaks and the blank line at different places; 1 MiB
    // exceeds every answer here, so the client's buffer alone sets the limit.
    for (size_t chunk : {size_t(1), size_t(3), size_t(1) << 20}) {
      // This leaves out just the 70000-byte field; the 3000-byte one is still read byte by byte.
      if (chunk == 1 && c.answer.size() > 4096) continue;  // slow and adds nothing
      std::vector<uint8_t> in(c.answer.begin(), c.answer.end());
      auto conn = std::make_shared<fuzzing::InputConn>(in, chunk);
      // The initial 0 is a value, not an error, and no case expects it as a status, so a request
      // that never ran fails the checks below in either kind of case.
      Result<int> r = 0;
      EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
        ConnClient client(conn, nullptr, 5s);
        r = co_await client.Head({}, "http://t.example/", true);
      })) << c.what;
      EXPECT_EQ(r.has_value(), c.status != 0) << c.what << " in reads of " << chunk << ": "
                                               << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(*r, c.status) << c.what << " in reads of " << chunk;
      } else {
        EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.what << ": " << r.error().Message();
        // The cause is wrapped with the method and the URL whatever went wrong, be it a malformed
        // head, the size limit or an early end.
        EXPECT_EQ(r.error().Message().rfind("Head \"http://t.example/\": ", 0), 0u) << r.error().Message();
      }
    }
  }
}

}  // namespace
}  // namespace engine::component::http
