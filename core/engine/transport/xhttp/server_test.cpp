// The XHTTP handler driven request by request, without a network: routes, error replies,
// sessions and their upload queues, on a fake clock.

#include <gtest/gtest.h>

#include <list>

#include "core/engine/transport/xhttp/server.h"
#include "core/engine/transport/xhttp/testing.h"

namespace engine::transport::xhttp {
namespace {

using namespace std::chrono_literals;
using testing::FakeBody;
using testing::FakeWriter;

// A clock that moves only when the test says so. Its sleepers end (failing) when it goes,
// so no task outlives a test case.
struct FakeClock {
  // Held through a shared_ptr because a sleeping coroutine still reads now, gone and moved after
  // the FakeClock that started it has been destroyed.
  struct State {
    Duration now{};
    bool gone = false;
    // Counts the coroutines inside the sleep function: raised before the first wait and lowered on
    // the way out. Tests wait on it so that a sleep has fixed its deadline before they call
    // Advance.
    int sleepers = 0;
    WaitQueue moved;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  ~FakeClock() {
    // Set before the notification, so that a woken sleeper sees it and leaves instead of waiting
    // again on a clock nobody can move.
    state->gone = true;
    state->moved.NotifyAll();
  }
  void Advance(Duration d) {
    // Time moves first, then all sleepers wake and compare it with their own deadlines; one that
    // is not due yet waits again. Advancing 29s and then 1s therefore ends a 30s sleep on the
    // second call.
    state->now += d;
    state->moved.NotifyAll();
  }
  int Sleepers() const { return state->sleepers; }
  SleepFunc Func() {
    // The returned function captures the state and not this, so it may be called after the
    // FakeClock is gone.
    std::shared_ptr<State> st = state;
    return [st](Context ctx, Duration d) -> awaitable<Result<void>> {
      // Captures live in the lambda object, not in the coroutine frame. This local copy keeps the
      // state alive even if the function object is destroyed while the sleep is suspended.
      std::shared_ptr<State> s = st;
      // The deadline is absolute and counted from the moment the sleep starts: with the clock at
      // 5s, a 5s sleep ends at 10s. A zero duration skips the loop and succeeds without
      // suspending.
      Duration until = s->now + d;
      s->sleepers++;
      Result<void> out = Ok();
      while (s->now < until) {
        Result<void> r = co_await s->moved.Wait(ctx);
        if (!r || s->gone) {
          // A failed wait, such as one ended by its context, passes its own error on; a wait that
          // succeeded because the clock went away becomes ErrCanceled.
          out = r ? Result<void>(ErrCanceled) : r;
          break;
        }
      }
      s->sleepers--;
      co_return out;
    };
  }
};

// Fatal checks inside coroutines (gtest's ASSERT_* return from a plain function).
#define CO_ASSERT_TRUE(c)             \
  if (c) {                            \
  } else {                            \
    ADD_FAILURE() << "expected: " #c; \
    co_return;                        \
  }

// 100 characters is long enough for the default padding range and is also the sole length that the
// "100-100" range in StreamUpSessions admits.
const std::string kPad = std::string(100, 'X');
// Must stay below kPad: namespace-scope objects in one source file are initialised in the order
// they are defined, and this one reads kPad.
const std::string kReferer = "https://example.com/p/?x_padding=" + kPad;

// Waits for a condition that other tasks make true (lambdas are named before the co_await:
// GCC 12 may destroy a temporary callable inside a co_await expression twice).
#define CO_EVENTUALLY(...)                                   \
  do {                                                       \
    std::function<bool()> zup_cond_ = [&] { return __VA_ARGS__; }; \
    bool zup_ok_ = co_await Eventually(zup_cond_);           \
    EXPECT_TRUE(zup_ok_) << "never: " #__VA_ARGS__;         \
  } while (0)

// Polls in real time, independent of FakeClock. The condition is tested before the limit, so one
// that already holds returns true without suspending. The 10s default stays below the 20s the
// tests give RunFor, so a condition that never holds is reported by name first.
awaitable<bool> Eventually(std::function<bool()> cond, Duration limit = 10s) {
  auto until = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() > until) co_return false;
    co_await SleepFor(1ms);
  }
  co_return true;
}

// One request in a task of its own, as the HTTP server runs it.
struct Exchange {
  httpserver::Request req;
  FakeWriter w;
  std::shared_ptr<FakeBody> body = std::make_shared<FakeBody>();
  bool done = false;
  // Cancels the request's context and nothing else; the body is neither ended nor closed by it.
  CancelFunc cancel;
  // The client goes away.
  void Leave() { cancel(); }
};

// The body argument has three forms: text is fed and then ended, an empty string is a body that
// ends at once, and nullopt leaves the body open for the test to feed, end or break later.
std::shared_ptr<Exchange> Send(const std::shared_ptr<ServerHandler>& h, std::string method, std::string target,
                               httpserver::HeaderList header = {}, std::optional<std::string> body = std::string()) {
  auto x = std::make_shared<Exchange>();
  x->req = testing::NewRequest(std::move(method), std::move(target), std::move(header));
  auto& r = x->req;
  // NewRequest has already taken the host from a "Host" field if the caller passed one; the
  // default is for the other requests.
  if (r.host.empty()) r.host = "example.com";
  r.remote = *NetAddr::Parse("tcp", "192.0.2.7:40000");
  r.local = *NetAddr::Parse("tcp", "127.0.0.1:443");
  r.stream = x->body;
  std::tie(r.ctx, x->cancel) = WithCancel(Context());
  if (body) {
    // An empty piece must not be fed: FakeBody::Read would hand it out as a successful read of 0
    // bytes before reporting the end of the stream.
    if (!body->empty()) x->body->Feed(*body);
    x->body->End();
  }
  // The lambda captures nothing and takes h and x as parameters, because parameters are copied
  // into the coroutine frame while captures would die with this temporary. Finish runs before done
  // is set, so a test that sees done also sees text the handler wrote without flushing.
  Spawn([](std::shared_ptr<ServerHandler> h, std::shared_ptr<Exchange> x) -> awaitable<void> {
    co_await ServerHandler::ServeHTTP(h, x->req, x->w);
    x->w.Finish();
    x->done = true;
  }(h, x));
  return x;
}

httpserver::HeaderList Padded(httpserver::HeaderList more = {}) {
  more.emplace_back("Referer", kReferer);
  return more;
}

// The tunnels the handler hands on, kept for the test.
struct Tunnels {
  // Holding the ConnPtr here keeps a tunnel usable after the handler coroutine below has returned,
  // which it does at once. That coroutine uses this, so a Tunnels object must outlive the server
  // handler it was given to.
  std::vector<ConnPtr> conns;
  ConnHandler Handler() {
    return [this](ConnPtr c) -> awaitable<void> {
      conns.push_back(c);
      co_return;
    };
  }
};

// Returns n bytes, or what arrived before a failure followed by the error text in angle brackets,
// so one comparison covers both: a stream that ends at once gives "<EOF>".
awaitable<std::string> ReadN(ConnPtr c, size_t n) {
  std::string out;
  uint8_t buf[256];
  while (out.size() < n) {
    // Capped at what is still missing, so bytes beyond n stay in the connection for the next read.
    std::span<uint8_t> into(buf, std::min(sizeof buf, n - out.size()));
    auto r = co_await c->Read(into);
    if (!r) co_return out + "<" + r.error().Message() + ">";
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  co_return out;
}

// The packet is named before the co_await (see CO_EVENTUALLY).
awaitable<Result<void>> PushOne(UploadQueue& q, uint64_t seq, std::string payload) {
  // The null third field makes this a payload packet; a packet with a reader there gives the queue
  // a stream to read from instead.
  Packet p{seq, std::move(payload), nullptr};
  Result<void> r = co_await q.Push(std::move(p));
  co_return r;
}

std::shared_ptr<ServerHandler> Make(Config cfg, Tunnels& t, FakeClock& clock, httpserver::Handler fallback = nullptr) {
  // The handler's sleeps go through the fake clock, so session expiry and keep-alive padding
  // happen when a test calls Advance.
  auto h = NewServerHandler(std::move(cfg), t.Handler(), std::move(fallback), ServerOptions{clock.Func()});
  EXPECT_TRUE(h) << h.error().Message();
  return *h;
}

TEST(XhttpServer, BuildErrorsInOrder) {
  struct Case {
    std::function<void(Config&)> set;
    std::string want;
  };
  // The first three cases break two settings at once and expect the error of the one checked
  // earlier, which pins the order: padding, post size, stream-up seconds, buffered posts.
  const Case cases[] = {
      {[](Config& c) {
         c.XPaddingBytes = "2-1";
         c.ScMaxEachPostBytes = "0";
       },
       "invalid x-padding-bytes: invalid range: 2-1"},
      {[](Config& c) {
         c.ScMaxEachPostBytes = "0";
         c.ScStreamUpServerSecs = "x";
       },
       "invalid sc-max-each-post-bytes: must be greater than zero"},
      {[](Config& c) {
         c.ScStreamUpServerSecs = "9-1";
         c.ScMaxBufferedPosts = "0";
       },
       "invalid sc-stream-up-server-secs: invalid range: 9-1"},
      {[](Config& c) { c.ScMaxBufferedPosts = "0"; }, "invalid sc-max-buffered-posts: must be greater than zero"},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.set(cfg);
    auto h = NewServerHandler(cfg, nullptr, nullptr);
    // Fatal, because error() below needs a failed result; ASSERT works here since the test body is
    // a plain function.
    ASSERT_FALSE(h) << c.want;
    EXPECT_EQ(h.error().Message(), c.want);
  }
}

TEST(XhttpServer, Routes) {
  struct Case {
    std::string what, mode, method, target;
    httpserver::HeaderList header;
    int status;
    std::string body;      // error text, or "" for a route
    std::string content;   // Content-Type of a route
    bool tunnel;           // a connection goes to the handler
  };
  const std::string sse = "text/event-stream";
  // What follows the configured path picks the route: nothing is stream-one, an id is a stream-up
  // upload or, with GET, a download, and an id with a number is a post. The mode then switches
  // routes off with a 404, while bad padding and a malformed number give a 400.
  const Case cases[] = {
      {"stream-one", "", "POST", "/p/", Padded(), 200, "", "", true},
      {"stream-up upload", "", "POST", "/p/s1", Padded(), 200, "", sse, false},
      {"post", "", "POST", "/p/s1/0", Padded(), 200, "", "", false},
      {"post with another method", "", "PUT", "/p/s1/0", Padded(), 200, "", "", false},
      {"download", "", "GET", "/p/s1", Padded(), 200, "", sse, true},
      {"GET without id", "", "GET", "/p/", Padded(), 404, "404 page not found\n", "", false},
      {"GET with sequence", "", "GET", "/p/s1/0", Padded(), 404, "404 page not found\n", "", false},
      {"stream-up mode serves stream-one", "stream-up", "POST", "/p/", Padded(), 200, "", "", true},
      {"stream-up mode refuses posts", "stream-up", "POST", "/p/s1/0", Padded(), 404, "404 page not found\n", "", false},
      {"stream-up mode download", "stream-up", "GET", "/p/s1", Padded(), 200, "", sse, true},
      {"stream-one mode refuses ids", "stream-one", "POST", "/p/s1", Padded(), 404, "404 page not found\n", "", false},
      {"stream-one mode refuses downloads", "stream-one", "GET", "/p/s1", Padded(), 404, "404 page not found\n", "",
       false},
      {"packet-up mode refuses stream-one", "packet-up", "POST", "/p/", Padded(), 404, "404 page not found\n", "", false},
      {"packet-up mode refuses stream-up", "packet-up", "POST", "/p/s1", Padded(), 404, "404 page not found\n", "", false},
      {"packet-up mode post", "packet-up", "POST", "/p/s1/3", Padded(), 200, "", "", false},
      {"unknown mode", "bogus", "POST", "/p/", Padded(), 404, "404 page not found\n", "", false},
      {"outside the path", "", "POST", "/q/", Padded(), 404, "404 page not found\n", "", false},
      {"no padding", "", "POST", "/p/", {}, 400, "invalid xpadding\n", "", false},
      {"short padding", "", "POST", "/p/", {{"Referer", "https://h/p/?x_padding=XX"}}, 400, "invalid xpadding\n", "",
       false},
      {"padding in own query", "", "POST", "/p/?x_padding=" + kPad, {}, 200, "", "", true},
      {"bad sequence", "", "POST", "/p/s1/x1", Padded(), 400, "invalid xhttp seq\n", "", false},
      {"negative sequence", "", "POST", "/p/s1/-1", Padded(), 400, "invalid xhttp seq\n", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      // Each row gets its own clock, tunnels and handler, since many rows reuse the id s1 and a
      // session left by one would change the next.
      FakeClock clock;
      Tunnels t;
      Config cfg;
      // Set without the closing slash, yet requests below /p/ match, just as they do in
      // OptionsHostsAndFallback, where the slash is given.
      cfg.Path = "/p";
      cfg.Mode = c.mode;
      cfg.ScStreamUpServerSecs = "0";  // no keep-alive padding in the upload's body
      auto h = Make(cfg, t, clock);
      auto x = Send(h, c.method, c.target, c.header);
      // Streaming routes run until their client goes.
      CO_EVENTUALLY(x->done || x->w.head_sent);
      x->Leave();
      CO_EVENTUALLY(x->done);
      EXPECT_EQ(x->w.status, c.status) << c.what;
      EXPECT_EQ(x->w.body, c.body) << c.what;
      if (c.status == 200) {
        // For the rows with an empty content this checks that no Content-Type value is sent.
        EXPECT_EQ(x->w.Get("Content-Type"), c.content) << c.what;
        EXPECT_EQ(x->w.Get("Access-Control-Allow-Origin"), "*") << c.what;
        std::string pad = x->w.Get("X-Padding");
        // The bounds 100 and 1000 are those in force when the config leaves XPaddingBytes unset.
        EXPECT_GE(pad.size(), 100u) << c.what;
        EXPECT_LE(pad.size(), 1000u) << c.what;
        EXPECT_EQ(pad.find_first_not_of('X'), std::string::npos) << c.what;
      } else {
        EXPECT_EQ(x->w.Get("Content-Type"), "text/plain; charset=utf-8") << c.what;
        EXPECT_EQ(x->w.Get("X-Content-Type-Options"), "nosniff") << c.what;
        EXPECT_FALSE(httpserver::HeaderPresent(x->w.header, "Content-Length")) << c.what;
      }
      // Streaming replies show up in two ways: a stream-up upload has a content type but no
      // tunnel, stream-one a tunnel but no content type, and a download both. Plain posts have
      // neither and skip these checks.
      if (!c.content.empty() || c.tunnel) {
        EXPECT_EQ(x->w.Get("X-Accel-Buffering"), "no") << c.what;
        EXPECT_EQ(x->w.Get("Cache-Control"), "no-store") << c.what;
        EXPECT_GE(x->w.flushes, 1) << c.what << ": the head goes out at once";
      }
      // A stream-up upload alone yields no connection: its body waits in the session until a
      // download with the same id arrives.
      EXPECT_EQ(t.conns.size(), c.tunnel ? 1u : 0u) << c.what;
    })) << c.what;
  }
}

