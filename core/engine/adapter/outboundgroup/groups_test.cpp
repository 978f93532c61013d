// The four group kinds over fake members: the selector's choice and JSON form, url-test
// tolerance and its choice window, the fallback walk, and the load-balance keys and
// strategies.

#include <gtest/gtest.h>

#include "core/engine/adapter/outboundgroup/testutil_test.h"

namespace engine::adapter::outboundgroup {
namespace groups_test {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeProviderPtr;
using testing::FakeProxyPtr;
using testing::MakeProvider;
using testing::MakeProxy;
using testing::Settle;

const std::string kURL = "http://test.example/204";

GroupCommonOption Common(std::string name = "g") {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = kURL;
  o.ExpectedStatus = "*";
  return o;
}

std::vector<ProxyProviderPtr> One(const FakeProviderPtr& p) { return {p}; }

// ---- select ----

TEST(SelectorGroup, Choice) {
  auto a = MakeProxy("a");
  auto b = MakeProxy("b");
  auto p = MakeProvider("p", {a, b});
  auto g = *NewSelector("", MakeProxy("COMPATIBLE"), One(p), Common());
  EXPECT_EQ(g->Now(), "a");
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await g->Set("b");
    EXPECT_TRUE(r);
    EXPECT_EQ(g->Now(), "b");
    r = co_await g->Set("zz");
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().Message(), "proxy not exist"); }
    EXPECT_EQ(g->Now(), "b");
    // A connection goes through the choice, touching, and gets the group in its chain.
    auto c = co_await g->DialContext(Context(), std::make_shared<Metadata>());
    EXPECT_TRUE(c);
    if (c) { EXPECT_EQ((*c)->Chains(), (constant::Chain{"b", "g"})); }
    EXPECT_EQ(b->dials, 1);
    EXPECT_EQ(p->touches, 1);
  });
  ASSERT_TRUE(ok);
  // ForceSet takes any name; a name no member has falls back to the first member and takes
  // effect again once a member of that name comes back.
  g->ForceSet("c");
  EXPECT_EQ(g->Now(), "a");
  p->Replace({a, b, MakeProxy("c")});
  EXPECT_EQ(g->Now(), "c");
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "a");
  EXPECT_EQ(p->touches, 1);  // read-only calls never touch
}

