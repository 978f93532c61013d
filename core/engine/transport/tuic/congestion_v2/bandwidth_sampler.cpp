/*
 * Turns sent, acknowledged and lost packets into bandwidth and RTT samples and an estimate of ACK
 * aggregation. OnPacketSent stores a snapshot of the running totals under the packet number, and
 * OnCongestionEvent later looks those snapshots up, losses first and then ACKs. Each ACK found in
 * the map moves the totals and the reference times that later sends copy. Once the packets of an
 * event are done, OnAckEventEnd hands the newly acknowledged bytes to the aggregation tracker. Its
 * verdict decides whether an ACK point becomes a starting point for later samples.
 */
#include "core/engine/transport/tuic/congestion_v2/bandwidth_sampler.h"

#include <algorithm>

namespace engine::transport::tuic::congestion_v2 {

using congestion::kBitsPerByteSecond;
using congestion::kInfiniteBandwidth;
using congestion::MulDivSat;
using congestion::ToBytesSat;
using congestion::WindowBandwidth;

// An ack_time earlier than the latest point's overwrites that time without shifting the points; a
// later one moves the latest point down to slot 0 first.
void RecentAckPoints::Update(MonoTime ack_time, ByteCount total_bytes_acked) {
  if (ack_time < points_[1].ackTime) {
    points_[1].ackTime = ack_time;
  } else if (ack_time > points_[1].ackTime) {
    points_[0] = points_[1];
    points_[1].ackTime = ack_time;
  }
  points_[1].totalBytesAcked = total_bytes_acked;
}

ByteCount maxAckHeightTracker::Update(Bandwidth bandwidth_estimate, bool is_new_max_bandwidth,
                                      RoundTripCount round_trip_count, int64_t, int64_t, MonoTime ack_time,
                                      ByteCount bytes_acked) {
  if (reduceExtraAckedOnBandwidthIncrease && is_new_max_bandwidth) {
    // The higher bandwidth explains part of the old aggregation: enter the kept events again
    // with what the new rate leaves of them.
    const extraAckedEvent kept[3] = {maxAckHeightFilter.GetBest(), maxAckHeightFilter.GetSecondBest(),
                                     maxAckHeightFilter.GetThirdBest()};
    // The events are copied out above because the filter is emptied before they are entered again.
    maxAckHeightFilter.Clear();
    for (extraAckedEvent e : kept) {
      ByteCount expected = ToBytesSat(MulDivSat(bandwidth_estimate, uint64_t(std::max<MonoDuration>(e.timeDelta, 0)),
                                                kBitsPerByteSecond));
      // For example, 30000 bytes acknowledged over 10 ms at 16 Mbit/s leave 30000 - 20000 = 10000
      // extra; at 24 Mbit/s all 30000 are expected and the event is dropped.
      if (e.bytesAcked <= expected) continue;
      e.extraAcked = e.bytesAcked - expected;
      maxAckHeightFilter.Update(e, int64_t(e.round));
    }
  }
  // A start time of 0 means no epoch is open yet, so the first ACK opens one and reports nothing
  // extra.
  if (aggregationEpochStartTime == 0) {
    aggregationEpochBytes = bytes_acked;
    aggregationEpochStartTime = ack_time;
    return 0;
  }
  // The clamp matters because a negative interval would become a huge unsigned number in the
  // product below.
  MonoDuration since = std::max<MonoDuration>(ack_time - aggregationEpochStartTime, 0);
  ByteCount expected = ToBytesSat(MulDivSat(bandwidth_estimate, uint64_t(since), kBitsPerByteSecond));
  // The test uses the epoch's bytes before this ACK is added. At 16 Mbit/s with threshold 1, an
  // epoch of 3000 bytes ends after 2 ms (4000 expected). After 1 ms (2000 expected) it goes on,
  // and an ACK of 1500 gives 4500 - 2000 = 2500 extra.
  if (double(aggregationEpochBytes) <= ackAggregationBandwidthThreshold * double(expected)) {
    aggregationEpochBytes = bytes_acked;
    aggregationEpochStartTime = ack_time;
    return 0;
  }
  aggregationEpochBytes += bytes_acked;
  ByteCount extra = aggregationEpochBytes - expected;
  maxAckHeightFilter.Update(extraAckedEvent{extra, aggregationEpochBytes, since, round_trip_count},
                            int64_t(round_trip_count));
  return extra;
}

bandwidthSampler::bandwidthSampler(int64_t max_height_tracker_window_length)
    : tracker(max_height_tracker_window_length) {
  a0Candidates.Init(256);
}

void bandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance) return;
  overestimateAvoidance = true;
  // A higher threshold ends epochs sooner, so more ACKs report no extra bytes and OnAckEventEnd
  // gathers more A0 candidates.
  tracker.SetAckAggregationBandwidthThreshold(2.0);
}