TEST(XhttpServer, OptionsHostsAndFallback) {
  struct Case {
    std::string what, host, method, target, request_host;
    bool fallback;
    int status;
    std::string body;
  };
  // The rows fix the order of the checks: path first, with the fallback taking whatever lies
  // outside it, then host, then OPTIONS, then padding. So OPTIONS needs no padding but does need
  // the right host, and a GET inside the path gets the padding error even when a fallback exists.
  const Case cases[] = {
      {"options inside the path", "", "OPTIONS", "/p/", "example.com", false, 200, ""},
      {"options with a wrong host", "a.example", "OPTIONS", "/p/", "b.example", false, 404, "404 page not found\n"},
      {"host case and port", "A.Example", "OPTIONS", "/p/", "a.example:8443", false, 200, ""},
      {"fallback outside the path", "", "GET", "/index.html", "example.com", true, 299, "from fallback"},
      {"fallback not used inside the path", "", "GET", "/p/", "example.com", true, 400, "invalid xpadding\n"},
      {"fallback before the host check", "a.example", "GET", "/x", "b.example", true, 299, "from fallback"},
      {"no fallback outside the path", "", "GET", "/index.html", "example.com", false, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      FakeClock clock;
      Tunnels t;
      Config cfg;
      cfg.Path = "/p/";
      cfg.Host = c.host;
      httpserver::Handler fb;
      if (c.fallback) {
        fb = [](httpserver::Request&, httpserver::ResponseWriter& w) -> awaitable<void> {
          // No other row expects 299, so seeing it proves that the fallback wrote the reply.
          w.WriteHeader(299);
          w.Write("from fallback");
          co_return;
        };
      }
      auto h = Make(cfg, t, clock, fb);
      // The requested method comes back in Access-Control-Allow-Methods, which is why PUT is
      // expected there below.
      auto x = Send(h, c.method, c.target, {{"Host", c.request_host}, {"Access-Control-Request-Method", "PUT"}});
      CO_EVENTUALLY(x->done);
      EXPECT_EQ(x->w.status, c.status) << c.what;
      EXPECT_EQ(x->w.body, c.body) << c.what;
      if (c.method == "OPTIONS" && c.status == 200) {
        EXPECT_EQ(x->w.Get("Access-Control-Allow-Methods"), "PUT") << c.what;
        EXPECT_EQ(x->w.Get("Access-Control-Allow-Headers"), "*") << c.what;
        EXPECT_FALSE(x->w.Get("X-Padding").empty()) << c.what;
      }
      if (c.fallback && c.status == 299) {
        // A fallback's reply must go out without the headers the handler puts on its own replies.
        EXPECT_TRUE(x->w.Get("Access-Control-Allow-Origin").empty()) << c.what;
      }
    })) << c.what;
  }
}

