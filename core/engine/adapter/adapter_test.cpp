/*
 * Tests the proxy wrapper's URL test, its JSON form and the delay, URL and time helpers against a
 * scripted adapter instead of a network. NewProxy wraps a FakeTestAdapter whose dial hands out a
 * ReplyConn; RunTest drives URLTest to its end, and the tests then compare the proxy's records
 * with what the fake noted about dials and request heads. Replies must be loaded into the fake
 * before the run, because a dial copies them into its connection. The delay hook, the
 * unified-delay switch and the console writer live outside the proxy under test, so tests that set
 * them also put them back.
 */
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "core/engine/adapter/adapter.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/log/log.h"

namespace engine::adapter {
namespace adapter_test {

using namespace std::chrono_literals;
using Ranges = common::utils::IntRanges<uint16_t>;

// Answers each complete request head written to it with the next scripted reply; with no
// reply left the reader sees the end of the stream.
class ReplyConn final : public constant::Conn {
 public:
  explicit ReplyConn(std::deque<std::string> replies) : replies_(std::move(replies)) {}
  // Nothing here waits: with no reply bytes pending the stream is at its end at once, so a client
  // has to write its request before it reads. The closed check comes first, so bytes left over at
  // Close can't be read any more.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_) co_return ErrNetClosing;
    if (pending_.empty()) co_return ErrEOF;
    // A small buffer takes part of a reply and the rest stays for later reads: the 27 bytes of
    // k204 read 10 at a time come out as 10, 10 and 7.
    size_t n = std::min(b.size(), pending_.size());
    std::copy_n(pending_.data(), n, b.data());
    pending_.erase(0, n);
    co_return n;
  }
  // Collects bytes across calls, so a head split over several writes is answered when its blank
  // line arrives, and two heads in one write release two replies.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return ErrNetClosing;
    written_.append(reinterpret_cast<const char*>(b.data()), b.size());
    for (size_t at; (at = written_.find("\r\n\r\n")) != std::string::npos;) {
      // The four bytes of the blank line stay in the recorded head, so a search for a header with
      // its closing line break also matches the last header.
      heads.push_back(written_.substr(0, at + 4));
      written_.erase(0, at + 4);
      // A head is recorded even when no reply is left for it, so heads can hold more entries than
      // there were replies; UnifiedDelay counts on that.
      if (!replies_.empty()) {
        pending_ += replies_.front();
        replies_.pop_front();
      }
    }
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 1)); }
  NetAddr RemoteAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 2)); }
  // Deadlines are accepted and ignored, which is enough because Read and Write finish without
  // waiting.
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return chain_; }
  std::string RemoteDestination() const override { return "t.example"; }

  // Complete request heads in the order they were written; they stay readable after Close.
  std::vector<std::string> heads;
  bool closed_ = false;

 private:
  std::deque<std::string> replies_;
  // written_ holds the start of a head that has no blank line yet, pending_ the reply bytes not
  // yet read.
  std::string written_, pending_;
  constant::Chain chain_;
};

