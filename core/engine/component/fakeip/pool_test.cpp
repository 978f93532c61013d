/*
 * Exercises the fake-IP pool over both of its stores, and the skipper that decides which names
 * bypass it. The helpers run the pool's coroutines to completion, so each test reads as a plain
 * sequence of lookups with predictable addresses. The cache-file tests close the file and open it
 * again at the same path to imitate a restart. The skipper test uses small stand-alone matchers
 * and rules that compare name endings.
 */
#include "core/engine/component/fakeip/pool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/engine/component/fakeip/skipper.h"

namespace engine::component::fakeip {
namespace {

using namespace std::chrono_literals;
namespace cf = profile::cachefile;

IP P(const char* s) { return IP::MustParse(s); }
Prefix N(const char* s) { return *Prefix::Parse(s); }

// Returns a null pointer when New fails, after recording the failure. It uses EXPECT because
// gtest's fatal ASSERT macros only work in functions that return void.
PoolPtr MustNew(Prefix p, int size = 1000, bool cache = false, cf::CacheFilePtr file = nullptr) {
  PoolPtr out;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await New(p, size, cache, file);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) out = *r;
  }));
  return out;
}

// The names are looked up one after another in a single coroutine, so the order of the results is
// the order of allocation.
std::vector<IP> LookupAll(const PoolPtr& pool, const std::vector<std::string>& names) {
  std::vector<IP> out;
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    for (const auto& n : names) out.push_back(co_await pool->Lookup(n));
  }));
  return out;
}

IP Lookup(const PoolPtr& pool, const std::string& name) { return LookupAll(pool, {name})[0]; }

TEST(FakeIPPool, RangeTable) {
  struct Case {
    const char* prefix;
    const char* gateway;
    const char* first;
    const char* last;
    bool ok;
  };
  const Case cases[] = {
      {"198.18.0.1/16", "198.18.0.1", "198.18.0.4", "198.18.255.255", true},
      {"10.0.0.9/29", "10.0.0.9", "10.0.0.12", "10.0.0.15", true},
      {"10.0.0.0/30", "", "", "", false},
      {"10.0.0.0/32", "", "", "", false},
      {"fc00::/120", "fc00::1", "fc00::4", "fc00::ff", true},
      {"255.255.255.248/29", "255.255.255.249", "255.255.255.252", "255.255.255.255", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::optional<Result<PoolPtr>> got;
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { got.emplace(co_await New(N(c.prefix), 10, false)); }));
    ASSERT_EQ(got->has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got->error().Message(), "ipnet don't have valid ip");
      continue;
    }
    auto pool = **got;
    EXPECT_EQ(pool->Gateway(), P(c.gateway));
    EXPECT_EQ(pool->Broadcast(), P(c.last));
    EXPECT_EQ(pool->IPNet(), N(c.prefix));  // as configured, host bits kept
    EXPECT_EQ(Lookup(pool, "a.example"), P(c.first));
  }
  // A default-constructed prefix is invalid and must be refused before any range is computed.
  std::optional<Result<PoolPtr>> bad;
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { bad.emplace(co_await New(Prefix(), 10, false)); }));
  EXPECT_FALSE(bad->has_value());
}

// A /16 has 65536 addresses; leaving out the four before .0.4 and the last one gives the 65531
// names used here. The store size of 70000 exceeds that count, so the LRU limit evicts nothing and
// only the wrap can drop a name.
TEST(FakeIPPool, SixteenHandsOutUpToTheLastButOne) {
  auto pool = MustNew(N("198.18.0.1/16"), 70000);
  std::vector<std::string> names;
  for (int i = 0; i < 65531; i++) names.push_back("n" + std::to_string(i) + ".test");
  auto ips = LookupAll(pool, names);
  EXPECT_EQ(ips.front(), P("198.18.0.4"));
  EXPECT_EQ(ips.back(), P("198.18.255.254"));
  // Wrap-around: the next name takes the first address and its old name loses it.
  EXPECT_EQ(Lookup(pool, "wrap.test"), P("198.18.0.4"));
  EXPECT_TRUE(pool->Cycle());
  EXPECT_EQ(pool->LookBack(P("198.18.0.4")).value_or(""), "wrap.test");
  // n0.test held .0.4 until the wrap, so this lookup is a new allocation and takes the next
  // address.
  EXPECT_EQ(Lookup(pool, "n0.test"), P("198.18.0.5"));
}

// In a /29 just .4, .5 and .6 can be allocated, so the fourth name already wraps.
TEST(FakeIPPool, TwentyNineWrapsAfterThree) {
  auto pool = MustNew(N("192.168.1.0/29"));
  auto ips = LookupAll(pool, {"a", "b", "c", "d"});
  std::vector<IP> want = {P("192.168.1.4"), P("192.168.1.5"), P("192.168.1.6"), P("192.168.1.4")};
  EXPECT_EQ(ips, want);
  EXPECT_EQ(pool->LookBack(P("192.168.1.4")).value_or(""), "d");
  EXPECT_FALSE(pool->LookBack(P("192.168.1.7")));  // the last address is never handed out
  // "a" lost its address: looking it up again allocates the next one, dropping "b".
  EXPECT_EQ(Lookup(pool, "a"), P("192.168.1.5"));
  EXPECT_FALSE(pool->Exist(P("192.168.1.7")));
  EXPECT_EQ(pool->LookBack(P("192.168.1.5")).value_or(""), "a");
  EXPECT_EQ(Lookup(pool, "c"), P("192.168.1.6"));  // still held: no allocation
}

