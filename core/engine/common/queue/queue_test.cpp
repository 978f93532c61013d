/*
 * Checks the queue's empty results, its oldest-first order and two ways to bound its length: Put
 * followed by Len and Pop, which locks once per step, and PutKeepingNewest, which locks once in
 * all. The threaded cases join their threads before the final checks.
 */
#include "core/engine/common/queue/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace engine::common::queue {
namespace {

TEST(Queue, EmptyGivesZeroValues) {
  Queue<std::string> q(10);
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  EXPECT_TRUE(q.Copy().empty());
  EXPECT_EQ(q.Len(), 0);
  q.Put();
  EXPECT_EQ(q.Len(), 0);
}

TEST(Queue, DelayHistoryKeepsTenNewest) {
  Queue<int> q(10);
  for (int sample = 1; sample <= 11; sample++) {
    q.Put(sample);
    // The eleventh Put makes Len 11, so one Pop drops sample 1 and leaves 2 to 11.
    if (q.Len() > 10) q.Pop();
  }
  std::vector<int> want;
  for (int i = 2; i <= 11; i++) want.push_back(i);
  EXPECT_EQ(q.Copy(), want);
  EXPECT_EQ(q.Last(), 11);
  q.Put(12, 13);
  EXPECT_EQ(q.Len(), 12);
  EXPECT_EQ(q.Pop(), 2);
}

// Writers that keep the newest ten leave no more than ten for a reader to see, whatever they
// interleave; the items kept are the last ones put.
TEST(Queue, PutKeepingNewestNeverHoldsMore) {
  Queue<int> q(10);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> most{0};
  // Only this thread stores to most, so its separate load and store lose no update.
  std::thread reader([&] {
    while (!stop.load()) most.store(std::max(most.load(), q.Len()));
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 5000; i++) q.PutKeepingNewest(w * 10000 + i, 10);
    });
  }
  for (auto& t : writers) t.join();
  stop.store(true);
  reader.join();
  EXPECT_LE(most.load(), 10);
  EXPECT_EQ(q.Len(), 10);
  // The first call trims eleven items to two; after the third, only -2 and -3 remain.
  for (int i = 1; i <= 3; i++) q.PutKeepingNewest(-i, 2);
  EXPECT_EQ(q.Copy(), (std::vector<int>{-2, -3}));
}

TEST(Queue, ConcurrentReadersAndWriter) {
  Queue<int> q(10);
  std::thread writer([&] {
    for (int i = 1; i <= 5000; i++) {
      q.Put(i);
      if (q.Len() > 10) q.Pop();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 5000; i++) {
      auto c = q.Copy();
      // Put and Pop change only the ends, so a snapshot stays consecutive even when it catches
      // eleven items between them.
      for (size_t k = 1; k < c.size(); k++) ASSERT_EQ(c[k], c[k - 1] + 1);
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(q.Last(), 5000);
}

}  // namespace
}  // namespace engine::common::queue
