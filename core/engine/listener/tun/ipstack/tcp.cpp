#include "core/engine/listener/tun/ipstack/tcp.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/log/log.h"

namespace engine::listener::tun::ipstack {
namespace tcp_detail {

constexpr std::chrono::microseconds kMinRto = std::chrono::milliseconds(200);
constexpr std::chrono::microseconds kMaxRto = std::chrono::seconds(60);
constexpr int kMaxRetries = 12;
constexpr int kMaxSynAckRetries = 5;
// SYNs resent before an active open gives up (1 + 2 + ... + 64 s, as the kernel's default).
constexpr int kMaxSynRetries = 6;
// After a resent SYN the first data goes out with at least this time-out (RFC 6298, 5.7).
constexpr std::chrono::microseconds kSynLostRto = std::chrono::seconds(3);
// In-order segments acknowledged at once; fewer wait for the end of the burst they came in
// (each acknowledgement costs a write into the adapter, where the client's TCP runs).
constexpr int kAckEvery = 8;

awaitable<void> Serve(std::shared_ptr<Core> core, ConnPtr conn, inboundhandler::UpstreamMetadata m) {
  auto handler = core->Options().handler;
  auto ctx = core->Ctx();
  auto r = co_await handler->NewConnection(ctx, conn, std::move(m));
  if (!r) {
    handler->NewError(ctx, r.error());
    (void)conn->Close();
  }
}

Error ResetError() { return SysError("read", std::make_error_code(std::errc::connection_reset)); }

}  // namespace tcp_detail

void Ring::Init(uint32_t capacity) {
  cap = capacity;
  mem.reset(new uint8_t[capacity]);
}

void Ring::Put(uint32_t pos, const uint8_t* d, uint32_t n) {
  if (n == 0) return;  // an empty copy may come with no buffer at all
  uint32_t at = pos & (cap - 1);
  uint32_t first = std::min(n, cap - at);
  std::memcpy(mem.get() + at, d, first);
  if (n > first) std::memcpy(mem.get(), d + first, n - first);
}

void Ring::Get(uint32_t pos, uint8_t* d, uint32_t n) const {
  if (n == 0) return;  // an empty read of a connection whose ring is not made yet
  uint32_t at = pos & (cap - 1);
  uint32_t first = std::min(n, cap - at);
  std::memcpy(d, mem.get() + at, first);
  if (n > first) std::memcpy(d + first, mem.get(), n - first);
}

std::array<std::span<const uint8_t>, 2> Ring::View(uint32_t pos, uint32_t n) const {
  if (n == 0) return {};
  uint32_t at = pos & (cap - 1);
  uint32_t first = std::min(n, cap - at);
  return {std::span<const uint8_t>(mem.get() + at, first), std::span<const uint8_t>(mem.get(), n - first)};
}

Tcb::Tcb(Core* c, FlowKey k, Endpoints e, const Segment& syn, uint32_t is) : core(c), key(std::move(k)), out(e) {
  irs = syn.seq;
  rcv_nxt = syn.seq + 1;
  iss = is;
  snd_una = iss;
  snd_nxt = iss + 1;
  snd_max = iss + 1;
  const uint32_t mtu = core->Options().mtu;
  our_mss = uint16_t(std::min<uint32_t>(65535, mtu - uint32_t(IPHeaderLen(e.v6)) - 20));
  uint16_t peer = syn.mss ? syn.mss : uint16_t(e.v6 ? 1220 : 536);
  mss = std::min(peer, our_mss);
  if (syn.wscale >= 0) {
    wscale_offered = true;
    snd_wscale = syn.wscale;
    // Enough shift for the receive buffer to fit in a 16-bit window field.
    uint32_t cap = core->Options().tcp_receive_buffer;
    while (rcv_wscale < 14 && (cap >> rcv_wscale) > 65535) ++rcv_wscale;
  }
  sack_ok = syn.sack_permitted;
  snd_wnd = syn.window;  // a SYN's window is never scaled
}

Tcb::Tcb(Core* c, FlowKey k, Endpoints e, uint32_t is) : core(c), key(std::move(k)), out(e) {
  state = TcpState::SynSent;
  active = true;
  iss = is;
  snd_una = iss;
  snd_nxt = iss + 1;
  snd_max = iss + 1;
  const uint32_t mtu = core->Options().mtu;
  our_mss = uint16_t(std::min<uint32_t>(65535, mtu - uint32_t(IPHeaderLen(e.v6)) - 20));
  mss = std::min<uint16_t>(our_mss, uint16_t(e.v6 ? 1220 : 536));
  // We offer scaling and SACK; the SYN-ACK says whether they hold.
  uint32_t cap = core->Options().tcp_receive_buffer;
  while (rcv_wscale < 14 && (cap >> rcv_wscale) > 65535) ++rcv_wscale;
  wscale_offered = true;
  sack_ok = true;
  last_heard = core->Options().now();
}

Tcb::~Tcb() {
  if (timer_at != kNoDeadline && core) core->TcbArmed(-1);
}

uint32_t Tcb::Window() const {
  if (!rbuf.cap) return std::min<uint32_t>(core ? core->Options().tcp_receive_buffer : 0, 65535);
  return rbuf.cap - r_len;
}

void Tcb::Arm(SteadyTime at) {
  if (!core) return;
  if (timer_at == kNoDeadline) core->TcbArmed(1);
  timer_at = at;
  core->TimerAt(at);
}

void Tcb::Disarm() {
  if (timer_at == kNoDeadline) return;
  timer_at = kNoDeadline;
  if (core) core->TcbArmed(-1);
}

void Tcb::RestartTimer() {
  if (!core) return;
  if (snd_una == snd_max && !(snd_wnd == 0 && s_len > snd_nxt - snd_una)) {
    Disarm();
    return;
  }
  Arm(core->Options().now() + rto);
}

void Tcb::SendSegment(uint32_t seq, uint32_t len, uint8_t flags) {
  if (!core) return;
  SegmentOut o;
  o.src_port = key.dport;
  o.dst_port = key.sport;
  o.seq = seq;
  o.ack = rcv_nxt;
  o.flags = flags;
  if (state == TcpState::SynReceived) {
    o.window = uint16_t(std::min<uint32_t>(Window(), 65535));
    o.mss = our_mss;
    o.wscale = wscale_offered ? rcv_wscale : -1;
    o.sack_permitted = sack_ok;
  } else {
    uint32_t w = Window();
    o.window = uint16_t(std::min<uint32_t>(w >> rcv_wscale, 65535));
    rcv_adv = rcv_nxt + (uint32_t(o.window) << rcv_wscale);
  }
  if (state != TcpState::SynReceived && sack_ok && ooo_count > 0) {
    // The block holding the latest segment first, then the others.
    int n = 0;
    for (int i = 0; i < ooo_count && n < 3; ++i)
      if (ooo[size_t(i)].left == ooo_recent) o.sack[size_t(n++)] = ooo[size_t(i)];
    for (int i = 0; i < ooo_count && n < 3; ++i)
      if (ooo[size_t(i)].left != ooo_recent) o.sack[size_t(n++)] = ooo[size_t(i)];
    o.sack_count = n;
  }
  const size_t ih = IPHeaderLen(out.v6);
  const size_t th = TCPHeaderLen(o);
  segs_unacked = 0;
  // Built in the adapter's queue: the payload is copied once, from the send ring. Offloaded,
  // its checksum is the adapter's, and a segment beyond the MSS is cut by it.
  std::span<uint8_t> buf = core->OutputRoom(ih + th + len);
  if (buf.empty()) return;
  if (len) sbuf.Get(s_head + (seq - snd_una), buf.data() + ih + th, len);
  const bool offloaded = len > 0 && core->SegmentsOffloaded();
  size_t n = BuildSegment(buf, out, o, len, offloaded);
  core->CommitOutput(buf, n, offloaded ? TCPSegmentHeader(out.v6, ih, th, len, mss) : VirtioNetHeader{});
}

void Tcb::SendSynAck() {
  if (!core) return;
  SegmentOut o;
  o.src_port = key.dport;
  o.dst_port = key.sport;
  o.seq = iss;
  o.ack = rcv_nxt;
  o.flags = kSyn | kAck;
  o.window = uint16_t(std::min<uint32_t>(core->Options().tcp_receive_buffer, 65535));
  o.mss = our_mss;
  // Window scaling is on when the client's SYN carried the option (even with a shift of 0).
  o.wscale = wscale_offered ? rcv_wscale : -1;
  o.sack_permitted = sack_ok;
  size_t n = BuildSegment(core->Scratch(), out, o, 0);
  core->Output(core->Scratch().first(n));
  Arm(core->Options().now() + rto);
}

void Tcb::SendSyn() {
  if (!core) return;
  SegmentOut o;
  o.src_port = key.dport;
  o.dst_port = key.sport;
  o.seq = iss;
  o.flags = kSyn;
  o.window = uint16_t(std::min<uint32_t>(core->Options().tcp_receive_buffer, 65535));
  o.mss = our_mss;
  o.wscale = rcv_wscale;
  o.sack_permitted = true;
  size_t n = BuildSegment(core->Scratch(), out, o, 0);
  core->Output(core->Scratch().first(n));
  timed_at = core->Options().now();
  Arm(timed_at + rto);
}

void Tcb::SendAckNow() { SendSegment(snd_nxt, 0, kAck); }

void Tcb::Fail(Error err) {
  error = std::move(err);
  reset = true;
  Abort(false);
  core->Remove(this);
}

void Tcb::IcmpError(Error err) {
  // Only an open in progress fails: on a live connection the error is a soft one (RFC 1122).
  if (!core || state != TcpState::SynSent) return;
  auto self = shared_from_this();
  Fail(std::move(err));
}

void Tcb::ArmKeepalive() {
  const auto idle = core ? core->Options().keepalive_idle : Duration::zero();
  if (idle <= Duration::zero() || timer_at != kNoDeadline) return;
  if (state != TcpState::Established && state != TcpState::CloseWait) return;
  if (snd_una != snd_max || DataEnd() != snd_una) return;
  Arm(keepalive_sent == 0 ? last_heard + idle : last_heard + idle + keepalive_sent * core->Options().keepalive_interval);
}

void Tcb::Established() {
  state = TcpState::Established;
  rbuf.Init(core->Options().tcp_receive_buffer);
  sbuf.Init(core->Options().tcp_send_buffer);
  cc = NewCongestionControl(core->Options().congestion, mss);
  if (!cc) cc = NewCongestionControl("cubic", mss);
  retries = 0;
  Disarm();
  if (active) {
    writable.Notify();  // the dial waiting for the handshake
    return;
  }
  inboundhandler::UpstreamMetadata m;
  m.Source = {key.src, key.sport, {}};
  m.Destination = {key.dst, key.dport, {}};
  Spawn(tcp_detail::Serve(core->shared_from_this(), NewTcpConn(shared_from_this()), std::move(m)));
}

void Tcb::Input(const Segment& s) {
  if (!core) return;
  auto self = shared_from_this();  // the segment may end the connection
  const uint32_t plen = uint32_t(s.PayloadLen());
  last_heard = core->Options().now();
  keepalive_sent = 0;
  if (state == TcpState::SynSent) {
    const bool ack_ok = (s.flags & kAck) && s.ack == iss + 1;
    if ((s.flags & kAck) && !ack_ok) {
      if (!(s.flags & kRst)) core->SendReset(out, key.dport, key.sport, s.ack, 0, false);
      return;
    }
    if (s.flags & kRst) {
      if (ack_ok) Fail(SysError("connect", std::make_error_code(std::errc::connection_refused)));
      return;
    }
    // A SYN without our acknowledgement (a simultaneous open) is not taken up.
    if (!(s.flags & kSyn) || !ack_ok) return;
    irs = s.seq;
    rcv_nxt = s.seq + 1;
    if (s.mss) mss = std::min(s.mss, our_mss);
    if (s.wscale >= 0) {
      snd_wscale = s.wscale;
    } else {
      wscale_offered = false;
      rcv_wscale = 0;
    }
    sack_ok = s.sack_permitted;
    snd_una = iss + 1;
    snd_wnd = s.window;  // a SYN-ACK's window is never scaled
    const auto now = core->Options().now();
    if (retries == 0) {
      srtt = std::chrono::duration_cast<std::chrono::microseconds>(now - timed_at);
      rttvar = srtt / 2;
      rto = std::clamp(srtt + std::max<std::chrono::microseconds>(4 * rttvar, std::chrono::milliseconds(1)),
                       tcp_detail::kMinRto, tcp_detail::kMaxRto);
    } else {
      rto = tcp_detail::kSynLostRto;
    }
    Established();
    if (!core) return;
    SendAckNow();
    if (plen || (s.flags & kFin)) ProcessData(s);
    if (!core) return;
    Output();
    ArmKeepalive();
    return;
  }
  if (state == TcpState::SynReceived) {
    if (s.flags & kRst) {
      if (s.seq == rcv_nxt) {
        Abort(false);
        core->Remove(this);
      }
      return;
    }
    if (s.flags & kSyn) {
      if (s.seq == irs) SendSynAck();  // our SYN-ACK was lost
      return;
    }
    if (!(s.flags & kAck)) return;
    if (s.ack != iss + 1) {
      core->SendReset(out, key.dport, key.sport, s.ack, 0, false);
      return;
    }
    snd_una = iss + 1;
    snd_wnd = uint32_t(s.window) << snd_wscale;
    Established();
    if (!core) return;
  } else {
    if (s.flags & kRst) {
      // Only a reset inside the window counts (RFC 5961 would challenge the rest).
      uint32_t w = std::max<uint32_t>(Window(), 1);
      if (SeqGE(s.seq, rcv_nxt) && SeqLT(s.seq, rcv_nxt + w)) {
        reset = true;
        Abort(false);
        core->Remove(this);
      }
      return;
    }
    if (s.flags & kSyn) {
      SendAckNow();  // a challenge: a stale SYN on a live connection
      return;
    }
    if (!(s.flags & kAck)) return;
  }
  ProcessAck(s);
  if (!core) return;
  if (plen || (s.flags & kFin)) ProcessData(s);
  if (!core) return;
  Output();
  MaybeFinished();
  if (core) ArmKeepalive();
}

void Tcb::ProcessAck(const Segment& s) {
  const uint32_t prior_in_flight = snd_nxt - snd_una;
  UpdateAck(s);
  if (!cc || !core) return;
  // What the acknowledgement delivered, for a rate-based controller.
  RateSample rs;
  rate.OnAck(snd_una, std::span<const SackBlock>(sacked.data(), size_t(sacked_count)), core->Options().now(), rs);
  if (rs.acked == 0 && rs.newly_lost == 0) return;
  rs.prior_in_flight = prior_in_flight;
  rs.in_flight = snd_nxt - snd_una;
  rs.in_recovery = in_recovery;
  rs.mss = mss;
  cc->OnRateSample(rs);
}

void Tcb::UpdateAck(const Segment& s) {
  if (SeqGT(s.ack, snd_max)) {
    SendAckNow();
    return;
  }
  if (SeqLT(s.ack, snd_una)) return;  // old
  const uint32_t new_wnd = uint32_t(s.window) << snd_wscale;
  sacked_count = 0;
  if (sack_ok)
    for (int i = 0; i < s.sack_count; ++i) {
      const auto& b = s.sack[size_t(i)];
      if (SeqGT(b.right, b.left) && SeqGT(b.left, s.ack) && SeqLE(b.right, snd_max)) sacked[size_t(sacked_count++)] = b;
    }
  const auto now = core->Options().now();
  if (SeqGT(s.ack, snd_una)) {
    uint32_t acked_data;
    const uint32_t end = DataEnd();
    if (fin_queued && !fin_acked && SeqGT(s.ack, end)) {
      acked_data = end - snd_una;
      fin_acked = true;
    } else {
      acked_data = s.ack - snd_una;
    }
    s_head += acked_data;
    s_len -= acked_data;
    snd_una = s.ack;
    if (SeqLT(snd_nxt, snd_una)) snd_nxt = snd_una;
    if (timing && SeqGT(s.ack, timed_seq)) {
      timing = false;
      auto sample = std::chrono::duration_cast<std::chrono::microseconds>(now - timed_at);
      if (srtt.count() == 0) {
        srtt = sample;
        rttvar = sample / 2;
      } else {
        auto diff = srtt > sample ? srtt - sample : sample - srtt;
        rttvar = (3 * rttvar + diff) / 4;
        srtt = (7 * srtt + sample) / 8;
      }
      rto = std::clamp(srtt + std::max<std::chrono::microseconds>(4 * rttvar, std::chrono::milliseconds(1)),
                       tcp_detail::kMinRto, tcp_detail::kMaxRto);
    }
    retries = 0;
    dupacks = 0;
    if (in_recovery) {
      if (SeqGE(s.ack, recover)) {
        in_recovery = false;
      } else {
        // A partial acknowledgement: the next hole goes out at once (NewReno).
        if (SeqLT(rtx_next, snd_una)) rtx_next = snd_una;
        Retransmit(rtx_next);
      }
    } else if (cc) {
      cc->OnAck(acked_data, now, srtt);
    }
    snd_wnd = new_wnd;
    RestartTimer();
    if (acked_data) writable.Notify();
    if (fin_acked) {
      if (state == TcpState::FinWait1) state = TcpState::FinWait2;
      else if (state == TcpState::Closing || state == TcpState::LastAck) state = TcpState::Closed;
    }
    return;
  }
  // s.ack == snd_una. The answers to window probes are no sign of loss.
  const bool dup =
      s.payload.empty() && !(s.flags & kFin) && new_wnd == snd_wnd && new_wnd != 0 && snd_una != snd_max;
  // A window that reopens while only the probe's byte is out, not taken: that byte leads what
  // is sent now.
  if (snd_wnd == 0 && new_wnd != 0 && snd_max == snd_una + 1 && snd_nxt == snd_max && DataEnd() != snd_una)
    snd_nxt = snd_una;
  snd_wnd = new_wnd;
  if (!dup) {
    if (snd_wnd) writable.Notify();
    return;
  }
  ++dupacks;
  if (!in_recovery && dupacks == 3) {
    in_recovery = true;
    recover = snd_max;
    if (cc) cc->OnLoss(now);
    rtx_next = snd_una;
    Retransmit(rtx_next);
  } else if (in_recovery && sacked_count > 0) {
    Retransmit(rtx_next);
  }
}

// Sends the first segment at or after `seq` that the client has not reported holding, if it
// lies below the highest reported block (or is the first unacknowledged one).
void Tcb::Retransmit(uint32_t seq) {
  const uint32_t end = DataEnd();
  uint32_t highest = snd_una;
  for (int i = 0; i < sacked_count; ++i)
    if (SeqGT(sacked[size_t(i)].right, highest)) highest = sacked[size_t(i)].right;
  bool moved = true;
  while (moved) {
    moved = false;
    for (int i = 0; i < sacked_count; ++i) {
      const auto& b = sacked[size_t(i)];
      if (SeqGE(seq, b.left) && SeqLT(seq, b.right)) {
        seq = b.right;
        moved = true;
      }
    }
  }
  if (seq != snd_una && SeqGE(seq, highest)) return;
  if (SeqGE(seq, end)) {
    if (fin_queued && !fin_acked && seq == end) SendSegment(end, 0, kFin | kAck);
    return;
  }
  uint32_t len = std::min<uint32_t>(mss, end - seq);
  for (int i = 0; i < sacked_count; ++i) {
    const auto& b = sacked[size_t(i)];
    if (SeqGT(b.left, seq) && SeqLT(b.left, seq + len)) len = b.left - seq;
  }
  timing = false;  // Karn: no sample from a retransmitted range
  SendSegment(seq, len, kAck | kPsh);
  if (core) {
    rate.OnSent(seq, seq + len, core->Options().now(), snd_nxt - snd_una, true);
    if (in_recovery) rate.OnLost(len);
  }
  rtx_next = seq + len;
}

void Tcb::AddOoo(uint32_t l, uint32_t r) {
  ooo_recent = l;
  // Merge with every block it touches, then keep the list sorted.
  for (int i = 0; i < ooo_count;) {
    auto& b = ooo[size_t(i)];
    if (SeqLE(b.left, r) && SeqGE(b.right, l)) {
      l = SeqLT(b.left, l) ? b.left : l;
      r = SeqGT(b.right, r) ? b.right : r;
      ooo[size_t(i)] = ooo[size_t(ooo_count - 1)];
      --ooo_count;
      continue;
    }
    ++i;
  }
  if (ooo_count == int(ooo.size())) return;  // no room: the client sends it again
  ooo_recent = l;
  ooo[size_t(ooo_count++)] = {l, r};
  std::sort(ooo.begin(), ooo.begin() + ooo_count, [](const SackBlock& a, const SackBlock& b) { return SeqLT(a.left, b.left); });
}

void Tcb::ProcessData(const Segment& s) {
  uint32_t seq = s.seq;
  uint32_t len = uint32_t(s.PayloadLen());
  const bool fin = s.flags & kFin;
  if (app_closed && len) {
    // Nobody reads any more: the client learns at once.
    core->SendReset(out, key.dport, key.sport, snd_nxt, rcv_nxt, true);
    reset = true;
    Abort(false);
    core->Remove(this);
    return;
  }
  if (fin_received) {
    if (len || fin) SendAckNow();
    return;
  }
  const uint32_t fin_seq = seq + len;
  // The bytes already received at the front are passed over.
  uint32_t skip = 0;
  if (SeqLT(seq, rcv_nxt)) {
    skip = std::min(rcv_nxt - seq, len);
    len -= skip;
    seq = rcv_nxt;
  }
  bool in_order = false;
  if (len) {
    const uint32_t off = seq - rcv_nxt;
    const uint32_t room = rbuf.cap - r_len;
    if (off < room) {
      const uint32_t n = std::min(len, room - off);
      // With nothing unread and nothing held out of order, the waiting reader's sink takes
      // what it can straight from the segment; the rest is kept as usual. A merged segment's
      // payloads are taken piece by piece.
      bool to_sink = off == 0 && r_len == 0 && ooo_count == 0 && sink && !read_shut;
      uint32_t direct = 0, done = 0;
      auto take = [&](std::span<const uint8_t> piece) {
        if (skip >= piece.size()) {
          skip -= uint32_t(piece.size());
          return;
        }
        const uint8_t* d = piece.data() + skip;
        uint32_t m = std::min(uint32_t(piece.size()) - skip, n - done);
        skip = 0;
        if (to_sink && m > 0) {
          const uint32_t taken = uint32_t(std::min<size_t>((*sink)(std::span<const uint8_t>(d, m)), m));
          direct += taken;
          r_head += taken;
          done += taken;
          d += taken;
          m -= taken;
          if (m > 0) to_sink = false;
        }
        if (!read_shut) rbuf.Put(r_head + r_len + off + done - direct, d, m);
        done += m;
      };
      take(s.payload);
      for (size_t i = 0; i < s.more.size() && done < n; ++i) take(s.more[i]);
      if (off == 0) {
        in_order = true;
        rcv_nxt += n;
        r_len += n - direct;
        while (ooo_count > 0 && SeqLE(ooo[0].left, rcv_nxt)) {
          if (SeqGT(ooo[0].right, rcv_nxt)) {
            r_len += ooo[0].right - rcv_nxt;
            rcv_nxt = ooo[0].right;
          }
          for (int i = 1; i < ooo_count; ++i) ooo[size_t(i - 1)] = ooo[size_t(i)];
          --ooo_count;
        }
      } else {
        AddOoo(seq, seq + n);
      }
    }
  }
  if (read_shut) {
    // Read side shut: the bytes are acknowledged and dropped.
    r_head += r_len;
    r_len = 0;
  }
  bool ack_now = !in_order || ooo_count > 0;
  if (fin && fin_seq == rcv_nxt) {
    rcv_nxt += 1;
    fin_received = true;
    ack_now = true;
    switch (state) {
      case TcpState::Established:
        state = TcpState::CloseWait;
        break;
      case TcpState::FinWait1:
        state = fin_acked ? TcpState::Closed : TcpState::Closing;
        break;
      case TcpState::FinWait2:
        state = TcpState::Closed;
        break;
      default:
        break;
    }
  }
  if ((in_order && r_len > 0) || fin_received) readable.Notify();
  segs_unacked += 1 + int(s.more.size());
  if (ack_now || segs_unacked >= tcp_detail::kAckEvery) SendAckNow();
  else core->MarkAck(this);
}

void Tcb::Output() {
  if (!core || state == TcpState::SynReceived || state == TcpState::SynSent || !cc) return;
  for (;;) {
    const uint32_t end = DataEnd();
    if (fin_acked) return;
    const uint32_t in_flight = snd_nxt - snd_una;
    const uint32_t unsent = SeqLT(snd_nxt, end) ? end - snd_nxt : 0;
    const uint32_t wnd = std::min(cc->Window(), snd_wnd);
    if (unsent == 0) {
      if (in_flight < cc->Window()) rate.OnAppLimited(in_flight);
      if (fin_queued && snd_nxt == end) {
        SendSegment(end, 0, kFin | kAck);
        snd_nxt = end + 1;
        if (SeqGT(snd_nxt, snd_max)) snd_max = snd_nxt;
        if (state == TcpState::Established) state = TcpState::FinWait1;
        else if (state == TcpState::CloseWait) state = TcpState::LastAck;
        if (timer_at == kNoDeadline) Arm(core->Options().now() + rto);
      }
      return;
    }
    if (in_flight >= wnd) {
      // A closed window with nothing in flight is probed by the timer.
      if (snd_wnd == 0 && in_flight == 0 && timer_at == kNoDeadline) Arm(core->Options().now() + rto);
      return;
    }
    // Offloaded, one packet carries as many whole segments as fit in 64 KiB.
    const uint32_t most = core->SegmentsOffloaded() ? std::max<uint32_t>(mss, kMaxOffloadPayload / mss * mss) : mss;
    uint32_t n = std::min<uint32_t>({unsent, most, wnd - in_flight});
    // No runt segments while the window, not the data, is what limits (silly-window
    // avoidance); the acknowledgement of what is in flight reopens it.
    if (n < mss && n < unsent && in_flight > 0) return;
    if (n > mss && n < unsent) n -= n % mss;
    // A paced controller spreads the segments: past its budget the stack calls back.
    const uint64_t pace = cc->PacingRate();
    const SteadyTime now = core->Options().now();
    if (pace && !pacer.Ready(now)) {
      core->PaceLater(this);
      return;
    }
    const bool last = n == unsent;
    uint8_t flags = kAck | (last ? kPsh : 0);
    if (last && fin_queued) flags |= kFin;
    const bool retransmission = SeqLT(snd_nxt, snd_max);
    SendSegment(snd_nxt, n, flags);
    if (!core) return;
    rate.OnSent(snd_nxt, snd_nxt + n, now, in_flight, retransmission);
    if (pace) pacer.Sent(now, n, pace, mss);
    if (!retransmission && !timing) {
      timing = true;
      timed_seq = snd_nxt;
      timed_at = now;
    }
    snd_nxt += n;
    if (flags & kFin) {
      snd_nxt += 1;
      if (state == TcpState::Established) state = TcpState::FinWait1;
      else if (state == TcpState::CloseWait) state = TcpState::LastAck;
    }
    if (SeqGT(snd_nxt, snd_max)) snd_max = snd_nxt;
    if (timer_at == kNoDeadline) Arm(core->Options().now() + rto);
  }
}

void Tcb::OnTimer(SteadyTime now) {
  if (!core) return;
  auto self = shared_from_this();
  Disarm();
  if (state == TcpState::SynSent) {
    if (++retries > tcp_detail::kMaxSynRetries) {
      Fail(SysError("connect", std::make_error_code(std::errc::timed_out)));
      return;
    }
    rto = std::min(rto * 2, tcp_detail::kMaxRto);
    SendSyn();
    return;
  }
  if (state == TcpState::SynReceived) {
    if (++retries > tcp_detail::kMaxSynAckRetries) {
      Abort(false);
      core->Remove(this);
      return;
    }
    rto = std::min(rto * 2, tcp_detail::kMaxRto);
    SendSynAck();
    return;
  }
  // The window probe: one byte past a closed window, sent again at every time-out while the
  // window stays closed (the peer drops the byte and answers with the closed window; the
  // update that reopens it may be lost, and only a probe asks for it again).
  if (snd_wnd == 0 && DataEnd() != snd_una && SeqLE(snd_max, snd_una + 1)) {
    SendSegment(snd_una, 1, kAck);
    if (snd_nxt == snd_una) snd_nxt = snd_una + 1;
    if (SeqGT(snd_nxt, snd_max)) snd_max = snd_nxt;
    rto = std::min(rto * 2, tcp_detail::kMaxRto);
    Arm(now + rto);
    return;
  }
  if (snd_una == snd_max) {
    // Idle: a keep-alive probe (one byte before what the peer expects, so it answers with an
    // acknowledgement), or the end once the last one went unanswered.
    const auto& o = core->Options();
    if (o.keepalive_idle <= Duration::zero()) return;
    if (keepalive_sent >= o.keepalive_probes) {
      error = SysError("read", std::make_error_code(std::errc::timed_out));
      reset = true;
      Abort(true);
      core->Remove(this);
      return;
    }
    ++keepalive_sent;
    SendSegment(snd_una - 1, 0, kAck);
    Arm(now + o.keepalive_interval);
    return;
  }
  if (++retries > tcp_detail::kMaxRetries) {
    reset = true;
    Abort(true);
    core->Remove(this);
    return;
  }
  // Everything in flight is taken as lost.
  rate.OnLost(snd_max - snd_una);
  // Return to the first unacknowledged byte; what the client holds is skipped again by its
  // acknowledgements.
  if (cc) cc->OnTimeout();
  in_recovery = false;
  dupacks = 0;
  timing = false;
  rto = std::min(rto * 2, tcp_detail::kMaxRto);
  snd_nxt = snd_una;
  Output();
  if (timer_at == kNoDeadline) Arm(now + rto);
}

void Tcb::MaybeFinished() {
  if (!core) return;
  if (state == TcpState::Closed) {
    Disarm();
    core->Remove(this);
  }
}

void Tcb::Abort(bool rst) {
  if (rst && core && state != TcpState::Closed) core->SendReset(out, key.dport, key.sport, snd_nxt, rcv_nxt, true);
  Disarm();
  state = TcpState::Closed;
  done.Fire();
  readable.Notify();
  writable.Notify();
}

void Tcb::Detach() {
  Disarm();
  state = TcpState::Closed;
  core = nullptr;
  done.Fire();
  readable.Notify();
  writable.Notify();
}

size_t Tcb::AppRead(std::span<uint8_t> b) {
  uint32_t n = uint32_t(std::min<size_t>(b.size(), r_len));
  rbuf.Get(r_head, b.data(), n);
  AppConsume(n);
  return n;
}

void Tcb::AppConsume(uint32_t n) {
  n = std::min(n, r_len);
  r_head += n;
  r_len -= n;
  // Tell the client once the window has opened by a quarter of the buffer beyond what it
  // was last told; smaller openings ride on the next acknowledgement.
  if (core && state != TcpState::Closed && !fin_received) {
    const uint32_t right = rcv_nxt + ((Window() >> rcv_wscale) << rcv_wscale);
    if (SeqGT(right, rcv_adv) && right - rcv_adv >= rbuf.cap / 4) SendAckNow();
  }
}

size_t Tcb::AppWrite(std::span<const uint8_t> b) {
  uint32_t room = sbuf.cap - s_len;
  uint32_t n = uint32_t(std::min<size_t>(b.size(), room));
  if (!n) return 0;
  sbuf.Put(s_head + s_len, b.data(), n);
  s_len += n;
  if (core && core->Options().batch_output) core->OutputLater(this);
  else Output();
  return n;
}

void Tcb::AppCloseWrite() {
  if (!core || fin_queued) return;
  fin_queued = true;
  Output();
  MaybeFinished();
}

void Tcb::AppClose() {
  if (app_closed) return;
  app_closed = true;
  if (!core) return;
  auto self = shared_from_this();
  // Closed before reading a byte means the handler gave the connection up (its dial failed):
  // the client sees a reset at once. So does a close that leaves received data unread.
  if (!read_called || r_len > 0) {
    reset = true;
    Abort(true);
    core->Remove(this);
    return;
  }
  read_shut = true;
  AppCloseWrite();
}

namespace tcp_detail {

// The handler's connection. Its received bytes can also be taken where they lie in the
// receive ring (a relay to a socket sends them from there).
class TcpConn final : public Conn, public common::net::InPlaceReader {
 public:
  explicit TcpConn(std::shared_ptr<Tcb> t) : t_(std::move(t)) {}
  ~TcpConn() override { (void)Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto t = t_;
    if (b.empty()) co_return 0;
    for (;;) {
      if (t->r_len > 0) {
        t->read_called = true;
        co_return t->AppRead(b);
      }
      auto r = co_await WaitReadable();
      if (!r) co_return r.error();
      if (!*r) co_return ErrEOF;
    }
  }

