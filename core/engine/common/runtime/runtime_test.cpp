#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

// The program's allocations through operator new, which the runtime, Asio and the standard
// library use. Every form that pairs with a plain delete is replaced, over malloc and free, so
// the sanitizers still see each block allocated and freed alike.
static std::atomic<long> g_news{0};

void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_news.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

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

// What ended one task's wait on a queue.
struct Waited {
  int ends = 0;
  Result<void> result = Ok();
};

// Waits once on q and keeps the outcome; `order` gets `id` when the wait returns.
awaitable<void> WaitOnce(WaitQueue& q, Context ctx, Waited& out, std::vector<int>* order = nullptr, int id = 0,
                         WaitGroup* wg = nullptr) {
  out.result = co_await q.Wait(ctx);
  out.ends++;
  if (order) order->push_back(id);
  if (wg) wg->Done();
}

TEST(WaitQueue, NotifyWakesTheOldestLaterNotInline) {
  WaitQueue q;
  std::vector<int> order;
  Waited w[4];
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_FALSE(q.NotifyOne());
    for (int i = 0; i < 4; i++) Spawn(WaitOnce(q, Context(), w[i], &order, i));
    co_await Yield();
    EXPECT_EQ(q.Size(), 4u);
    EXPECT_TRUE(q.NotifyOne());
    EXPECT_EQ(q.Size(), 3u);     // the woken waiter left the queue at once
    EXPECT_TRUE(order.empty());  // and runs after the notifier, not inside its call
    co_await Yield();
    EXPECT_EQ(order, (std::vector<int>{0}));
    EXPECT_TRUE(q.NotifyOne());
    EXPECT_TRUE(q.NotifyOne());
    co_await Yield();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // A waiter that arrives after the others waits behind them.
    Spawn(WaitOnce(q, Context(), w[0], &order, 4));
    co_await Yield();
    EXPECT_EQ(q.Size(), 2u);
    q.NotifyAll();
    EXPECT_TRUE(q.Empty());
    EXPECT_FALSE(q.NotifyOne());
    co_await Yield();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  });
  EXPECT_TRUE(ok);
  for (const auto& x : w) EXPECT_TRUE(x.result);
  EXPECT_EQ(w[0].ends, 2);
  EXPECT_EQ(w[1].ends + w[2].ends + w[3].ends, 3);
}

// Woken tasks notify and wait on the queue that woke them: each NotifyAll releases the tasks
// parked when it was called, once each, and a task woken by another goes behind it.
TEST(WaitQueue, WokenTasksNotifyAndWaitAgain) {
  WaitQueue q;
  std::vector<int> order;
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    WaitGroup wg;
    for (int i = 0; i < 3; i++) {
      wg.Add();
      Spawn([](WaitQueue& q, std::vector<int>& order, WaitGroup& wg, int i) -> awaitable<void> {
        for (int round = 0; round < 2; round++) {
          auto r = co_await q.Wait();
          EXPECT_TRUE(r);
          order.push_back(i);
        }
        q.NotifyOne();  // hands on to whoever waits next
        wg.Done();
      }(q, order, wg, i));
    }
    co_await Yield();
    q.NotifyAll();
    EXPECT_TRUE(q.Empty());
    co_await Yield();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(q.Size(), 3u);  // all parked again, in the order they woke
    EXPECT_TRUE(q.NotifyOne());
    co_await wg.Wait();
  });
  EXPECT_TRUE(ok);
  // The second round is a relay: 0 wakes, ends and wakes 1, which wakes 2.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

TEST(WaitQueue, ContextEnds) {
  static const Error kWhy = NewError("waited too long");
  struct Case {
    const char* name;
    bool done_before;        // the context ends before the wait starts
    bool from_other_thread;  // else it is cancelled on the loop, by the waiting task's peer
  };
  const Case cases[] = {
      {"already done", true, false},
      {"cancelled on the loop", false, false},
      {"cancelled from another thread", false, true},
  };
  for (const auto& c : cases) {
    WaitQueue q;
    auto [ctx, cancel] = WithCancelCause(Context());
    Waited w;
    std::thread t;
    bool ok = RunFor(5s, [&]() -> awaitable<void> {
      if (c.done_before) cancel(kWhy);
      WaitGroup wg;
      wg.Add();
      Spawn(WaitOnce(q, ctx, w, nullptr, 0, &wg));
      co_await Yield();
      EXPECT_EQ(q.Size(), c.done_before ? 0u : 1u) << c.name;
      if (c.from_other_thread) {
        t = std::thread([cancel = cancel] { cancel(kWhy); });
      } else if (!c.done_before) {
        cancel(kWhy);
        EXPECT_TRUE(q.Empty()) << c.name;  // left at once
        EXPECT_EQ(w.ends, 0) << c.name;    // and resumes later
      }
      co_await wg.Wait();
      EXPECT_TRUE(q.Empty()) << c.name;
      EXPECT_FALSE(q.NotifyOne()) << c.name;
    });
    if (t.joinable()) t.join();
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(w.ends, 1) << c.name;
    EXPECT_TRUE(!w.result && Is(w.result.error(), kWhy)) << c.name;
  }
}

