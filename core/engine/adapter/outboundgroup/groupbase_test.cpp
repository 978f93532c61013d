// The group base: member lists from filters and exclusions, the cache by provider version,
// failure counting on a fake clock, the health check that runs once at a time, the bounded
// group delay test and the dial with failure accounting.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outboundgroup/testutil_test.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outboundgroup {
namespace groupbase_test {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::FakeProviderPtr;
using testing::FakeProxyPtr;
using testing::MakeProvider;
using testing::MakeProxy;
using testing::Names;
using testing::Settle;
using VT = provider::VehicleType;

struct BaseSpec {
  std::string filter, excludeFilter, excludeType;
  std::vector<ProxyProviderPtr> providers;
  Clock clock;
};

GroupBasePtr MakeBase(BaseSpec s, ProxyPtr fallback = MakeProxy("COMPATIBLE", AdapterType::Compatible)) {
  GroupBaseOption o;
  o.Name = "g";
  o.Type = AdapterType::Fallback;
  o.Filter = s.filter;
  o.ExcludeFilter = s.excludeFilter;
  o.ExcludeType = s.excludeType;
  o.EmptyFallback = std::move(fallback);
  o.Providers = std::move(s.providers);
  o.clock = std::move(s.clock);
  auto g = GroupBase::New(std::move(o));
  EXPECT_TRUE(g) << g.error().Message();
  return g ? *g : nullptr;
}

TEST(GroupMembers, Filters) {
  struct Case {
    std::string name, filter, excludeFilter, excludeType;
    std::vector<std::vector<std::pair<std::string, AdapterType>>> providers;
    std::vector<VT> kinds;
    std::vector<std::string> want;
  };
  const auto SS = AdapterType::Shadowsocks;
  const auto VM = AdapterType::Vmess;
  const Case cases[] = {
      {"a then the empty expression", "a`", "", "",
       {{{"xb", SS}, {"ka", SS}, {"yc", SS}, {"ab", SS}}},
       {VT::HTTP},
       {"ka", "ab", "xb", "yc"}},
      {"filters in order, unmatched dropped", "US`JP", "", "",
       {{{"JP1", SS}, {"US1", SS}, {"JP2", SS}, {"HK1", SS}}},
       {VT::HTTP},
       {"US1", "JP1", "JP2"}},
      {"own proxies unfiltered, exclusions still apply", "US", "drop", "vmess",
       {{{"JP1", SS}, {"drop-me", SS}, {"v", VM}}, {{"US1", SS}, {"JP9", SS}}},
       {VT::Compatible, VT::HTTP},
       {"JP1", "US1"}},
      {"exclude-type by simple case folding", "", "", "VMESS|shadowSocks",
       {{{"a", SS}, {"b", VM}, {"c", AdapterType::Trojan}}},
       {VT::HTTP},
       {"c"}},
      {"exclude-type parts are not trimmed", "", "", "Vmess| Trojan",
       {{{"b", VM}, {"c", AdapterType::Trojan}}},
       {VT::HTTP},
       {"c"}},
      {"two providers and two filters reorder", "US`JP", "", "",
       {{{"JP1", SS}, {"US1", SS}}, {{"JP2", SS}, {"US2", SS}}},
       {VT::HTTP, VT::HTTP},
       {"US1", "US2", "JP1", "JP2"}},
      {"reorder collapses repeated names", "US`JP", "", "",
       {{{"US1", SS}}, {{"US1", SS}, {"JP1", SS}}},
       {VT::HTTP, VT::HTTP},
       {"US1", "JP1"}},
      {"one provider keeps its filter order", "US`JP", "", "",
       {{{"JP1", SS}, {"US1", SS}, {"US2", SS}}},
       {VT::HTTP},
       {"US1", "US2", "JP1"}},
      {"exclude-filter with two expressions", "", "^a`c$", "",
       {{{"ab", SS}, {"bc", SS}, {"bd", SS}}},
       {VT::HTTP},
       {"bd"}},
  };
  for (const auto& c : cases) {
    std::vector<ProxyProviderPtr> providers;
    for (size_t i = 0; i < c.providers.size(); i++) {
      std::vector<FakeProxyPtr> ps;
      for (const auto& [n, t] : c.providers[i]) ps.push_back(MakeProxy(n, t));
      providers.push_back(MakeProvider("p" + std::to_string(i), ps, c.kinds[i]));
    }
    auto g = MakeBase({c.filter, c.excludeFilter, c.excludeType, providers, {}});
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(Names(g->GetProxies(false)), c.want) << c.name;
  }
}

TEST(GroupMembers, AMatchThatRunsIntoTheLimitIsNoMatch) {
  // The first alternative backtracks exponentially on the long name before "z$" is tried.
  const std::string runaway = std::string(40, 'x') + "z";
  auto p = MakeProvider("p", {MakeProxy(runaway), MakeProxy("z")});
  auto g = MakeBase({"(x+x+)+y|z$", "", "", {p}, {}});
  ASSERT_TRUE(g);
  EXPECT_EQ(Names(g->GetProxies(false)), std::vector<std::string>{"z"});
}

TEST(GroupMembers, BadExpressionFailsTheGroup) {
  GroupBaseOption o;
  o.Name = "bad";
  o.Filter = "ok`(unclosed";
  auto g = GroupBase::New(o);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message().rfind("bad: invalid filter regex: `(unclosed`: ", 0), 0u) << g.error().Message();
  o.Filter = "";
  o.ExcludeFilter = "[";
  g = GroupBase::New(o);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message().rfind("bad: invalid excludeFilter regex: `[`: ", 0), 0u) << g.error().Message();
}