TEST(XhttpServer, EqualHost) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Case and port are ignored. Brackets go only together with a port: "[::1]:443" is compared as
  // "::1" and equals it, while a bare "[::1]" keeps its brackets and so differs from "[::1]:443".
  const Case cases[] = {
      {"example.com", "example.com", true},   {"EXAMPLE.com", "example.COM", true},
      {"example.com:443", "example.com", true}, {"example.com", "example.com:8443", true},
      {"[::1]:443", "::1", true},              {"[::1]", "[::1]:443", false},
      {"[::1]", "[::1]", true},                {"a.example", "b.example", false},
      {"::1", "::1", true},                    {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalHost(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(XhttpServer, PaddingRules) {
  struct Case {
    std::string what;
    std::function<void(Config&)> set;
    httpserver::HeaderList header;
    std::string target;
    int status;
  };
  // In obfs mode the padding counts only where the config says to look. The second row carries a
  // good padding in cookie, query and Referer and is still refused, because no place is
  // configured. Where a key is set, a good cookie is enough even though the named header is too
  // short.
  const Case cases[] = {
      {"x-padding-bytes 0: an empty padding is refused",
       [](Config& c) { c.XPaddingBytes = "0"; },
       {{"Referer", "https://h/p/?x_padding="}}, "/p/", 400},
      {"obfs mode with no placement, key or header refuses everything",
       [](Config& c) { c.XPaddingObfsMode = true; },
       Padded({{"Cookie", "x_padding=" + kPad}}), "/p/?x_padding=" + kPad, 400},
      {"obfs header placement",
       [](Config& c) {
         c.XPaddingObfsMode = true;
         c.XPaddingPlacement = "header";
         c.XPaddingHeader = "X-Pad";
       },
       {{"X-Pad", kPad}}, "/p/", 200},
      {"obfs cookie key wins over a bad header",
       [](Config& c) {
         c.XPaddingObfsMode = true;
         c.XPaddingPlacement = "header";
         c.XPaddingHeader = "X-Pad";
         c.XPaddingKey = "pk";
       },
       {{"X-Pad", "short"}, {"Cookie", "pk=" + kPad}}, "/p/", 200},
      {"tokenish method checks the coded length",
       [](Config& c) {
         c.XPaddingMethod = "tokenish";
         c.XPaddingBytes = "10-20";
       },
       {{"Referer", "https://h/p/?x_padding=0123456789abcdefghij"}}, "/p/", 200},
      {"tokenish method refuses a long padding",
       [](Config& c) {
         c.XPaddingMethod = "tokenish";
         c.XPaddingBytes = "10-20";
       },
       {{"Referer", "https://h/p/?x_padding=" + std::string(23, 'X')}}, "/p/", 400},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      FakeClock clock;
      Tunnels t;
      Config cfg;
      cfg.Path = "/p";
      c.set(cfg);
      auto h = Make(cfg, t, clock);
      // POST to /p/ is the stream-one route, so accepted padding leaves a request running until
      // Leave, while refused padding ends it at once.
      auto x = Send(h, "POST", c.target, c.header);
      CO_EVENTUALLY(x->done || x->w.head_sent);
      x->Leave();
      CO_EVENTUALLY(x->done);
      EXPECT_EQ(x->w.status, c.status) << c.what << " " << x->w.body;
    })) << c.what;
  }
}

