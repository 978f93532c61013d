// The bridge queue between a node's threads and the loop: its bound and the drop reports on a
// fake clock, batches in arrival order, producers on other threads waking the loop.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/engine/adapter/outbound/zerotier/bridge.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound::zerotier {
namespace {

using namespace std::chrono_literals;

// Stores `n` in the payload, high byte first, so a test can recognise the frame later: 9999
// becomes 00 00 27 0F.
Frame FrameNo(uint32_t n) {
  Frame f;
  f.NetworkID = 0x8056c2e21c000001ull;
  f.EtherType = 0x0800;
  f.Payload = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return f;
}
// Reverses FrameNo. The payload must hold at least four bytes, since the indexes are not checked.
uint32_t NumberOf(const Frame& f) {
  return uint32_t(f.Payload[0]) << 24 | uint32_t(f.Payload[1]) << 16 | uint32_t(f.Payload[2]) << 8 | f.Payload[3];
}

TEST(ZeroTierBridge, OverflowIsReportedOncePerInterval) {
  auto logs = *log::Subscribe();
  SteadyTime now = SteadyTime() + 1h;
  // The counter reads `now` by reference, so its time moves only when the test advances it.
  auto drops = std::make_shared<DropCounter>([&] { return now; });
  auto queue = BridgeQueue::New();
  auto runtime = std::make_shared<int>(1);
  auto callback = NewFrameCallback(queue, drops, runtime, "zt");
  for (uint32_t i = 0; i < kBridgeQueueFrames; i++) callback(FrameNo(i));
  EXPECT_EQ(queue->Size(), 2048u);
  // Empties the subscription on each call, so a result holds only the reports logged since the
  // previous call; other log lines are skipped.
  auto reports = [&] {
    std::vector<std::string> out;
    while (auto e = logs->TryReceive()) {
      if (e->Payload.find("bridge queue is full") != std::string::npos) out.push_back(e->Payload);
    }
    return out;
  };
  EXPECT_TRUE(reports().empty()) << "a queue with room drops nothing";
  callback(FrameNo(9999));
  EXPECT_EQ(reports(), (std::vector<std::string>{"[ZeroTier](zt) dropped 1 inbound frames because the bridge queue is full"}))
      << "the first drop is reported at once";
  // 500 steps of 10 ms make 5 s, half the interval, so all these drops are counted and none is
  // reported.
  for (int i = 0; i < 500; i++) {
    now += 10ms;
    callback(FrameNo(9999));
  }
  EXPECT_TRUE(reports().empty()) << "drops within 10 s are summed";
  // Now 15 s after the first report: the 500 held drops and this one make 501.
  now += 10s;
  callback(FrameNo(9999));
  EXPECT_EQ(reports(), (std::vector<std::string>{"[ZeroTier](zt) dropped 501 inbound frames because the bridge queue is full"}));
  // The clock has not moved since the last report, so this drop stays in the counter.
  callback(FrameNo(9999));
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(queue->Size(), 2048u) << "dropped frames never entered";
  queue->Close();
  // Goes past the interval with one drop still held, so a counted drop would be reported here;
  // silence shows that the callback skipped the counter.
  now += 20s;
  callback(FrameNo(9999));
  EXPECT_TRUE(reports().empty()) << "frames after the close are no overflow";
  log::UnSubscribe(logs);
}

TEST(ZeroTierBridge, BatchesInArrivalOrder) {
  auto queue = BridgeQueue::New();
  auto runtime = std::make_shared<int>(1);
  for (uint32_t i = 0; i < 150; i++) ASSERT_TRUE(queue->TryPush({runtime, FrameNo(i)}));
  std::vector<size_t> sizes;
  std::vector<uint32_t> order;
  RunUntilComplete([&]() -> awaitable<void> {
    std::vector<InboundFrame> batch;
    batch.reserve(kBridgeBatchFrames);
    // The size is checked first because this context has no deadline, and taking from an empty
    // open queue would wait.
    while (queue->Size() > 0) {
      EXPECT_TRUE(co_await queue->TakeBatch(Context{}, batch));
      sizes.push_back(batch.size());
      for (const auto& f : batch) {
        EXPECT_EQ(f.Runtime, runtime);
        order.push_back(NumberOf(f.Frame));
      }
      // TakeBatch appends, so without this the recorded sizes would grow: 64, 128, 150.
      batch.clear();
    }
    // An empty queue waits; the context's end releases the wait.
    auto [ctx, cancel] = WithTimeout(Context{}, 20ms);
    EXPECT_FALSE(co_await queue->TakeBatch(ctx, batch));
    cancel();
    EXPECT_TRUE(batch.empty());
    queue->Close();
    EXPECT_FALSE(queue->TryPush({runtime, FrameNo(1)}));
    EXPECT_FALSE(co_await queue->TakeBatch(Context{}, batch)) << "a closed, empty queue ends the loop";
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 22}));
  ASSERT_EQ(order.size(), 150u);
  for (uint32_t i = 0; i < 150; i++) EXPECT_EQ(order[i], i);
}

