/*
 * Drives Picker through its endings: a success, failures only, the time-out and an early Close.
 * Each body runs as a coroutine under RunUntilComplete, because a Picker and its attempts belong
 * to the loop. Attempts that block on the context finish only once something ends it, so a missed
 * cancel would hold up Wait.
 */
#include "core/engine/common/picker/picker.h"

#include <gtest/gtest.h>

#include <string>

namespace engine::common::picker {
namespace {

using namespace std::chrono_literals;

TEST(Picker, FirstSuccessWinsAndEndsTheContext) {
  RunUntilComplete([]() -> awaitable<void> {
    auto [p, ctx] = WithTimeout<std::string>(Context{}, 10s);
    WaitQueue slow_gate;
    int returned = 0;
    // The first and third attempts wait for the context to end; the second succeeds.
    for (int i = 0; i < 3; i++) {
      p->Go([ctx = ctx, i, &returned]() -> awaitable<Result<std::string>> {
        if (i == 1) {
          co_await Yield();
          returned++;
          co_return std::string("second");
        }
        co_await ctx.Wait();
        returned++;
        if (i == 2) co_return std::string("late");  // a later success does not replace it
        co_return ctx.Err();
      });
    }
    std::string got = co_await p->Wait();
    EXPECT_EQ(got, "second");
    EXPECT_EQ(returned, 3);  // Wait returned only after all attempts did
    EXPECT_TRUE(ctx.Done());
    // The first attempt gave up with the context's error, and Picker keeps that error even though
    // another attempt won.
    EXPECT_TRUE(Is(p->Error(), ErrCanceled));
    p->Close();
    p->Close();
  });
}

TEST(Picker, AllFailGivesZeroValueAndFirstError) {
  RunUntilComplete([]() -> awaitable<void> {
    auto [p, ctx] = WithTimeout<int>(Context{}, 10s);
    const Error first = NewError("server 1 refused"), second = NewError("server 2 refused");
    p->Go([&]() -> awaitable<Result<int>> { co_return first; });
    p->Go([&]() -> awaitable<Result<int>> {
      co_await Yield();
      // Yielding first makes this failure finish after the other one, which fixes which error is
      // kept.
      co_return second;
    });
    EXPECT_EQ(co_await p->Wait(), 0);
    EXPECT_EQ(p->Error(), first);
  });
}

TEST(Picker, ZeroValueSuccessCountsAndTimeoutEnds) {
  RunUntilComplete([]() -> awaitable<void> {
    auto [p, ctx] = WithTimeout<int>(Context{}, 10s);
    // Success is tracked by a flag, not by the value, so 0 wins, ends the context and keeps the
    // later 5 out.
    p->Go([]() -> awaitable<Result<int>> { co_return 0; });
    p->Go([ctx = ctx]() -> awaitable<Result<int>> {
      co_await ctx.Wait();  // ended by the zero-value success
      co_return 5;
    });
    EXPECT_EQ(co_await p->Wait(), 0);
    EXPECT_FALSE(p->Error());

    auto [p2, ctx2] = WithTimeout<int>(Context{}, 1ms);
    p2->Go([ctx2 = ctx2]() -> awaitable<Result<int>> {
      co_await ctx2.Wait();
      co_return ctx2.Err();
    });
    // With no success and no Close, only the 1 ms limit lets this attempt finish.
    EXPECT_EQ(co_await p2->Wait(), 0);
    EXPECT_TRUE(IsTimeout(p2->Error()));
  });
}

TEST(Picker, CloseBeforeWait) {
  RunUntilComplete([]() -> awaitable<void> {
    auto [p, ctx] = WithTimeout<int>(Context{}, 10s);
    // Close uses up the cancel function, so the Cancel inside Wait finds none and does nothing.
    p->Close();
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(co_await p->Wait(), 0);
  });
}

}  // namespace
}  // namespace engine::common::picker