TEST(XhttpServer, StreamOneTunnelIsFullDuplex) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    FakeClock clock;
    Tunnels t;
    Config cfg;
    cfg.Path = "/p";
    auto h = Make(cfg, t, clock);
    // The body stays open, so the tunnel can go on reading after it has written, which is what
    // full duplex means here.
    auto x = Send(h, "POST", "/p/", Padded(), std::nullopt);
    CO_EVENTUALLY(t.conns.size() == 1);
    ConnPtr c = t.conns[0];
    EXPECT_EQ(c->RemoteAddr().String(), "192.0.2.7:40000");
    EXPECT_EQ(c->LocalAddr().String(), "127.0.0.1:443");
    x->body->Feed("ping");
    EXPECT_EQ(co_await ReadN(c, 4), "ping");
    const std::string reply = "pong";
    std::span<const uint8_t> reply_bytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    auto wrote = co_await c->Write(reply_bytes);
    EXPECT_TRUE(wrote);
    // Checked without waiting: FakeWriter moves text into body on Flush, so the tunnel's Write
    // must have flushed before it returned.
    EXPECT_EQ(x->w.body, "pong");
    x->body->Feed("more");
    EXPECT_EQ(co_await ReadN(c, 4), "more");
    // The tunnel's owner closes it: the request ends, and closing again changes nothing.
    EXPECT_TRUE(c->Close());
    CO_EVENTUALLY(x->done);
    // Closing the tunnel must reach the request body too, or a read waiting on it would not end.
    EXPECT_TRUE(x->body->closed());
    (void)c->Close();
    auto w = co_await c->Write(reply_bytes);
    CO_ASSERT_TRUE(!(w));
    EXPECT_EQ(w.error().Message(), "io: read/write on closed pipe");
  }));
}