// Three spellings of one name share one address, and the reverse lookup gives the lower-case form.
// A flush also rewinds the offset, which is why third.com gets the first address again and not
// .0.6.
TEST(FakeIPPool, CaseFoldAndFlush) {
  auto pool = MustNew(N("198.18.0.0/16"));
  auto ips = LookupAll(pool, {"Example.COM", "example.com", "EXAMPLE.com", "other.com"});
  EXPECT_EQ(ips[0], P("198.18.0.4"));
  EXPECT_EQ(ips[1], ips[0]);
  EXPECT_EQ(ips[2], ips[0]);
  EXPECT_EQ(ips[3], P("198.18.0.5"));
  EXPECT_EQ(pool->LookBack(ips[0]).value_or(""), "example.com");
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await pool->FlushFakeIP()); }));
  EXPECT_FALSE(pool->Exist(ips[0]));
  EXPECT_EQ(Lookup(pool, "third.com"), P("198.18.0.4"));
}

TEST(FakeIPPool, MemoryStoreEvictsLeastRecentlyUsed) {
  auto pool = MustNew(N("198.18.0.0/16"), 1000);
  const IP old = Lookup(pool, "old.test");
  std::vector<std::string> names;
  for (int i = 0; i < 1000; i++) names.push_back("f" + std::to_string(i));
  LookupAll(pool, names);
  EXPECT_FALSE(pool->LookBack(old));
  const IP again = Lookup(pool, "old.test");
  EXPECT_NE(again, old);
  EXPECT_EQ(pool->LookBack(again).value_or(""), "old.test");
}

// The second pool has allocated nothing itself, so finding a.test at its former address shows that
// the forward table was copied; the LookBack covers the reverse table.
TEST(FakeIPPool, CloneFromCarriesMemoryMappings) {
  auto before = MustNew(N("198.18.0.0/16"));
  auto ips = LookupAll(before, {"a.test", "b.test"});
  auto after = MustNew(N("198.18.0.0/16"));
  after->CloneFrom(*before);
  EXPECT_EQ(Lookup(after, "a.test"), ips[0]);
  EXPECT_EQ(after->LookBack(ips[1]).value_or(""), "b.test");
}

// Gives each test a fresh directory and one cache path in it, so a second Open within a test sees
// what the first one wrote.
class FakeIPCacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmpl = (std::filesystem::temp_directory_path() / "fakeipXXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so dir_ can be taken from tmpl only
    // after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/cache.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  cf::CacheFilePtr Open() {
    auto c = cf::CacheFile::Open(path_);
    EXPECT_TRUE(c->IsOpen());
    return c;
  }
  std::string dir_, path_;
};

// The inner scope ends the first pool and closes its file before the second opens it. The stored
// offset is .0.5: b.test is found without allocating, and c.test continues at .0.6.
TEST_F(FakeIPCacheFile, RestartContinuesFromStoredState) {
  std::vector<IP> ips;
  {
    auto file = Open();
    auto pool = MustNew(N("198.18.0.0/16"), 1000, true, file);
    ips = LookupAll(pool, {"a.test", "b.test"});
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { co_await pool->StoreState(); }));
    ASSERT_TRUE(file->Close());
  }
  auto file = Open();
  auto pool = MustNew(N("198.18.0.0/16"), 1000, true, file);
  EXPECT_EQ(pool->Offset(), ips[1]);
  EXPECT_EQ(pool->LookBack(ips[0]).value_or(""), "a.test");
  EXPECT_EQ(Lookup(pool, "b.test"), ips[1]);
  EXPECT_EQ(Lookup(pool, "c.test"), P("198.18.0.6"));
  // An IPv6 pool keeps its own bucket.
  auto pool6 = MustNew(N("fc00::/64"), 1000, true, file);
  // The IPv6 bucket has no stored offset, so this pool starts at its own first address although
  // the IPv4 pool in the same file is further on.
  EXPECT_EQ(Lookup(pool6, "a.test"), P("fc00::4"));
  EXPECT_EQ(pool->LookBack(ips[0]).value_or(""), "a.test");
}

