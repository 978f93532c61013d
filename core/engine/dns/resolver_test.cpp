/*
 * Checks caching, shared queries, source selection, address lookups, ECH and client sharing of the
 * resolver against in-memory clients, so no real server is asked. Most tests build a resolver from
 * an empty configuration, put a fake client in as its main one, run coroutines under RunFor with a
 * time limit, and judge the result by the answer and by the client's call count. The caching tests
 * also replace the process-wide cache clock and must put it back before they end. The last test
 * checks the resolvers that NewResolver builds from a full configuration and sends no query.
 */
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/test_util.h"

#include <gtest/gtest.h>

#include "core/engine/dns/testing_test.h"

namespace engine::dns {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Fail;
using testing::FakeClient;
namespace res = component::resolver;

using test::P;

// Compares the whole string, with no suffix or case handling. The tests ask for q.example. with a
// final dot but list q.example, so a match depends on the resolver dropping that dot first.
struct ListMatcher : DomainMatcher {
  explicit ListMatcher(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(const std::string& domain) const override { return domain == d_; }
  std::string d_;
};
struct PrefixMatcher : IpMatcher {
  // The text must be a valid prefix, because the parse result is dereferenced at once.
  explicit PrefixMatcher(const char* p) : p_(*Prefix::Parse(p)) {}
  bool MatchIp(const IP& ip) const override { return p_.Contains(ip); }
  Prefix p_;
};

// Keeps the fake client beside the resolver that uses it, so a test can read how often the
// upstream was asked.
struct Fixture {
  std::shared_ptr<FakeClient> main;
  DNSResolverPtr r;
};

Fixture Make(FakeClient::Handler main, Duration main_delay = {}) {
  Fixture f;
  f.main = std::make_shared<FakeClient>("main", std::move(main), main_delay);
  // The empty configuration supplies the cache but no servers; the fake client then becomes the
  // sole main client. With no fallback and no policy, each upstream call is counted on f.main.
  f.r = NewResolver(Config{}).Resolver;
  f.r->SetMainForSystem({f.main});
  return f;
}

// Answers A at once and AAAA after a delay.
class SplitClient : public dnsClient {
 public:
  SplitClient(FakeClient::Handler h, Duration v6_delay) : h_(std::move(h)), d_(v6_delay) {}
  std::string Address() const override { return "split"; }
  void ResetConnection() override {}
  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    // Only AAAA with a positive delay sleeps, so a zero delay answers without suspending. The
    // message must hold a question, since the first one is read unchecked.
    if (m.question[0].qtype == msg::TypeAAAA && d_ > Duration::zero()) {
      auto s = co_await Sleep(ctx, d_);
      // A sleep cut short by the context ends the exchange with that error, and the handler is not
      // run.
      if (!s) co_return s.error();
    }
    co_return h_(m);
  }

 private:
  FakeClient::Handler h_;
  Duration d_;
};

TEST(Resolver, StaleAnswersAndTTLRewrite) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // The clock reads now by reference, so moving now moves the cache's time without waiting. It
  // must be uninstalled before now goes out of scope.
  SetCacheClockForTesting([&] { return now; });
  auto f = Make(Answer({P("192.0.2.1")}, 300));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto first = co_await f.r->ExchangeContext({}, Msg::Query("a.example.", msg::TypeA));
    EXPECT_TRUE(first && first->answer.size() == 1);
    now += std::chrono::milliseconds(257300);  // 42.7 s before the expiry
    auto cached = co_await f.r->ExchangeContext({}, Msg::Query("a.example.", msg::TypeA));
    EXPECT_EQ(f.main->calls, 1);
    EXPECT_TRUE(cached);
    // 300 - 257.3 leaves 42.7 s, and the TTL is cut down to 42, not rounded up to 43.
    if (cached) EXPECT_EQ(cached->answer[0].ttl, 42u);
    now += 100s;  // past the expiry: served at once with TTL 1, refreshed behind
    auto stale = co_await f.r->ExchangeContext({}, Msg::Query("a.example.", msg::TypeA));
    EXPECT_TRUE(stale && stale->answer[0].ttl == 1u);
    // The refresh runs as a separate task on the same loop, so this one has to yield to let it
    // start. The limit of 50 turns a missing refresh into a failed check instead of an endless
    // loop.
    for (int i = 0; i < 50 && f.main->calls < 2; i++) co_await Yield();
    EXPECT_EQ(f.main->calls, 2);
    // The refreshed answer replaces the stale one once the background run has stored it.
    uint32_t ttl = 0;
    // A second call proves only that the refresh has asked upstream, not that it has stored its
    // answer; until then reads still give TTL 1. The refresh happens at a clock reading ending in
    // .3 s, so with the expiry cut to a whole second 299.7 s remain, which gives 299 and not 300.
    for (int i = 0; i < 200 && ttl < 299u; i++) {
      co_await Yield();
      auto fresh = co_await f.r->ExchangeContext({}, Msg::Query("a.example.", msg::TypeA));
      if (fresh) ttl = fresh->answer[0].ttl;
    }
    EXPECT_GE(ttl, 299u);  // expiries are kept in whole seconds
  }));
  SetCacheClockForTesting(nullptr);
}

