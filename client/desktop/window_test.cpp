// The window position rule and the termination channel.
#include <csignal>

#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include "client/desktop/window.h"

namespace {

using namespace zup::desktop;
using zup::models::WindowProps;

TEST(WindowPosition, Rule) {
  // Two displays side by side; the left one has a 30 px panel at the top.
  const std::vector<DisplayArea> displays = {
      {QRect(0, 0, 1920, 1080), QRect(0, 30, 1920, 1050), true},
      {QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1024), false},
  };
  // The expected positions below are worked out from this size, so changing it means changing them
  // too.
  const QSize size(680, 580);
  struct Case {
    const char* what;
    WindowProps props;
    QPoint pointer;
    Placement how;
    QPoint where;
  };
  // Centring uses the available area: on the right display x = 1920 + 300 = 2220 and y = 222, on
  // the left x = 620 and y = 30 + 235 = 265, below the panel. At (-100, -100) the window's far
  // corner lies near (580, 480), inside the left display, so the stored position is kept although
  // its top-left is off.
  const Case cases[] = {
      {"first start, pointer on the right display", WindowProps(), QPoint(2000, 10), Placement::centred,
       QPoint(1920 + (1280 - 680) / 2, (1024 - 580) / 2)},
      {"stored (0, 0) is a first start", WindowProps({.top = 0.0, .left = 0.0}), QPoint(5, 5), Placement::centred,
       QPoint((1920 - 680) / 2, 30 + (1050 - 580) / 2)},
      {"pointer on no display: the primary", WindowProps(), QPoint(-500, -500), Placement::centred,
       QPoint((1920 - 680) / 2, 30 + (1050 - 580) / 2)},
      {"stored on a display", WindowProps({.top = 100.0, .left = 2100.0}), QPoint(), Placement::stored,
       QPoint(2100, 100)},
      {"top-left off, bottom-right on", WindowProps({.top = -100.0, .left = -100.0}), QPoint(), Placement::stored,
       QPoint(-100, -100)},
      {"off every display", WindowProps({.top = 5000.0, .left = 5000.0}), QPoint(), Placement::system, QPoint()},
      {"right edge is outside", WindowProps({.top = 2000.0, .left = 3200.0}), QPoint(), Placement::system, QPoint()},
  };
  for (const Case& c : cases) {
    const WindowPlacement p = windowPosition(c.props, size, displays, c.pointer);
    EXPECT_EQ(p.how, c.how) << c.what;
    // With system placement no position is applied, so the point is compared only for the other
    // two outcomes.
    if (c.how != Placement::system) {
      EXPECT_EQ(p.where, c.where) << c.what;
    }
  }
}

TEST(WindowProps, StoredSizeOrDefault) {
  EXPECT_EQ(WindowProps().size(), (zup::models::WindowSize{680, 580}));
  // One zero dimension discards both: 800 x 0 gives 680 x 580, not 800 x 580.
  EXPECT_EQ(WindowProps({.width = 800, .height = 0}).size(), (zup::models::WindowSize{680, 580}));
  EXPECT_EQ(WindowProps({.width = 800, .height = 700}).size(), (zup::models::WindowSize{800, 700}));
}

class CountingListener : public WindowExtListener {
 public:
  void onShouldTerminate() override { ++calls; }
  int calls = 0;
};

TEST(TerminationRequests, SignalsBecomeShouldTerminate) {
  WindowExtManager manager;
  CountingListener first;
  CountingListener second;
  manager.addListener(&first);
  manager.addListener(&second);
  manager.handleMethodCall("taskbarCreated");
  manager.handleMethodCall("somethingElse");
  EXPECT_EQ(first.calls, 0);
  // Must exist before the first raise, because the default action of these three signals would end
  // the test process.
  TerminationRequests requests(&manager);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) {
    const int before = first.calls;
    std::raise(s);
    QDeadlineTimer deadline(10000);
    // The signal arrives through a socket notifier, so the count moves only while this thread
    // processes events; the deadline turns a lost signal into a failure instead of a hang.
    while (first.calls == before && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    EXPECT_EQ(first.calls, before + 1) << "signal " << s;
  }
  EXPECT_EQ(second.calls, first.calls);
  // After three signals both counts are 3; the direct call then reaches only the listener still
  // registered, giving 3 and 4.
  manager.removeListener(&second);
  manager.handleMethodCall("shouldTerminate");
  EXPECT_EQ(second.calls, 3);
  EXPECT_EQ(first.calls, 4);
}

}  // namespace