TEST(SelectorGroup, UDPAndJSON) {
  auto a = MakeProxy("a");
  a->udp = false;
  auto p = MakeProvider("p", {a, MakeProxy("b")});
  auto opt = Common();
  auto g = *NewSelector("b", MakeProxy("COMPATIBLE"), One(p), opt);
  EXPECT_TRUE(g->SupportUDP());
  g->ForceSet("a");
  EXPECT_FALSE(g->SupportUDP());
  opt.DisableUDP = true;
  g = *NewSelector("b", MakeProxy("COMPATIBLE"), One(p), opt);
  EXPECT_FALSE(g->SupportUDP());
  opt.Hidden = true;
  opt.Icon = "i.png";
  g = *NewSelector("b", MakeProxy("COMPATIBLE"), One(p), opt);
  EXPECT_EQ(*g->MarshalJSON(), R"({"all":["a","b"],"emptyFallback":"COMPATIBLE","hidden":true,"icon":"i.png",)"
                               R"("now":"b","testUrl":"http://test.example/204","type":"Selector"})");
  // The engine-wide default URL reads as the empty text.
  opt.URL = DefaultTestURL();
  g = *NewSelector("", MakeProxy("COMPATIBLE"), One(p), opt);
  EXPECT_NE(g->MarshalJSON()->find(R"("testUrl":"")"), std::string::npos);
  EXPECT_EQ(g->Type(), AdapterType::Selector);
  EXPECT_EQ(g->Addr(), "");
  EXPECT_FALSE(g->SupportUOT());
}

// ---- url-test ----

std::shared_ptr<Fallback> MakeFallbackOfOne();

struct URLTestFixture {
  FakeClock clock;
  std::vector<FakeProxyPtr> members;
  FakeProviderPtr provider;
  std::shared_ptr<URLTestGroup> group;
  URLTestFixture(std::vector<std::pair<bool, uint16_t>> states, uint16_t tolerance) {
    for (size_t i = 0; i < states.size(); i++) {
      auto p = MakeProxy(std::string(1, static_cast<char>('a' + i)));
      p->Set(kURL, states[i].first, states[i].second);
      members.push_back(p);
    }
    provider = MakeProvider("p", members);
    group = *NewURLTest(Common(), tolerance, MakeProxy("COMPATIBLE"), One(provider), clock.Fn());
  }
  // Lets the choice window pass.
  std::string Next() {
    clock.Advance(11s);
    return group->Now();
  }
};

TEST(URLTestGroupChoice, Tolerance) {
  struct Case {
    std::string name;
    uint16_t tolerance;
    std::vector<std::pair<bool, uint16_t>> start;  // the first choice is made over these
    std::vector<std::pair<bool, uint16_t>> later;
    std::string first, then;
  };
  const Case cases[] = {
      {"faster by less than the tolerance stays", 50, {{true, 300}, {true, 120}, {true, 400}},
       {{true, 90}, {true, 120}, {true, 400}}, "b", "b"},
      {"faster by more than the tolerance switches", 50, {{true, 300}, {true, 120}, {true, 400}},
       {{true, 60}, {true, 120}, {true, 400}}, "b", "a"},
      {"tolerance 0 switches to any faster member", 0, {{true, 300}, {true, 120}},
       {{true, 119}, {true, 120}}, "b", "a"},
      {"the first member kept within the tolerance", 30, {{true, 100}, {true, 200}},
       {{true, 100}, {true, 80}}, "a", "a"},
      {"a dead current member is left", 50, {{true, 300}, {true, 120}},
       {{true, 300}, {false, 120}}, "b", "a"},
      {"every member dead: the first", 0, {{false, 10}, {false, 20}}, {{false, 10}, {false, 20}}, "a", "a"},
      // A 16-bit sum would wrap (100 + 65500 = 64) and switch away from b.
      {"a large tolerance does not wrap", 65500, {{true, 300}, {true, 200}},
       {{true, 100}, {true, 200}}, "b", "b"},
  };
  for (const auto& c : cases) {
    URLTestFixture f(c.start, c.tolerance);
    EXPECT_EQ(f.group->Now(), c.first) << c.name;
    for (size_t i = 0; i < c.later.size(); i++) f.members[i]->Set(kURL, c.later[i].first, c.later[i].second);
    EXPECT_EQ(f.group->Now(), c.first) << c.name << " (within the window)";
    EXPECT_EQ(f.Next(), c.then) << c.name;
  }
}

TEST(URLTestGroupChoice, WindowResetsAndTouches) {
  URLTestFixture f({{true, 300}, {true, 100}}, 0);
  EXPECT_EQ(f.group->Now(), "b");
  f.members[0]->Set(kURL, true, 50);
  EXPECT_EQ(f.group->Now(), "b");
  // A touching choice from the window still touches the providers.
  int touches = f.provider->touches;
  f.group->Unwrap(Metadata(), true);
  EXPECT_EQ(f.provider->touches, touches + 1);
  // ForceSet, Set and the health check drop the window.
  f.group->ForceSet("");
  EXPECT_EQ(f.group->Now(), "a");
  f.members[1]->Set(kURL, true, 10);
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    co_await f.group->healthCheck();
    EXPECT_EQ(f.group->Now(), "b");
    f.members[0]->Set(kURL, true, 1);
    auto r = co_await f.group->Set("b");
    EXPECT_TRUE(r);
  }));
  EXPECT_EQ(f.provider->checks, 1);
  EXPECT_EQ(f.group->Now(), "b");  // fixed and alive
}

TEST(URLTestGroupChoice, FixedMemberOnlyWhileAlive) {
  URLTestFixture f({{true, 300}, {true, 100}, {true, 200}}, 0);
  f.group->ForceSet("c");
  EXPECT_EQ(f.group->Now(), "c");
  f.members[2]->Set(kURL, false, 0);
  EXPECT_EQ(f.Next(), "b");
  f.members[2]->Set(kURL, true, 200);
  EXPECT_EQ(f.Next(), "c");
  auto json = *f.group->MarshalJSON();
  EXPECT_EQ(json, R"({"all":["a","b","c"],"emptyFallback":"COMPATIBLE","expectedStatus":"*","fixed":"c",)"
                  R"("hidden":false,"icon":"","now":"c","testUrl":"http://test.example/204","type":"URLTest"})");
}

TEST(URLTestGroupChoice, DelayTestUsesTheGroupURL) {
  URLTestFixture f({{true, 300}}, 0);
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await f.group->URLTest(Context(), "http://other/", {});
    EXPECT_TRUE(r);
  }));
  EXPECT_EQ(f.members[0]->testedUrls, std::vector<std::string>{kURL});
  auto none = NewURLTest(Common(), 0, nullptr, One(f.provider));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "empty fallback proxy not exist");
}