  std::array<std::span<const uint8_t>, 2> Readable() override {
    if (t_->app_closed || t_->r_len == 0) return {};
    return t_->rbuf.View(t_->r_head, t_->r_len);
  }
  void Consume(size_t n) override { t_->AppConsume(uint32_t(std::min<size_t>(n, t_->r_len))); }
  void OfferSink(Sink* sink) override { t_->sink = sink; }

  awaitable<Result<bool>> WaitReadable() override {
    auto t = t_;
    t->read_called = true;
    for (;;) {
      if (t->app_closed) co_return ErrNetClosing;
      if (t->r_len > 0) co_return true;
      if (t->fin_received || t->read_shut) co_return false;
      if (t->reset) co_return t->error ? t->error : ResetError();
      if (!t->core) co_return ErrNetClosing;
      auto rd = rd_.Wait();
      if (rd->Fired()) co_return common::net::deadline::NewOpError("read", "tcp", ErrDeadlineExceeded);
      int w = co_await common::net::deadline::WaitAny(&t->readable, &t->done, rd.get());
      if (w < 0) co_return ErrCanceled;
    }
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto t = t_;
    size_t total = 0;
    for (;;) {
      if (t->app_closed) co_return ErrNetClosing;
      if (t->reset) co_return t->error ? t->error : SysError("write", std::make_error_code(std::errc::connection_reset));
      if (!t->core || t->fin_queued) co_return ErrClosedPipe;
      total += t->AppWrite(b.subspan(total));
      if (total == b.size()) co_return total;
      auto wd = wd_.Wait();
      if (wd->Fired()) co_return common::net::deadline::NewOpError("write", "tcp", ErrDeadlineExceeded);
      int w = co_await common::net::deadline::WaitAny(&t->writable, &t->done, wd.get());
      if (w < 0) co_return ErrCanceled;
    }
  }

  Result<void> Close() override {
    t_->AppClose();
    return Ok();
  }
  Result<void> CloseWrite() override {
    t_->AppCloseWrite();
    return Ok();
  }
  Result<void> CloseRead() override {
    t_->read_shut = true;
    t_->r_head += t_->r_len;
    t_->r_len = 0;
    t_->readable.Notify();
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr("tcp", AddrPort(t_->key.dst, t_->key.dport)); }
  NetAddr RemoteAddr() const override { return NetAddr("tcp", AddrPort(t_->key.src, t_->key.sport)); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    rd_.Set(t);
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    wd_.Set(t);
    return Ok();
  }

 private:
  std::shared_ptr<Tcb> t_;
  common::net::deadline::PipeDeadline rd_;
  common::net::deadline::PipeDeadline wd_;
};

}  // namespace tcp_detail

ConnPtr NewTcpConn(std::shared_ptr<Tcb> t) { return std::make_shared<tcp_detail::TcpConn>(std::move(t)); }

}  // namespace engine::listener::tun::ipstack