// The cache's answer without a task is the exchange's: none before the first answer (and
// nobody asked), the time left as TTL, an expired answer with TTL 1 and a refresh behind it.
TEST(Resolver, CachedAnswerWithoutATask) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  SetCacheClockForTesting([&] { return now; });
  auto f = Make(Answer({P("192.0.2.7")}, 300));
  const Msg q = Msg::Query("b.example.", msg::TypeA);
  EXPECT_FALSE(f.r->ExchangeCached(q));
  // A message without a question has no cache key and must give no answer instead of failing.
  EXPECT_FALSE(f.r->ExchangeCached(Msg{}));
  EXPECT_EQ(f.main->calls, 0);
  Result<Msg> first = NewError("not run");
  // The result is carried out of the coroutine because ASSERT macros contain a plain return, which
  // a coroutine does not allow.
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { first = co_await f.r->ExchangeContext({}, q); }));
  ASSERT_TRUE(first && first->answer.size() == 1);
  now += std::chrono::milliseconds(257300);
  auto cached = f.r->ExchangeCached(q);
  ASSERT_TRUE(cached && cached->answer.size() == 1);
  EXPECT_EQ(cached->answer[0].ttl, 42u);
  EXPECT_EQ(cached->answer[0].rdata, first->answer[0].rdata);
  // The same name with another type is a miss: the stored A answer must not serve AAAA. The count
  // after it shows that neither hits nor misses of this call reach the client.
  EXPECT_FALSE(f.r->ExchangeCached(Msg::Query("b.example.", msg::TypeAAAA)));
  EXPECT_EQ(f.main->calls, 1);
  now += 100s;
  // This call is made outside RunFor: the stale answer comes back directly, while the refresh it
  // starts gets its turns in the loop run below.
  auto stale = f.r->ExchangeCached(q);
  ASSERT_TRUE(stale && stale->answer.size() == 1);
  EXPECT_EQ(stale->answer[0].ttl, 1u);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    for (int i = 0; i < 200 && f.main->calls < 2; i++) co_await Yield();
  }));
  EXPECT_EQ(f.main->calls, 2);
  SetCacheClockForTesting(nullptr);
}

TEST(Resolver, SingleFlightAndCallerDeadline) {
  auto f = Make(Answer({P("192.0.2.1")}), 50ms);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    int done = 0;
    WaitQueue wq;
    std::vector<Msg> got;
    for (int i = 0; i < 2; i++) {
      // The lambda captures nothing and takes its data as parameters, which are copied into the
      // coroutine's frame. Captures would live in the temporary lambda object and be gone once the
      // coroutine resumes after its first suspension.
      Spawn([](DNSResolverPtr r, std::vector<Msg>* got, int* done, WaitQueue* wq) -> awaitable<void> {
        auto m = co_await r->ExchangeContext({}, Msg::Query("b.example.", msg::TypeA));
        if (m) got->push_back(*m);
        (*done)++;
        // The count is raised before the notification, so the waiter sees the new value when it
        // checks done again. Failed exchanges count as well, otherwise the waiter would never
        // finish.
        wq->NotifyAll();
      }(f.r, &got, &done, &wq));
    }
    while (done < 2) (void)co_await wq.Wait();
    EXPECT_EQ(f.main->calls, 1);
    EXPECT_EQ(got.size(), 2u);

    // A caller whose deadline passes first gets the deadline; the run still fills the cache.
    auto [ctx, cancel] = WithTimeout({}, 10ms);
    // The caller gives up after 10 ms while the client needs 50 ms. The upstream run must not be
    // tied to this caller's context, or the next caller would have to start it again.
    auto late = co_await f.r->ExchangeContext(ctx, Msg::Query("c.example.", msg::TypeA));
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_TRUE(IsTimeout(late.error()));
    }
    // A second caller joins the run still going or reads what it stored: one upstream call.
    int calls = f.main->calls;
    auto again = co_await f.r->ExchangeContext({}, Msg::Query("c.example.", msg::TypeA));
    EXPECT_TRUE(again && !again->answer.empty());
    auto cached = co_await f.r->ExchangeContext({}, Msg::Query("c.example.", msg::TypeA));
    EXPECT_TRUE(cached && !cached->answer.empty());
    // The count was taken when the first caller gave up, with the run still under way, so neither
    // of the two later exchanges may add to it.
    EXPECT_EQ(f.main->calls, calls);
    cancel();
  }));
}