TEST(GroupMembers, CacheByVersion) {
  auto a = MakeProxy("a");
  auto b = MakeProxy("b");
  auto p1 = MakeProvider("p1", {a});
  auto p2 = MakeProvider("p2", {b});
  auto g = MakeBase({"", "", "", {p1, p2}, {}});
  auto first = g->GetProxies(false);
  EXPECT_EQ(Names(first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p1->touches, 0);
  // Same versions: the same list, without asking the providers for their proxies.
  int calls = p1->proxiesCalls;
  EXPECT_EQ(g->GetProxies(true).get(), first.get());
  EXPECT_EQ(p1->proxiesCalls, calls);
  EXPECT_EQ(p1->touches, 1);
  EXPECT_EQ(p2->touches, 1);
  // A new version of either provider recomputes.
  p2->Replace({b, MakeProxy("c")});
  auto second = g->GetProxies(false);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(Names(second), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(g->GetProxies(false).get(), second.get());
}

TEST(GroupMembers, EmptyResultIsTheFallbackAndNotCached) {
  auto fallback = MakeProxy("DIRECT", AdapterType::Direct);
  auto p = MakeProvider("p", {MakeProxy("JP1")});
  auto g = MakeBase({"US", "", "", {p}, {}}, fallback);
  auto ms = g->GetProxies(false);
  ASSERT_EQ(ms->Size(), 1u);
  EXPECT_EQ(ms->Front(), fallback);
  int calls = p->proxiesCalls;
  g->GetProxies(false);
  EXPECT_EQ(p->proxiesCalls, calls + 1);
}

TEST(GroupMembers, FindGivesTheFirstOfAName) {
  auto a1 = MakeProxy("a");
  auto a2 = MakeProxy("a");
  Members ms({a1, MakeProxy("b"), a2});
  ASSERT_NE(ms.Find("a"), nullptr);
  EXPECT_EQ(*ms.Find("a"), a1);
  EXPECT_EQ(ms.Find("z"), nullptr);
}

// A provider whose check the test holds open, and a base over it on a fake clock.
struct CountingFixture {
  FakeClock clock;
  FakeProviderPtr provider = MakeProvider("p", {MakeProxy("m")});
  GroupBasePtr base;
  CountingFixture() { base = MakeBase({"", "", "", {provider}, clock.Fn()}); }
};

Error Refused() { return SysError("dial tcp 127.0.0.1:1: connect", std::make_error_code(std::errc::connection_refused)); }

TEST(GroupFailures, FifthFailureWithinTheWindowChecksOnce) {
  CountingFixture f;
  LogCapture logs;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    for (int i = 0; i < 4; i++) {
      f.base->onDialFailed(AdapterType::Shadowsocks, NewError("i/o timeout"), f.base->BaseHealthCheck());
      co_await Settle();
      f.clock.Advance(1s);
    }
    EXPECT_EQ(f.base->FailedTimes(), 4);
    EXPECT_EQ(f.provider->checks, 0);
    f.base->onDialFailed(AdapterType::Shadowsocks, NewError("i/o timeout"), f.base->BaseHealthCheck());
    co_await Settle();
    EXPECT_EQ(f.provider->checks, 1);
    // The check's end resets the count.
    EXPECT_EQ(f.base->FailedTimes(), 0);
    EXPECT_FALSE(f.base->FailedTesting());
  }));
  EXPECT_EQ(logs.Count("ProxyGroup: g first failed"), 1);
  EXPECT_EQ(logs.Count("ProxyGroup: g failed count: 4"), 1);
  EXPECT_EQ(logs.Count("because g failed multiple times, activate health check"), 1);
}

