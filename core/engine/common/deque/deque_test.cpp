/*
 * Drives the ring buffer through growth, wrapping, shrinking and clearing, and checks order,
 * length and capacity from outside. Reference counts show whether emptied slots let go of their
 * items, and death tests check the messages printed before an abort. The expected capacities
 * follow from the exact push and pop counts.
 */
#include "core/engine/common/deque/deque.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace engine::common::deque {
namespace {

TEST(Deque, GrowsAndShrinksByPowersOfTwo) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  for (int i = 1; i < 9; i++) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16);  // the ninth item doubled it
  // Five pops leave 4 of 9 items, and 4 * 4 == 16 triggers the halving.
  for (int i = 0; i < 5; i++) EXPECT_EQ(d.PopFront(), i);
  EXPECT_EQ(d.Len(), 4);
  EXPECT_EQ(d.Cap(), 8);  // a quarter full: halved
  while (d.Len() > 0) d.PopBack();
  EXPECT_EQ(d.Cap(), 8);  // never below the minimum
}

TEST(Deque, WrapAroundKeepsOrderAcrossResize) {
  Deque<std::string> d(8);
  int next_in = 0, next_out = 0;
  // Push and pop so that head and tail wrap several times, then force a grow while wrapped.
  for (int round = 0; round < 5; round++) {
    // Each round leaves one more item; in the fourth the buffer fills with head at 7, so the grow
    // must unwrap it.
    for (int i = 0; i < 6; i++) d.PushBack(std::to_string(next_in++));
    for (int i = 0; i < 5; i++) ASSERT_EQ(d.PopFront(), std::to_string(next_out++));
  }
  // 5 items in 16 slots plus 20 more make 25, hence 32.
  for (int i = 0; i < 20; i++) d.PushBack(std::to_string(next_in++));
  EXPECT_EQ(d.Cap(), 32);
  while (d.Len() > 0) ASSERT_EQ(d.PopFront(), std::to_string(next_out++));
  EXPECT_EQ(next_in, next_out);
}

TEST(Deque, PopBackTakesNewest) {
  Deque<int> d;
  for (int i = 0; i < 3; i++) d.PushBack(i);
  EXPECT_EQ(d.PopBack(), 2);
  EXPECT_EQ(d.PopFront(), 0);
  EXPECT_EQ(d.PopBack(), 1);
}

TEST(Deque, ClearResetsSlotsAndKeepsBuffer) {
  auto item = std::make_shared<int>(1);
  Deque<std::shared_ptr<int>> d;
  for (int i = 0; i < 6; i++) d.PushBack(item);
  for (int i = 0; i < 4; i++) d.PopFront();
  for (int i = 0; i < 4; i++) d.PushBack(item);  // wrapped: head > tail
  // Six stored copies and item itself; the four popped slots hold none.
  EXPECT_EQ(item.use_count(), 7);
  d.Clear();
  EXPECT_EQ(item.use_count(), 1);  // no slot keeps a reference
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 8);
  d.PushBack(item);
  EXPECT_EQ(d.Cap(), 8);
}

TEST(Deque, SwapAndMisuse) {
  Deque<int> d;
  for (int i = 0; i < 4; i++) d.PushBack(i);
  d.Swap(1, 1);
  d.Swap(0, 3);
  std::vector<int> got;
  while (d.Len() > 0) got.push_back(d.PopFront());
  EXPECT_EQ(got, (std::vector<int>{3, 1, 2, 0}));

  // Each death test runs in a child process, so d survives here and stays empty for the next
  // check.
  EXPECT_DEATH(d.PopFront(), "deque: PopFront\\(\\) called on empty queue");
  EXPECT_DEATH(d.PopBack(), "deque: PopBack\\(\\) called on empty queue");
  d.PushBack(1);
  EXPECT_DEATH(d.Swap(0, 1), "deque: index out of range 1 with length 1");
  EXPECT_DEATH(d.Swap(-1, 0), "deque: index out of range -1 with length 1");
}

}  // namespace
}  // namespace engine::common::deque