// A notify and a context's end meet: whichever reaches the waiter first ends its wait, once,
// and the other does nothing. On the loop the order is known; from another thread the cancel
// lands anywhere around the notify, and a notify that found the waiter means it returned Ok.
TEST(WaitQueue, NotifyAndCancelEndAWaitOnce) {
  WaitQueue q;
  bool ok = RunFor(30s, [&]() -> awaitable<void> {
    for (bool notify_first : {true, false}) {
      auto [ctx, cancel] = WithCancel(Context());
      Waited w;
      WaitGroup wg;
      wg.Add();
      Spawn(WaitOnce(q, ctx, w, nullptr, 0, &wg));
      co_await Yield();
      if (notify_first) {
        EXPECT_TRUE(q.NotifyOne());
        cancel();
      } else {
        cancel();
        EXPECT_FALSE(q.NotifyOne());
      }
      co_await wg.Wait();
      co_await Yield();
      EXPECT_EQ(w.ends, 1);
      EXPECT_EQ(bool(w.result), notify_first);
    }
    int notified = 0;
    for (int round = 0; round < 2000; round++) {
      auto [ctx, cancel] = WithCancel(Context());
      Waited w;
      WaitGroup wg;
      wg.Add();
      Spawn(WaitOnce(q, ctx, w, nullptr, 0, &wg));
      co_await Yield();
      std::atomic<bool> go{false};
      std::jthread t([&go, cancel = cancel] {
        while (!go.load(std::memory_order_acquire)) {
        }
        cancel();
      });
      go.store(true, std::memory_order_release);
      for (int i = 0; i < round % 3; i++) co_await Yield();
      const bool found = q.NotifyOne();
      notified += found;
      t.join();
      co_await wg.Wait();
      co_await Yield();
      EXPECT_EQ(w.ends, 1);
      EXPECT_EQ(bool(w.result), found) << "round " << round;
      EXPECT_TRUE(q.Empty());
    }
    EXPECT_GT(notified, 0);
  });
  EXPECT_TRUE(ok);
}

// A context's callback taken by a cancel on another thread before the wait ended by a notify
// reaches the loop only after the waiter is gone (and its memory may hold the next waiter):
// it must find nothing to end.
TEST(WaitQueue, LateContextCallbackFindsNothing) {
  WaitQueue q;
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    auto [ctx, cancel] = WithCancel(Context());
    // Registered before the wait's own callback, so it runs first and holds the cancelling
    // thread between taking the callbacks and running the wait's.
    std::atomic<bool> entered{false}, go_on{false};
    auto gate = ctx.AfterFunc([&] {
      entered.store(true);
      while (!go_on.load()) {
      }
    });
    Waited first, next;
    WaitGroup wg;
    wg.Add();
    Spawn(WaitOnce(q, ctx, first, nullptr, 0, &wg));
    co_await Yield();
    std::thread t([cancel = cancel] { cancel(); });
    while (!entered.load()) {
    }
    EXPECT_TRUE(q.NotifyOne());
    co_await wg.Wait();
    co_await Yield();
    EXPECT_EQ(first.ends, 1);
    EXPECT_TRUE(first.result);
    Spawn(WaitOnce(q, Context(), next));
    co_await Yield();
    go_on.store(true);
    t.join();  // the wait's callback has queued its hop to the loop
    co_await Yield();
    co_await Yield();
    EXPECT_EQ(q.Size(), 1u);
    EXPECT_EQ(next.ends, 0);
    q.NotifyOne();
    co_await Yield();
    EXPECT_EQ(next.ends, 1);
    EXPECT_TRUE(next.result);
  });
  EXPECT_TRUE(ok);
}