TEST(XhttpServer, PostsAreDeliveredInOrder) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    FakeClock clock;
    Tunnels t;
    Config cfg;
    cfg.Path = "/p";
    auto h = Make(cfg, t, clock);
    auto dl = Send(h, "GET", "/p/s1", Padded());
    CO_EVENTUALLY(t.conns.size() == 1);
    ConnPtr c = t.conns[0];
    // Number 2 arrives before 1 and is held until 1 fills the gap. Number 3 is empty but still
    // takes its place in the order; without it 4 would stay held and the read of 8 bytes below
    // would not finish.
    for (auto [seq, payload] : std::vector<std::pair<std::string, std::string>>{{"0", "aa"}, {"2", "cc"}, {"1", "bb"}, {"3", ""}, {"4", "dd"}}) {
      auto p = Send(h, "POST", "/p/s1/" + seq, Padded(), payload);
      CO_EVENTUALLY(p->done);
      EXPECT_EQ(p->w.status, 200) << seq;
      EXPECT_EQ(p->w.Get("Cache-Control"), payload.empty() ? "no-store" : "") << seq;
    }
    EXPECT_EQ(co_await ReadN(c, 8), "aabbccdd");
    // A post whose number was delivered already is answered and dropped.
    auto again = Send(h, "POST", "/p/s1/1", Padded(), "zz");
    CO_EVENTUALLY(again->done);
    EXPECT_EQ(again->w.status, 200);
    // The queue has moved past 4 by now. The test reads nothing between the repeated post and this
    // check, so the late number was dropped when pushed and not stored for a reader to skip.
    EXPECT_EQ(h->FindSession("s1")->uploadQueue->Held(), 0u);
    // Writes go to the download, flushed each.
    const std::string down = "down";
    // The head of the download was flushed already, so the check is on the increase and not on the
    // total.
    int before = dl->w.flushes;
    std::span<const uint8_t> down_bytes(reinterpret_cast<const uint8_t*>(down.data()), down.size());
    auto wrote = co_await c->Write(down_bytes);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(dl->w.body, "down");
    EXPECT_EQ(dl->w.flushes, before + 1);
    // The download's client goes: its connection closes and the session is removed.
    dl->Leave();
    CO_EVENTUALLY(dl->done);
    // Checked without waiting, so the session has to be removed before the download's request
    // finishes.
    EXPECT_EQ(h->SessionCount(), 0u);
    auto r = co_await ReadN(c, 1);
    EXPECT_EQ(r, "<EOF>");
  }));
}