// Stands in for a real outbound: a test sets the replies, the error or the type before the run,
// and reads afterwards what was noted for the dials.
class FakeTestAdapter final : public constant::ProxyAdapter {
 public:
  std::string Addr() const override { return "fake:1"; }
  Result<void> Close() override { return Ok(); }
  // The address and both marks are noted before anything can fail or change, so a refused dial is
  // recorded too and dialled holds the address as it was passed in.
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    dialled.push_back(m->RemoteAddress());
    // A context without the mark yields a null pointer, which counts as false; an ordinary dial
    // with an empty context is recorded that way.
    const bool* mark = ctx.Value(component::dialer::kSendsAtOnceKey);
    writes_at_once.push_back(mark && *mark);
    const bool* paced = ctx.Value(component::dialer::kWritesAfterAnswersKey);
    writes_after_answers.push_back(paced && *paced);
    // An adapter may rewrite the destination it was given (a resolved address, say).
    if (rewrite_host) m->Host = "rewritten.example";
    // A refused dial makes no connection and leaves last as it was, null on a fresh fake.
    if (dial_error) co_return dial_error;
    // The script is copied, so replies popped by one connection are still there for the next dial.
    last = std::make_shared<ReplyConn>(replies);
    co_return constant::ConnPtr(last);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr) override {
    co_return ErrUnsupported;
  }
  // The keys are out of order on both levels ("type" before "id", "b" before "a") and the name
  // differs from Name(), so the expected text in NeverTestedAndTested shows sorting and which name
  // wins.
  Result<std::string> MarshalJSON() const override { return std::string(R"({"type":"Fake","id":"i-1","name":"inner","z":{"b":1,"a":2}})"); }
  std::string Name() const override { return "fake"; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo i;
    i.ProviderName = "prov";
    i.RoutingMark = 7;
    i.TFO = true;
    return i;
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  std::deque<std::string> replies;
  // Unset means that dials succeed.
  Error dial_error;
  bool rewrite_host = false;
  std::vector<std::string> dialled;
  std::vector<bool> writes_at_once;  // per dial: the context's mark for a caller that writes at once
  std::vector<bool> writes_after_answers;  // per dial: the mark for a caller that writes after answers
  constant::AdapterType type = constant::AdapterType::Direct;
  // The newest dial's connection, kept so that its heads and closed flag can be read after the
  // proxy has let go of it.
  std::shared_ptr<ReplyConn> last;
};

