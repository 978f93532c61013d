/*
 * Drives the debouncer and the throttler with a fake clock that moves only by advance, so each
 * test can stop one millisecond before a timer is due and then step onto it. Every test builds its
 * own clock and instance instead of using the shared ones.
 */
#include "client/common/debouncer.h"

#include <vector>

#include <gtest/gtest.h>

#include "client/testing/fake_clock.h"

namespace zup::common {
namespace {

using enums::FunctionTag;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Debouncer, RunsTheLastCallOnceAfterTheDelay) {
  testing::FakeClock clock;
  Debouncer debouncer(&clock);
  std::vector<int> runs;
  auto record = [&](int v) { runs.push_back(v); };
  // The calls come at 0, 300 and 600 ms, each before the previous timer is due. Only the last
  // survives and is due at 1200 ms, so nothing has run at 1199.
  debouncer.callWith(FunctionTag::applyProfile, kDefaultDebounce, record, 1);
  clock.advance(milliseconds(300));
  debouncer.callWith(FunctionTag::applyProfile, kDefaultDebounce, record, 2);
  clock.advance(milliseconds(300));
  debouncer.callWith(FunctionTag::applyProfile, kDefaultDebounce, record, 3);
  clock.advance(milliseconds(599));
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(debouncer.isPending(FunctionTag::applyProfile));
  clock.advance(milliseconds(1));
  EXPECT_EQ(runs, std::vector<int>{3});
  EXPECT_FALSE(debouncer.isPending(FunctionTag::applyProfile));
  clock.advance(seconds(10));
  EXPECT_EQ(runs.size(), 1u);
}

TEST(Debouncer, TagsAreIndependentAndCancelStopsTheRun) {
  testing::FakeClock clock;
  Debouncer debouncer(&clock);
  int saves = 0, groups = 0;
  debouncer.call(FunctionTag::savePreferences, [&] { ++saves; }, seconds(3));
  debouncer.call(FunctionTag::updateGroups, [&] { ++groups; });
  clock.advance(milliseconds(600));
  EXPECT_EQ(groups, 1);
  EXPECT_EQ(saves, 0);
  debouncer.cancel(FunctionTag::savePreferences);
  // Goes past the 3 seconds at which the cancelled save was due.
  clock.advance(seconds(5));
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(Debouncer, OperationMayDebounceAgain) {
  testing::FakeClock clock;
  Debouncer debouncer(&clock);
  int runs = 0;
  // A std::function, so that the lambda can refer to itself by name. It runs at 1.2, 2.4 and 3.6
  // seconds, and the third run starts no new timer.
  std::function<void()> again = [&] {
    if (++runs < 3) debouncer.call(FunctionTag::checkIp, again, milliseconds(1200));
  };
  debouncer.call(FunctionTag::checkIp, again, milliseconds(1200));
  clock.advance(seconds(10));
  EXPECT_EQ(runs, 3);
}

TEST(Throttler, IgnoresCallsDuringItsWindow) {
  testing::FakeClock clock;
  Throttler throttler(&clock);
  int runs = 0;
  auto op = [&] { ++runs; };
  EXPECT_FALSE(throttler.call(FunctionTag::renderPause, op, seconds(5)));
  EXPECT_TRUE(throttler.call(FunctionTag::renderPause, op, seconds(5)));
  clock.advance(milliseconds(4999));
  EXPECT_EQ(runs, 0);
  // A call one millisecond before the end is still refused and does not lengthen the window, which
  // closes at 5000 ms as first set.
  EXPECT_TRUE(throttler.call(FunctionTag::renderPause, op, seconds(5)));
  clock.advance(milliseconds(1));
  EXPECT_EQ(runs, 1);  // the first call's operation, once
  EXPECT_FALSE(throttler.call(FunctionTag::renderPause, op, seconds(5)));
  clock.advance(seconds(5));
  EXPECT_EQ(runs, 2);
}

TEST(Throttler, FireRunsAtOnceAndCancelForgets) {
  testing::FakeClock clock;
  Throttler throttler(&clock);
  int runs = 0;
  auto op = [&] { ++runs; };
  EXPECT_FALSE(throttler.call(FunctionTag::renderPause, op, seconds(5), true));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(throttler.call(FunctionTag::renderPause, op, seconds(5), true));
  EXPECT_EQ(runs, 1);
  throttler.cancel(FunctionTag::renderPause);
  // Accepted well within the first 5 seconds, which shows that cancel forgot the tag. This call
  // only starts a timer, and the second cancel stops it before it runs, so the count stays 1.
  EXPECT_FALSE(throttler.call(FunctionTag::renderPause, op, seconds(5)));
  throttler.cancel(FunctionTag::renderPause);
  clock.advance(seconds(6));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zup::common