TEST(GroupFailures, ExpiredWindowResetsWithoutCounting) {
  CountingFixture f;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    for (int i = 0; i < 3; i++) {
      f.base->onDialFailed(AdapterType::Vmess, NewError("timeout"), f.base->BaseHealthCheck());
      co_await Settle();
    }
    EXPECT_EQ(f.base->FailedTimes(), 3);
    f.clock.Advance(6s);
    f.base->onDialFailed(AdapterType::Vmess, NewError("timeout"), f.base->BaseHealthCheck());
    co_await Settle();
    EXPECT_EQ(f.base->FailedTimes(), 0);
    // The next failure opens a new window.
    f.base->onDialFailed(AdapterType::Vmess, NewError("timeout"), f.base->BaseHealthCheck());
    co_await Settle();
    EXPECT_EQ(f.base->FailedTimes(), 1);
    EXPECT_EQ(f.provider->checks, 0);
  }));
}

TEST(GroupFailures, ExemptFailuresAreNotCounted) {
  CountingFixture f;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    const AdapterType builtins[] = {AdapterType::Direct, AdapterType::Reject, AdapterType::RejectDrop,
                                    AdapterType::Compatible, AdapterType::Pass};
    for (auto t : builtins) f.base->onDialFailed(t, Refused(), f.base->BaseHealthCheck());
    f.base->onDialFailed(AdapterType::Socks5, Wrap(outbound::ErrNoSupport, "udp"), f.base->BaseHealthCheck());
    co_await Settle();
    EXPECT_EQ(f.base->FailedTimes(), 0);
    EXPECT_EQ(f.provider->checks, 0);
    // PassRule is not among the exempt kinds.
    f.base->onDialFailed(AdapterType::PassRule, NewError("x"), f.base->BaseHealthCheck());
    co_await Settle();
    EXPECT_EQ(f.base->FailedTimes(), 1);
  }));
}

TEST(GroupFailures, ConnectionRefusedChecksAtOnceButOneAtATime) {
  CountingFixture f;
  f.provider->gate = std::make_shared<WaitQueue>();
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    f.base->onDialFailed(AdapterType::Http, Refused(), f.base->BaseHealthCheck());
    co_await Settle();
    EXPECT_EQ(f.provider->checks, 1);
    EXPECT_TRUE(f.base->FailedTesting());
    // While it runs, more refused dials start no second check.
    for (int i = 0; i < 5; i++) f.base->onDialFailed(AdapterType::Http, Refused(), f.base->BaseHealthCheck());
    co_await Settle();
    EXPECT_EQ(f.provider->checks, 1);
    EXPECT_EQ(f.base->FailedTimes(), 0);
    f.provider->gate->NotifyAll();
    co_await Settle();
    EXPECT_EQ(f.provider->checksDone, 1);
    EXPECT_FALSE(f.base->FailedTesting());
    // Each refused dial after it checks again, without counting.
    f.base->onDialFailed(AdapterType::Http, Refused(), f.base->BaseHealthCheck());
    co_await Settle();
    EXPECT_EQ(f.provider->checks, 2);
    f.provider->gate->NotifyAll();
    co_await Settle();
  }));
}

TEST(GroupFailures, TwoCheckStartersRunOneCheck) {
  CountingFixture f;
  f.provider->gate = std::make_shared<WaitQueue>();
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // Both tasks find the flag clear before either has started its check.
    auto g = f.base;
    Spawn(g->healthCheck());
    Spawn(g->healthCheck());
    co_await Settle();
    EXPECT_EQ(f.provider->checks, 1);
    f.provider->gate->NotifyAll();
    co_await Settle();
    EXPECT_EQ(f.provider->checksDone, 1);
  }));
}