const char k204[] = "HTTP/1.1 204 No Content\r\n\r\n";
// The redirect's own status is what gets judged: against 200-299 this reply has to fail the URL
// instead of leading to the other host.
const char k302[] = "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.example/\r\nContent-Length: 0\r\n\r\n";
// Five body bytes are announced and none follow, as fits an answer to a HEAD request; a client
// that waited for a body would meet the end of the stream.
const char k500[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\n";

// Bridges the coroutine to plain test code: runs one URLTest with an empty context and hands its
// result back, with 20 seconds as the limit for the whole run.
Result<uint16_t> RunTest(const std::shared_ptr<Proxy>& p, std::string url, Ranges expected) {
  // Starts as an error, so a run that is cut off before the assignment can't pass for a measured
  // delay.
  Result<uint16_t> out = ErrUnsupported;
  bool done = RunFor(20s, [&]() -> awaitable<void> {
    Context ctx;
    out = co_await p->URLTest(ctx, url, expected);
  });
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so don't
  // compile in a function that returns one.
  EXPECT_TRUE(done) << url;
  return out;
}

// One call of the delay hook. history_before is the length of the watched proxy's history at that
// moment, which is how the order of hook and storing becomes visible.
struct HookRecord {
  std::string url, name;
  uint16_t delay;
  size_t history_before;
};

// Installs the delay hook for one test and removes it after.
struct ScopedHook {
  std::vector<HookRecord> calls;
  // May stay null, in which case history_before is recorded as 0.
  std::shared_ptr<Proxy> watched;
  ScopedHook() {
    // The hook captures this, so the object has to stay where it is until the destructor removes
    // the hook. It also calls DelayHistory on the proxy from inside the test being reported.
    SetDelayHook([this](const std::string& url, const std::string& name, uint16_t d) {
      calls.push_back({url, name, d, watched ? watched->DelayHistory().size() : 0});
    });
  }
  ~ScopedHook() { SetDelayHook(nullptr); }
};

// Two verdicts are kept per test. The overall flag and history follow whether a response came at
// all, while the URL's own entry also needs the status to be in the expected ranges. For the 302
// against 200-299, URLTest returns a delay and Alive() is true, yet the URL's entry is not alive
// and records 0.
TEST(ProxyURLTest, Recording) {
  struct Case {
    const char* what;
    std::string url;
    std::deque<std::string> replies;
    bool dial_fails;
    Ranges expected;
    bool ok;           // URLTest without error
    bool url_alive;    // the URL's entry after the test
    std::string error; // part of the error text
  };
  // Empty ranges accept whatever status comes, so a bare 500 counts as alive. The two ftp rows
  // fail at different points: without a port there is no default to dial, and with :21 the address
  // is known but the scheme is refused.
  const Case cases[] = {
      {"204 without ranges", "http://t.example/gen", {k204}, false, {}, true, true, ""},
      {"302 against 200-299", "http://t.example/r", {k302}, false, {{200, 299}}, true, false, ""},
      {"500 without ranges", "http://t.example/e", {k500}, false, {}, true, true, ""},
      {"500 against 200-299", "http://t.example/e", {k500}, false, {{200, 299}}, true, false, ""},
      {"204 in the second of two ranges", "http://t.example/g", {k204}, false, {{200, 200}, {204, 204}}, true, true, ""},
      {"dial error", "http://t.example/", {}, true, {}, false, false, "dial refused"},
      {"no answer", "http://t.example/", {}, false, {}, false, false, "EOF"},
      {"unknown scheme without port", "ftp://t.example/x", {}, false, {}, false, false, "ftp://t.example/x scheme not Support"},
      {"unknown scheme with a port", "ftp://t.example:21/x", {}, false, {}, false, false, "unsupported protocol scheme"},
  };
  for (const auto& c : cases) {
    // A fresh fake and proxy per row make the exact counts of one below meaningful.
    auto fake = std::make_shared<FakeTestAdapter>();
    fake->replies = c.replies;
    if (c.dial_fails) fake->dial_error = NewError("dial refused");
    auto p = NewProxy(fake);
    ScopedHook hook;
    hook.watched = p;
    auto r = RunTest(p, c.url, c.expected);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.what << ": " << r.error().Message();
    } else {
      // A success is at least 1 ms because 0 in a record stands for a failure.
      EXPECT_GE(*r, 1) << c.what;
    }
    EXPECT_EQ(p->Alive(), c.ok) << c.what;
    EXPECT_EQ(p->AliveForTestUrl(c.url), c.url_alive) << c.what;
    auto h = p->DelayHistory();
    ASSERT_EQ(h.size(), 1u) << c.what;
    EXPECT_EQ(h[0].Delay, c.ok ? *r : 0) << c.what;
    auto extra = p->ExtraDelayHistories();
    // The count is checked before the lookups by key, since operator[] on a map would add an empty
    // entry and hide a missing one. The key is the URL exactly as it was passed in.
    ASSERT_EQ(extra.count(c.url), 1u) << c.what;
    EXPECT_EQ(extra[c.url].Alive, c.url_alive) << c.what;
    ASSERT_EQ(extra[c.url].History.size(), 1u) << c.what;
    EXPECT_EQ(extra[c.url].History[0].Delay, c.url_alive ? *r : 0) << c.what;
    // The same failure has two forms: 0 in the history, and 65535 from LastDelayForTestUrl, so
    // that a failed URL compares as the slowest.
    EXPECT_EQ(p->LastDelayForTestUrl(c.url), c.url_alive ? *r : 0xffff) << c.what;
    ASSERT_EQ(hook.calls.size(), 1u) << c.what;
    EXPECT_EQ(hook.calls[0].url, c.url) << c.what;
    EXPECT_EQ(hook.calls[0].name, "fake") << c.what;
    // The hook is given the overall delay, not the URL's verdict: in the 302 row it receives the
    // measured value although the URL's entry says 0.
    EXPECT_EQ(hook.calls[0].delay, c.ok ? *r : 0) << c.what;
    EXPECT_EQ(hook.calls[0].history_before, 0u) << c.what << ": the hook runs before the records are stored";
    // Null in rows where no dial succeeded, such as the dial error.
    if (fake->last) {
      EXPECT_TRUE(fake->last->closed_) << c.what << ": the dialled connection is closed";
    }
    // Rows that end before a request is written have no head to look at.
    if (fake->last && !fake->last->heads.empty()) {
      EXPECT_TRUE(fake->last->heads[0].starts_with("HEAD /")) << c.what << ": " << fake->last->heads[0];
      // Pins Host as the first header after the request line, without a port because these URLs
      // name none.
      EXPECT_NE(fake->last->heads[0].find(" HTTP/1.1\r\nHost: t.example\r\n"), std::string::npos) << fake->last->heads[0];
      // The only request says so, and the server closes first.
      EXPECT_NE(fake->last->heads[0].find("\r\nConnection: close\r\n"), std::string::npos) << fake->last->heads[0];
    }
  }
}

