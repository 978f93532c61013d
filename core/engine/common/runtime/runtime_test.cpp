#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  int calls = 0;
  auto reg = child.AfterFunc([&] { calls++; });
  int stopped_calls = 0;
  auto stopped = child.AfterFunc([&] { stopped_calls++; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stopped_calls, 0);
  // Registering on a finished context runs the callback at once.
  int late = 0;
  auto r2 = child.AfterFunc([&] { late++; });
  EXPECT_EQ(late, 1);
  // Cancelling a child leaves the parent alone.
  auto [p2, c2] = WithCancel(Context());
  auto [ch2, cc2] = WithCancel(p2);
  cc2();
  EXPECT_TRUE(ch2.Done());
  EXPECT_FALSE(p2.Done());
  c2();
}

TEST(Context, DeadlineAndValues) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kOther;
  Context v = WithValue(Context(), kName, std::string("inbound"));
  auto [ctx, cancel] = WithTimeout(v, 30ms);
  ASSERT_NE(ctx.Value(kName), nullptr);
  EXPECT_EQ(*ctx.Value(kName), "inbound");
  EXPECT_EQ(ctx.Value(kOther), nullptr);
  ASSERT_TRUE(ctx.Deadline());
  // A child cannot extend its parent's deadline.
  auto [longer, c2] = WithTimeout(ctx, 1h);
  EXPECT_EQ(*longer.Deadline(), *ctx.Deadline());
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    co_await ctx.Wait();
    EXPECT_TRUE(IsTimeout(ctx.Err()));
    EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadline));
    EXPECT_TRUE(longer.Done());
  });
  EXPECT_TRUE(ok);
  cancel();
}

TEST(Context, SleepEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t;
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    t = std::thread([cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto r = co_await Sleep(ctx, 1h);
    EXPECT_TRUE(!r && Is(r.error(), ErrCanceled));
    auto done = co_await Sleep(Context(), 1ms);
    EXPECT_TRUE(done);
  });
  t.join();
  EXPECT_TRUE(ok);
}

// A cancel from another thread that lands while a wait is starting (after its check of the
// context, before it parks) still ends that wait: each round's cancel is timed to the start.
TEST(Context, CancelAsAWaitStartsEndsIt) {
  WaitQueue q;
  bool ok = RunFor(60s, [&]() -> awaitable<void> {
    for (int round = 0; round < 4000; round++) {
      auto [ctx, cancel] = WithCancel(Context());
      std::atomic<bool> go{false};
      std::jthread t([&go, cancel = cancel] {
        while (!go.load(std::memory_order_acquire)) {
        }
        cancel();
      });
      go.store(true, std::memory_order_release);
      if (round % 2 == 0) {
        auto r = co_await q.Wait(ctx);
        EXPECT_FALSE(r);
      } else {
        auto r = co_await Sleep(ctx, 1h);
        EXPECT_FALSE(r);
      }
      t.join();
    }
  });
  EXPECT_TRUE(ok);
}

TEST(Sync, MutexIsFifoUnderContention) {
  AsyncMutex mu;
  std::vector<int> order;
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    auto first = co_await mu.Lock();
    WaitGroup wg;
    for (int i = 0; i < 5; i++) {
      wg.Add();
      Spawn([](AsyncMutex& mu, std::vector<int>& order, WaitGroup& wg, int i) -> awaitable<void> {
        auto g = co_await mu.Lock();
        order.push_back(i);
        co_await Yield();  // hold it across a suspension
        co_await Yield();
        wg.Done();
      }(mu, order, wg, i));
    }
    co_await Yield();
    EXPECT_FALSE(mu.TryLock());
    first.Unlock();
    co_await wg.Wait();
    EXPECT_FALSE(mu.Locked());
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Sync, MutexLockGivesUpWithContext) {
  AsyncMutex mu;
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    auto held = co_await mu.Lock();
    auto [ctx, cancel] = WithTimeout(Context(), 20ms);
    auto r = co_await mu.Lock(ctx);
    EXPECT_FALSE(r);
    EXPECT_TRUE(IsTimeout(r.error()));
    held.Unlock();
    EXPECT_FALSE(mu.Locked());  // the timed-out waiter left the queue
    auto again = co_await mu.Lock(Context());
    EXPECT_TRUE(again);
  });
  EXPECT_TRUE(ok);
}