TEST(URLTestGroupChoice, PacketFailuresCountOnlyForURLTest) {
  URLTestFixture f({{true, 100}}, 0);
  auto fb = MakeFallbackOfOne();
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto pc = co_await f.group->ListenPacketContext(Context(), std::make_shared<Metadata>());
    EXPECT_FALSE(pc);
    auto pc2 = co_await fb->ListenPacketContext(Context(), std::make_shared<Metadata>());
    EXPECT_FALSE(pc2);
    co_await Settle();
    EXPECT_EQ(f.group->base()->FailedTimes(), 1);
    EXPECT_EQ(fb->base()->FailedTimes(), 0);
  }));
}

// ---- fallback ----

struct FallbackFixture {
  std::vector<FakeProxyPtr> members;
  FakeProviderPtr provider;
  std::shared_ptr<Fallback> group;
  explicit FallbackFixture(std::vector<bool> alive) {
    for (size_t i = 0; i < alive.size(); i++) {
      auto p = MakeProxy(std::string(1, static_cast<char>('A' + i)));
      p->Set(kURL, alive[i], alive[i] ? 100 : 0);
      members.push_back(p);
    }
    provider = MakeProvider("p", members);
    group = *NewFallback(Common(), MakeProxy("COMPATIBLE"), One(provider));
  }
  std::string Choose() { return group->Unwrap(Metadata(), true)->Name(); }
};

TEST(FallbackWalk, DeadFixedMember) {
  FallbackFixture f({false, true, false});
  EXPECT_EQ(f.Choose(), "B");
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await f.group->Set("C");
    EXPECT_TRUE(r);
  }));
  // Set tested the dead member at once.
  EXPECT_EQ(f.members[2]->tests, 1);
  // Read-only looks do not drop the fixed choice.
  EXPECT_EQ(f.group->Now(), "B");
  EXPECT_TRUE(f.group->SupportUDP());
  EXPECT_NE(f.group->MarshalJSON()->find(R"("fixed":"C")"), std::string::npos);
  f.group->Unwrap(Metadata(), false);
  EXPECT_NE(f.group->MarshalJSON()->find(R"("fixed":"C")"), std::string::npos);
  // The first connection drops it and uses the first alive member of the whole list, B,
  // rather than the dead A before C.
  EXPECT_EQ(f.Choose(), "B");
  EXPECT_NE(f.group->MarshalJSON()->find(R"("fixed":"")"), std::string::npos);
  EXPECT_EQ(f.Choose(), "B");
}

TEST(FallbackWalk, FixedMemberWhileAlive) {
  FallbackFixture f({true, true, true});
  EXPECT_EQ(f.Choose(), "A");
  f.group->ForceSet("C");
  EXPECT_EQ(f.members[2]->tests, 0);
  EXPECT_EQ(f.Choose(), "C");
  f.members[0]->Set(kURL, false, 0);
  f.members[1]->Set(kURL, false, 0);
  f.members[2]->Set(kURL, false, 0);
  EXPECT_EQ(f.Choose(), "A");  // all dead: the first
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await f.group->Set("nope");
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().Message(), "proxy not exist"); }
    // An alive member is not tested by Set.
    f.members[1]->Set(kURL, true, 50);
    r = co_await f.group->Set("B");
    EXPECT_TRUE(r);
  }));
  EXPECT_EQ(f.members[1]->tests, 0);
  EXPECT_EQ(f.Choose(), "B");
  EXPECT_EQ(*f.group->MarshalJSON(),
            R"({"all":["A","B","C"],"emptyFallback":"COMPATIBLE","expectedStatus":"*","fixed":"B","hidden":false,)"
            R"("icon":"","now":"B","testUrl":"http://test.example/204","type":"Fallback"})");
}

std::shared_ptr<Fallback> MakeFallbackOfOne() {
  return *NewFallback(Common(), MakeProxy("COMPATIBLE"), One(MakeProvider("p", {MakeProxy("A")})));
}

// ---- load-balance ----

std::shared_ptr<LoadBalance> LB(const std::string& strategy, const std::string& hashKey,
                                const std::vector<FakeProxyPtr>& ps, LoadBalance::WallClock wall = {}) {
  auto g = NewLoadBalance(Common(), strategy, hashKey, MakeProxy("COMPATIBLE"), One(MakeProvider("p", ps)), {},
                          std::move(wall));
  EXPECT_TRUE(g) << g.error().Message();
  return g ? *g : nullptr;
}