// Nothing calls StoreState here; the offset and the wrap flag reach the file through Lookup alone.
// The names a, b and c take .4, .5 and .6, then d wraps to .4 and replaces a, leaving a stored
// offset of .4.
TEST_F(FakeIPCacheFile, CrashKeepsLiveAddresses) {
  std::vector<IP> ips;
  {
    auto file = Open();
    auto pool = MustNew(N("10.0.0.0/29"), 1000, true, file);
    // Three names and one wrap; the process then dies without storing its state.
    ips = LookupAll(pool, {"a", "b", "c", "d"});
    ASSERT_TRUE(file->Close());
  }
  auto file = Open();
  auto pool = MustNew(N("10.0.0.0/29"), 1000, true, file);
  EXPECT_TRUE(pool->Cycle());
  EXPECT_EQ(pool->LookBack(P("10.0.0.4")).value_or(""), "d");
  EXPECT_EQ(pool->LookBack(P("10.0.0.6")).value_or(""), "c");
  // The next allocation takes the oldest address, not the one "d" lives on.
  EXPECT_EQ(Lookup(pool, "e"), P("10.0.0.5"));
  // d is still mapped, so this must not allocate.
  EXPECT_EQ(Lookup(pool, "d"), P("10.0.0.4"));
}

TEST_F(FakeIPCacheFile, StoredOffsetOutsideNewRangeFlushes) {
  {
    auto file = Open();
    auto pool = MustNew(N("198.18.0.0/16"), 1000, true, file);
    LookupAll(pool, {"a.test"});
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { co_await pool->StoreState(); }));
    ASSERT_TRUE(file->Close());
  }
  auto file = Open();
  auto pool = MustNew(N("100.64.0.0/16"), 1000, true, file);
  EXPECT_EQ(pool->Offset(), P("100.64.0.3"));
  EXPECT_FALSE(pool->LookBack(P("198.18.0.4")));
  EXPECT_EQ(Lookup(pool, "a.test"), P("100.64.0.4"));
}

// Without an offset key the pool cannot tell where allocation stopped, so an entry at the first
// address is enough to discard the bucket.
TEST_F(FakeIPCacheFile, MappingsWithoutStateFlush) {
  {
    auto file = Open();
    // Written by hand: a mapping at the first address but no offset key.
    auto store = file->FakeIpStore4();
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      co_await store.PutByIP(P("198.18.0.4"), "stale.test");
      co_await store.PutByHost("stale.test", P("198.18.0.4"));
    }));
    ASSERT_TRUE(file->Close());
  }
  auto file = Open();
  auto pool = MustNew(N("198.18.0.0/16"), 1000, true, file);
  EXPECT_FALSE(pool->LookBack(P("198.18.0.4")));
  EXPECT_EQ(Lookup(pool, "fresh.test"), P("198.18.0.4"));
}

// Skipper.
struct Suffix : constant::DomainMatcher {
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  // A bare comparison of endings with no label boundary: the pattern "never" would also match
  // "xnever".
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }
  std::string s_;
};

// A rule that answers with a chosen adapter name when the host ends in its suffix. It also records
// whether it was handed a resolver or process-finder callback; saw_helper reflects the latest
// Match call.
struct SuffixRule : constant::Rule {
  SuffixRule(std::string s, std::string target) : s_(std::move(s)), t_(std::move(target)) {}
  std::string Adapter() const override { return t_; }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    saw_helper = static_cast<bool>(h.ResolveIP) || static_cast<bool>(h.FindProcess);
    if (m.Host.ends_with(s_)) return {true, t_};
    return {};
  }
  std::string Payload() const override { return s_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
  std::string s_, t_;
  bool saw_helper = false;
};

TEST(FakeIPSkipper, Modes) {
  auto real = std::make_shared<SuffixRule>("lan", "real-ip");
  auto fake = std::make_shared<SuffixRule>("cdn.lan", "fake-ip");
  // x.cdn.lan matches both rules, so fake has to come before real for the first match to keep it
  // unskipped. The "never" matcher must have no effect while rules exist.
  Skipper rules{{fake, real}, {std::make_shared<Suffix>("never")}, constant::FilterMode::UseRule};
  Skipper black{{}, {std::make_shared<Suffix>(".lan"), std::make_shared<Suffix>(".local")},
                constant::FilterMode::BlackList};
  Skipper white = black;
  white.Mode = constant::FilterMode::WhiteList;
  // With UseRule but no rules, the Host list decides as it does for a blacklist.
  Skipper rule_without_rules{{}, {std::make_shared<Suffix>(".lan")}, constant::FilterMode::UseRule};
  struct Case {
    const Skipper* s;
    const char* host;
    bool skip;
  };
  const Case cases[] = {
      {&rules, "nas.lan", true},     {&rules, "x.cdn.lan", false}, {&rules, "example.com", false},
      {&rules, "x.never", false},    {&black, "nas.lan", true},    {&black, "tv.local", true},
      {&black, "example.com", false}, {&white, "nas.lan", false},  {&white, "example.com", true},
      {&rule_without_rules, "nas.lan", true}, {&rule_without_rules, "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s->ShouldSkipped(c.host), c.skip) << c.host;
  // The rule must have been consulted with empty callbacks, since the filter may not trigger
  // resolution.
  EXPECT_FALSE(real->saw_helper);
}

}  // namespace
}  // namespace engine::component::fakeip
