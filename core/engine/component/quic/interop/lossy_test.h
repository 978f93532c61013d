#pragma once
// A PacketConn for tests that drops a share of the datagrams read and holds back another
// share by one datagram (so they arrive out of order); the same share of the datagrams
// written is dropped too.

#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "core/engine/common/socket/conn.h"

namespace engine::component::quic::lossytest {

// A PacketConn over another that the tests' wrappers build on: all but reading and writing
// goes to the inner one.
class ForwardingPacketConn : public PacketConn {
 public:
  explicit ForwardingPacketConn(PacketConnPtr inner) : inner_(std::move(inner)) {}
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }

 protected:
  PacketConnPtr inner_;
};

class LossyPacketConn final : public ForwardingPacketConn {
 public:
  LossyPacketConn(PacketConnPtr inner, int drop_percent, int reorder_percent)
      : ForwardingPacketConn(std::move(inner)), drop_(drop_percent), reorder_(reorder_percent), rng_(12345) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      if (held_ && release_) {
        release_ = false;
        const size_t n = std::min(b.size(), held_->size());
        std::memcpy(b.data(), held_->data(), n);
        held_.reset();
        co_return Datagram{n, held_addr_};
      }
      auto r = co_await inner_->ReadFrom(b);
      if (!r) co_return r;
      const int roll = int(rng_() % 100);
      if (roll < drop_) {
        dropped++;
        continue;
      }
      if (!held_ && roll < drop_ + reorder_) {
        held_.emplace(b.begin(), b.begin() + r->n);
        held_addr_ = r->addr;
        continue;
      }
      // Deliver this one; the held one follows it.
      if (held_) release_ = true;
      co_return r;
    }
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (int(rng_() % 100) < drop_) {
      dropped++;
      co_return b.size();
    }
    co_return co_await inner_->WriteTo(b, std::move(addr));
  }
  uint64_t dropped = 0;

 private:
  int drop_, reorder_;
  std::minstd_rand rng_;
  std::optional<std::vector<uint8_t>> held_;
  NetAddr held_addr_;
  bool release_ = false;
};

inline PacketConnPtr Wrap(PacketConnPtr inner, int drop_percent, int reorder_percent) {
  return std::make_shared<LossyPacketConn>(std::move(inner), drop_percent, reorder_percent);
}

}  // namespace engine::component::quic::lossytest