TEST(Resolver, PoliciesAndFallback) {
  // One row sets what main answers, which rules are active and what is asked; want names the
  // client whose answer must come back.
  struct Case {
    const char* what;
    FakeClient::Handler main;
    bool lazy;
    bool ip_filter;
    bool domain_filter;
    bool policy;
    uint16_t qtype;
    uint16_t qclass;
    std::string want;  // "main", "fallback", "policy", or "error"
  };
  const Case cases[] = {
      {"main with an address, no filter", Answer({P("10.0.0.1")}), false, false, false, false, msg::TypeA, 1, "main"},
      {"main without address", Answer({}), false, false, false, false, msg::TypeA, 1, "fallback"},
      {"main nxdomain, lazy", Answer({}, 60, msg::RcodeNameError), true, false, false, false, msg::TypeA, 1, "fallback"},
      {"one address of several filtered", Answer({P("192.0.2.1"), P("10.0.0.1")}), false, true, false, false, msg::TypeA, 1,
       "fallback"},
      {"unfiltered addresses", Answer({P("192.0.2.1")}), false, true, false, false, msg::TypeA, 1, "main"},
      {"domain filter sends to fallback only", Answer({P("192.0.2.1")}), false, false, true, false, msg::TypeA, 1,
       "fallback"},
      {"TXT never reaches fallback", Answer({P("192.0.2.1")}), false, false, true, false, msg::TypeTXT, 1, "main"},
      {"A of class CH never reaches fallback", Answer({P("192.0.2.1")}), false, false, true, false, msg::TypeA, 3, "main"},
      {"policy beats the domain filter", Answer({P("192.0.2.1")}), false, false, true, true, msg::TypeA, 1, "policy"},
      {"policy also for TXT", Answer({P("192.0.2.1")}), false, false, false, true, msg::TypeTXT, 1, "policy"},
  };
  for (const auto& c : cases) {
    auto main = std::make_shared<FakeClient>("main", c.main);
    // Fallback and policy each answer with an address that main never uses, so the address in a
    // reply tells which client gave it.
    auto fb = std::make_shared<FakeClient>("fallback", Answer({P("198.51.100.1")}));
    auto pol = std::make_shared<FakeClient>("policy", Answer({P("203.0.113.1")}));
    Config cfg;
    auto rs = NewResolver(cfg);
    auto r = rs.Resolver;
    r->SetMainForSystem({main});
    std::vector<IpMatcherPtr> ipf;
    if (c.ip_filter) ipf.push_back(std::make_shared<PrefixMatcher>("10.0.0.0/8"));
    std::vector<DomainMatcherPtr> df;
    if (c.domain_filter) df.push_back(std::make_shared<ListMatcher>("q.example"));
    std::vector<PolicyPtr> policies;
    // The policy covers the same name as the domain filter, so in the row with both the result
    // depends on which the resolver consults first.
    if (c.policy) policies.push_back(NewMatcherPolicy(std::make_shared<ListMatcher>("q.example"), {pol}));
    r->SetFallbackForTesting({fb}, ipf, df, c.lazy, policies);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto reply = co_await r->ExchangeContext({}, Msg::Query("q.example.", c.qtype, c.qclass));
      std::string got = !reply ? "error" : msgToLogString(*reply);
      // Main is what remains when neither marker address is found, and that includes an empty
      // reply. If main's empty answer were passed on, the second row would read as main and fail
      // against fallback.
      std::string from = !reply                       ? "error"
                         : got.find("198.51.100.1") != std::string::npos ? "fallback"
                         : got.find("203.0.113.1") != std::string::npos  ? "policy"
                                                                          : "main";
      // TXT rows are judged by who was called, not by an address in the reply. Policy is tested
      // first, then fallback.
      if (c.qtype == msg::TypeTXT) from = pol->calls ? "policy" : fb->calls ? "fallback" : "main";
      EXPECT_EQ(from, c.want) << c.what;
      if (c.lazy && c.want == "main") {
        EXPECT_EQ(fb->calls, 0) << c.what;
      }
    })) << c.what;
  }
}

