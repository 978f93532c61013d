/*
 * Drives DeferredSteps by hand on the Qt event loop: a test adds steps, calls start and then pumps
 * the loop, so the order and number of steps run can be read from a log vector. The steps reach
 * the loop through QCoreApplication::instance(), so an application object must exist before these
 * tests run.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <gtest/gtest.h>

#include "client/startup/deferred_steps.h"

namespace zup::startup {
namespace {

// One pass of the event loop over what was queued before it began.
void turn() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

TEST(DeferredSteps, WaitForTheStartThenOnePerTurnInOrder) {
  std::vector<std::string> log;
  DeferredSteps steps;
  // The name is captured by value because the step runs long after the loop variable is gone.
  for (const char* name : {"tray", "account", "schemes"}) steps.add(name, [&log, name] { log.push_back(name); });
  turn();
  EXPECT_TRUE(log.empty()) << "a step ran before the first frame";
  std::vector<std::string> told;
  steps.start([&told](const std::string& name) { told.push_back(name); });
  EXPECT_TRUE(log.empty()) << "start ran a step at once, inside the frame's own turn";
  for (std::size_t n = 1; n <= 3; ++n) {
    turn();
    ASSERT_EQ(log.size(), n) << "one step per turn of the event loop";
  }
  EXPECT_EQ(log, (std::vector<std::string>{"tray", "account", "schemes"}));
  EXPECT_EQ(told, log);
  EXPECT_EQ(steps.pending(), 0U);
}

TEST(DeferredSteps, AddedLaterOrFromAStepComeLast) {
  std::vector<std::string> log;
  DeferredSteps steps;
  steps.add("first", [&] {
    log.push_back("first");
    // Added while "second" still waits, so it queues behind it. The flag for a queued call is
    // cleared before a step runs, so this add schedules the next turn and the step's own end does
    // not schedule another.
    steps.add("from first", [&] { log.push_back("from first"); });
  });
  steps.add("second", [&] { log.push_back("second"); });
  steps.start();
  steps.start();  // a second start changes nothing
  turn();
  steps.add("after start", [&] { log.push_back("after start"); });
  for (int i = 0; i < 6; ++i) turn();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "from first", "after start"}));
}

TEST(DeferredSteps, CancelAndFailures) {
  struct Case {
    const char* name;
    bool cancelBeforeStart;
  };
  for (const Case c : {Case{"cancelled before the frame", true}, Case{"cancelled between steps", false}}) {
    std::vector<std::string> log;
    DeferredSteps steps;
    steps.add("one", [&] { log.push_back("one"); });
    steps.add("two", [&] { log.push_back("two"); });
    if (c.cancelBeforeStart) steps.cancel();
    steps.start();
    turn();
    // The call for "two" is already queued here; it still arrives, but finds the steps cancelled
    // and runs nothing.
    if (!c.cancelBeforeStart) steps.cancel();
    steps.add("late", [&] { log.push_back("late"); });
    for (int i = 0; i < 4; ++i) turn();
    EXPECT_EQ(log, c.cancelBeforeStart ? std::vector<std::string>{} : std::vector<std::string>{"one"}) << c.name;
  }
  // A step that throws is logged; the ones after it still run.
  std::vector<std::string> log;
  DeferredSteps steps;
  steps.add("throws", [] { throw std::runtime_error("no tray"); });
  steps.add("next", [&] { log.push_back("next"); });
  steps.start();
  for (int i = 0; i < 3; ++i) turn();
  EXPECT_EQ(log, std::vector<std::string>{"next"});
}

TEST(DeferredSteps, GoneBeforeItsTurn) {
  bool ran = false;
  {
    DeferredSteps steps;
    steps.add("never", [&ran] { ran = true; });
    // Leaves a queued call that outlives the object; its weak pointer has expired by the next
    // turn, so it returns before touching a member.
    steps.start();
  }
  turn();
  EXPECT_FALSE(ran);
  // A step that ends its owner: the rest is not touched.
  auto* owner = new DeferredSteps;
  bool after = false;
  // The running step was moved out of the queue first, so its closure survives the delete.
  owner->add("ends", [&owner] {
    delete owner;
    owner = nullptr;
  });
  owner->add("after", [&after] { after = true; });
  owner->start();
  for (int i = 0; i < 3; ++i) turn();
  EXPECT_EQ(owner, nullptr);
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace zup::startup
