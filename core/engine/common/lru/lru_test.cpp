#include "core/engine/common/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::common::lru {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, in whole seconds from a fixed start.
struct FakeClock {
  int64_t now = 1000;
  Clock Fn() {
    return [this] { return SystemTime(std::chrono::seconds(now)); };
  }
};

SystemTime At(int64_t s) { return SystemTime(std::chrono::seconds(s)); }

TEST(LruCache, NoAgeLimit) {
  FakeClock clock;
  LruCache<std::string, int> c(WithClock(clock.Fn()));
  c.Set("a", 1);
  clock.now += 1000000;
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(exp, SystemTime{});  // the Unix epoch: no expiry

  // An explicit expiry in the past is not enforced without an age limit.
  c.SetWithExpire("b", 2, At(clock.now - 10));
  EXPECT_EQ(c.Get("b"), std::make_pair(2, true));
}

TEST(LruCache, ExpiryIsLazyAndFiresEvict) {
  FakeClock clock;
  std::vector<std::string> evicted;
  LruCache<std::string, int> c(WithAge(10), WithClock(clock.Fn()),
                               WithEvict<std::string, int>([&](const std::string& k, const int&) { evicted.push_back(k); }));
  c.Set("a", 1);
  clock.now += 9;
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  clock.now += 1;  // T+10: the expiry second itself is expired
  EXPECT_TRUE(c.Exist("a"));  // not purged until something looks
  EXPECT_EQ(c.Get("a"), std::make_pair(0, false));
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  EXPECT_FALSE(c.Exist("a"));
}

TEST(LruCache, UpdateAgeOnGet) {
  FakeClock clock;
  LruCache<uint16_t, int> c(WithAge(10), WithUpdateAgeOnGet(), WithClock(clock.Fn()));
  c.Set(7, 1);
  for (int i = 0; i < 5; i++) {
    clock.now += 9;
    ASSERT_TRUE(c.Get(7).second) << i;
  }
  // A hit also replaces an explicit expiry.
  c.SetWithExpire(8, 2, At(clock.now + 1000));
  c.Get(8);
  EXPECT_EQ(std::get<1>(c.GetWithExpire(8)), At(clock.now + 10));
  clock.now += 10;
  EXPECT_FALSE(c.Get(7).second);
}

TEST(LruCache, StaleModeReturnsExpiredEntries) {
  FakeClock clock;
  LruCache<std::string, int> c(WithAge(10), WithStale(true), WithClock(clock.Fn()));
  c.Set("a", 1);
  clock.now += 100;
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, At(1010));  // in the past: the caller decides
}

TEST(LruCache, SizeBoundEvictsLeastRecentlyUsed) {
  std::vector<std::string> evicted;
  LruCache<std::string, int> c(WithSize(3),
                               WithEvict<std::string, int>([&](const std::string& k, const int&) { evicted.push_back(k); }));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);
  c.Get("a");
  c.Set("d", 4);
  EXPECT_EQ(evicted, std::vector<std::string>{"b"});
  c.Set("c", 30);  // overwrite in a full cache: nothing leaves
  EXPECT_EQ(evicted.size(), 1u);
  c.Set("e", 5);  // "a" is now the oldest (order a, d, c after the overwrite)
  EXPECT_EQ(evicted, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(c.Get("c"), std::make_pair(30, true));
}

TEST(LruCache, PurgeStopsAtFirstLiveFront) {
  FakeClock clock;
  int evictions = 0;
  LruCache<std::string, int> c(WithAge(100), WithClock(clock.Fn()),
                               WithEvict<std::string, int>([&](const std::string&, const int&) { evictions++; }));
  c.SetWithExpire("live", 1, At(clock.now + 1000));
  c.SetWithExpire("old1", 2, At(clock.now - 1));
  c.SetWithExpire("old2", 3, At(clock.now - 1));
  c.Set("x", 4);  // front is live: nothing purged
  EXPECT_EQ(evictions, 0);
  EXPECT_FALSE(c.Get("old1").second);  // removes that one only
  EXPECT_EQ(evictions, 1);
  EXPECT_TRUE(c.Exist("old2"));
}

TEST(LruCache, ComputeAndGetOrStore) {
  FakeClock clock;
  LruCache<std::string, int> c(WithAge(10), WithClock(clock.Fn()));
  auto del = [](const int&, bool) { return std::make_pair(0, true); };
  EXPECT_EQ(c.Compute("missing", del), std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("missing"));
  auto inc = [](const int& v, bool loaded) { return std::make_pair(loaded ? v + 1 : 1, false); };
  EXPECT_EQ(c.Compute("n", inc), std::make_pair(1, true));
  clock.now += 5;
  EXPECT_EQ(c.Compute("n", inc), std::make_pair(2, true));
  EXPECT_EQ(std::get<1>(c.GetWithExpire("n")), At(clock.now + 10));  // fresh expiry
  EXPECT_EQ(c.Compute("n", del), std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("n"));

  int made = 0;
  auto ctor = [&] { return ++made * 100; };
  EXPECT_EQ(c.GetOrStore("k", ctor), std::make_pair(100, false));
  EXPECT_EQ(c.GetOrStore("k", ctor), std::make_pair(100, true));
  EXPECT_EQ(made, 1);
}

TEST(LruCache, ClearAndCloneTo) {
  int evictions = 0;
  auto on_evict = WithEvict<std::string, int>([&](const std::string&, const int&) { evictions++; });
  LruCache<std::string, int> src(on_evict);
  for (int i = 0; i < 5; i++) src.Set(std::to_string(i), i);
  LruCache<std::string, int> dst(WithSize(2), on_evict);
  dst.Set("old", 9);
  src.CloneTo(dst);
  EXPECT_EQ(dst.Len(), 5u);  // not trimmed to the destination's bound
  EXPECT_FALSE(dst.Exist("old"));
  EXPECT_EQ(evictions, 0);
  dst.Set("5", 5);  // the next insertion evicts exactly one: the oldest
  EXPECT_EQ(evictions, 1);
  EXPECT_FALSE(dst.Exist("0"));
  EXPECT_EQ(dst.Len(), 5u);

  src.Clear();
  EXPECT_EQ(src.Len(), 0u);
  EXPECT_EQ(evictions, 1);
}

}  // namespace
}  // namespace engine::common::lru
