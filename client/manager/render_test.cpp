/*
 * Drives the frame switch with a fake clock and records the calls its target receives. Each test
 * builds its own rig, moves the clock by hand and compares the recorded stops and starts, so no
 * real waiting is needed.
 */
#include "client/manager/render.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/testing/fake_clock.h"

namespace zup::manager {
namespace render_test {

using std::chrono::milliseconds;

class CountingTarget : public FrameTarget {
 public:
  void stopFrames() override { calls.push_back("stop"); }
  void startFrames() override { calls.push_back("start"); }
  std::vector<std::string> calls;
};

// Member order matters: throttler takes the clock's address and render the throttler's, so each is
// built after what it points to and destroyed before it.
struct RenderRig {
  testing::FakeClock clock;
  common::Throttler throttler{&clock};
  Render render{&throttler};
  CountingTarget target;
  RenderRig() { render.setTarget(&target); }
};

TEST(Render, PausesOnceFiveSecondsAfterTheFirstRequest) {
  RenderRig r;
  r.render.pause();
  r.clock.advance(milliseconds(2000));
  r.render.pause();  // ignored: the first request's wait runs
  // 2000 + 2999 = 4999 ms after the first request, one short of the delay.
  r.clock.advance(milliseconds(2999));
  EXPECT_FALSE(r.render.paused());
  r.clock.advance(milliseconds(1));
  EXPECT_TRUE(r.render.paused());
  EXPECT_EQ(r.target.calls, std::vector<std::string>({"stop"}));
  r.clock.advance(milliseconds(10000));
  EXPECT_EQ(r.target.calls, std::vector<std::string>({"stop"}));
}

TEST(Render, HoverBeforeThePauseKeepsFramesAndAResumeAfterStartsThem) {
  RenderRig r;
  r.render.pause();
  r.clock.advance(milliseconds(4000));
  r.render.resume();  // a hover
  // Now 9000 ms after the request: had resume left the wait running, it would have ended at 5000.
  r.clock.advance(milliseconds(5000));
  EXPECT_FALSE(r.render.paused());
  EXPECT_TRUE(r.target.calls.empty());

  r.render.pause();
  r.clock.advance(milliseconds(5000));
  ASSERT_TRUE(r.render.paused());
  r.render.resume();
  EXPECT_FALSE(r.render.paused());
  EXPECT_EQ(r.target.calls, std::vector<std::string>({"stop", "start"}));
}

TEST(Render, ActiveRunsFramesForAtMostFiveSeconds) {
  RenderRig r;
  r.render.pause();
  r.clock.advance(milliseconds(5000));
  r.render.active();
  EXPECT_FALSE(r.render.paused());
  // active leaves a new wait behind, which stops the frames again below.
  EXPECT_TRUE(r.render.pausePending());
  r.clock.advance(milliseconds(5000));
  EXPECT_TRUE(r.render.paused());
  EXPECT_EQ(r.target.calls, std::vector<std::string>({"stop", "start", "stop"}));
}

}  // namespace render_test
}  // namespace zup::manager