TEST(Resolver, LookupIPWaitsForIPv6Briefly) {
  struct Case {
    const char* what;
    Duration v6_delay;
    bool v4_ok, v6_ok;
    // Compared as an ordered list, so IPv4 addresses must come before IPv6 ones.
    std::vector<IP> want;
    bool want_err;
  };
  const Case cases[] = {
      {"both in time", 0ms, true, true, {P("192.0.2.1"), P("2001:db8::1")}, false},
      {"ipv6 too late", 400ms, true, true, {P("192.0.2.1")}, false},
      {"both fail", 0ms, false, false, {}, true},
      {"ipv4 fails, ipv6 answers", 0ms, false, true, {P("2001:db8::1")}, false},
  };
  for (const auto& c : cases) {
    auto h = [c](const Msg& q) -> Result<Msg> {  // by value: the late IPv6 exchange outlives the loop run
      bool v6 = q.question[0].qtype == msg::TypeAAAA;
      // Each family fails by its own flag, so one lookup can have one query succeed and the other
      // fail.
      if (v6 ? !c.v6_ok : !c.v4_ok) return NewError("no");
      return Answer({v6 ? P("2001:db8::1") : P("192.0.2.1")})(q);
    };
    auto r = NewResolver(Config{}).Resolver;
    // The configuration leaves IPv6Timeout at 0, so the wait is the resolver's own choice. It has
    // to end before 400 ms for the late row to return the IPv4 address alone.
    r->SetMainForSystem({std::make_shared<SplitClient>(h, c.v6_delay)});
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto got = co_await r->LookupIP({}, "dual.example");
      EXPECT_EQ(!got, c.want_err) << c.what;
      if (got) {
        EXPECT_EQ(*got, c.want) << c.what;
      } else {
        // The clients fail with their own error, but the caller must be able to recognise the
        // general not-found error when both families fail.
        EXPECT_TRUE(Is(got.error(), res::ErrIPNotFound)) << c.what;
      }
    })) << c.what;
  }
}

TEST(Resolver, LiteralsAndECH) {
  auto r = NewResolver(Config{}).Resolver;
  // Invalid reads opposite to its name: it is true when there are main clients, so a resolver
  // without servers gives false.
  EXPECT_FALSE(r->Invalid());
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // No client is installed yet, so these literals must be settled without a query. An IPv4
    // literal is a version error for the IPv6 lookup, while an IPv4-mapped IPv6 literal counts as
    // IPv4 and comes back in its short form.
    auto v6 = co_await r->LookupIPv6({}, "10.0.0.1");
    EXPECT_TRUE(!v6 && Is(v6.error(), res::ErrIPVersion));
    auto v4 = co_await r->LookupIPv4({}, "::ffff:10.0.0.1");
    EXPECT_TRUE(v4 && *v4 == std::vector<IP>{P("10.0.0.1")});
    auto none = co_await r->ExchangeContext({}, Msg{});
    EXPECT_TRUE(!none && none.error().Message() == "should have one question at least");
  }));
  std::vector<uint8_t> ech = {0, 4, 0xfe, 0x0d, 0, 0};
  // The handler holds ech by reference, so the vector must outlive the queries made below.
  r->SetMainForSystem({std::make_shared<FakeClient>("https", [&](const Msg& q) -> Result<Msg> {
    Msg m;
    m.SetReply(q);
    // ALPN stands before the ECH entry, so the lookup has to find the parameter by its key and not
    // take the first one.
    msg::SVCB s{1, ".", {{msg::SVCBKeyAlpn, {2, 'h', '2'}}, {msg::SVCBKeyECH, ech}}};
    // The name is compared with its final dot although the test passes the host without one, so
    // the resolver must complete it. Other names get a successful reply with no records, which
    // leads to the no-config error below instead of an upstream failure.
    if (q.question[0].name == "ech.example.") m.answer.push_back(RR{q.question[0].name, msg::TypeHTTPS, 1, 60, msg::EncodeSVCB(s)});
    return m;
  })});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto got = co_await r->ResolveECH({}, "ech.example");
    EXPECT_TRUE(got && *got == ech);
    auto missing = co_await r->ResolveECH({}, "plain.example");
    EXPECT_TRUE(!missing && missing.error().Message() == "no ECH config found in DNS records");
  }));
}