TEST(Sync, ChannelCloseAndDrain) {
  Channel<int> ch(2);
  std::vector<int> got;
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE(ch.TrySend(1));
    EXPECT_TRUE(ch.TrySend(2));
    EXPECT_FALSE(ch.TrySend(3));  // full
    bool sent3 = false;
    Spawn([](Channel<int>& ch, bool& sent) -> awaitable<void> {
      auto r = co_await ch.Send(3);  // waits for room
      sent = bool(r);
    }(ch, sent3));
    co_await Yield();
    EXPECT_FALSE(sent3);
    got.push_back(*co_await ch.Receive());
    co_await Yield();
    EXPECT_TRUE(sent3);
    ch.Close();
    EXPECT_FALSE(ch.TrySend(4));
    auto r = co_await ch.Send(5);
    EXPECT_TRUE(!r && Is(r.error(), ErrClosedPipe));
    while (auto v = co_await ch.Receive()) got.push_back(*v);  // drains what is left
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Sync, ChannelReceiverWakesOnClose) {
  Channel<int> ch(1);
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    Spawn([](Channel<int>& ch) -> awaitable<void> {
      co_await Yield();
      ch.Close();
    }(ch));
    auto v = co_await ch.Receive();
    EXPECT_FALSE(v);
  });
  EXPECT_TRUE(ok);
}

TEST(Sync, WaitFirstCancelsTheRest) {
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    bool slow_cancelled = false;
    std::vector<std::function<awaitable<void>(Context)>> tasks;
    tasks.push_back([&](Context c) -> awaitable<void> {
      auto r = co_await Sleep(c, 1h);
      slow_cancelled = !r;
    });
    tasks.push_back([](Context c) -> awaitable<void> { co_await Sleep(c, 5ms); });
    size_t first = co_await WaitFirst(Context(), std::move(tasks));
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(slow_cancelled);
  });
  EXPECT_TRUE(ok);
}

TEST(Sync, OnceRunsOnce) {
  OnceGuard once;
  int runs = 0;
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    WaitGroup wg;
    for (int i = 0; i < 3; i++) {
      wg.Add();
      Spawn([](OnceGuard& once, int& runs, WaitGroup& wg) -> awaitable<void> {
        co_await once.Do([&]() -> awaitable<void> {
          runs++;
          co_await Yield();
        });
        EXPECT_TRUE(once.Done());
        wg.Done();
      }(once, runs, wg));
    }
    co_await wg.Wait();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(runs, 1);
}

TEST(Loop, RunBlockingResumesOnTheLoop) {
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    auto loop_thread = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await RunBlocking([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  });
  EXPECT_TRUE(ok);
}

TEST(Loop, SpawnWithContextCancelsTheTask) {
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    auto [ctx, cancel] = WithCancel(Context());
    WaitQueue done;
    bool finished = false;
    Spawn(ctx, [](bool& finished, WaitQueue& done) -> awaitable<void> {
      co_await SleepFor(1h);  // cancelled through the task, not through a context argument
      finished = true;
      done.NotifyAll();
    }(finished, done));
    co_await Yield();
    cancel();
    co_await done.Wait();
    EXPECT_TRUE(finished);
  });
  EXPECT_TRUE(ok);
}

// A task that overruns its limit but ends by itself before the cancellation reaches it: the
// cancellation must not touch the ended task (ASan saw it freed when it was emitted from
// outside the loop, which only queued it behind the task's own last step).
TEST(Loop, RunForTaskEndingJustAfterItsLimit) {
  for (int i = 0; i < 3; i++) {
    bool ended = false;
    const bool ok = RunFor(20ms, [&]() -> awaitable<void> {
      co_await SleepFor(5ms);
      std::this_thread::sleep_for(50ms);  // holds the loop past the limit
      co_await Yield();
      ended = true;
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ended);
    // The loop runs on afterwards without touching what the task left.
    EXPECT_TRUE(RunFor(5s, []() -> awaitable<void> { co_await SleepFor(10ms); }));
  }
}

}  // namespace
}  // namespace engine
