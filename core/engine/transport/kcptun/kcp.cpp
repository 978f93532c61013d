/*
 * Carries a byte stream in numbered segments over a path that may lose, repeat or reorder
 * datagrams. Send cuts data into snd_queue_; Flush numbers what the windows allow, moves it to
 * snd_buf_ and packs acknowledgements, probes and due segments into datagrams for out_. Input
 * removes acknowledged segments from snd_buf_, sorts arriving data into rcv_buf_ and notes what to
 * acknowledge, and Recv copies out what has become contiguous in rcv_queue_. There is no timer
 * inside: the caller passes the time in and must call Flush regularly, or nothing is resent.
 */
#include "core/engine/transport/kcptun/kcp.h"

#include <algorithm>
#include <cstring>

#include "core/engine/transport/mux/wire.h"

namespace engine::transport::kcptun {

namespace {

constexpr uint32_t kRtoNoDelay = 30, kRtoMin = 100, kRtoMax = 60000;
constexpr uint32_t kAskSend = 1, kAskTell = 2;
constexpr uint32_t kWndRcvMin = 128;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000, kProbeLimit = 120000;
// A message of more fragments than this cannot be reassembled by a peer's default window.
constexpr uint32_t kMaxFragments = 255;

// Signed distance between 32-bit counters that wrap around: Diff(2, 0xFFFFFFFE) is 4, where a
// plain comparison would call 2 the earlier one. It holds only while the two are less than 2^31
// apart.
inline int32_t Diff(uint32_t later, uint32_t earlier) { return int32_t(later - earlier); }

}  // namespace

using mux::wire::GetU16LE;
using mux::wire::GetU32LE;
using mux::wire::PutU16LE;
using mux::wire::PutU32LE;

void PutKcpSegmentHeader(uint8_t* p, const KcpSegmentHeader& h) {
  PutU32LE(p, h.conv);
  p[4] = h.cmd;
  p[5] = h.frg;
  PutU16LE(p + 6, h.wnd);
  PutU32LE(p + 8, h.ts);
  PutU32LE(p + 12, h.sn);
  PutU32LE(p + 16, h.una);
  PutU32LE(p + 20, h.len);
}

bool ParseKcpSegmentHeader(std::span<const uint8_t> in, KcpSegmentHeader& h) {
  if (in.size() < kKcpOverhead) return false;
  const uint8_t* p = in.data();
  h.conv = GetU32LE(p);
  h.cmd = p[4];
  h.frg = p[5];
  h.wnd = GetU16LE(p + 6);
  h.ts = GetU32LE(p + 8);
  h.sn = GetU32LE(p + 12);
  h.una = GetU32LE(p + 16);
  h.len = GetU32LE(p + 20);
  return true;
}

Kcp::Kcp(uint32_t conv, Output out) : conv_(conv), out_(std::move(out)) { buffer_.resize(mtu_); }

// Each segment sits in exactly one of the four lists or in the pool, so each is deleted once.
Kcp::~Kcp() {
  for (auto* q : {&snd_queue_, &rcv_queue_, &snd_buf_, &rcv_buf_}) {
    for (Segment* s : *q) delete s;
  }
  for (Segment* s : free_) delete s;
}

Kcp::Segment* Kcp::NewSegment() {
  if (free_.empty()) {
    auto* s = new Segment;
    s->data.reserve(mss_);
    return s;
  }
  Segment* s = free_.back();
  free_.pop_back();
  return s;
}

void Kcp::FreeSegment(Segment* s) {
  s->data.clear();
  // The pool holds what one full window needs; more goes back to the heap.
  if (free_.size() < 4096) {
    free_.push_back(s);
  } else {
    delete s;
  }
}

bool Kcp::Send(std::span<const uint8_t> data) {
  // Only the unsent queue may be topped up; segments in snd_buf_ already have a number and may be
  // on their way.
  if (stream_ && !snd_queue_.empty()) {
    Segment* last = snd_queue_.back();
    if (last->data.size() < mss_) {
      size_t extend = std::min<size_t>(data.size(), mss_ - last->data.size());
      last->data.insert(last->data.end(), data.begin(), data.begin() + extend);
      data = data.subspan(extend);
    }
    if (data.empty()) return true;
  }
  size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
  if (!stream_ && count > kMaxFragments) return false;
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    size_t size = std::min<size_t>(data.size(), mss_);
    Segment* s = NewSegment();
    s->data.assign(data.begin(), data.begin() + size);
    // Fragments count down to the end of the message: three pieces get 2, 1, 0.
    s->frg = stream_ ? 0 : uint32_t(count - i - 1);
    snd_queue_.push_back(s);
    data = data.subspan(size);
  }
  return true;
}

