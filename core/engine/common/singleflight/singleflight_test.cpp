#include "core/engine/common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace engine::common::singleflight {
namespace {

// Yields on the loop until cond holds; false after a generous bound.
awaitable<bool> Until(std::function<bool()> cond) {
  for (int i = 0; i < 100000 && !cond(); i++) co_await Yield();
  co_return cond();
}

// Spawns a capturing coroutine lambda; the closure lives in the wrapper's frame until the
// task ends (a temporary closure would dangle after the first suspension).
template <class F>
void SpawnFn(F f) {
  Spawn([](F f) -> awaitable<void> { co_await f(); }(std::move(f)));
}

// Spins a pool thread until cond holds or 10 s pass.
bool SpinUntil(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Group, ConcurrentDoSharesOneRun) {
  RunUntilComplete([]() -> awaitable<void> {
    Group<int> g;
    WaitQueue gate;
    int runs = 0;
    Result<int> first, second;
    bool second_done = false;
    auto fn = [&]() -> awaitable<engine::Result<int>> {
      runs++;
      co_await gate.Wait();
      co_return 42;
    };
    SpawnFn([&]() -> awaitable<void> {
      second = co_await g.Do("k", fn);
      second_done = true;
    });
    // The spawned caller leads; this one joins once it is inside the function.
    EXPECT_TRUE(co_await Until([&] { return runs == 1; }));
    SpawnFn([&]() -> awaitable<void> {
      EXPECT_TRUE(co_await Until([&] { return g.DupsForTesting("k") == 1; }));
      gate.NotifyAll();
    });
    first = co_await g.Do("k", fn);
    EXPECT_TRUE(co_await Until([&] { return second_done; }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(first.Val, 42);
    EXPECT_TRUE(first.Shared);
    EXPECT_EQ(second.Val, 42);
    EXPECT_TRUE(second.Shared);  // the leader saw a joiner before the end

    // Without StoreResult a later call runs again, unshared.
    auto third = co_await g.Do("k", []() -> engine::Result<int> { return 7; });
    EXPECT_EQ(third.Val, 7);
    EXPECT_FALSE(third.Shared);
  });
}

TEST(Group, StoreResultAndForget) {
  RunUntilComplete([]() -> awaitable<void> {
    Group<int> g(true);
    int runs = 0;
    const Error failed = NewError("no such list");
    auto fn = [&]() -> engine::Result<int> {
      runs++;
      if (runs == 1) return failed;
      return runs;
    };
    auto r1 = co_await g.Do("geosite:cn", fn);
    EXPECT_EQ(r1.Err, failed);
    EXPECT_FALSE(r1.Shared);
    auto r2 = co_await g.Do("geosite:cn", fn);  // the stored error, without a run
    EXPECT_EQ(r2.Err, failed);
    EXPECT_TRUE(r2.Shared);
    EXPECT_EQ(runs, 1);
    g.Forget("geosite:cn");
    auto r3 = co_await g.Do("geosite:cn", fn);
    EXPECT_FALSE(r3.Err);
    EXPECT_EQ(r3.Val, 2);
    g.Reset();
    EXPECT_EQ((co_await g.Do("geosite:cn", fn)).Val, 3);
  });
}

TEST(Group, ForgetDoesNotRemoveANewerCall) {
  RunUntilComplete([]() -> awaitable<void> {
    Group<int> g;
    WaitQueue gate1, gate2;
    bool done1 = false;
    SpawnFn([&]() -> awaitable<void> {
      co_await g.Do("k", [&]() -> awaitable<engine::Result<int>> {
        co_await gate1.Wait();
        co_return 1;
      });
      done1 = true;
    });
    EXPECT_TRUE(co_await Until([&] { return gate1.Size() == 1; }));
    g.Forget("k");
    SpawnFn([&]() -> awaitable<void> {
      co_await g.Do("k", [&]() -> awaitable<engine::Result<int>> {
        co_await gate2.Wait();
        co_return 2;
      });
    });
    EXPECT_TRUE(co_await Until([&] { return gate2.Size() == 1; }));
    gate1.NotifyAll();
    EXPECT_TRUE(co_await Until([&] { return done1; }));
    // The first call ended, but the second one is still the call for the key.
    EXPECT_EQ(g.DupsForTesting("k"), 0);
    gate2.NotifyAll();
    EXPECT_TRUE(co_await Until([&] { return g.DupsForTesting("k") == -1; }));
  });
}

TEST(Group, DoChanGivesEveryCallerOneResult) {
  RunUntilComplete([]() -> awaitable<void> {
    Group<int> g;
    WaitQueue gate;
    int runs = 0;
    auto fn = [&]() -> awaitable<engine::Result<int>> {
      runs++;
      co_await gate.Wait();
      co_return 9;
    };
    std::vector<std::shared_ptr<Channel<Result<int>>>> chans;
    for (int i = 0; i < 3; i++) chans.push_back(g.DoChan("q", fn));
    EXPECT_TRUE(co_await Until([&] { return gate.Size() == 1; }));
    gate.NotifyAll();
    for (auto& ch : chans) {
      auto r = co_await ch->Receive();
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(r->Val, 9);
      EXPECT_TRUE(r->Shared);
      EXPECT_EQ(ch->Size(), 0u);  // exactly one value each
    }
    EXPECT_EQ(runs, 1);
    auto lone = co_await g.DoChan("q", []() -> engine::Result<int> { return 1; })->Receive();
    EXPECT_FALSE(lone->Shared);
  });
}

TEST(Group, FailuresOfTheFunction) {
  RunUntilComplete([]() -> awaitable<void> {
    Group<int> g;
    auto boom = []() -> engine::Result<int> { throw std::runtime_error("boom"); };
    // DoChan callers get the failure as an error; the process goes on.
    auto r = co_await g.DoChan("x", boom)->Receive();
    EXPECT_TRUE(r.has_value());
    const PanicError* p = AsPanic(r->Err);
    EXPECT_NE(p, nullptr);
    if (!p) co_return;
    EXPECT_TRUE(r->Err.Message().starts_with("boom\n\n"));
    EXPECT_FALSE(p->Unwrap());
    // Do callers see the exception again, as if they had run the function.
    bool thrown = false;
    try {
      co_await g.Do("x", boom);
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(thrown);
    // A thrown engine Error unwraps to itself.
    const Error sentinel = NewError("sentinel");
    auto r2 = co_await g.DoChan("y", [&]() -> engine::Result<int> { throw sentinel; })->Receive();
    EXPECT_EQ(AsPanic(r2->Err)->Unwrap(), sentinel);
  });
}

TEST(Group, BlockingCallersOnPoolThreads) {
  Group<int> g;
  std::atomic<int> runs{0};
  std::vector<Result<int>> results(4);
  std::vector<std::thread> ts;
  std::atomic<bool> leader_in{false};
  ts.emplace_back([&] {
    results[0] = g.DoBlocking("k", [&]() -> engine::Result<int> {
      runs++;
      leader_in = true;
      EXPECT_TRUE(SpinUntil([&] { return g.DupsForTesting("k") == 3; }));
      return 5;
    });
  });
  ASSERT_TRUE(SpinUntil([&] { return leader_in.load(); }));
  for (int i = 1; i < 4; i++) {
    ts.emplace_back([&, i] { results[i] = g.DoBlocking("k", [&]() -> engine::Result<int> { return runs++, -1; }); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& r : results) {
    EXPECT_EQ(r.Val, 5);
    EXPECT_TRUE(r.Shared);
  }
}

TEST(Group, LoopCallerJoinsAPoolLeader) {
  RunUntilComplete([]() -> awaitable<void> {
    Group<int> g;
    std::atomic<bool> leader_in{false};
    bool leader_done = false;
    SpawnFn([&]() -> awaitable<void> {
      auto r = co_await RunBlocking([&] {
        return g.DoBlocking("k", [&]() -> engine::Result<int> {
          leader_in = true;
          EXPECT_TRUE(SpinUntil([&] { return g.DupsForTesting("k") == 1; }));
          return 11;
        });
      });
      EXPECT_EQ(r.Val, 11);
      leader_done = true;
    });
    EXPECT_TRUE(co_await Until([&] { return leader_in.load(); }));
    auto r = co_await g.Do("k", []() -> engine::Result<int> { return -1; });
    EXPECT_EQ(r.Val, 11);
    EXPECT_TRUE(r.Shared);
    EXPECT_TRUE(co_await Until([&] { return leader_done; }));
  });
}

}  // namespace
}  // namespace engine::common::singleflight