TEST(XhttpServer, QueueLimits) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    FakeClock clock;
    Tunnels t;
    Config cfg;
    cfg.Path = "/p";
    auto h = Make(cfg, t, clock);
    // 31 posts after a missing number 0 are held; the 32nd waits.
    std::vector<std::shared_ptr<Exchange>> posts;
    // With number 0 missing nothing can be delivered, so all of these pile up. A push waits once
    // more than the limit is held, so a limit of 30 lets 31 in, as UploadQueue(2) below lets in
    // three.
    for (int i = 1; i <= 31; i++) posts.push_back(Send(h, "POST", "/p/s1/" + std::to_string(i), Padded(), "x"));
    CO_EVENTUALLY(std::all_of(posts.begin(), posts.end(), [](auto& p) { return p->done; }));
    auto waiting = Send(h, "POST", "/p/s1/32", Padded(), "y");
    // Real time, to let the post finish if it were going to; that something does not happen cannot
    // be polled for.
    co_await SleepFor(20ms);
    EXPECT_FALSE(waiting->done);
    EXPECT_EQ(h->FindSession("s1")->uploadQueue->Held(), 31u);
    auto dl = Send(h, "GET", "/p/s1", Padded());
    CO_EVENTUALLY(t.conns.size() == 1);
    uint8_t b[8];
    // The reader needs number 0, and the full queue would keep a late 0 waiting as well, so the
    // read reports an error instead of hanging.
    auto r = co_await t.conns[0]->Read(b);
    CO_ASSERT_TRUE(!(r));
    EXPECT_EQ(r.error().Message(), "packet queue is too large");
    // The tunnel's owner closes on that error: the session ends, its waiting post gets the
    // queue's error and a new request for the id makes a fresh session.
    (void)t.conns[0]->Close();
    CO_EVENTUALLY(waiting->done && dl->done);
    EXPECT_EQ(waiting->w.status, 500);
    EXPECT_EQ(waiting->w.body, "io: read/write on closed pipe\n");
    EXPECT_EQ(h->SessionCount(), 0u);
  }));
}

TEST(XhttpServer, StreamUpSessions) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    FakeClock clock;
    Tunnels t;
    Config cfg;
    cfg.Path = "/p";
    // A fixed interval and a fixed padding length make each keep-alive exactly 100 bytes, so the
    // body size below counts them: 100, then 200.
    cfg.ScStreamUpServerSecs = "5";
    cfg.XPaddingBytes = "100-100";
    auto h = Make(cfg, t, clock);
    auto up = Send(h, "POST", "/p/s1", Padded(), std::nullopt);
    // The first upload must have claimed the session before the second is sent, or it would be
    // open which of them is refused.
    CO_EVENTUALLY(up->w.head_sent);
    // A second upload and a post for that session are refused.
    auto second = Send(h, "POST", "/p/s1", Padded(), "");
    CO_EVENTUALLY(second->done);
    EXPECT_EQ(second->w.status, 409);
    EXPECT_EQ(second->w.body, "uploadQueue.reader already exists\n");
    auto post = Send(h, "POST", "/p/s1/0", Padded(), "x");
    CO_EVENTUALLY(post->done);
    EXPECT_EQ(post->w.status, 500);
    EXPECT_EQ(post->w.body, "uploadQueue.reader already exists\n");
    // Keep-alive padding goes out at once (the request had a Referer), then every 5 s.
    CO_EVENTUALLY(up->w.body.size() == 100);
    // Advancing before the keep-alive sleeps would lose the step: its deadline would then be 5s +
    // 5s = 10s, and the second 100 bytes would not come.
    CO_EVENTUALLY(clock.Sleepers() == 2);  // session wait, keep-alive
    clock.Advance(5s);
    CO_EVENTUALLY(up->w.body.size() == 200);
    EXPECT_EQ(up->w.body.find_first_not_of('X'), std::string::npos);
    // The download joins it: the upload body is the tunnel's reading side.
    auto dl = Send(h, "GET", "/p/s1", Padded());
    CO_EVENTUALLY(t.conns.size() == 1);
    up->body->Feed("hello");
    EXPECT_EQ(co_await ReadN(t.conns[0], 5), "hello");
    // Past the 30 s the connected session stays.
    clock.Advance(40s);
    co_await SleepFor(5ms);
    EXPECT_EQ(h->SessionCount(), 1u);
    (void)t.conns[0]->Close();
    CO_EVENTUALLY(up->done && dl->done);
    EXPECT_EQ(h->SessionCount(), 0u);
  }));
}