// Tests of several URLs in a row each dial their own destination, and what one dial does
// to its destination record is not seen by the next.
TEST(ProxyURLTest, EachTestDialsItsOwnURL) {
  auto fake = std::make_shared<FakeTestAdapter>();
  fake->rewrite_host = true;
  auto p = NewProxy(fake);
  // The same URL twice in a row is the telling pair: if the destination record were shared between
  // tests, the second dial would go to rewritten.example.
  const std::string urls[] = {"http://a.example/", "http://a.example/", "http://b.example:8080/x",
                              "https://c.example/", "http://a.example/"};
  for (const auto& url : urls) {
    fake->replies = {k204};
    (void)RunTest(p, url, {});
  }
  // Ports not named in the URL come from the scheme, 80 or 443. The https test can't complete a
  // handshake against a plain-text script, but its address is noted at the start of the dial,
  // which is why the results above are ignored.
  const std::vector<std::string> want = {"a.example:80", "a.example:80", "b.example:8080", "c.example:443",
                                         "a.example:80"};
  EXPECT_EQ(fake->dialled, want);
}

// A delay test writes its request (or its TLS hello) as soon as the connection stands and
// tells the dial so; a connection dialled for a client's traffic is not marked, since its
// server may be the one to speak first. A plain-text test over the member's own socket also
// says that each of its writes waits for the answer to the one before (never one through a
// proxy, whose own protocol writes on that socket, nor TLS, whose handshake writes twice).
TEST(ProxyURLTest, TheTestsDialKnowsTheRequestLeavesAtOnce) {
  struct Case {
    const char* what;
    std::string url;  // empty: an ordinary dial
    bool unified;
    bool marked;
    bool after_answers;
    constant::AdapterType type = constant::AdapterType::Direct;
  };
  // The second row shows that the scheme is compared without regard to case. HTTPS and the Vmess
  // row keep the first mark and lose the second.
  const Case cases[] = {
      {"plain HTTP test", "http://t.example/204", false, true, true},
      {"plain HTTP test, scheme in capitals", "HTTP://t.example:80/204", false, true, true},
      {"HTTPS test", "https://t.example/204", false, true, false},
      {"test with the unified delay", "http://t.example/204", true, true, true},
      {"plain HTTP test through a proxy", "http://t.example/204", false, true, false, constant::AdapterType::Vmess},
      {"ordinary dial", "", false, false, false},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeTestAdapter>();
    fake->type = c.type;
    // Two replies because the unified delay sends a second request; the other rows leave the
    // second one unused.
    fake->replies = {k204, k204};
    auto p = NewProxy(fake);
    SetUnifiedDelay(c.unified);
    if (c.url.empty()) {
      EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
        auto m = std::make_shared<constant::Metadata>();
        (void)m->SetRemoteAddress("t.example:80");
        auto conn = co_await p->DialContext(Context(), m);
        EXPECT_TRUE(conn.has_value()) << c.what;
      })) << c.what;
    } else {
      (void)RunTest(p, c.url, {});
    }
    // Reset before the assertions, since a failing ASSERT leaves the function and would carry the
    // switch into later tests.
    SetUnifiedDelay(false);
    // One dial in every row, the unified one included: its second request reuses the connection.
    ASSERT_EQ(fake->writes_at_once.size(), 1u) << c.what;
    EXPECT_EQ(fake->writes_at_once[0], c.marked) << c.what;
    // Comparing whole vectors checks the number of dials along with the mark.
    EXPECT_EQ(fake->writes_after_answers, std::vector<bool>{c.after_answers}) << c.what;
  }
}