std::vector<FakeProxyPtr> Members3(std::vector<bool> alive = {true, true, true}) {
  std::vector<FakeProxyPtr> ps;
  for (size_t i = 0; i < alive.size(); i++) {
    auto p = MakeProxy(std::string(1, static_cast<char>('A' + i)));
    p->Set(kURL, alive[i], 10);
    ps.push_back(p);
  }
  return ps;
}

TEST(LoadBalanceGroup, Errors) {
  struct Case {
    std::string strategy, hashKey, want;
  };
  const Case cases[] = {
      {"round-robin", "in-user", "unsupported hash-key: round-robin does not hash"},
      {"sticky-sessions", "src", "unsupported hash-key: src"},
      {"random", "", "unsupported strategy: random"},
      {"random", "x", "unsupported hash-key: x"},  // the hash key is examined first
  };
  for (const auto& c : cases) {
    auto g = NewLoadBalance(Common(), c.strategy, c.hashKey, MakeProxy("COMPATIBLE"), {}, {});
    ASSERT_FALSE(g) << c.strategy;
    EXPECT_EQ(g.error().Message(), c.want);
    EXPECT_TRUE(Is(g.error(), c.want.find("strategy") != std::string::npos ? errStrategy : errHashKey)) << c.want;
  }
  auto ok = LB("", "", Members3());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->SupportUDP());
}

TEST(LoadBalanceGroup, RoundRobin) {
  auto ps = Members3();
  auto g = LB("round-robin", "", ps);
  std::vector<std::string> got;
  for (int i = 0; i < 4; i++) got.push_back(g->Unwrap(Metadata(), true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));
  // Choices without touching leave the index.
  EXPECT_EQ(g->Unwrap(Metadata(), false)->Name(), "B");
  EXPECT_EQ(g->Unwrap(Metadata(), false)->Name(), "B");
  EXPECT_FALSE(g->IsL3Protocol(Metadata()));
  ps = Members3({true, false, true});
  g = LB("round-robin", "", ps);
  got.clear();
  for (int i = 0; i < 4; i++) got.push_back(g->Unwrap(Metadata(), true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "C", "A", "C"}));
  ps = Members3({false, false, false});
  g = LB("round-robin", "", ps);
  EXPECT_EQ(g->Unwrap(Metadata(), true)->Name(), "A");
}

TEST(LoadBalanceGroup, Keys) {
  auto g = LB("consistent-hashing", "", Members3());
  auto user = LB("consistent-hashing", "in-user", Members3());
  Metadata m;
  EXPECT_EQ(g->destKey(nullptr), "");
  EXPECT_EQ(g->destKey(&m), "");
  m.Host = "www.example.co.uk";
  EXPECT_EQ(g->destKey(&m), "example.co.uk");
  m.Host = "a.b.example.com";
  EXPECT_EQ(g->destKey(&m), "example.com");
  m.Host = "192.0.2.7";
  EXPECT_EQ(g->destKey(&m), "192.0.2.7");
  m.Host = "2001:db8::1";
  EXPECT_EQ(g->destKey(&m), "2001:db8::1");
  m.Host = "co.uk";  // a public suffix itself: the destination address
  m.DstIP = IP::MustParse("198.51.100.1");
  EXPECT_EQ(g->destKey(&m), "198.51.100.1");
  m.Host = "";
  EXPECT_EQ(g->destKey(&m), "198.51.100.1");
  m.SrcIP = IP::MustParse("10.0.0.2");
  m.Host = "x.example.com";
  EXPECT_EQ(g->srcDestKey(&m), "10.0.0.2example.com");
  m.SrcIP = IP();
  EXPECT_EQ(g->srcDestKey(&m), "invalid IPexample.com");
  m.InUser = "alice";
  EXPECT_EQ(g->destKey(&m), "example.com");
  EXPECT_EQ(user->destKey(&m), "alice");
  EXPECT_EQ(user->srcDestKey(&m), "alice");
}

