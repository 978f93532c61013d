#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::hardening_runtime {

using namespace std::chrono_literals;

TEST(RunForHardening, OverrunTaskIsDrainedBeforeItReturns) {
  bool unwound = false;
  struct Mark {
    bool* flag;
    ~Mark() { *flag = true; }
  };
  bool ok = RunFor(30ms, [&]() -> awaitable<void> {
    Mark m{&unwound};
    WaitQueue never;
    auto r = co_await never.Wait();
    EXPECT_FALSE(r);  // the time-out's cancellation, not a notification
    co_await SleepFor(1h);
  });
  EXPECT_FALSE(ok);
  // The task's frame is gone: nothing of it can run into a later test.
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(RunFor(5s, []() -> awaitable<void> { co_await Yield(); }));
}

TEST(RunBlockingHardening, ExceptionReachesTheAwaiter) {
  bool ok = RunFor(10s, []() -> awaitable<void> {
    auto failing = []() -> Result<int> { throw std::runtime_error("disk gone"); };
    auto r = co_await RunBlocking(failing);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().Message().find("disk gone"), std::string::npos) << r.error().Message();
    }

    auto failingVoid = [] { throw std::runtime_error("no answer"); };
    std::string caught;
    try {
      co_await RunBlocking(failingVoid);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "no answer");

    // The pool goes on serving.
    auto fine = [] { return 7; };
    EXPECT_EQ(co_await RunBlocking(fine), 7);
  });
  EXPECT_TRUE(ok);
}

TEST(OnLoopHardening, StoppedLoopLetsNoOtherThreadIn) {
  bool pool_on_loop = true;
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE(OnLoop());
    auto ask = [] { return OnLoop(); };
    pool_on_loop = co_await RunBlocking(ask);
  }));
  EXPECT_FALSE(pool_on_loop);
  // Between runs the loop's own thread stays on it; any other thread does not.
  EXPECT_TRUE(OnLoop());
  bool other = true;
  std::thread([&] { other = OnLoop(); }).join();
  EXPECT_FALSE(other);
}

#if defined(ZUP_CHECK_LOOP)
TEST(OnLoopHardeningDeathTest, LoopObjectsRefuseOtherThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ASSERT_TRUE(RunFor(5s, []() -> awaitable<void> { co_return; }));
        std::thread([] {
          Channel<int> ch(1);
          (void)ch.TrySend(1);
        }).join();
      },
      "called off the engine loop");
}
#endif

// A parent cancelled from another thread while the loop makes a child deadline context: the
// child's timer is published before the child is linked, so the cancel never meets it half
// made (ThreadSanitizer checks the accesses).
TEST(ContextHardening, WithTimeoutRacesACancelFromAnotherThread) {
  bool ok = RunFor(120s, []() -> awaitable<void> {
    for (int i = 0; i < 100; i++) {
      auto [parent, cancel] = WithCancel(Context());
      std::atomic<bool> go{false};
      std::thread t([&go, cancel = cancel] {
        while (!go.load()) {
        }
        cancel();
      });
      go.store(true);
      auto [child, cancel_child] = WithTimeout(parent, 1h);
      int calls = 0;
      auto reg = child.AfterFunc([&calls] { calls++; });
      t.join();
      EXPECT_TRUE(child.Done());
      EXPECT_TRUE(Is(child.Err(), ErrCanceled));
      EXPECT_EQ(calls, 1);
      cancel_child();
      co_await Yield();  // the timer's cancel runs on the loop
    }
  });
  EXPECT_TRUE(ok);
}

TEST(ContextHardening, DeadlineStillFiresAfterTheReordering) {
  bool ok = RunFor(5s, []() -> awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Context(), 20ms);
    co_await ctx.Wait();
    EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadline));
    cancel();
    // An already passed deadline ends the context at once.
    auto [past, c2] = WithDeadline(Context(), SteadyClock::now() - 1s);
    EXPECT_TRUE(Is(past.Err(), ErrContextDeadline));
    c2();
  });
  EXPECT_TRUE(ok);
}

}  // namespace engine::hardening_runtime
