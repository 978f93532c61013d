/*
 * Carries frames from the node's callback through a fixed ring to a coroutine on the loop, with
 * one mutex over the ring and its flags. A push posts a wake-up only when it finds the loop
 * asleep, so pushes to a busy loop post nothing. Closing wakes a sleeping loop the same way, and
 * frames still queued are handed out before the end is reported.
 */
#include "core/engine/adapter/outbound/zerotier/bridge.h"

#include "core/engine/log/log.h"

namespace engine::adapter::outbound::zerotier {

uint64_t DropCounter::Drop() {
  const SteadyTime now = now_();
  std::lock_guard lock(mu_);
  count_++;
  // Returning 0 leaves `count_` standing, so these drops are added to the next report.
  if (reported_ && now - last_ < kDropReportInterval) return 0;
  const uint64_t n = count_;
  count_ = 0;
  last_ = now;
  reported_ = true;
  return n;
}

std::shared_ptr<BridgeQueue> BridgeQueue::New(size_t capacity) {
  // A capacity of 0 becomes 1, because the ring index is taken modulo the slot count.
  return std::shared_ptr<BridgeQueue>(new BridgeQueue(capacity == 0 ? 1 : capacity));
}

bool BridgeQueue::TryPush(InboundFrame frame) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == slots_.size()) return false;
    // With 4 slots, `head_` 3 and `count_` 2, the frame goes into slot (3 + 2) % 4 = 1.
    slots_[(head_ + count_) % slots_.size()] = std::move(frame);
    count_++;
    wake = std::exchange(waiting_, false);
  }
  // The loop cannot miss this: it sets `waiting_` and suspends without giving the loop away in
  // between, so the posted wake-up runs after it sleeps.
  if (wake) {
    Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake_.NotifyAll();
    });
  }
  return true;
}

awaitable<bool> BridgeQueue::TakeBatch(Context ctx, std::vector<InboundFrame>& out, size_t max) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) {
        const size_t n = std::min(count_, max == 0 ? size_t(1) : max);
        for (size_t i = 0; i < n; i++) {
          out.push_back(std::move(slots_[head_]));
          slots_[head_] = InboundFrame{};  // the slot lets go of its payload
          head_ = (head_ + 1) % slots_.size();
        }
        count_ -= n;
        co_return true;
      }
      // Tested only once the ring is found empty, so frames queued before the close still come
      // out.
      if (closed_) co_return false;
      waiting_ = true;
    }
    if (auto r = co_await wake_.Wait(ctx); !r) {
      // Clearing the flag keeps a later push from posting a wake-up for a loop that no longer
      // waits.
      std::lock_guard lock(mu_);
      waiting_ = false;
      co_return false;
    }
  }
}

void BridgeQueue::Close() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake = std::exchange(waiting_, false);
  }
  if (wake) {
    Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake_.NotifyAll();
    });
  }
}

bool BridgeQueue::LoopWaiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool BridgeQueue::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t BridgeQueue::Size() {
  std::lock_guard lock(mu_);
  return count_;
}

std::function<void(Frame)> NewFrameCallback(std::shared_ptr<BridgeQueue> queue, std::shared_ptr<DropCounter> drops,
                                            std::shared_ptr<const void> runtime, std::string outbound) {
  return [queue = std::move(queue), drops = std::move(drops), runtime = std::move(runtime),
          outbound = std::move(outbound)](Frame frame) {
    if (queue->TryPush(InboundFrame{runtime, std::move(frame)}) || queue->Closed()) return;
    if (const uint64_t n = drops->Drop()) {
      log::Warnln("[ZeroTier](%s) dropped %d inbound frames because the bridge queue is full", outbound, n);
    }
  };
}

}  // namespace engine::adapter::outbound::zerotier