size_t Kcp::Recv(std::span<uint8_t> b) {
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (n < b.size() && !rcv_queue_.empty()) {
    Segment* s = rcv_queue_.front();
    size_t take = std::min(b.size() - n, s->data.size() - rcv_off_);
    std::memcpy(b.data() + n, s->data.data() + rcv_off_, take);
    n += take;
    rcv_off_ += take;
    if (rcv_off_ < s->data.size()) break;
    rcv_off_ = 0;
    rcv_queue_.pop_front();
    FreeSegment(s);
  }
  // Must come before the test below: segments waiting in rcv_buf_ may fill the queue again, and
  // then there is no opening to announce.
  MoveReady();
  // The window had closed and opens again: tell the peer at the next flush.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

// Moves the unbroken run only: with rcv_nxt_ at 5 and 5, 6 and 8 buffered, 5 and 6 move, 8 stays
// and rcv_nxt_ becomes 7. That number goes to the peer as una, so it must not pass a gap.
void Kcp::MoveReady() {
  while (!rcv_buf_.empty()) {
    Segment* s = rcv_buf_.front();
    if (s->sn != rcv_nxt_ || rcv_queue_.size() >= rcv_wnd_) break;
    rcv_buf_.pop_front();
    rcv_queue_.push_back(s);
    ++rcv_nxt_;
  }
}

// A first sample of 100 gives srtt 100, rttval 50 and, with interval_ below 200, an RTO of 100 + 4
// * 50 = 300. A following 180 gives rttval 57, srtt 110 and an RTO of 338.
void Kcp::UpdateAck(int32_t rtt) {
  // The peer echoes our timestamps, but a forged or stale one can claim any delay: the
  // estimates are bounded so that their arithmetic cannot overflow.
  constexpr int64_t kMaxEstimate = 1 << 24;
  const int64_t sample = std::min<int64_t>(rtt, kMaxEstimate);
  int64_t srtt = rx_srtt_, rttval = rx_rttval_;
  if (srtt == 0) {
    srtt = sample;
    rttval = sample / 2;
  } else {
    const int64_t delta = sample > srtt ? sample - srtt : srtt - sample;
    rttval = (3 * rttval + delta) / 4;
    srtt = (7 * srtt + sample) / 8;
    // Zero stands for "no sample yet", so a running estimate must not fall to it.
    if (srtt < 1) srtt = 1;
  }
  rx_srtt_ = int32_t(std::min(srtt, kMaxEstimate));
  rx_rttval_ = int32_t(std::min(rttval, kMaxEstimate));
  const int64_t rto = int64_t(rx_srtt_) + std::max<int64_t>(interval_, 4 * int64_t(rx_rttval_));
  rx_rto_ = uint32_t(std::clamp<int64_t>(rto, rx_minrto_, kRtoMax));
}

// Has to follow removals from snd_buf_, as ParseAck, ParseFastAck and the send window all count
// from snd_una_.
void Kcp::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front()->sn; }

void Kcp::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (sn == (*it)->sn) {
      FreeSegment(*it);
      snd_buf_.erase(it);
      break;
    }
    if (Diff(sn, (*it)->sn) < 0) break;
  }
}

void Kcp::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front()->sn) > 0) {
    FreeSegment(snd_buf_.front());
    snd_buf_.pop_front();
  }
}

void Kcp::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (Segment* s : snd_buf_) {
    if (Diff(sn, s->sn) < 0) break;
    // A segment counts as overtaken only if its last sending was no later than that of the
    // acknowledged one, so one that was just resent is not blamed.
    if (sn != s->sn && Diff(ts, s->ts) >= 0) ++s->fastack;
  }
}

// Takes over seg, which ends up in the receive lists or back in the pool.
void Kcp::ParseData(Segment* seg) {
  const uint32_t sn = seg->sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) {
    FreeSegment(seg);
    return;
  }
  // Usually the segment is the newest: search from the back.
  auto it = rcv_buf_.end();
  bool repeat = false;
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if ((*prev)->sn == sn) {
      repeat = true;
      break;
    }
    if (Diff(sn, (*prev)->sn) > 0) break;
    it = prev;
  }
  if (repeat) {
    FreeSegment(seg);
  } else {
    rcv_buf_.insert(it, seg);
  }
  MoveReady();
}