TEST(NewResolver, SharingAndPolicies) {
  NameServer tls1{"tcp", "192.0.2.53:53", nullptr, "", {{"ecs", "192.0.2.1"}}, false};
  NameServer tls2 = tls1;
  // The copy differs from tls1 in the ecs parameter alone. That is a setting of the wrapper around
  // the transport, so the two entries need separate clients but can use one connection.
  tls2.Params["ecs"] = "198.51.100.1";
  NameServer plain{"", "192.0.2.54:53", nullptr, "", {}, false};
  Config cfg;
  cfg.NameServer = {plain, tls1};
  cfg.Fallback = {plain, tls2};
  cfg.DefaultNameserver = {NameServer{"", "192.0.2.55:53", nullptr, "", {}, false}};
  // Neighbouring plain domains are gathered in one trie, and a matcher entry closes it so that the
  // configured order is kept. Here a.example fills the first trie, geo.example is a policy of its
  // own, b..example is dropped, and c.example opens a second trie: four entries, three policies.
  cfg.NameServerPolicy = {{"a.example", nullptr, {plain}},
                          {"", std::make_shared<ListMatcher>("geo.example"), {plain}},
                          {"b..example", nullptr, {plain}},
                          {"c.example", nullptr, {tls1}}};
  auto rs = NewResolver(cfg);
  auto main = rs.Resolver;
  // These size checks are fatal because the lines below index into both lists.
  ASSERT_EQ(main->Main().size(), 2u);
  ASSERT_EQ(main->Fallback().size(), 2u);
  EXPECT_EQ(main->Main()[0], main->Fallback()[0]);                    // identical entries share a client
  EXPECT_NE(main->Main()[1], main->Fallback()[1]);                    // ecs differs: two wrappers...
  EXPECT_EQ(main->Main()[1]->Unwrap(), main->Fallback()[1]->Unwrap());  // ...around one transport
  ASSERT_EQ(main->Policies().size(), 3u);                             // trie, matcher, trie (bad entry skipped)
  EXPECT_EQ(main->Policies()[0]->Match("a.example").size(), 1u);
  // Finding c.example here would mean it had been moved ahead of the matcher that precedes it in
  // the configuration.
  EXPECT_TRUE(main->Policies()[0]->Match("c.example").empty());
  EXPECT_EQ(main->Policies()[1]->Match("geo.example").size(), 1u);
  // Sharing reaches into policies too: the tls1 entry gives the very client that main uses, not an
  // equal copy.
  EXPECT_EQ(main->Policies()[2]->Match("c.example")[0], main->Main()[1]);
  EXPECT_NE(main->DefaultResolverForTesting(), nullptr);
  // Without servers of their own these resolvers stay null, so a user of the bundle has to check
  // them or go through InstallResolvers, which falls back to main.
  EXPECT_EQ(rs.ProxyResolver, nullptr);
  EXPECT_EQ(rs.DirectResolver, nullptr);

  cfg.DirectNameServer = {plain};
  cfg.ProxyServerNameserver = {plain};
  auto with = NewResolver(cfg);
  ASSERT_NE(with.DirectResolver, nullptr);
  // The direct resolver takes on neither the policies nor the fallback servers by default,
  // although the same configuration gives both to main.
  EXPECT_TRUE(with.DirectResolver->Policies().empty());
  EXPECT_TRUE(with.DirectResolver->Fallback().empty());
  EXPECT_EQ(with.DirectResolver->DefaultResolverForTesting(), nullptr);
  cfg.DirectFollowPolicy = true;
  // With DirectFollowPolicy set, the direct resolver gets the same three policies as main.
  EXPECT_EQ(NewResolver(cfg).DirectResolver->Policies().size(), 3u);
}

}  // namespace
}  // namespace engine::dns