TEST(XhttpServer, SessionsExpireWithoutDownload) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    FakeClock clock;
    Tunnels t;
    Config cfg;
    cfg.Path = "/p";
    // A limit of 1 holds two posts, so numbers 1 and 2 are answered and 3 waits; number 0 is
    // missing and nothing drains the queue.
    cfg.ScMaxBufferedPosts = "1";
    cfg.ScStreamUpServerSecs = "0";  // no keep-alive sleeps
    auto h = Make(cfg, t, clock);
    auto a = Send(h, "POST", "/p/s1/1", Padded(), "a");
    auto b = Send(h, "POST", "/p/s1/2", Padded(), "b");
    auto waiting = Send(h, "POST", "/p/s1/3", Padded(), "c");
    auto up = Send(h, "POST", "/p/s2", Padded(), std::nullopt);
    // Two sleepers are the expiry waits of s1 and s2. Both must have started at 0 for the steps of
    // 29s and 1s to fall on either side of their 30s deadline.
    CO_EVENTUALLY(a->done && b->done && up->w.head_sent && clock.Sleepers() == 2);
    EXPECT_EQ(h->SessionCount(), 2u);
    clock.Advance(29s);
    co_await SleepFor(5ms);
    EXPECT_EQ(h->SessionCount(), 2u);
    EXPECT_FALSE(waiting->done);
    clock.Advance(1s);
    // Expiry closes the queue as well as forgetting the session: this releases the waiting post
    // with an error and ends the open upload.
    CO_EVENTUALLY(h->SessionCount() == 0 && waiting->done && up->done);
    EXPECT_EQ(waiting->w.status, 500);
    EXPECT_EQ(waiting->w.body, "io: read/write on closed pipe\n");
    // A mode that refuses ids still made the session, which goes after 30 s as well.
    Config one = cfg;
    one.Mode = "stream-one";
    // A second handler on the same clock, which already stands at 30s, so a session made here is
    // due at 60s.
    auto h1 = Make(one, t, clock);
    auto refused = Send(h1, "POST", "/p/s3", Padded(), "");
    CO_EVENTUALLY(refused->done);
    EXPECT_EQ(refused->w.status, 404);
    EXPECT_EQ(h1->SessionCount(), 1u);
    clock.Advance(30s);
    CO_EVENTUALLY(h1->SessionCount() == 0);
  }));
}

TEST(XhttpServer, PostBodies) {
  struct Case {
    std::string what, placement;
    httpserver::HeaderList header;
    std::optional<std::string> body;
    int status;
    std::string error, delivered;
  };
  // Exactly the 16 bytes set as ScMaxEachPostBytes below, so one more character is over the limit.
  const std::string max(16, 'm');
  // Chunks are numbered from 0, as D-0 in headers and D_0 in cookies. A missing number ends the
  // sequence, so D-3 is ignored when D-2 is absent, but an empty cookie chunk is passed over. In
  // auto the parts are joined as header, cookie, body and counted together: 16 base64 characters
  // give 12 bytes, and 5 more from the body make 17, over the limit of 16.
  const Case cases[] = {
      {"body at the limit", "", {}, max, 200, "", max},
      {"declared length above the limit", "", {{"Content-Length", "17"}}, std::nullopt, 413, "body too large\n", ""},
      {"undeclared body above the limit", "", {}, max + "!", 413, "body too large\n", ""},
      {"broken body", "body", {}, std::nullopt, 400, "failed to read body\n", ""},
      {"header chunks", "header", {{"D-0", "aGVs"}, {"D-1", "bG8"}, {"D-3", "IQ"}}, "ignored", 200, "", "hello"},
      {"bad header chunk", "header", {{"D-0", "a*b"}}, "", 400, "invalid base64 in header's payload\n", ""},
      {"cookie chunks", "cookie", {{"Cookie", "D_0=aGVs; D_1=; D_2=bG8"}}, "", 200, "", "hello"},
      {"bad cookie chunk", "cookie", {{"Cookie", "D_0=%%%"}}, "", 400, "invalid base64 in cookies' payload\n", ""},
      {"auto joins header, cookie and body", "auto", {{"D-0", "aA"}, {"Cookie", "D_0=ZQ"}}, "llo", 200, "", "hello"},
      {"auto limit counts every part", "auto", {{"D-0", "bWJtbW1tbW1tbW1t"}}, "bbbbb", 413, "body too large\n", ""},
      {"unknown placement carries nothing", "smoke", {{"D-0", "aA"}}, "body", 200, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      FakeClock clock;
      Tunnels t;
      Config cfg;
      cfg.Path = "/p";
      cfg.UplinkDataPlacement = c.placement;
      cfg.UplinkDataKey = "D";
      cfg.ScMaxEachPostBytes = "16";
      auto h = Make(cfg, t, clock);
      auto p = Send(h, "POST", "/p/s1/0", Padded(c.header), c.body);
      if (c.what == "broken body") {
        // FakeBody hands out fed pieces before it reports the failure, so the handler gets three
        // bytes and then an error in the middle of the body.
        p->body->Feed("abc");
        p->body->Fail();
      }
      CO_EVENTUALLY(p->done);
      EXPECT_EQ(p->w.status, c.status) << c.what;
      EXPECT_EQ(p->w.body, c.error) << c.what;
      // This body is neither fed nor ended, so the 413 has to come from Content-Length alone; a
      // handler that read first would wait without end.
      if (c.what == "declared length above the limit") {
        EXPECT_FALSE(p->body->closed()) << "nothing was read";
      }
      if (c.status != 200) co_return;
      // No download came and the fake clock has not moved, so the session still exists. Closing
      // its queue keeps the payload readable but gives the loop below an end to reach.
      auto q = h->FindSession("s1")->uploadQueue;
      (void)q->Close();
      std::string got;
      uint8_t b[64];
      for (;;) {
        auto n = co_await q->Read(b);
        if (!n) break;
        got.append(reinterpret_cast<char*>(b), *n);
      }
      EXPECT_EQ(got, c.delivered) << c.what;
    })) << c.what;
  }
}