void bandwidthSampler::OnPacketSent(MonoTime sent_time, int64_t packet_number, ByteCount bytes,
                                    ByteCount bytes_in_flight, bool retransmittable) {
  // This is recorded for packets that are not retransmittable too, since OnAppLimited uses it as
  // the end of its phase. Such packets enter neither the totals nor the map.
  lastSentPacket = packet_number;
  if (!retransmittable) return;
  totalBytesSent += bytes;
  // Sending after a quiet spell: the interval of the next samples starts now, not at an ACK
  // from before the pause.
  if (bytes_in_flight == 0) {
    lastAckedPacketAckTime = sent_time;
    if (overestimateAvoidance) {
      recentAckPoints.Clear();
      recentAckPoints.Update(sent_time, totalBytesAcked);
      a0Candidates.Clear();
      a0Candidates.PushBack(recentAckPoints.MostRecentPoint());
    }
    // The total already includes this packet and the reference time equals its own send time, so
    // its send rate stays infinite and the ACK rate alone decides its sample.
    totalBytesSentAtLastAckedPacket = totalBytesSent;
    lastAckedPacketSentTime = sent_time;
  }
  connectionStateMap.Emplace(packet_number,
                             connectionStateOnSentPacket{
                                 sent_time,
                                 bytes,
                                 totalBytesSentAtLastAckedPacket,
                                 lastAckedPacketSentTime,
                                 lastAckedPacketAckTime,
                                 {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost,
                                  bytes_in_flight + bytes},
                             });
}

congestionEventSample bandwidthSampler::OnCongestionEvent(MonoTime ack_time,
                                                          std::span<const component::quic::AckedPacketInfo> acked,
                                                          std::span<const component::quic::LostPacketInfo> lost,
                                                          Bandwidth max_bandwidth, RoundTripCount round_trip_count) {
  congestionEventSample out;
  SendTimeState last_lost_state;
  int64_t largest_lost = -1;
  for (const auto& l : lost) {
    SendTimeState s = OnPacketLost(int64_t(l.PacketNumber), l.BytesLost);
    if (s.isValid) last_lost_state = s;
    largest_lost = std::max(largest_lost, int64_t(l.PacketNumber));
  }
  SendTimeState last_acked_state;
  int64_t largest_acked = -1;
  for (const auto& a : acked) {
    bandwidthSample s = OnPacketAcknowledged(ack_time, int64_t(a.PacketNumber));
    largest_acked = std::max(largest_acked, int64_t(a.PacketNumber));
    // A packet without a stored state gives no sample, though its number still counts for
    // largest_acked.
    if (!s.stateAtSend.isValid) continue;
    last_acked_state = s.stateAtSend;
    if (s.rtt > 0 && (out.sampleRtt == 0 || s.rtt < out.sampleRtt)) out.sampleRtt = s.rtt;
    if (s.bandwidth > out.sampleMaxBandwidth) {
      out.sampleMaxBandwidth = s.bandwidth;
      // The flag belongs to the sample that set the maximum, not to the last packet of the event.
      out.sampleIsAppLimited = s.stateAtSend.isAppLimited;
    }
  }
  // The state comes from the higher packet number: with 7 lost and 9 acknowledged it is that of
  // the ACKs. It stays invalid if that side had no stored state.
  out.lastPacketSendState = largest_lost > largest_acked ? last_lost_state : last_acked_state;
  Bandwidth estimate = std::max(max_bandwidth, out.sampleMaxBandwidth);
  out.extraAcked = OnAckEventEnd(estimate, out.sampleMaxBandwidth > max_bandwidth, round_trip_count);
  return out;
}

ByteCount bandwidthSampler::OnAckEventEnd(Bandwidth bandwidth_estimate, bool is_new_max_bandwidth,
                                          RoundTripCount round_trip_count) {
  ByteCount newly_acked = totalBytesAcked - totalBytesAckedAfterLastAckEvent;
  // An event with losses alone must not touch the aggregation epoch.
  if (newly_acked == 0) return 0;
  totalBytesAckedAfterLastAckEvent = totalBytesAcked;
  ByteCount extra = tracker.Update(bandwidth_estimate, is_new_max_bandwidth, round_trip_count, lastSentPacket,
                                   lastAckedPacket, lastAckedPacketAckTime, newly_acked);
  // An ACK that the rate explains is a point a later sample may measure from.
  if (overestimateAvoidance && extra == 0) a0Candidates.PushBack(recentAckPoints.LessRecentPoint());
  return extra;
}