// Returns -1 for a short datagram or a foreign conv, -2 for a length past the end and -3 for an
// unknown command. Segments ahead of the bad one have taken effect by then, but the steps after
// the loop are skipped.
int Kcp::Input(std::span<const uint8_t> data, uint32_t now, bool ack_nodelay) {
  if (data.size() < kKcpOverhead) return -1;
  const uint32_t prev_una = snd_una_;
  bool have_ack = false;
  uint32_t maxack = 0, latest_ts = 0;
  while (data.size() >= kKcpOverhead) {
    KcpSegmentHeader h;
    ParseKcpSegmentHeader(data, h);
    if (h.conv != conv_) return -1;
    data = data.subspan(kKcpOverhead);
    if (data.size() < h.len) return -2;
    if (h.cmd != kKcpCmdPush && h.cmd != kKcpCmdAck && h.cmd != kKcpCmdWask && h.cmd != kKcpCmdWins) return -3;
    rmt_wnd_ = h.wnd;
    ParseUna(h.una);
    ShrinkBuf();
    switch (h.cmd) {
      case kKcpCmdAck:
        if (Diff(now, h.ts) >= 0) UpdateAck(Diff(now, h.ts));
        ParseAck(h.sn);
        ShrinkBuf();
        if (!have_ack) {
          have_ack = true;
          maxack = h.sn;
          latest_ts = h.ts;
        } else if (Diff(h.sn, maxack) > 0) {
          maxack = h.sn;
          latest_ts = h.ts;
        }
        break;
      case kKcpCmdPush:
        if (Diff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          // Data already received is acknowledged again, since the first acknowledgement may have
          // been lost and the peer would go on resending.
          acklist_.emplace_back(h.sn, h.ts);
          if (Diff(h.sn, rcv_nxt_) >= 0) {
            Segment* s = NewSegment();
            s->conv = h.conv;
            s->cmd = h.cmd;
            s->frg = h.frg;
            s->wnd = h.wnd;
            s->ts = h.ts;
            s->sn = h.sn;
            s->una = h.una;
            s->data.assign(data.begin(), data.begin() + h.len);
            ParseData(s);
          }
        }
        break;
      case kKcpCmdWask:
        probe_ |= kAskTell;
        break;
      default:
        break;
    }
    data = data.subspan(h.len);
  }
  if (have_ack) ParseFastAck(maxack, latest_ts);
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    const uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // Growth beyond ssthresh_ is gradual: with mss 1000, cwnd_ 10 and incr_ 10000 this adds 100
      // + 62, and the window moves only once incr_ reaches 11000.
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  if (ack_nodelay && !acklist_.empty()) Flush(now, true);
  return 0;
}

uint16_t Kcp::WndUnused() const {
  if (rcv_queue_.size() < rcv_wnd_) return uint16_t(std::min<uint32_t>(rcv_wnd_ - uint32_t(rcv_queue_.size()), 0xFFFF));
  return 0;
}

uint8_t* Kcp::Encode(uint8_t* p, const Segment& s) {
  PutKcpSegmentHeader(p, KcpSegmentHeader{s.conv, uint8_t(s.cmd), uint8_t(s.frg), uint16_t(s.wnd), s.ts, s.sn, s.una,
                                          uint32_t(s.data.size())});
  return p + kKcpOverhead;
}

// Call before writing `need` bytes: it sends off the packed datagram when they would not fit. out_
// gets a view of buffer_, which is overwritten afterwards.
void Kcp::Emit(uint8_t*& p, size_t need) {
  if (size_t(p - buffer_.data()) + need > mtu_) {
    out_(std::span<const uint8_t>(buffer_.data(), size_t(p - buffer_.data())));
    p = buffer_.data();
  }
}

