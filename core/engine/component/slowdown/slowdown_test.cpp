/*
 * Checks the delay formula, the range of random delays, the attempt counter and the point at which
 * a guard starts to wait. Contexts that are already cancelled stand in for long sleeps: a call
 * that has to wait fails at once, so the tests need no real delays.
 */
#include "core/engine/component/slowdown/slowdown.h"

#include <gtest/gtest.h>

namespace engine::component::slowdown {
namespace {

using namespace std::chrono_literals;

// With defaults, attempt 6 gives 100 ms times 64, or 6.4 s, and attempt 7 would give 12.8 s and is
// cut to 10 s. A Min above Max gives Max, and attempt 1000 covers a value too large for the
// integer conversion.
TEST(Backoff, ForAttempt) {
  struct Case {
    double factor;
    Duration min, max;
    double attempt;
    Duration want;
  };
  const Case cases[] = {
      {0, 0s, 0s, 0, 100ms},       {0, 0s, 0s, 1, 200ms},     {0, 0s, 0s, 6, 6400ms},
      {0, 0s, 0s, 7, 10s},         {0, 2s, 1s, 0, 1s},        {0, 2s, 1s, 5, 1s},
      {0, 0s, 0s, 1000, 10s},      {2, 10ms, 1s, 0, 10ms},    {2, 10ms, 1s, 6, 640ms},
      {2, 10ms, 1s, 7, 1s},        {3, 1ms, 1h, 2, 9ms},      {-1, 1ms, 1h, 3, 8ms},
  };
  for (const auto& c : cases) {
    // Jitter stays off by default, so exact comparison is possible.
    Backoff b;
    b.Factor = c.factor;
    b.Min = c.min;
    b.Max = c.max;
    EXPECT_EQ(b.ForAttempt(c.attempt), c.want) << c.attempt << " " << FormatDuration(c.min);
  }
}

TEST(Backoff, JitterStaysBetweenMinAndComputed) {
  auto s = New();
  for (int a = 0; a < 10; a++) {
    // The bound doubles from 10 ms: 640 ms for a = 6, then 1 s from a = 7 on.
    Duration top = std::min<Duration>(10ms * (1 << a), 1s);
    for (int i = 0; i < 200; i++) {
      Duration d = s->backoff.ForAttempt(a);
      ASSERT_GE(d, 10ms) << a;
      ASSERT_LE(d, top) << a;
    }
  }
}

TEST(Backoff, Counter) {
  Backoff b;
  EXPECT_EQ(b.Duration(), 100ms);
  EXPECT_EQ(b.Duration(), 200ms);
  EXPECT_EQ(b.Attempt(), 2);
  b.AddAttempt();
  EXPECT_EQ(b.Attempt(), 3);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0);
}

TEST(SlowDown, WaitOnEndedContext) {
  RunUntilComplete([]() -> awaitable<void> {
    auto s = New();
    auto [ctx, cancel] = WithCancel(Context{});
    cancel();
    auto r = co_await s->Wait(ctx);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
    EXPECT_EQ(s->backoff.Attempt(), 1);
  });
}

TEST(SlowDown, DoDelaysOnlyAfterElevenFailures) {
  RunUntilComplete([]() -> awaitable<void> {
    auto s = New();
    auto [ended, cancel] = WithCancel(Context{});
    cancel();
    const Error refused = NewError("connection refused");
    int runs = 0;
    bool fail = true;
    // Captures by reference, so changing fail later changes what the same operation returns.
    auto op = [&]() -> awaitable<Result<int>> {
      runs++;
      if (fail) co_return refused;
      co_return 1;
    };
    // On an ended context a call that must wait returns the context's error unrun.
    for (int i = 1; i <= 11; i++) {
      auto r = co_await Do(s, ended, op);
      EXPECT_EQ(r.error(), refused) << i;
    }
    EXPECT_EQ(runs, 11);
    auto r12 = co_await Do(s, ended, op);
    EXPECT_TRUE(Is(r12.error(), ErrCanceled));
    EXPECT_EQ(runs, 11);

    // With a live context the 12th attempt waits (1 ns here) and runs; a success clears
    // both counters, so the next call runs even on the ended context.
    s->backoff.Min = s->backoff.Max = 1ns;
    fail = false;
    auto ok = co_await Do(s, Context{}, op);
    EXPECT_EQ(*ok, 1);
    EXPECT_EQ(s->errTimes.load(), 0);
    EXPECT_EQ(s->backoff.Attempt(), 0);
    EXPECT_TRUE((co_await Do(s, ended, op)).has_value());
    EXPECT_EQ(runs, 13);
  });
}

}  // namespace
}  // namespace engine::component::slowdown