TEST(UploadQueue, OrderLimitsAndClose) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    {
      // With 0 missing, a limit of 2 takes three packets and makes the fourth wait.
      UploadQueue full(2);
      EXPECT_TRUE(co_await PushOne(full, 2, "c"));
      EXPECT_TRUE(co_await PushOne(full, 1, "b"));
      EXPECT_TRUE(co_await PushOne(full, 3, "d"));
      bool pushed = false;
      Spawn([](UploadQueue& q, bool& done) -> awaitable<void> {
        (void)co_await PushOne(q, 4, "e");
        done = true;
      }(full, pushed));
      co_await SleepFor(5ms);
      EXPECT_FALSE(pushed) << "more than the limit are held";
      uint8_t b[8];
      auto r = co_await full.Read(b);
      CO_ASSERT_TRUE(!(r));
      EXPECT_EQ(r.error().Message(), "packet queue is too large");
      (void)full.Close();
      // The spawned push refers to full and pushed, which live in this block, so it has to finish
      // before they go; Close is what releases it.
      CO_EVENTUALLY(pushed);
    }
    UploadQueue q(2);
    EXPECT_TRUE(co_await PushOne(q, 2, "c"));
    EXPECT_TRUE(co_await PushOne(q, 1, "b"));
    EXPECT_TRUE(co_await PushOne(q, 1, "B"));  // replaces the earlier payload of 1
    // Replacing the payload of 1 added nothing to the count, so 0 is the third packet held and
    // still gets in, and 3 is the one that waits.
    EXPECT_TRUE(co_await PushOne(q, 0, "a"));
    bool fourth = false;
    Spawn([](UploadQueue& q, bool& done) -> awaitable<void> {
      EXPECT_TRUE(co_await PushOne(q, 3, "d"));
      done = true;
    }(q, fourth));
    co_await SleepFor(5ms);
    EXPECT_FALSE(fourth);
    uint8_t b[8];
    std::string got;
    while (got.size() < 4) {
      // One byte per read empties one payload at a time. The loop can reach the fourth byte only
      // if the waiting push of 3 gets in as reads make room.
      std::span<uint8_t> one(b, 1);
      auto n = co_await q.Read(one);
      CO_ASSERT_TRUE(n);
      got.append(reinterpret_cast<char*>(b), *n);
    }
    EXPECT_EQ(got, "aBcd");
    EXPECT_TRUE(fourth);
    // A reader after payloads: refused once there is one.
    auto body = std::make_shared<FakeBody>();
    // Adapts the HTTP body, whose Close returns nothing, to the ReadCloser a packet carries.
    struct BodyReader final : ReadCloser {
      std::shared_ptr<FakeBody> b;
      awaitable<Result<size_t>> Read(std::span<uint8_t> s) override { co_return co_await b->Read(s); }
      Result<void> Close() override {
        b->Close();
        return Ok();
      }
    };
    auto reader = std::make_shared<BodyReader>();
    reader->b = body;
    // A reader is accepted whatever its number: 0 was delivered long ago, and a payload with that
    // number would be dropped.
    Packet first{0, {}, reader};
    EXPECT_TRUE(co_await q.Push(std::move(first)));
    Packet second{0, {}, reader};
    auto again = co_await q.Push(std::move(second));
    CO_ASSERT_TRUE(!(again));
    EXPECT_EQ(again.error().Message(), "uploadQueue.reader already exists");
    body->Feed("zz");
    auto n = co_await q.Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "zz");
    EXPECT_TRUE(q.Close());
    // The queue owns its reader to the extent that closing the queue closes the reader, and
    // through it the request body.
    EXPECT_TRUE(body->closed());
    auto closed = co_await PushOne(q, 9, "x");
    CO_ASSERT_TRUE(!(closed));
    EXPECT_EQ(closed.error().Message(), "io: read/write on closed pipe");

    // Payloads still in order are read after Close, then the end of stream.
    UploadQueue q2(30);
    EXPECT_TRUE(co_await PushOne(q2, 0, "x"));
    // Numbers 1 to 4 do not come, so 5 cannot be delivered in order; after Close the stream ends
    // behind 0 instead of waiting for the gap or reporting it.
    EXPECT_TRUE(co_await PushOne(q2, 5, "lost"));
    (void)q2.Close();
    auto x = co_await q2.Read(b);
    CO_ASSERT_TRUE(x);
    EXPECT_EQ(*x, 1u);
    auto end = co_await q2.Read(b);
    CO_ASSERT_TRUE(!(end));
    EXPECT_TRUE(Is(end.error(), ErrEOF));
  }));
}

}  // namespace
}  // namespace engine::transport::xhttp