TEST(ZeroTierBridge, APushFromAnotherThreadWakesTheLoop) {
  auto queue = BridgeQueue::New();
  auto runtime = std::make_shared<int>(2);
  std::thread producer;
  std::vector<InboundFrame> batch;
  // No deadline on the wait: only the push's wake-up can end it.
  const bool ok = RunFor(30s, [&]() -> awaitable<void> {
    // The producer holds its push until the loop sleeps, so the frame has to arrive through the
    // posted wake-up and cannot already be queued when TakeBatch looks.
    producer = std::thread([&] {
      while (!queue->LoopWaiting()) std::this_thread::yield();
      EXPECT_TRUE(queue->TryPush({runtime, FrameNo(7)}));
    });
    EXPECT_TRUE(co_await queue->TakeBatch(Context{}, batch));
  });
  // Joined before the assertions, since a failed one returns early and destroying a joinable
  // thread ends the program.
  producer.join();
  ASSERT_TRUE(ok);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(NumberOf(batch[0].Frame), 7u);
}

TEST(ZeroTierBridge, ProducerThreadsWakeTheLoop) {
  constexpr int kThreads = 4, kEach = 3000;
  auto queue = BridgeQueue::New(256);  // small, so the producers also meet a full queue
  auto drops = std::make_shared<DropCounter>();
  auto runtime = std::make_shared<int>(1);
  std::atomic<int> dropped{0};
  std::atomic<int> finished{0};
  std::vector<std::vector<uint32_t>> seen(kThreads);
  const bool ok = RunFor(60s, [&]() -> awaitable<void> {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // The thread goes in the high 16 bits and its frame index in the low 16, where 2999
          // fits: thread 2, frame 5 is 0x00020005.
          if (!queue->TryPush({runtime, FrameNo(uint32_t(t) << 16 | uint32_t(i))})) dropped++;
          if (i % 64 == 0) std::this_thread::yield();
        }
        finished++;
      });
    }
    std::vector<InboundFrame> batch;
    int received = 0;
    for (;;) {
      // The deadline lets the loop look at `finished` again; after the last push nothing else
      // would wake it.
      auto [ctx, cancel] = WithTimeout(Context{}, 50ms);
      const bool got = co_await queue->TakeBatch(ctx, batch);
      cancel();
      if (got) {
        EXPECT_LE(batch.size(), kBridgeBatchFrames);
        for (const auto& f : batch) {
          const uint32_t n = NumberOf(f.Frame);
          seen[n >> 16].push_back(n & 0xFFFF);
        }
        received += int(batch.size());
        batch.clear();
      } else if (finished == kThreads && queue->Size() == 0) {
        // `finished` is read before the size: once it reaches 4 no push can follow, so an empty
        // queue stays empty.
        break;
      }
    }
    for (auto& p : producers) p.join();
    // Each of the 12000 pushes must end up either received or refused, so a lost or doubled frame
    // breaks the sum.
    EXPECT_EQ(received + dropped, kThreads * kEach);
    EXPECT_GT(received, 0);
  });
  ASSERT_TRUE(ok);
  // Refused frames leave gaps in a producer's numbers, so the check is for rising order and not
  // for a full sequence.
  for (const auto& s : seen) EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "each producer's frames stay in order";
}

}  // namespace
}  // namespace engine::adapter::outbound::zerotier
