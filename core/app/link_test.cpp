// The link's line queue: events stop queueing at the bound and are counted, replies never do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/link.h"

namespace engine::app {
namespace {

TEST(LineQueue, EventsPastTheBoundAreDroppedAndCountedRepliesAlwaysQueue) {
  struct Step {
    const char* what;
    size_t size;
    bool event;
    bool queued;
  };
  // A bound of 100 bytes: the queue takes events until it holds 100 or more.
  const std::vector<Step> steps = {
      {"event into an empty queue", 60, true, true},
      {"event below the bound, even though it passes it", 60, true, true},
      {"event once the bound is reached", 1, true, false},
      {"a reply past the bound", 500, false, true},
      {"another event", 10, true, false},
  };
  LineQueue q(100);
  size_t bytes = 0;
  uint64_t dropped = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(q.Push(std::string(s.size, 'x'), s.event), s.queued) << s.what;
    if (s.queued) bytes += s.size;
    else dropped++;
    EXPECT_EQ(q.Bytes(), bytes) << s.what;
  }
  EXPECT_EQ(q.TakeDropped(), dropped);
  EXPECT_EQ(q.TakeDropped(), 0u);  // counted once

  // Lines come out in their order; with room again, events queue again.
  EXPECT_EQ(q.Pop().size(), 60u);
  EXPECT_EQ(q.Pop().size(), 60u);
  EXPECT_FALSE(q.Push("late event", true));  // the reply still fills the queue
  EXPECT_EQ(q.Pop().size(), 500u);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_TRUE(q.Push("event after the drain", true));
  EXPECT_EQ(q.Pop(), "event after the drain");
  EXPECT_EQ(q.TakeDropped(), 1u);
}

// A client that stops reading while a connection event is queued for each of many
// connections: the core keeps at most the bound (and one line) of them.
TEST(LineQueue, AStalledClientHoldsNoMoreThanTheBound) {
  LineQueue q;
  const std::string event(600, 'e');  // about one "request" event
  size_t queued = 0;
  for (int i = 0; i < 100000; i++) queued += q.Push(event, true);
  EXPECT_LE(q.Bytes(), LineQueue::kEventBound + event.size());
  EXPECT_EQ(queued, (LineQueue::kEventBound + event.size() - 1) / event.size());
  EXPECT_EQ(q.TakeDropped(), 100000 - queued);
}

}  // namespace
}  // namespace engine::app
