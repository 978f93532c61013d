/*
 * Exercises retry, the completer and its future, the time-out wrapper and the system clock's
 * timers. Most time-out tests advance a fake clock by hand, so their boundaries are exact to the
 * millisecond. The tests on the system clock run the Qt event loop until a flag is set, with a
 * five-second limit.
 */
#include "client/common/async.h"

#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"

namespace zup::common {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns the number of the attempt, so a result also tells which call it came from.
QCoro::Task<int> Count(int* calls) {
  ++*calls;
  co_return *calls;
}

TEST(Retry, StopsAtTheFirstAcceptedResultOrAfterThreeAttempts) {
  struct Case {
    int accept_from;  // the attempt whose result the predicate accepts; 0 for never
    int want_calls;
  };
  // With {2, 2} the first result, 1, is below 2 and is retried, and the second is accepted. With
  // {0, 3} the predicate rejects everything, yet the third result is still returned.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {0, 3}};
  for (const auto& c : cases) {
    int calls = 0;
    auto task = retry([&] { return Count(&calls); },
                      [&](int result) { return c.accept_from == 0 || result < c.accept_from; });
    // Neither Count nor retry ever suspends here, so the whole loop has finished by the time retry
    // returns.
    ASSERT_TRUE(task.isReady());
    EXPECT_EQ(testing::RunTask(std::move(task)), c.want_calls) << c.accept_from;
    EXPECT_EQ(calls, c.want_calls) << c.accept_from;
  }
}

TEST(Completer, ResumesEveryWaiterAndRefusesASecondCompletion) {
  Completer<std::string> c;
  // The future is a by-value parameter and so lives in the coroutine's frame; a capture would die
  // with the lambda object.
  auto wait = [](Future<std::string> f) -> QCoro::Task<std::string> { co_return co_await f; };
  auto a = wait(c.future());
  auto b = wait(c.future());
  EXPECT_FALSE(a.isReady());
  c.complete("done");
  EXPECT_TRUE(a.isReady());
  EXPECT_EQ(testing::RunTask(std::move(a)), "done");
  EXPECT_EQ(testing::RunTask(std::move(b)), "done");
  EXPECT_THROW(c.complete("again"), std::logic_error);

  // A future whose completers all went away fails its waiters instead of leaving them
  // suspended.
  std::optional<QCoro::Task<std::string>> orphan;
  {
    // This is the only completer of its future. Leaving the scope destroys it uncompleted, which
    // stores BrokenPromise and resumes the waiter.
    Completer<std::string> dropped;
    orphan.emplace(wait(dropped.future()));
    EXPECT_FALSE(orphan->isReady());
  }
  EXPECT_THROW(testing::RunTask(std::move(*orphan)), BrokenPromise);

  Completer<std::optional<int>> maybe;
  safeCompleter(maybe);
  safeCompleter(maybe);  // already completed: nothing happens
  EXPECT_EQ(testing::RunTask(maybe.future()), std::nullopt);
}

TEST(WithTimeout, FutureFirstThenFinalActionAtTimeoutPlus300) {
  testing::FakeClock clock;
  Completer<int> c;
  int finals = 0;
  auto task = withTimeout<int>(c.future(), seconds(10), [] { return -1; }, [&] { ++finals; }, &clock);
  clock.advance(seconds(5));
  c.complete(7);
  ASSERT_TRUE(task.isReady());
  EXPECT_EQ(testing::RunTask(std::move(task)), 7);
  // The final action counts from the call, not from the completion: it is due at 10000 + 300 =
  // 10300 ms, and 5000 + 5299 is one short of that.
  clock.advance(milliseconds(5299));
  EXPECT_EQ(finals, 0);
  clock.advance(milliseconds(1));
  EXPECT_EQ(finals, 1);
  clock.advance(seconds(60));
  EXPECT_EQ(finals, 1);
}

TEST(WithTimeout, TimeoutFirstGivesTheTimeoutResult) {
  testing::FakeClock clock;
  Completer<int> c;
  int finals = 0;
  auto task = withTimeout<int>(c.future(), seconds(180), [] { return -1; }, [&] { ++finals; }, &clock);
  clock.advance(milliseconds(179999));
  EXPECT_FALSE(task.isReady());
  clock.advance(milliseconds(1));
  ASSERT_TRUE(task.isReady());
  EXPECT_EQ(testing::RunTask(std::move(task)), -1);
  c.complete(5);  // a late result changes nothing
  clock.advance(milliseconds(300));
  EXPECT_EQ(finals, 1);
}

TEST(WithTimeout, ErrorsReachTheCaller) {
  testing::FakeClock clock;
  Completer<int> c;
  // The empty final action starts no second timer. The error must pass through the inner race and
  // not be replaced by the time-out result 0.
  auto task = withTimeout<int>(c.future(), seconds(1), [] { return 0; }, {}, &clock);
  c.completeError(std::make_exception_ptr(std::runtime_error("boom")));
  ASSERT_TRUE(task.isReady());
  EXPECT_THROW(testing::RunTask(std::move(task)), std::runtime_error);
}

TEST(SystemClock, TimerFiresOnTheEventLoopAndCancelStopsIt) {
  SystemClock clock;
  bool fired = false, cancelled_fired = false;
  auto timer = clock.startTimer(milliseconds(5), [&] { fired = true; });
  // Due before the 5 ms timer, so a cancel that failed would normally show by the time the other
  // has fired.
  auto cancelled = clock.startTimer(milliseconds(1), [&] { cancelled_fired = true; });
  cancelled->cancel();
  EXPECT_TRUE(timer->isActive());
  // Wait on the event, with a time-out that fails the test.
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.start(5000);
  while (!fired && deadline.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(fired);
  // The timer clears its active flag before it runs the callback.
  EXPECT_FALSE(timer->isActive());
  EXPECT_FALSE(cancelled_fired);
}

}  // namespace
}  // namespace zup::common

namespace zup::common {
namespace {

TEST(WithTimeout, OnTheSystemClockTheFinalActionOutlivesTheCall) {
  SystemClock clock;
  Completer<int> c;
  bool final_ran = false;
  auto task = withTimeout<int>(c.future(), milliseconds(20), [] { return -1; }, [&] { final_ran = true; }, &clock);
  // The result comes at about 20 ms and the final action only at about 320 ms, when the task is
  // gone; the detached timer keeps itself alive until then.
  EXPECT_EQ(testing::RunTask(std::move(task)), -1);
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.start(5000);
  while (!final_ran && deadline.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(final_ran);
}

}  // namespace
}  // namespace zup::common