// Picks the last candidate whose total does not exceed the given one. With totals 1000, 3000 and
// 6000 and an argument of 4000 it takes 3000 and drops 1000. The chosen point stays at the front
// for later packets.
bool bandwidthSampler::ChooseA0Point(ByteCount total_bytes_acked, ackPoint* a0) {
  if (a0Candidates.Empty()) return false;
  // A lone candidate is used without comparing totals, and it is kept.
  if (a0Candidates.Len() == 1) {
    *a0 = a0Candidates.Front();
    return true;
  }
  for (size_t i = 1; i < a0Candidates.Len(); i++) {
    if (a0Candidates.Offset(i).totalBytesAcked > total_bytes_acked) {
      *a0 = a0Candidates.Offset(i - 1);
      for (size_t k = 0; k + 1 < i; k++) a0Candidates.PopFront();
      return true;
    }
  }
  *a0 = a0Candidates.Back();
  while (a0Candidates.Len() > 1) a0Candidates.PopFront();
  return true;
}

bandwidthSample bandwidthSampler::OnPacketAcknowledged(MonoTime ack_time, int64_t packet_number) {
  lastAckedPacket = packet_number;
  connectionStateOnSentPacket* p = connectionStateMap.GetEntry(packet_number);
  if (p == nullptr) return {};
  const connectionStateOnSentPacket sent = *p;
  totalBytesAcked += sent.size;
  // Packets sent from now on copy these three values as the start of their own send and ACK
  // intervals.
  totalBytesSentAtLastAckedPacket = sent.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = sent.sendTime;
  lastAckedPacketAckTime = ack_time;
  if (overestimateAvoidance) recentAckPoints.Update(ack_time, totalBytesAcked);
  // If 40 was the last packet sent when the phase was marked, the ACK of 40 leaves the phase on
  // and the ACK of 41 ends it.
  if (isAppLimited && (endOfAppLimitedPhase == -1 || endOfAppLimitedPhase < packet_number)) isAppLimited = false;

  bandwidthSample sample;
  sample.stateAtSend = sent.sendTimeState;
  // Without an earlier reference there is no interval to measure: the caller gets the send state,
  // but zero bandwidth and RTT.
  if (sent.lastAckedPacketSentTime == 0) return sample;
  // The rate the packet and those before it (since the last acknowledged one) went out at.
  Bandwidth send_rate = kInfiniteBandwidth;
  if (sent.sendTime > sent.lastAckedPacketSentTime) {
    send_rate = WindowBandwidth(sent.sendTimeState.totalBytesSent - sent.totalBytesSentAtLastAckedPacket,
                                sent.sendTime - sent.lastAckedPacketSentTime);
  }
  // The rate they arrived at: bytes acknowledged since the packet was sent over the ACK
  // interval.
  ackPoint a0{sent.lastAckedPacketAckTime, sent.sendTimeState.totalBytesAcked};
  if (overestimateAvoidance) {
    ackPoint chosen;
    if (ChooseA0Point(sent.sendTimeState.totalBytesAcked, &chosen)) a0 = chosen;
  }
  // WindowBandwidth would call a rate over no time infinite, so the sample stays at zero instead.
  if (ack_time <= a0.ackTime) return sample;
  Bandwidth ack_rate = WindowBandwidth(totalBytesAcked - a0.totalBytesAcked, ack_time - a0.ackTime);
  // The slower side wins: 30000 bytes sent in 10 ms (24 Mbit/s) but 20000 acknowledged in 10 ms
  // (16 Mbit/s) gives 16 Mbit/s.
  sample.bandwidth = std::min(send_rate, ack_rate);
  sample.rtt = ack_time - sent.sendTime;
  return sample;
}

// The bytes count as lost even when no state is stored. The entry is not removed here, so a late
// ACK can still find it until RemoveObsoletePackets drops it.
SendTimeState bandwidthSampler::OnPacketLost(int64_t packet_number, ByteCount bytes) {
  totalBytesLost += bytes;
  const connectionStateOnSentPacket* p = connectionStateMap.GetEntry(packet_number);
  return p != nullptr ? p->sendTimeState : SendTimeState{};
}

}  // namespace engine::transport::tuic::congestion_v2