// The task's own cancellation (a spawned task's context, RunFor's time limit) ends its wait
// with ErrCanceled, takes it out of the queue at once, and leaves a later notify nothing.
TEST(WaitQueue, TaskCancellationEndsTheWait) {
  WaitQueue q;
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    for (bool wait_ctx : {false, true}) {
      auto [task_ctx, cancel_task] = WithCancel(Context());
      auto [ctx, cancel_wait] = WithCancelCause(Context());
      Waited w, other;
      WaitGroup wg;
      wg.Add(2);
      Spawn(task_ctx, WaitOnce(q, wait_ctx ? task_ctx : Context(), w, nullptr, 0, &wg));
      Spawn(WaitOnce(q, ctx, other, nullptr, 0, &wg));
      co_await Yield();
      EXPECT_EQ(q.Size(), 2u);
      cancel_task();
      EXPECT_EQ(q.Size(), 1u);
      EXPECT_TRUE(q.NotifyOne());  // reaches the other waiter
      EXPECT_FALSE(q.NotifyOne());
      cancel_wait(NewError("late"));  // after its notify: does nothing
      co_await wg.Wait();
      co_await Yield();
      EXPECT_EQ(w.ends, 1);
      EXPECT_TRUE(!w.result && Is(w.result.error(), ErrCanceled));
      EXPECT_EQ(other.ends, 1);
      EXPECT_TRUE(other.result);
    }
    // Asio's terminal cancellation of a task, as co_spawn gives it.
    asio::cancellation_signal sig;
    Waited w;
    bool finished = false;
    asio::co_spawn(Loop(), WaitOnce(q, Context(), w),
                   asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) { finished = true; }));
    co_await Yield();
    EXPECT_EQ(q.Size(), 1u);
    sig.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(q.Empty());
    sig.emit(asio::cancellation_type::terminal);  // a second emit finds nothing to end
    while (!finished) co_await Yield();
    EXPECT_EQ(w.ends, 1);
    EXPECT_TRUE(!w.result && Is(w.result.error(), ErrCanceled));
  });
  EXPECT_TRUE(ok);
  // A task over its time limit is cancelled while it waits, and unwinds.
  Waited w;
  EXPECT_FALSE(RunFor(20ms, [&]() -> awaitable<void> { co_await WaitOnce(q, Context(), w); }));
  EXPECT_EQ(w.ends, 1);
  EXPECT_TRUE(!w.result && Is(w.result.error(), ErrCanceled));
  EXPECT_TRUE(q.Empty());
}

// A queue destroyed with waiters releases them as notified; their context and task
// cancellations, which come later, find nothing.
TEST(WaitQueue, DestroyedQueueReleasesItsWaiters) {
  Waited w[3];
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    auto q = std::make_unique<WaitQueue>();
    auto [ctx, cancel] = WithCancel(Context());
    auto [task_ctx, cancel_task] = WithCancel(Context());
    WaitGroup wg;
    wg.Add(3);
    Spawn(WaitOnce(*q, Context(), w[0], nullptr, 0, &wg));
    Spawn(WaitOnce(*q, ctx, w[1], nullptr, 0, &wg));
    Spawn(task_ctx, WaitOnce(*q, ctx, w[2], nullptr, 0, &wg));
    co_await Yield();
    EXPECT_EQ(q->Size(), 3u);
    q.reset();
    cancel();
    cancel_task();
    co_await wg.Wait();
    co_await Yield();
  });
  EXPECT_TRUE(ok);
  for (const auto& x : w) {
    EXPECT_EQ(x.ends, 1);
    EXPECT_TRUE(x.result);
  }
}

// Two tasks hand over through two queues with the background context: once warm, a round
// takes nothing from the heap through operator new. (Asio's blocks for posts and coroutine
// frames come from its per-thread cache, or aligned_alloc, which this counter does not see:
// bench_runtime_handover counts those at malloc.)
TEST(WaitQueue, AHandOverAllocatesNothing) {
  constexpr int kWarm = 100, kRounds = 2000;
  WaitQueue ping, pong;
  long allocs = -1;
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    WaitGroup wg;
    wg.Add();
    Spawn([](WaitQueue& ping, WaitQueue& pong, WaitGroup& wg) -> awaitable<void> {
      for (int i = 0; i < kWarm + kRounds; i++) {
        co_await ping.Wait();
        pong.NotifyOne();
      }
      wg.Done();
    }(ping, pong, wg));
    co_await Yield();
    long before = 0;
    for (int i = 0; i < kWarm + kRounds; i++) {
      if (i == kWarm) before = g_news.load();
      EXPECT_TRUE(ping.NotifyOne());
      co_await pong.Wait();
    }
    allocs = g_news.load() - before;
    co_await wg.Wait();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(allocs, 0) << "allocations in " << kRounds << " hand-overs";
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
