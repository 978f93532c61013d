#pragma once
// The sliding window of received message counters: a counter is taken once, and one too far
// behind the highest seen is refused. A ring of 64-bit blocks; moving the front clears only
// the blocks it passes (RFC 6479).

#include <array>
#include <cstdint>

namespace engine::transport::wireguard {

class ReplayWindow {
 public:
  static constexpr uint64_t kBlocks = 64;
  // Counters this far behind the highest are still taken.
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;

  void Reset() {
    last_ = 0;
    blocks_.fill(0);
  }
  // True when counter is new (and now taken); `limit` is the first counter never taken.
  bool Accept(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    const uint64_t block = counter >> 6;
    if (counter > last_) {
      const uint64_t current = last_ >> 6;
      uint64_t diff = block - current;
      if (diff > kBlocks) diff = kBlocks;
      for (uint64_t i = 1; i <= diff; ++i) blocks_[(current + i) % kBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    uint64_t& b = blocks_[block % kBlocks];
    const uint64_t bit = uint64_t(1) << (counter & 63);
    if (b & bit) return false;
    b |= bit;
    return true;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> blocks_{};
};

}  // namespace engine::transport::wireguard
