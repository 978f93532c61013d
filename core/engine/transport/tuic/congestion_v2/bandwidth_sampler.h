#pragma once
// The delivery-rate sampler of the second-generation BBR sender. Each packet sent keeps the
// connection's totals at its send time in a queue indexed by packet number; its ACK turns
// them into a sample: the bytes delivered since the packet was sent over the time between
// the two ACKs, capped by the rate it was sent at. The sampler also tracks ACK aggregation
// (bytes acknowledged beyond what the bandwidth estimate explains) and, when asked, avoids
// overestimates after aggregated ACKs by measuring from an older ACK point.

#include <cstdint>
#include <span>

#include "core/engine/transport/tuic/congestion/units.h"
#include "core/engine/transport/tuic/congestion_v2/containers.h"

namespace engine::transport::tuic::congestion_v2 {

using congestion::Bandwidth;
using congestion::ByteCount;
using congestion::MonoDuration;
using congestion::MonoTime;
using RoundTripCount = uint64_t;

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  // Including the packet itself.
  ByteCount bytesInFlight = 0;
};

struct connectionStateOnSentPacket {
  MonoTime sendTime = 0;
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  MonoTime lastAckedPacketSentTime = 0;
  MonoTime lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

struct bandwidthSample {
  Bandwidth bandwidth = 0;
  MonoDuration rtt = 0;
  SendTimeState stateAtSend;
};

struct ackPoint {
  MonoTime ackTime = 0;
  ByteCount totalBytesAcked = 0;
};

// The two most recent ACK points: an ACK that arrives in the same instant as the last one
// only moves the total.
class RecentAckPoints {
 public:
  void Update(MonoTime ack_time, ByteCount total_bytes_acked);
  void Clear() { points_[0] = points_[1] = {}; }
  const ackPoint& MostRecentPoint() const { return points_[1]; }
  // The less recent point when it holds a total, else the most recent one.
  const ackPoint& LessRecentPoint() const { return points_[0].totalBytesAcked != 0 ? points_[0] : points_[1]; }

 private:
  ackPoint points_[2];
};

struct extraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  MonoDuration timeDelta = 0;
  RoundTripCount round = 0;
};

struct CompareExtraAcked {
  int operator()(const extraAckedEvent& a, const extraAckedEvent& b) const {
    return a.extraAcked < b.extraAcked ? -1 : a.extraAcked > b.extraAcked ? 1 : 0;
  }
};

// The largest ACK aggregation over the last round trips: within an epoch, the bytes
// acknowledged beyond bandwidth × the epoch's time. An epoch ends once the ACKs fall back to
// the rate the bandwidth explains (times the threshold).
class maxAckHeightTracker {
 public:
  explicit maxAckHeightTracker(int64_t window) : maxAckHeightFilter(window) {}
  ByteCount Get() const { return maxAckHeightFilter.GetBest().extraAcked; }
  ByteCount Update(Bandwidth bandwidth_estimate, bool is_new_max_bandwidth, RoundTripCount round_trip_count,
                   int64_t last_sent_packet, int64_t last_acked_packet, MonoTime ack_time, ByteCount bytes_acked);
  void SetAckAggregationBandwidthThreshold(double t) { ackAggregationBandwidthThreshold = t; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) { reduceExtraAckedOnBandwidthIncrease = on; }
  void Reset(ByteCount new_height, RoundTripCount new_time) {
    maxAckHeightFilter.Reset(extraAckedEvent{new_height, 0, 0, new_time}, int64_t(new_time));
  }
  const WindowedFilter<extraAckedEvent, CompareExtraAcked>& Filter() const { return maxAckHeightFilter; }

 private:
  WindowedFilter<extraAckedEvent, CompareExtraAcked> maxAckHeightFilter;
  MonoTime aggregationEpochStartTime = 0;
  ByteCount aggregationEpochBytes = 0;
  double ackAggregationBandwidthThreshold = 1.0;
  bool reduceExtraAckedOnBandwidthIncrease = false;
};

// What one ACK frame (or loss time-out) gave the sampler.
struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  MonoDuration sampleRtt = 0;  // 0: none
  SendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

class bandwidthSampler {
 public:
  explicit bandwidthSampler(int64_t max_height_tracker_window_length);

  void OnPacketSent(MonoTime sent_time, int64_t packet_number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool retransmittable);
  congestionEventSample OnCongestionEvent(MonoTime ack_time, std::span<const component::quic::AckedPacketInfo> acked,
                                          std::span<const component::quic::LostPacketInfo> lost,
                                          Bandwidth max_bandwidth, RoundTripCount round_trip_count);
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSentPacket;
  }
  void RemoveObsoletePackets(int64_t least_unacked) { connectionStateMap.RemoveUpTo(least_unacked); }
  void EnableOverestimateAvoidance();
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) { tracker.SetReduceExtraAckedOnBandwidthIncrease(on); }
  void ResetMaxAckHeightTracker(ByteCount new_height, RoundTripCount new_time) { tracker.Reset(new_height, new_time); }

  ByteCount MaxAckHeight() const { return tracker.Get(); }
  bool IsAppLimited() const { return isAppLimited; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked; }
  ByteCount TotalBytesLost() const { return totalBytesLost; }
  bool OverestimateAvoidance() const { return overestimateAvoidance; }
  const packetNumberIndexedQueue<connectionStateOnSentPacket>& States() const { return connectionStateMap; }
  const maxAckHeightTracker& Tracker() const { return tracker; }
  size_t A0Candidates() const { return a0Candidates.Len(); }

 private:
  bandwidthSample OnPacketAcknowledged(MonoTime ack_time, int64_t packet_number);
  SendTimeState OnPacketLost(int64_t packet_number, ByteCount bytes);
  ByteCount OnAckEventEnd(Bandwidth bandwidth_estimate, bool is_new_max_bandwidth, RoundTripCount round_trip_count);
  bool ChooseA0Point(ByteCount total_bytes_acked, ackPoint* a0);

  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  MonoTime lastAckedPacketSentTime = 0;
  MonoTime lastAckedPacketAckTime = 0;
  int64_t lastSentPacket = -1;
  int64_t lastAckedPacket = -1;
  bool isAppLimited = false;
  int64_t endOfAppLimitedPhase = -1;
  packetNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap;
  RecentAckPoints recentAckPoints;
  RingBuffer<ackPoint> a0Candidates;
  maxAckHeightTracker tracker;
  ByteCount totalBytesAckedAfterLastAckEvent = 0;
  bool overestimateAvoidance = false;
};

}  // namespace engine::transport::tuic::congestion_v2