TEST(GroupFailures, FailuresDuringACountedCheckDoNotQueue) {
  CountingFixture f;
  f.provider->gate = std::make_shared<WaitQueue>();
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    for (int i = 0; i < 5; i++) {
      f.base->onDialFailed(AdapterType::Trojan, NewError("timeout"), f.base->BaseHealthCheck());
      co_await Settle();
    }
    EXPECT_EQ(f.provider->checks, 1);
    EXPECT_TRUE(f.base->FailedTesting());
    // These find the check running and end at once instead of waiting on the lock to count
    // into the window the check is about to reset.
    for (int i = 0; i < 20; i++) f.base->onDialFailed(AdapterType::Trojan, NewError("timeout"), f.base->BaseHealthCheck());
    co_await Settle();
    f.provider->gate->NotifyAll();
    co_await Settle();
    EXPECT_EQ(f.provider->checksDone, 1);
    EXPECT_EQ(f.base->FailedTimes(), 0);
    EXPECT_EQ(f.provider->checks, 1);
  }));
}

TEST(GroupFailures, DialResultsAndTheFirstWrite) {
  CountingFixture f;
  auto member = MakeProxy("m", AdapterType::Vmess);
  auto group = std::make_shared<Selector>(f.base, "", false, "");
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // A plain success joins the group to the chain.
    auto c = co_await f.base->DialThrough(Context(), std::make_shared<Metadata>(), member, group,
                                          f.base->BaseHealthCheck());
    EXPECT_TRUE(c);
    if (c) { EXPECT_EQ((*c)->Chains(), (constant::Chain{"m", "g"})); }
    // A failed dial counts.
    member->dialErr = NewError("timeout");
    c = co_await f.base->DialThrough(Context(), std::make_shared<Metadata>(), member, group, f.base->BaseHealthCheck());
    EXPECT_FALSE(c);
    co_await Settle();
    EXPECT_EQ(f.base->FailedTimes(), 1);
    // A connection that owes its handshake reports its first write: a failure counts, a
    // success clears the count.
    member->dialErr = Error();
    member->early = true;
    member->writeErr = NewError("handshake failed");
    c = co_await f.base->DialThrough(Context(), std::make_shared<Metadata>(), member, group, f.base->BaseHealthCheck());
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ((*c)->Chains(), (constant::Chain{"m", "g"}));
      const uint8_t byte = 1;
      auto w = co_await (*c)->Write(std::span<const uint8_t>(&byte, 1));
      EXPECT_FALSE(w);
      w = co_await (*c)->Write(std::span<const uint8_t>(&byte, 1));  // only the first reports
    }
    co_await Settle();
    EXPECT_EQ(f.base->FailedTimes(), 2);
    member->writeErr = Error();
    c = co_await f.base->DialThrough(Context(), std::make_shared<Metadata>(), member, group, f.base->BaseHealthCheck());
    if (c) {
      const uint8_t byte = 1;
      auto w = co_await (*c)->Write(std::span<const uint8_t>(&byte, 1));
      EXPECT_TRUE(w);
    }
    EXPECT_EQ(f.base->FailedTimes(), 0);
  }));
}

// The group's delay test of http://t/, with step run again while it lasts (a step lets the
// loop settle and opens the members' gates).
Result<DelayMap> DelayTestInSteps(const GroupBasePtr& g, const std::function<awaitable<void>()>& step) {
  Result<DelayMap> out = NewError("not run");
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    bool done = false;
    auto run = [](GroupBasePtr g, Result<DelayMap>* out, bool* done) -> awaitable<void> {
      *out = co_await g->URLTest(Context(), "http://t/", {});
      *done = true;
    };
    Spawn(run(g, &out, &done));
    while (!done) co_await step();
  }));
  return out;
}

