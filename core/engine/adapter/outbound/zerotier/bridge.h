#pragma once
// The bridge between a ZeroTier node and the engine loop: the node hands each Ethernet frame of
// the network to a callback on its own threads, which must never wait. The callback puts the
// frame into a bounded queue (2048 frames); the loop takes them in batches of up to 64 under
// one lock acquisition. A frame that finds the queue full is dropped and counted: the first
// drop is reported at once, later ones are summed and reported with the first drop that comes
// 10 s or more after the last report.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::adapter::outbound::zerotier {

struct Frame {
  uint64_t NetworkID = 0;
  uint64_t Source = 0;       // MAC, 48 bits
  uint64_t Destination = 0;  // MAC, 48 bits
  uint16_t EtherType = 0;
  std::vector<uint8_t> Payload;  // the queue's once the callback took it
};

// A frame with the runtime whose node delivered it, so frames of a replaced runtime can be
// told apart.
struct InboundFrame {
  std::shared_ptr<const void> Runtime;
  zerotier::Frame Frame;
};

inline constexpr size_t kBridgeQueueFrames = 2048;
inline constexpr size_t kBridgeBatchFrames = 64;
inline constexpr Duration kDropReportInterval = std::chrono::seconds(10);

// Drops since the last report, one counter per runtime; safe from any thread.
class DropCounter {
 public:
  explicit DropCounter(std::function<SteadyTime()> now = [] { return SteadyClock::now(); }) : now_(std::move(now)) {}
  // Counts one drop; the number to report now, or 0.
  uint64_t Drop();

 private:
  std::function<SteadyTime()> now_;
  std::mutex mu_;
  uint64_t count_ = 0;
  bool reported_ = false;
  SteadyTime last_{};
};

class BridgeQueue : public std::enable_shared_from_this<BridgeQueue> {
 public:
  static std::shared_ptr<BridgeQueue> New(size_t capacity = kBridgeQueueFrames);

  // Any thread; never waits. False when the queue is full or closed.
  bool TryPush(InboundFrame frame);
  // On the loop: waits for a frame, then appends it and as many more as are queued, up to
  // `max` in all, to `out`. False when the context ended or the queue closed and is empty.
  awaitable<bool> TakeBatch(Context ctx, std::vector<InboundFrame>& out, size_t max = kBridgeBatchFrames);
  // Pushes fail from now on; the loop takes what is left.
  void Close();
  size_t Size();
  bool Closed();
  // True while the loop sleeps waiting for a frame.
  bool LoopWaiting();

 private:
  explicit BridgeQueue(size_t capacity) : slots_(capacity) {}

  std::mutex mu_;
  std::vector<InboundFrame> slots_;  // a ring
  size_t head_ = 0, count_ = 0;
  bool closed_ = false;
  bool waiting_ = false;  // the loop sleeps on wake_ and a push must post a wake-up
  WaitQueue wake_;        // loop only
};

// The node's frame callback for one runtime: queue the frame, or count it dropped and log
// "[ZeroTier](%s) dropped %d inbound frames because the bridge queue is full". Frames that
// come after the queue was closed (the outbound closes) are dropped without a count.
std::function<void(Frame)> NewFrameCallback(std::shared_ptr<BridgeQueue> queue, std::shared_ptr<DropCounter> drops,
                                            std::shared_ptr<const void> runtime, std::string outbound);

}  // namespace engine::adapter::outbound::zerotier
