/*
 * Drives LazyStart with a fake session whose start blocks until the test fires release or its
 * context ends. The tests cover a caller that leaves early, two callers at once, a close during
 * the start, and a retry after a failure. Counting starts shows whether callers shared one start.
 * Where both time-outs are tried, zero runs the start inside the caller and 10 s runs it in a
 * background task.
 */
#include "core/engine/adapter/outbound/ipstack/lazystart.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::adapter::outbound::ipstack {
namespace {

using namespace std::chrono_literals;
using common::net::deadline::Event;
using common::net::deadline::WaitAny;

// An outbound's start that waits until the test releases it (or its context ends).
struct FakeSession {
  bool running = false;
  int starts = 0;
  // How many of the coming starts fail after their release; each failure takes one off.
  int fail_next = 0;
  Event began;
  Event release;
  // Stays empty unless a start saw its context end, which tells a cancelled start from a failed
  // one.
  Error last_ctx_error;

  std::function<bool()> Running() {
    return [this] { return running; };
  }
  LazyStart::StartFn Start() {
    return [this](Context ctx) -> awaitable<Result<void>> {
      ++starts;
      began.Fire();
      Event ended;
      auto reg = ctx.AfterFunc([&ended] { ended.Fire(); });
      // Either event may wake this, so the context is checked next: if both have fired, the
      // cancellation wins over the release.
      co_await WaitAny(&release, &ended);
      if (ctx.Done()) {
        last_ctx_error = ctx.Err();
        co_return ctx.Err();
      }
      if (fail_next > 0) {
        --fail_next;
        co_return NewError("handshake failed");
      }
      running = true;
      co_return Ok();
    };
  }
};

TEST(LazyStartTest, CallerGivesUpStartCompletesAndIsReused) {
  LazyStart lazy;
  FakeSession s;
  RunUntilComplete([&]() -> awaitable<void> {
    // A 1 s caller against a 10 s handshake: the caller leaves, the start goes on.
    auto [ctx, cancel] = WithTimeout(Context(), 1s);
    // Release has not fired, so this can only return through the caller's own 1 s limit, with one
    // start begun and running still false.
    auto r = co_await lazy.Run(ctx, 10s, s.Running(), s.Start());
    cancel();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
    }
    EXPECT_EQ(s.starts, 1);
    EXPECT_FALSE(s.running);
    // The background start is still within its 10 s, so the release lets it succeed.
    s.release.Fire();
    // The next caller waits for the lock the background start holds, then finds it running.
    auto again = co_await lazy.Run(Context(), 10s, s.Running(), s.Start());
    EXPECT_TRUE(again);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.starts, 1);
    EXPECT_FALSE(s.last_ctx_error) << "the start was cancelled with its caller";
  });
}

TEST(LazyStartTest, TwoFirstCallersStartOnce) {
  for (Duration timeout : {Duration::zero(), Duration(10s)}) {
    SCOPED_TRACE(timeout.count());
    LazyStart lazy;
    FakeSession s;
    RunUntilComplete([&]() -> awaitable<void> {
      int done = 0, ok = 0;
      Event both;
      for (int i = 0; i < 2; ++i)
        Spawn([](LazyStart* lazy, FakeSession* s, Duration timeout, int* done, int* ok, Event* both) -> awaitable<void> {
          auto r = co_await lazy->Run(Context(), timeout, s->Running(), s->Start());
          *ok += bool(r);
          if (++*done == 2) both->Fire();
        }(&lazy, &s, timeout, &done, &ok, &both));
      // Releasing only after the start has begun keeps the first caller inside it. The second then
      // gets the lock after running is set and returns Ok without calling Start, so ok is 2 and
      // starts is 1.
      co_await WaitAny(&s.began);
      s.release.Fire();
      co_await WaitAny(&both);
      EXPECT_EQ(ok, 2);
      EXPECT_EQ(s.starts, 1);
    });
  }
}

TEST(LazyStartTest, CloseWhileWaiting) {
  for (Duration timeout : {Duration::zero(), Duration(10s)}) {
    SCOPED_TRACE(timeout.count());
    LazyStart lazy;
    FakeSession s;
    RunUntilComplete([&]() -> awaitable<void> {
      Result<void> first = Ok(), second = Ok();
      int done = 0;
      Event both;
      auto call = [](LazyStart* lazy, FakeSession* s, Duration timeout, Result<void>* out, int* done,
                     Event* both) -> awaitable<void> {
        *out = co_await lazy->Run(Context(), timeout, s->Running(), s->Start());
        if (++*done == 2) both->Fire();
      };
      Spawn(call(&lazy, &s, timeout, &first, &done, &both));
      co_await WaitAny(&s.began);
      // The second waits for the lock; the close ends both the wait and the start.
      Spawn(call(&lazy, &s, timeout, &second, &done, &both));
      // Release is never fired in this test, so the cancelled context is the one thing that can
      // end the start.
      lazy.Close();
      co_await WaitAny(&both);
      EXPECT_FALSE(first);
      EXPECT_FALSE(second);
      if (!second) {
        EXPECT_TRUE(IsCanceled(second.error())) << second.error().Message();
      }
      EXPECT_TRUE(s.last_ctx_error);
      EXPECT_EQ(s.starts, 1);
      // Closed for good: no new start.
      auto after = co_await lazy.Run(Context(), timeout, s.Running(), s.Start());
      EXPECT_FALSE(after);
      EXPECT_EQ(s.starts, 1);
    });
  }
}

TEST(LazyStartTest, FailedStartIsTriedAgain) {
  LazyStart lazy;
  FakeSession s;
  s.fail_next = 1;
  // Fired ahead of time, so no start in this test blocks.
  s.release.Fire();
  RunUntilComplete([&]() -> awaitable<void> {
    for (Duration timeout : {Duration(10s), Duration::zero()}) {
      auto r = co_await lazy.Run(Context(), timeout, s.Running(), s.Start());
      // The first pass fails in the background task, taking fail_next from 1 to 0. It must leave
      // the lock free and running false, so that the second pass starts again, this time inline,
      // and succeeds.
      if (s.starts == 1) {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().Message(), "handshake failed");
        }
      } else {
        EXPECT_TRUE(r);
      }
    }
    EXPECT_EQ(s.starts, 2);
    EXPECT_TRUE(s.running);
  });
}

}  // namespace
}  // namespace engine::adapter::outbound::ipstack