// The overall history and the URL's own history are capped separately, at ten entries each.
TEST(ProxyURLTest, ElevenResultsKeepTen) {
  auto fake = std::make_shared<FakeTestAdapter>();
  auto p = NewProxy(fake);
  for (int i = 0; i < 11; ++i) {
    fake->replies = {k204};
    ASSERT_TRUE(RunTest(p, "http://t.example/", {}));
  }
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  EXPECT_EQ(p->ExtraDelayHistories()["http://t.example/"].History.size(), 10u);
  // A failure afterwards is the newest record and makes the URL answer 65535.
  fake->dial_error = NewError("down");
  EXPECT_FALSE(RunTest(p, "http://t.example/", {}));
  auto h = p->DelayHistory();
  // The twelfth result pushes out the oldest entry, so the length stays at ten and the failure is
  // at the back.
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.back().Delay, 0);
  EXPECT_EQ(p->LastDelayForTestUrl("http://t.example/"), 0xffff);
  EXPECT_TRUE(p->AliveForTestUrl("http://never.example/") == false) << "an untested URL follows the overall flag";
}

// Collects console log lines while it exists. The writer gets this as its raw argument, so the
// object must not move, and the destructor unhooks it before the lines go away.
struct LogLines {
  std::vector<std::string> lines;
  LogLines() {
    // The view is copied into a string of its own, so the lines don't depend on the logger's
    // buffer after the call.
    log::SetConsoleWriter([](void* arg, std::string_view l) { static_cast<LogLines*>(arg)->lines.emplace_back(l); }, this);
  }
  ~LogLines() { log::SetConsoleWriter(nullptr, nullptr); }
  std::string All() const {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
};

// The switch is process-wide: on for one test only, whatever way it ends.
struct ScopedUnifiedDelay {
  ScopedUnifiedDelay() { SetUnifiedDelay(true); }
  ~ScopedUnifiedDelay() { SetUnifiedDelay(false); }
};

// With the switch on, a test sends two requests on one connection. The second response decides if
// it comes; otherwise the first one stands and a warning is logged, without making the test an
// error.
TEST(ProxyURLTest, UnifiedDelay) {
  ScopedUnifiedDelay unified;
  struct Case {
    const char* what;
    std::deque<std::string> replies;
    bool url_alive;
    bool logged;
  };
  // In the first row the 500 would fail 200-299, but the 204 after it decides. In the third row
  // the second request meets the end of the stream, so the 500 stands: URLTest returns a delay and
  // the URL is not alive.
  const Case cases[] = {
      {"second request answers and decides", {k500, k204}, true, false},
      {"second request fails: the first response stands", {k204}, true, true},
      {"second request fails after a refused status", {k500}, false, true},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeTestAdapter>();
    fake->replies = c.replies;
    auto p = NewProxy(fake);
    // Installed per row and before the run, so a warning from one row can't satisfy the next.
    LogLines log_lines;
    auto r = RunTest(p, "http://t.example/", {{200, 299}});
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(p->AliveForTestUrl("http://t.example/"), c.url_alive) << c.what;
    ASSERT_TRUE(fake->last);
    EXPECT_EQ(fake->last->heads.size(), 2u) << c.what << ": both requests on the one connection";
    if (!fake->last->heads.empty()) {
      EXPECT_EQ(fake->last->heads[0].find("Connection: close"), std::string::npos)
          << c.what << ": the first request keeps the connection for the second\n" << fake->last->heads[0];
    }
    EXPECT_EQ(fake->dialled.size(), 1u) << c.what;
    std::string all = log_lines.All();
    EXPECT_EQ(all.find("fake failed to get the second response from http://t.example/") != std::string::npos, c.logged)
        << c.what << "\n" << all;
    EXPECT_EQ(all.find("It is recommended to use HTTPS for provider.health-check.url") != std::string::npos, c.logged)
        << c.what << "\n" << all;
  }
}

// Whole milliseconds, cut off and not rounded, then held between 1 and 65535: 12.7 ms gives 12,
// 999 us is lifted to 1, and 65536 ms, which would wrap to 0 in 16 bits, stays at 65535.
TEST(ProxyURLTest, DelayFromElapsed) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    uint16_t want;
  };
  const Case cases[] = {
      {0ns, 1}, {999us, 1}, {1ms, 1}, {1999us, 1}, {12ms + 700us, 12}, {65535ms, 65535}, {65536ms, 65535}, {3600s, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(DelayFromElapsed(c.elapsed), c.want) << c.elapsed.count();
}

TEST(ProxyURLTest, UrlToMetadata) {
  struct Case {
    std::string url;
    std::string remote;  // empty: error
    std::string error;
  };
  // The scheme matters just for the default port: ftp passes with :2121 and fails without a port.
  // An IPv6 host keeps its brackets in the joined address.
  const Case cases[] = {
      {"http://www.example/generate_204", "www.example:80", ""},
      {"https://www.example/", "www.example:443", ""},
      {"http://www.example:8080/", "www.example:8080", ""},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443", ""},
      {"ftp://www.example:2121/", "www.example:2121", ""},
      {"ftp://www.example/", "", "ftp://www.example/ scheme not Support"},
      {"http://www.example:99999/", "www.example:0", ""},
  };
  for (const auto& c : cases) {
    auto m = urlToMetadata(c.url);
    if (c.remote.empty()) {
      ASSERT_FALSE(m) << c.url;
      if (!c.error.empty()) {
        EXPECT_EQ(m.error().Message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(m) << c.url << ": " << m.error().Message();
    EXPECT_EQ((*m)->RemoteAddress(), c.remote) << c.url;
  }
}

TEST(ProxyJSON, NeverTestedAndTested) {
  auto fake = std::make_shared<FakeTestAdapter>();
  auto p = NewProxy(fake);
  // A proxy that was never tested counts as alive for any URL but has no delay to offer, hence
  // 65535 next to true.
  EXPECT_TRUE(p->AliveForTestUrl("http://any.example/"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://any.example/"), 0xffff);
  auto j = p->MarshalJSON();
  ASSERT_TRUE(j);
  // The adapter's own JSON is merged with the wrapper's fields and sorted on every level: "id",
  // "type" and "z" come from the adapter, while "name" is Name() ("fake") and not the "inner" in
  // its JSON.
  EXPECT_EQ(*j,
            R"({"alive":true,"dialer-proxy":"","extra":{},"history":[],"id":"i-1","interface":"","mptcp":false,)"
            R"("name":"fake","provider-name":"prov","routing-mark":7,"smux":false,"tfo":true,"type":"Fake",)"
            R"("udp":true,"uot":false,"xudp":false,"z":{"a":2,"b":1}})");

  fake->replies = {k204};
  ASSERT_TRUE(RunTest(p, "http://t.example/", {}));
  j = p->MarshalJSON();
  ASSERT_TRUE(j);
  auto v = common::structure::LoadJSON(*j);
  ASSERT_TRUE(v && v->IsMap());
  const auto& m = v->AsMap();
  ASSERT_TRUE(m.Find("history")->IsList());
  ASSERT_EQ(m.Find("history")->AsList().size(), 1u);
  const auto& rec = m.Find("history")->AsList()[0].AsMap();
  // A history record is not sorted like the outer object: "time" comes first although "delay"
  // sorts before it.
  EXPECT_EQ(rec[0].first, "time") << *j;
  EXPECT_EQ(rec[1].first, "delay") << *j;
  std::string time = rec.Find("time")->AsText();
  // The fraction is optional because trailing zeros are dropped, and the zone is Z or an offset
  // depending on the machine.
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))"))) << time;
  EXPECT_TRUE(m.Find("extra")->AsMap().Find("http://t.example/")->AsMap().Find("alive")->AsBool());
}

TEST(ProxyJSON, TimeFormat) {
  // 2026-01-02T03:04:05.123400000 UTC; only the digits that matter, in the local zone.
  auto t = SystemTime(std::chrono::seconds(1767323045)) + 123400us;
  // Hours and minutes are left open because the local offset shifts them, while the seconds stay
  // 05. The 123400 us print as .1234, without trailing zeros.
  std::string s = FormatTimeRFC3339Nano(t);
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:05\.1234(Z|[+-]\d\d:\d\d))"))) << s;
  // A whole second prints no fraction and no dot.
  std::string whole = FormatTimeRFC3339Nano(SystemTime(std::chrono::seconds(1767323045)));
  EXPECT_EQ(whole.find('.'), std::string::npos) << whole;
}

}  // namespace adapter_test
}  // namespace engine::adapter