void Kcp::Flush(uint32_t now, bool ack_only) {
  Segment seg;
  seg.conv = conv_;
  seg.cmd = kKcpCmdAck;
  seg.wnd = WndUnused();
  seg.una = rcv_nxt_;
  uint8_t* p = buffer_.data();

  for (const auto& [sn, ts] : acklist_) {
    Emit(p, kKcpOverhead);
    seg.sn = sn;
    seg.ts = ts;
    p = Encode(p, seg);
  }
  acklist_.clear();
  if (ack_only) {
    if (p != buffer_.data()) out_(std::span<const uint8_t>(buffer_.data(), size_t(p - buffer_.data())));
    return;
  }

  // A closed remote window is probed with growing pauses.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      probe_wait_ = std::max(probe_wait_, kProbeInit);
      // The pauses grow by half: 7000, 10500, 15750 and so on up to 120000.
      probe_wait_ += probe_wait_ / 2;
      probe_wait_ = std::min(probe_wait_, kProbeLimit);
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kKcpCmdWask;
    Emit(p, kKcpOverhead);
    p = Encode(p, seg);
  }
  if (probe_ & kAskTell) {
    seg.cmd = kKcpCmdWins;
    Emit(p, kKcpOverhead);
    p = Encode(p, seg);
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // With snd_una_ at 10 and a window of 4, numbers 10 to 13 may be in flight.
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment* s = snd_queue_.front();
    snd_queue_.pop_front();
    s->conv = conv_;
    s->cmd = kKcpCmdPush;
    s->wnd = seg.wnd;
    s->ts = now;
    s->sn = snd_nxt_++;
    s->una = rcv_nxt_;
    s->resendts = now;
    s->rto = rx_rto_;
    s->fastack = 0;
    s->xmit = 0;
    snd_buf_.push_back(s);
  }

  const uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xFFFFFFFFu;
  const uint32_t rtomin = nodelay_ == 0 ? (rx_rto_ >> 3) : 0;
  bool lost = false;
  uint32_t change = 0;
  for (Segment* s : snd_buf_) {
    bool send = false;
    if (s->xmit == 0) {
      send = true;
      ++s->xmit;
      s->rto = rx_rto_;
      s->resendts = now + s->rto + rtomin;
    } else if (Diff(now, s->resendts) >= 0) {
      send = true;
      ++s->xmit;
      if (nodelay_ == 0) {
        s->rto += std::max(s->rto, rx_rto_);
      } else {
        uint32_t step = nodelay_ < 2 ? s->rto : rx_rto_;
        // Gentler than the doubling above: with nodelay_ at 1, an rto of 200 becomes 300, then
        // 450.
        s->rto += step / 2;
      }
      // A long outage would double the back-off past what the time comparisons can order.
      s->rto = std::min(s->rto, kRtoMax);
      s->resendts = now + s->rto;
      lost = true;
    } else if (s->fastack >= resent) {
      send = true;
      ++s->xmit;
      s->fastack = 0;
      s->resendts = now + s->rto;
      ++change;
    }
    if (!send) continue;
    s->ts = now;
    s->wnd = seg.wnd;
    s->una = rcv_nxt_;
    Emit(p, kKcpOverhead + s->data.size());
    p = Encode(p, *s);
    if (!s->data.empty()) {
      std::memcpy(p, s->data.data(), s->data.size());
      p += s->data.size();
    }
    if (s->xmit >= dead_link_) dead_ = true;
  }
  if (p != buffer_.data()) out_(std::span<const uint8_t>(buffer_.data(), size_t(p - buffer_.data())));

  if (change) {
    uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    // Runs after the fast-resend case on purpose of order: when both happen in one flush, the
    // time-out's smaller window stands.
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

// Belongs before the first Send: segments already cut keep their size, while Emit counts on each
// fitting into one datagram.
bool Kcp::SetMtu(uint32_t mtu) {
  if (mtu < 50 || mtu < kKcpOverhead) return false;
  mtu_ = mtu;
  mss_ = mtu - uint32_t(kKcpOverhead);
  buffer_.assign(mtu, 0);
  return true;
}

// A negative argument leaves its setting as it is; for nc only 1 switches the congestion window
// off.
void Kcp::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = uint32_t(nodelay);
    rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = std::clamp<uint32_t>(uint32_t(interval), 10, 5000);
  if (resend >= 0) fastresend_ = uint32_t(resend);
  if (nc >= 0) nocwnd_ = nc == 1;
}

void Kcp::SetWndSize(int snd, int rcv) {
  if (snd > 0) snd_wnd_ = uint32_t(snd);
  if (rcv > 0) rcv_wnd_ = std::max<uint32_t>(uint32_t(rcv), kWndRcvMin);
}

}  // namespace engine::transport::kcptun
