/*
 * Checks how Single remembers, shares and forgets results. Tests of age move a FakeClock by hand,
 * while tests of overlapping runs park the function on a WaitQueue and use Until to see it there
 * before the next step. Tasks switch only at co_await, so plain locals carry counts and flags
 * between them.
 */
#include "core/engine/common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace engine::common::singledo {
namespace {

using namespace std::chrono_literals;

// The last cond() decides, so running out of turns gives false instead of a hang.
awaitable<bool> Until(std::function<bool()> cond) {
  for (int i = 0; i < 100000 && !cond(); i++) co_await Yield();
  co_return cond();
}

// The closure lives in the wrapper's frame until the task ends, but locals it captures by
// reference must outlive the task, hence the done flags.
template <class F>
void SpawnFn(F f) {
  Spawn([](F f) -> awaitable<void> { co_await f(); }(std::move(f)));
}

struct FakeClock {
  SteadyTime now{};
  // The closure points at this object, so the FakeClock must stay in place and outlive the Single.
  Clock Fn() {
    return [this] { return now; };
  }
};

TEST(Single, RemembersResultForWaitFromTheEndOfTheRun) {
  RunUntilComplete([]() -> awaitable<void> {
    FakeClock clock;
    Single<int> s(10s, clock.Fn());
    int runs = 0;
    auto fn = [&]() -> engine::Result<int> {
      runs++;
      clock.now += 1s;  // the run ends one second after it started
      return runs;
    };
    // The first run ends at 1s: at 10.9s its result is 9.9s old and still served, at 11s it is
    // exactly 10s old and no longer younger than the wait. The second run ends at 12s and serves
    // 15s.
    const struct {
      Duration at;
      int want_runs;
      bool shared;
    } steps[] = {{0s, 1, false}, {5s, 1, true}, {10900ms, 1, true}, {11s, 2, false}, {15s, 2, true}};
    for (const auto& st : steps) {
      clock.now = SteadyTime{} + st.at;
      auto r = co_await s.Do(fn);
      EXPECT_EQ(runs, st.want_runs) << FormatDuration(st.at);
      EXPECT_EQ(r.Val, st.want_runs) << FormatDuration(st.at);
      EXPECT_EQ(r.Shared, st.shared) << FormatDuration(st.at);
    }
  });
}

TEST(Single, FailedRunIsRemembered) {
  RunUntilComplete([]() -> awaitable<void> {
    FakeClock clock;
    Single<int> s(1s, clock.Fn());
    const Error failed = NewError("health check failed");
    int runs = 0;
    auto fn = [&]() -> engine::Result<int> { return runs++, failed; };
    EXPECT_EQ((co_await s.Do(fn)).Err, failed);
    clock.now += 500ms;
    auto again = co_await s.Do(fn);
    EXPECT_EQ(again.Err, failed);
    EXPECT_TRUE(again.Shared);
    EXPECT_EQ(runs, 1);
    // The error is only 500ms old, so the second run is due to Reset, not to age.
    s.Reset();
    co_await s.Do(fn);
    EXPECT_EQ(runs, 2);
  });
}

TEST(Single, ConcurrentCallersShareOneRun) {
  RunUntilComplete([]() -> awaitable<void> {
    Single<int> s(10s);
    WaitQueue gate;
    int runs = 0;
    auto fn = [&]() -> awaitable<engine::Result<int>> {
      runs++;
      co_await gate.Wait();
      co_return 3;
    };
    Result<int> lead;
    bool lead_done = false;
    SpawnFn([&]() -> awaitable<void> {
      lead = co_await s.Do(fn);
      lead_done = true;
    });
    EXPECT_TRUE(co_await Until([&] { return gate.Size() == 1; }));
    SpawnFn([&]() -> awaitable<void> {
      co_await Yield();
      gate.NotifyAll();
    });
    auto joined = co_await s.Do(fn);
    EXPECT_TRUE(co_await Until([&] { return lead_done; }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(joined.Val, 3);
    EXPECT_TRUE(joined.Shared);
    EXPECT_FALSE(lead.Shared);
  });
}

TEST(Single, ResetDuringRunStartsASecondRun) {
  RunUntilComplete([]() -> awaitable<void> {
    Single<int> s(10s);
    WaitQueue gate;
    int runs = 0;
    Result<int> old_run;
    bool old_done = false;
    SpawnFn([&]() -> awaitable<void> {
      old_run = co_await s.Do([&]() -> awaitable<engine::Result<int>> {
        runs++;
        co_await gate.Wait();
        co_return 1;
      });
      old_done = true;
    });
    EXPECT_TRUE(co_await Until([&] { return gate.Size() == 1; }));
    // Without this the next Do would join the parked run and wait for a gate that opens only
    // later.
    s.Reset();
    auto fresh = co_await s.Do([&]() -> engine::Result<int> { return ++runs, 2; });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(fresh.Val, 2);
    gate.NotifyAll();
    EXPECT_TRUE(co_await Until([&] { return old_done; }));
    EXPECT_EQ(old_run.Val, 1);
    // The detached run's result was not remembered; the fresh one is.
    auto later = co_await s.Do([]() -> engine::Result<int> { return 9; });
    EXPECT_EQ(later.Val, 2);
    EXPECT_TRUE(later.Shared);
  });
}

TEST(Single, ThrowingRunReachesCallersAndIsNotRemembered) {
  Single<int> s(10s);
  EXPECT_THROW(s.DoBlocking([]() -> engine::Result<int> { throw std::runtime_error("bad"); }), std::runtime_error);
  // Well within the 10s wait, so getting 4 shows the throw left nothing to serve.
  EXPECT_EQ(s.DoBlocking([]() -> engine::Result<int> { return 4; }).Val, 4);
}

}  // namespace
}  // namespace engine::common::singledo