TEST(LoadBalanceGroup, JumpHash) {
  // Values of the published algorithm.
  EXPECT_EQ(jumpHash(0, 1), 0);
  EXPECT_EQ(jumpHash(0, 100), 0);
  EXPECT_EQ(jumpHash(1, 100), 55);
  EXPECT_EQ(jumpHash(0xdeadbeef, 1000), 285);
  EXPECT_EQ(jumpHash(12345678901234567ULL, 7), 5);
  EXPECT_EQ(jumpHash(256, 1024), 520);
  // Growing the member count moves a key only onto the new member.
  for (uint64_t k = 0; k < 2000; k += 7) {
    for (int32_t n = 1; n < 40; n++) {
      int32_t a = jumpHash(k * 0x9e3779b97f4a7c15ULL, n);
      int32_t b = jumpHash(k * 0x9e3779b97f4a7c15ULL, n + 1);
      ASSERT_TRUE(a >= 0 && a < n);
      ASSERT_TRUE(b == a || b == n) << k << " " << n;
    }
  }
}

TEST(LoadBalanceGroup, ConsistentHashing) {
  std::vector<FakeProxyPtr> ps;
  for (int i = 0; i < 16; i++) {
    auto p = MakeProxy("m" + std::to_string(i));
    p->Set(kURL, true, 10);
    ps.push_back(p);
  }
  auto g = LB("consistent-hashing", "", ps);
  Metadata m;
  m.Host = "one.example.org";
  ProxyPtr first = g->Unwrap(m, true);
  m.Host = "two.example.org";
  EXPECT_EQ(g->Unwrap(m, true), first);
  // The member at the hashed index dead: one of the next keys' members, never a dead one.
  static_cast<testing::FakeProxy&>(*first).Set(kURL, false, 0);
  ProxyPtr second = g->Unwrap(m, true);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->AliveForTestUrl(kURL));
  // In-user: one member for every destination of a user.
  auto u = LB("", "in-user", ps);
  Metadata um;
  um.InUser = "bob";
  um.Host = "a.example";
  ProxyPtr forUser = u->Unwrap(um, true);
  for (const char* h : {"b.example", "c.test", "d.invalid"}) {
    um.Host = h;
    EXPECT_EQ(u->Unwrap(um, true), forUser) << h;
  }
  // All dead: the first.
  for (auto& p : ps) p->Set(kURL, false, 0);
  EXPECT_EQ(g->Unwrap(m, true)->Name(), "m0");
}

TEST(LoadBalanceGroup, StickySessions) {
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::time_point() +
                                                                     std::chrono::hours(24 * 365 * 50));
  // Like the system clock, it moves between two readings, so a retry after a dead member
  // hashes afresh (the hash seed differs per process).
  LoadBalance::WallClock wall = [now] { return *now += std::chrono::nanoseconds(1); };
  std::vector<FakeProxyPtr> ps;
  for (int i = 0; i < 8; i++) {
    auto p = MakeProxy("m" + std::to_string(i));
    p->Set(kURL, true, 10);
    ps.push_back(p);
  }
  auto g = LB("sticky-sessions", "", ps, wall);
  Metadata m;
  m.SrcIP = IP::MustParse("10.0.0.9");
  m.Host = "www.example.net";
  ProxyPtr first = g->Unwrap(m, true);
  // The same source and destination keep their member while the entry lives, whatever the
  // time says in between.
  for (int i = 0; i < 10; i++) {
    *now += std::chrono::seconds(59);
    EXPECT_EQ(g->Unwrap(m, true), first) << i;
  }
  // Reads did not renew the entry: 600 s after it was written the choice is made afresh,
  // from the time, and kept again.
  bool moved = false;
  for (int i = 0; i < 20 && !moved; i++) {
    *now += std::chrono::seconds(601);
    ProxyPtr again = g->Unwrap(m, true);
    moved = again != first;
    first = again;
  }
  EXPECT_TRUE(moved);
  // A dead member makes the next connection pick another alive one and store it.
  static_cast<testing::FakeProxy&>(*first).Set(kURL, false, 0);
  ProxyPtr next = g->Unwrap(m, true);
  EXPECT_TRUE(next->AliveForTestUrl(kURL));
  EXPECT_NE(next, first);
  EXPECT_EQ(g->Unwrap(m, true), next);
  // Every member dead: the first.
  for (auto& p : ps) p->Set(kURL, false, 0);
  EXPECT_EQ(g->Unwrap(m, true)->Name(), "m0");
  EXPECT_EQ(*g->MarshalJSON(),
            R"({"all":["m0","m1","m2","m3","m4","m5","m6","m7"],"emptyFallback":"COMPATIBLE","expectedStatus":"*",)"
            R"("hidden":false,"icon":"","testUrl":"http://test.example/204","type":"LoadBalance"})");
}

}  // namespace groups_test
}  // namespace engine::adapter::outboundgroup
