/*
 * Checks the notice queue against a fake clock, so the three-second display is stepped through by
 * the millisecond without waiting. The tests look at the visible text, the waiting queue and the
 * count of pending timers, which together show whether a notice was shown, held back, dropped or
 * cleaned up.
 */
#include "client/manager/status_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/testing/fake_clock.h"

namespace zup::manager {
namespace status_manager_test {

using std::chrono::milliseconds;

// A dash stands for an empty screen, so one string comparison covers both cases.
std::string shown(const StatusManager& s) { return s.visible() ? s.visible()->text() : std::string("-"); }

TEST(StatusManager, ShowsOneAtATimeForThreeSecondsInOrder) {
  testing::FakeClock clock;
  StatusManager status(&clock);
  status.message("a");
  status.message("b");
  status.message("c");
  // At each instant, what is on screen.
  struct Step { int advanceMs; std::string visible; };
  // The advances add up: "a" is still there at 2999 ms, "b" comes at 3000 and is still there at
  // 5999, "c" comes at 6000, and the screen is empty at 9000.
  const Step steps[] = {{0, "a"}, {2999, "a"}, {1, "b"}, {2999, "b"}, {1, "c"}, {3000, "-"}};
  for (const auto& s : steps) {
    clock.advance(milliseconds(s.advanceMs));
    EXPECT_EQ(shown(status), s.visible) << "after +" << s.advanceMs << " ms";
  }
  EXPECT_FALSE(status.busy());
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(StatusManager, SwipeShowsTheNextAtOnceAndCancelLeavesTheVisibleOne) {
  testing::FakeClock clock;
  StatusManager status(&clock);
  status.message("a");
  status.message("b");
  status.message("c");
  // The swipe below happens at 1000 ms, so the timer of "c" runs out at 4000 ms. Were the time
  // left from "a" reused, "c" would go at 3000.
  clock.advance(milliseconds(1000));
  // Cancelling a waiting notice takes it out without touching the visible one.
  status.cancel(status.waiting().front().id());
  EXPECT_EQ(shown(status), "a");
  ASSERT_EQ(status.waiting().size(), 1u);
  EXPECT_EQ(status.waiting().front().text(), "c");
  // The swipe removes "a" at once; "c" gets its full three seconds from now.
  status.swipe(status.visibleId());
  EXPECT_EQ(shown(status), "c");
  clock.advance(milliseconds(2999));
  EXPECT_EQ(shown(status), "c");
  clock.advance(milliseconds(1));
  EXPECT_EQ(shown(status), "-");
}

TEST(StatusManager, ActionButtonCancelsThenRuns) {
  testing::FakeClock clock;
  StatusManager status(&clock);
  std::vector<std::string> order;
  // The callback reports whether any notice is visible, not which one. Without the second message
  // it would record "gone".
  status.message("saved", models::MessageActionState({.label = "Undo", .action = [&] {
                                                        order.push_back(status.visible() ? "still shown" : "gone");
                                                      }}));
  status.message("next");
  EXPECT_EQ(status.visibleActionLabel(), "Undo");
  status.runAction(status.visibleId());
  EXPECT_EQ(order, std::vector<std::string>({"still shown"}));  // "next" is on screen by then
  EXPECT_EQ(shown(status), "next");
}

TEST(StatusManager, WaitingQueueIsBoundedAndRepeatsAreNotQueued) {
  testing::FakeClock clock;
  StatusManager status(&clock);
  status.message("first");
  // "first" goes straight to the screen, n0 to n19 fill the twenty places, and n20 to n24 each
  // push out the oldest, n0 to n4.
  for (int i = 0; i < 25; ++i) status.message("n" + std::to_string(i));
  // The bound keeps the newest twenty waiting; the oldest went.
  ASSERT_EQ(status.waiting().size(), kStatusQueueBound);
  EXPECT_EQ(status.waiting().front().text(), "n5");
  EXPECT_EQ(status.waiting().back().text(), "n24");
  EXPECT_EQ(shown(status), "first");

  struct Case { std::string text; std::size_t waitingAfter; };
  // "n24" equals the last one waiting and is dropped both times. The first "n5" differs from it,
  // so it is queued and the older "n5" at the front goes for it; the second "n5" is then a repeat.
  const Case cases[] = {{"n24", 20}, {"n24", 20}, {"n5", 20}, {"n5", 20}};
  for (const auto& c : cases) {
    status.message(c.text);
    EXPECT_EQ(status.waiting().size(), c.waitingAfter) << c.text;
    EXPECT_EQ(status.waiting().back().text(), c.text) << c.text;
  }
  // A repeat of the visible notice while nothing waits is not shown twice either.
  StatusManager alone(&clock);
  alone.message("offline");
  alone.message("offline");
  EXPECT_TRUE(alone.waiting().empty());
  // Once the notice has left the screen nothing is pending, so the same text may be shown again.
  clock.advance(milliseconds(3000));
  alone.message("offline");
  EXPECT_EQ(shown(alone), "offline");
}

TEST(StatusManager, DisposeCancelsTimersAndEmptiesTheQueue) {
  testing::FakeClock clock;
  StatusManager status(&clock);
  status.message("a");
  status.message("b");
  status.dispose();
  EXPECT_TRUE(status.waiting().empty());
  // Only "a" had a timer, since a waiting notice gets one when it reaches the screen.
  EXPECT_EQ(clock.pendingTimers(), 0);
}

}  // namespace status_manager_test
}  // namespace zup::manager
