#pragma once
// A test driver for the congestion senders: a fake RTT estimate the test sets, and a script
// of sends, ACK frames, losses and loss time-outs that calls a sender the way the QUIC
// connection does (per-packet calls, then one OnCongestionEventEx per frame or time-out).

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/engine/component/quic/congestion.h"

namespace engine::congestion_test {

using component::quic::AckedPacketInfo;
using component::quic::ByteCount;
using component::quic::LostPacketInfo;
using component::quic::MonoDuration;
using component::quic::MonoTime;

class FakeRTTStats final : public component::quic::RTTStatsProvider {
 public:
  MonoDuration LatestRTT() const override { return latest; }
  MonoDuration MaxAckDelay() const override { return 0; }
  MonoDuration MeanDeviation() const override { return 0; }
  MonoDuration MinRTT() const override { return min; }
  MonoDuration PTO(bool) const override { return smoothed * 3; }
  void SetInitialRTT(MonoDuration) override {}
  void SetMaxAckDelay(MonoDuration) override {}
  MonoDuration SmoothedRTT() const override { return smoothed; }
  void UpdateRTT(MonoDuration d, MonoDuration, MonoTime) override { Set(d); }
  // One sample as all three figures move: latest = d, min the smaller, smoothed 7/8 + 1/8.
  void Set(MonoDuration d) {
    latest = d;
    if (min == 0 || d < min) min = d;
    smoothed = smoothed == 0 ? d : (smoothed * 7 + d) / 8;
  }
  MonoDuration latest = 0, min = 0, smoothed = 0;
};

class SenderScript {
 public:
  static constexpr MonoTime kStart = 1'000'000'000'000;  // an instant well past 0 ("never")

  explicit SenderScript(component::quic::CongestionControl* cc) : cc_(cc) {
    cc_->SetRTTStatsProvider(&rtt);
    ex_ = dynamic_cast<component::quic::CongestionControlEx*>(cc);
  }

  // Sends n packets of `bytes` each at the current time; returns the first number.
  uint64_t Send(int n, ByteCount bytes) {
    uint64_t first = next_pn_;
    for (int i = 0; i < n; i++) {
      cc_->OnPacketSent(now, in_flight, next_pn_, bytes, true);
      sent_[next_pn_] = bytes;
      in_flight += bytes;
      next_pn_++;
    }
    return first;
  }
  // Sends while the window and the pacer allow, at most `limit` packets; returns the count.
  int SendWhileAllowed(ByteCount bytes, int limit = 100000) {
    int n = 0;
    while (n < limit && cc_->CanSend(in_flight) && cc_->HasPacingBudget(now)) {
      Send(1, bytes);
      n++;
    }
    return n;
  }
  // One ACK frame for `acked` and the losses in `lost`, with an RTT sample when rtt_sample > 0.
  void AckFrame(const std::vector<uint64_t>& acked, const std::vector<uint64_t>& lost = {},
                MonoDuration rtt_sample = 0) {
    ByteCount prior = in_flight;
    if (rtt_sample > 0) {
      rtt.Set(rtt_sample);
      cc_->MaybeExitSlowStart();
    }
    std::vector<AckedPacketInfo> a;
    std::vector<LostPacketInfo> l;
    for (uint64_t pn : lost) {
      auto it = sent_.find(pn);
      if (it == sent_.end()) continue;
      cc_->OnCongestionEvent(pn, it->second, prior);
      l.push_back({pn, it->second});
      in_flight -= it->second;
      sent_.erase(it);
    }
    for (uint64_t pn : acked) {
      auto it = sent_.find(pn);
      if (it == sent_.end()) continue;
      cc_->OnPacketAcked(pn, it->second, prior, now);
      a.push_back({pn, it->second, now});
      in_flight -= it->second;
      sent_.erase(it);
    }
    if (ex_ != nullptr && (!a.empty() || !l.empty())) ex_->OnCongestionEventEx(prior, now, a, l);
  }
  void LossTimeout(const std::vector<uint64_t>& lost) { AckFrame({}, lost); }
  // Every packet from `from` up to the last one sent.
  std::vector<uint64_t> Range(uint64_t from, uint64_t to_excl) const {
    std::vector<uint64_t> v;
    for (uint64_t pn = from; pn < to_excl; pn++) v.push_back(pn);
    return v;
  }
  uint64_t NextPacketNumber() const { return next_pn_; }
  void Advance(MonoDuration d) { now += d; }

  FakeRTTStats rtt;
  MonoTime now = kStart;
  ByteCount in_flight = 0;

 private:
  component::quic::CongestionControl* cc_;
  component::quic::CongestionControlEx* ex_ = nullptr;
  uint64_t next_pn_ = 0;
  std::map<uint64_t, ByteCount> sent_;
};

}  // namespace engine::congestion_test