TEST(GroupDelayTest, AtMostFiftyAtOnce) {
  auto gate = std::make_shared<WaitQueue>();
  auto running = std::make_shared<int>(0);
  auto maxRunning = std::make_shared<int>(0);
  std::vector<FakeProxyPtr> ps;
  for (int i = 0; i < 120; i++) {
    auto p = MakeProxy("m" + std::to_string(i));
    p->gate = gate;
    p->running = running;
    p->maxRunning = maxRunning;
    p->testDelay = static_cast<uint16_t>(i + 1);
    if (i % 3 == 0) p->testErr = NewError("timeout");
    ps.push_back(p);
  }
  auto g = MakeBase({"", "", "", {MakeProvider("p", ps)}, {}});
  Result<DelayMap> out = DelayTestInSteps(g, [&]() -> awaitable<void> {
    co_await Settle(5);
    EXPECT_LE(*running, 50);
    gate->NotifyAll();
  });
  EXPECT_EQ(*maxRunning, 50);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->size(), 80u);
  EXPECT_EQ(out->at("m1"), 2);
  EXPECT_EQ(out->count("m0"), 0u);
}

// Only members that dial the tested socket themselves get a context saying the connection
// ends with it: any other member's test may ride on a connection it keeps for later. Of
// those, a plain-text test's also says its writes wait for answers; an HTTPS test's does not.
TEST(GroupDelayTest, EndsMarkOnlyForMembersOwningTheSocket) {
  const std::vector<std::pair<AdapterType, bool>> types = {
      {AdapterType::Direct, true},      {AdapterType::Compatible, true}, {AdapterType::Shadowsocks, false},
      {AdapterType::Vmess, false},      {AdapterType::Selector, false},  {AdapterType::Reject, false},
  };
  std::vector<FakeProxyPtr> ps;
  for (size_t i = 0; i < types.size(); i++) ps.push_back(MakeProxy("m" + std::to_string(i), types[i].first));
  auto g = MakeBase({"", "", "", {MakeProvider("p", ps)}, {}});
  const char* urls[] = {"http://t/", "https://t/"};
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto [ctx, cancel] = WithTimeout(Context(), 5s);
      auto r = co_await g->URLTest(ctx, urls[round], {});
      EXPECT_TRUE(r);
      cancel();
    }));
  }
  for (size_t i = 0; i < types.size(); i++) {
    EXPECT_EQ(ps[i]->endsMarks, std::vector<bool>(2, types[i].second)) << constant::ToString(types[i].first);
    EXPECT_EQ(ps[i]->afterAnswersMarks, (std::vector<bool>{types[i].second, false}))
        << constant::ToString(types[i].first);
  }
}

// The answers come out in name order; of members sharing a name the one that answered last
// counts, wherever it stands in the list, and a failure takes nothing away.
TEST(GroupDelayTest, AnswersByNameTheLastAnswerOfANameCounts) {
  auto first = std::make_shared<WaitQueue>();
  auto second = std::make_shared<WaitQueue>();
  struct Member {
    const char* name;
    uint16_t delay;  // 0: the test fails
    std::shared_ptr<WaitQueue> gate;
  };
  const Member members[] = {
      {"b", 1, first}, {"a", 2, nullptr}, {"b", 3, nullptr}, {"d", 0, second},
      {"a", 4, second}, {"d", 7, nullptr}, {"c", 0, nullptr}, {"c", 0, first},
  };
  std::vector<FakeProxyPtr> ps;
  for (const auto& m : members) {
    auto p = MakeProxy(m.name);
    p->gate = m.gate;
    if (m.delay == 0) p->testErr = NewError("timeout");
    p->testDelay = m.delay;
    ps.push_back(p);
  }
  auto g = MakeBase({"", "", "", {MakeProvider("p", ps)}, {}});
  // The ungated members answer first, then those of the first gate, then the second's.
  Result<DelayMap> out = DelayTestInSteps(g, [&]() -> awaitable<void> {
    co_await Settle(5);
    first->NotifyAll();
    co_await Settle(5);
    second->NotifyAll();
  });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, (DelayMap{{"a", 4}, {"b", 1}, {"d", 7}}));
}

TEST(GroupDelayTest, AllFailed) {
  auto a = MakeProxy("a");
  a->testErr = NewError("timeout");
  auto g = MakeBase({"", "", "", {MakeProvider("p", {a})}, {}});
  Result<DelayMap> out;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> { out = co_await g->URLTest(Context(), "http://t/", {}); }));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "get delay: all proxies timeout");
}

}  // namespace groupbase_test
}  // namespace engine::adapter::outboundgroup
