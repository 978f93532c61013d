#include "core/engine/listener/tun/ipstack/core.h"

#include <cstring>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/ipstack/tcp.h"
#include "core/engine/log/log.h"

namespace engine::listener::tun::ipstack {
namespace core_detail {

uint64_t HashBytes(std::span<const uint8_t> b, uint64_t h) {
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The writer the handler sends a flow's replies through.
class UdpReplyWriter final : public inboundhandler::PacketWriter {
 public:
  UdpReplyWriter(std::weak_ptr<Core> core, AddrPort client, bool v6) : core_(std::move(core)), client_(client), v6_(v6) {}
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, NetAddr from) override {
    auto core = core_.lock();
    if (!core) co_return ErrNetClosing;
    if (!from.IsIP()) co_return engine::NewError("address is invalid");
    // A dual-stack socket names an IPv4 remote in its mapped form.
    const IP fip = from.IPValue().Is4In6() ? from.IPValue().Unmap() : from.IPValue();
    AddrPort src(fip, from.Port());
    bool v6 = fip.Is6();
    if (v6 != v6_) co_return engine::NewError("reply address family differs from the client's");
    if (IPHeaderLen(v6) + 8 + b.size() > 65535) co_return engine::NewError("datagram too large");
    // A reply no live flow admits is dropped as a NAT would drop it; the sender sees success.
    (void)core->WriteUDPReply(client_, src, b);
    co_return b.size();
  }
  size_t FrontHeadroom() const override { return packet::HeaderLen(v6_); }

 private:
  std::weak_ptr<Core> core_;
  AddrPort client_;
  bool v6_;
};


// Splits a whole IPv4 or IPv6 packet into fragments of at most `mtu` bytes and writes them.
void FragmentAndSend(Core& core, std::span<const uint8_t> p, const Endpoints& e, uint32_t mtu) {
  static uint32_t next_id = 1;
  const uint32_t id = next_id++;
  const size_t ih = IPHeaderLen(e.v6);
  std::span<const uint8_t> body = p.subspan(ih);
  std::span<uint8_t> out = core.Scratch();
  const size_t step = ((mtu - ih - (e.v6 ? 8 : 0)) / 8) * 8;
  for (size_t off = 0; off < body.size(); off += step) {
    const size_t n = std::min(step, body.size() - off);
    const bool more = off + n < body.size();
    uint8_t* h = out.data();
    if (!e.v6) {
      std::memcpy(h, p.data(), 20);
      const size_t total = 20 + n;
      h[2] = uint8_t(total >> 8);
      h[3] = uint8_t(total);
      h[4] = uint8_t(id >> 8);
      h[5] = uint8_t(id);
      const uint16_t fo = uint16_t((off / 8) | (more ? 0x2000 : 0));
      h[6] = uint8_t(fo >> 8);
      h[7] = uint8_t(fo);
      h[10] = h[11] = 0;
      const uint16_t c = packet::Fold(packet::Sum(std::span<const uint8_t>(h, 20)));
      h[10] = uint8_t(c >> 8);
      h[11] = uint8_t(c);
      std::memcpy(h + 20, body.data() + off, n);
      core.Output(out.first(total));
    } else {
      std::memcpy(h, p.data(), 40);
      const size_t plen = 8 + n;
      h[4] = uint8_t(plen >> 8);
      h[5] = uint8_t(plen);
      h[6] = 44;
      uint8_t* f = h + 40;
      f[0] = p[6];
      f[1] = 0;
      const uint16_t fo = uint16_t(off | (more ? 1 : 0));
      f[2] = uint8_t(fo >> 8);
      f[3] = uint8_t(fo);
      f[4] = uint8_t(id >> 24);
      f[5] = uint8_t(id >> 16);
      f[6] = uint8_t(id >> 8);
      f[7] = uint8_t(id);
      std::memcpy(h + 48, body.data() + off, n);
      core.Output(out.first(40 + plen));
    }
  }
}

}  // namespace core_detail

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  uint64_t h = 1469598103934665603ull;
  h = core_detail::HashBytes(k.src.Bytes(), h);
  h = core_detail::HashBytes(k.dst.Bytes(), h);
  h ^= (uint64_t(k.sport) << 16) | k.dport;
  h *= 1099511628211ull;
  return size_t(h ^ (h >> 29));
}

Core::Core(CoreOptions o) : o_(std::move(o)) {
  // Room for the largest packet the adapter carries plus the headers built in front.
  scratch_ = common::buf::Buffer::FromPool(std::max<size_t>(o_.mtu, 1280) + 128);
  std::random_device rd;
  iss_seed_ = rd();
  for (auto& t : trains_) t.more.reserve(kTrainSegments);
}

Core::~Core() { Close(); }

void Core::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [k, t] : tcbs_) {
    t->Abort(false);
    t->Detach();
  }
  for (size_t i = 0; i < open_trains_; ++i) {
    trains_[i].tcb.reset();
    trains_[i].more.clear();
  }
  open_trains_ = 0;
  tcbs_.clear();
  ack_list_.clear();
  output_list_.clear();
  paced_.clear();
  for (auto& [k, s] : icmp_)
    if (s.route) (void)s.route->Close();
  icmp_.clear();
  flows_.clear();
}

void Core::Input(common::buf::Buffer& pkt) { Dispatch(pkt.Bytes(), &pkt); }

void Core::Input(std::span<uint8_t> b) { Dispatch(b, nullptr); }

void Core::Dispatch(std::span<uint8_t> b, common::buf::Buffer* owner) {
  if (closed_) return;
  packet::View v;
  if (!packet::Parse(b, v)) return;
  if (!IsLocal(v.dst)) return;  // a tunnel's stack: not ours
  bool reassembled = false;
  if (v.fragment) {
    auto whole = reasm_.Add(b, v, o_.now());
    if (whole.empty() || !packet::Parse(whole, v) || v.fragment) return;
    b = whole;
    owner = nullptr;
    reassembled = true;
  }
  if (v.total > o_.mtu && !reassembled && !(o_.large_segments && v.protocol == packet::kProtoTCP)) {
    TooBig(b.first(v.total), v);
    return;
  }
  switch (v.protocol) {
    case packet::kProtoUDP: {
      if (o_.udp_input) {
        o_.udp_input(v, b.first(v.total));
        return;
      }
      if (!o_.handler) return;
      if (owner) {
        InputUDP(*owner, v);
        return;
      }
      // A copy of the packet in a pooled buffer: its headers stay in front as room.
      auto own = common::buf::Buffer::FromPool(std::max<size_t>(v.total, 2048));
      own.Write(b.first(v.total));
      InputUDP(own, v);
      return;
    }
    case packet::kProtoICMP:
    case packet::kProtoICMPv6:
      InputICMP(b, v);
      return;
    case packet::kProtoTCP:
      // A reassembled datagram lies in the reassembler's memory, which is not held for a batch.
      if (o_.tcp) InputTCP(b, v, !reassembled);
      return;
    default:
      return;
  }
}

void Core::InputUDP(common::buf::Buffer& pkt, const packet::View& v) {
  if (v.dst_port == 0) return;
  const auto now = o_.now();
  AddrPort src(v.src, v.src_port);
  FlowKey k{v.src, v.src_port, o_.endpoint_independent_nat ? IP() : v.dst, o_.endpoint_independent_nat ? uint16_t(0) : v.dst_port};
  UdpFlow& flow = flows_[k];
  flow.used = now;
  // One writer per flow, made with it: the maker handed over per datagram only holds it.
  if (!flow.writer) flow.writer = std::make_shared<core_detail::UdpReplyWriter>(weak_from_this(), src, v.version == 6);
  // The payload stays where it was read: the buffer goes to the handler as it is.
  const size_t start = pkt.Start();
  pkt.Resize(start + v.payload, start + v.total);
  inboundhandler::UpstreamMetadata m;
  m.Source = {v.src, v.src_port, {}};
  m.Destination = {v.dst, v.dst_port, {}};
  inboundhandler::PacketWriterFactory factory = [w = flow.writer]() -> inboundhandler::PacketWriterPtr { return w; };
  o_.handler->NewPacket(ctx_, src, std::move(pkt), std::move(factory), std::move(m));
}

bool Core::WriteUDPReply(const AddrPort& client, const AddrPort& from, std::span<const uint8_t> payload) {
  if (closed_) return false;
  const IP cip = client.Addr();
  FlowKey k{cip, client.Port(), o_.endpoint_independent_nat ? IP() : from.Addr(),
            o_.endpoint_independent_nat ? uint16_t(0) : from.Port()};
  auto it = flows_.find(k);
  if (it == flows_.end()) return false;
  const auto now = o_.now();
  if (now - it->second.used >= o_.udp_timeout) {
    flows_.erase(it);
    return false;
  }
  it->second.used = now;
  SendUDP(from, client, payload);
  return true;
}

void Core::SendUDP(const AddrPort& from, const AddrPort& client, std::span<const uint8_t> payload) {
  if (closed_) return;
  const IP cip = client.Addr();
  const bool v6 = cip.Is6() && !cip.Is4In6();
  Endpoints e{v6 ? from.Addr() : from.Addr().Unmap(), v6 ? cip : cip.Unmap(), v6};
  const size_t ih = IPHeaderLen(v6);
  const size_t len = 8 + payload.size();
  // Replies larger than the adapter's MTU are built in a buffer of their own and split into
  // fragments, as a router in front of the client would.
  common::buf::Buffer big;
  std::span<uint8_t> out = Scratch();
  if (ih + len > o_.mtu) {
    big = common::buf::Buffer::FromPool(ih + len);
    out = big.FreeBytes();
  }
  uint8_t* u = out.data() + ih;
  u[0] = uint8_t(from.Port() >> 8);
  u[1] = uint8_t(from.Port());
  u[2] = uint8_t(client.Port() >> 8);
  u[3] = uint8_t(client.Port());
  u[4] = uint8_t(len >> 8);
  u[5] = uint8_t(len);
  std::memcpy(u + 8, payload.data(), payload.size());
  size_t n = FinishPacket(out, e, packet::kProtoUDP, len, 6);
  if (n <= o_.mtu) {
    Output(out.first(n));
    return;
  }
  core_detail::FragmentAndSend(*this, out.first(n), e, o_.mtu);
}

void Core::InputICMP(std::span<uint8_t> b, const packet::View& v) {
  if (v.icmp_type == (v.version == 4 ? 3 : 1)) {
    InputICMPError(b.first(v.total), v);
    return;
  }
  if (v.icmp_type != (v.version == 4 ? 8 : 128)) return;
  if (!o_.handler) {
    // A tunnel's stack answers for its own addresses.
    auto pb = b.first(v.total);
    if (packet::EchoReply(pb, v)) Output(pb);
    return;
  }
  const auto now = o_.now();
  FlowKey k{v.src, 0, v.dst, 0};
  auto it = icmp_.find(k);
  // A session lasts the time-out from its start at most: a direct route lives that long.
  if (it != icmp_.end() && (now - it->second.used >= o_.icmp_timeout || now - it->second.created >= o_.icmp_timeout)) {
    if (it->second.route) (void)it->second.route->Close();
    icmp_.erase(it);
    it = icmp_.end();
  }
  if (it == icmp_.end()) {
    std::weak_ptr<Core> weak = weak_from_this();
    PacketSink sink = [weak, k](std::span<const uint8_t> p) {
      auto core = weak.lock();
      if (!core) return;
      if (auto s = core->icmp_.find(k); s != core->icmp_.end()) s->second.used = core->o_.now();
      core->Output(p);
    };
    auto route = o_.handler->PrepareConnection("icmp", AddrPort(v.src, 0), AddrPort(v.dst, 0), std::move(sink));
    if (!route) return;  // the echo is dropped, as an unreachable destination would drop it
    it = icmp_.emplace(k, IcmpSession{*route, now, now}).first;
  }
  it->second.used = now;
  auto pb = b.first(v.total);
  if (it->second.route) {
    it->second.route->WritePacket(pb);
    return;
  }
  if (packet::EchoReply(pb, v)) Output(pb);
}

// Destination unreachable for a segment we sent: the quoted header names the connection.
void Core::InputICMPError(std::span<const uint8_t> b, const packet::View& v) {
  if (tcbs_.empty() || b.size() < v.ip_header + 8) return;
  std::span<const uint8_t> q = b.subspan(v.ip_header + 8);
  const uint8_t code = b[v.ip_header + 1];
  IP src, dst;
  size_t th = 0;
  if (v.version == 4) {
    if (q.size() < 20 || (q[0] >> 4) != 4 || q[9] != packet::kProtoTCP) return;
    th = size_t(q[0] & 0x0f) * 4;
    src = IP::From4(q.subspan<12, 4>());
    dst = IP::From4(q.subspan<16, 4>());
  } else {
    if (q.size() < 40 || (q[0] >> 4) != 6 || q[6] != packet::kProtoTCP) return;
    th = 40;
    src = IP::From16(q.subspan<8, 16>());
    dst = IP::From16(q.subspan<24, 16>());
  }
  if (q.size() < th + 8) return;
  const uint16_t sport = uint16_t(q[th] << 8 | q[th + 1]);
  const uint16_t dport = uint16_t(q[th + 2] << 8 | q[th + 3]);
  const uint32_t seq = uint32_t(q[th + 4]) << 24 | uint32_t(q[th + 5]) << 16 | uint32_t(q[th + 6]) << 8 | q[th + 7];
  auto it = tcbs_.find(FlowKey{dst, dport, src, sport});
  if (it == tcbs_.end()) return;
  auto t = it->second;
  // Only an error quoting a sequence number we sent counts (RFC 5927).
  if (SeqLT(seq, t->snd_una) || SeqGT(seq, t->snd_max)) return;
  if (v.version == 4 && code == 4) return;  // fragmentation needed: not an unreachable peer
  std::errc e = std::errc::host_unreachable;
  if (v.version == 4) {
    if (code == 0 || code == 6) e = std::errc::network_unreachable;
    else if (code == 2 || code == 3) e = std::errc::connection_refused;
    else if (code == 9 || code == 10 || code == 13) e = std::errc::permission_denied;
  } else {
    if (code == 0) e = std::errc::network_unreachable;
    else if (code == 4) e = std::errc::connection_refused;
    else if (code == 1 || code == 5 || code == 6) e = std::errc::permission_denied;
  }
  t->IcmpError(SysError("connect", std::make_error_code(e)));
}

void Core::TooBig(std::span<const uint8_t> b, const packet::View& v) {
  // Errors are never answered with errors, and an IPv4 packet that may be fragmented would
  // be split by a router instead.
  if (v.protocol == (v.version == 4 ? packet::kProtoICMP : packet::kProtoICMPv6) &&
      v.icmp_type < (v.version == 4 ? 8 : 128))
    return;
  const bool v6 = v.version == 6;
  if (!v6 && !(b[6] & 0x40)) return;
  Endpoints e{v.dst, v.src, v6};
  const size_t ih = IPHeaderLen(v6);
  // As much of the offending packet as fits the minimum MTU (IPv6) or its header and 8 bytes.
  const size_t quote = std::min(b.size(), v6 ? size_t(1280 - 48) : size_t(v.ip_header + 8));
  std::span<uint8_t> out = Scratch();
  uint8_t* t = out.data() + ih;
  std::memset(t, 0, 8);
  t[0] = v6 ? 2 : 3;
  t[1] = v6 ? 0 : 4;
  if (v6) {
    t[4] = uint8_t(o_.mtu >> 24);
    t[5] = uint8_t(o_.mtu >> 16);
    t[6] = uint8_t(o_.mtu >> 8);
    t[7] = uint8_t(o_.mtu);
  } else {
    t[6] = uint8_t(o_.mtu >> 8);
    t[7] = uint8_t(o_.mtu);
  }
  std::memcpy(t + 8, b.data(), quote);
  size_t n = FinishPacket(out, e, v6 ? packet::kProtoICMPv6 : packet::kProtoICMP, 8 + quote, 2);
  Output(out.first(n));
}

void Core::Tick(SteadyTime now) {
  reasm_.Expire(now);
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (now - it->second.used >= o_.udp_timeout) it = flows_.erase(it);
    else ++it;
  }
  for (auto it = icmp_.begin(); it != icmp_.end();) {
    if (now - it->second.used >= o_.icmp_timeout || now - it->second.created >= o_.icmp_timeout) {
      if (it->second.route) (void)it->second.route->Close();
      it = icmp_.erase(it);
    } else {
      ++it;
    }
  }
  if (armed_timers_ > 0) {
    // A timer may remove its connection: collect first.
    due_.clear();
    for (auto& [k, t] : tcbs_)
      if (t->TimerDue(now)) due_.push_back(t);
    for (auto& t : due_) t->OnTimer(now);
    due_.clear();
  }
  ResumePaced(now);
}

void Core::PaceLater(Tcb* t) {
  if (t->paced || closed_) return;
  t->paced = true;
  paced_.push_back(t->weak_from_this());
  // The ticker may sleep past the pacer's time: have it look again.
  if (o_.timers_armed) o_.timers_armed();
}

void Core::ResumePaced(SteadyTime now) {
  if (paced_.empty()) return;
  due_.clear();
  for (size_t i = 0; i < paced_.size();) {
    auto t = paced_[i].lock();
    if (t && t->core && !t->pacer.Ready(now)) {
      ++i;
      continue;
    }
    if (t) {
      t->paced = false;
      if (t->core) due_.push_back(std::move(t));
    }
    paced_[i] = std::move(paced_.back());
    paced_.pop_back();
  }
  for (auto& t : due_) t->PaceResume();
  due_.clear();
}

bool Core::IsLocal(const IP& ip) const {
  if (o_.addresses.empty()) return true;
  for (const auto& a : o_.addresses)
    if (a == ip) return true;
  return false;
}

namespace core_detail {

// The earlier of two times, where kNoDeadline (the clock's zero) stands for none.
SteadyTime Earlier(SteadyTime a, SteadyTime b) {
  if (a == kNoDeadline) return b;
  if (b == kNoDeadline) return a;
  return std::min(a, b);
}

}  // namespace core_detail

SteadyTime Core::NextPace() const {
  SteadyTime at = kNoDeadline;
  for (const auto& w : paced_)
    if (auto t = w.lock()) at = core_detail::Earlier(at, t->pacer.NextSend());
  return at;
}

SteadyTime Core::NextTimer() const {
  SteadyTime at = NextPace();
  if (armed_timers_ == 0) return at;
  for (const auto& [k, t] : tcbs_) at = core_detail::Earlier(at, t->timer_at);
  return at;
}

uint32_t Core::InitialSeq(const FlowKey& k) const {
  // A keyed hash of the four-tuple plus a clock, so a quick reconnection from the same port
  // does not land inside the old connection's space.
  uint32_t iss = uint32_t(FlowKeyHash()(k)) ^ iss_seed_;
  return iss + uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(o_.now().time_since_epoch()).count() / 4);
}

Result<std::shared_ptr<Tcb>> Core::Connect(IP local, AddrPort remote) {
  if (closed_) return ErrNetClosing;
  const IP rip = remote.Addr().Is4In6() ? remote.Addr().Unmap() : remote.Addr();
  if (!IsLocal(local) || local.Is6() != rip.Is6())
    return SysError("connect", std::make_error_code(std::errc::address_not_available));
  if (tcbs_.size() >= kMaxTCPConnections)
    return SysError("connect", std::make_error_code(std::errc::address_not_available));
  // The kernel's ephemeral range; the search starts at a random port and moves on, so a port
  // is taken again only once every other one was tried.
  constexpr uint16_t kFirst = 32768, kLast = 60999;
  constexpr uint32_t kCount = kLast - kFirst + 1;
  if (next_port_ == 0) next_port_ = uint16_t(kFirst + iss_seed_ % kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    const uint16_t port = next_port_;
    next_port_ = port == kLast ? kFirst : uint16_t(port + 1);
    FlowKey k{rip, remote.Port(), local, port};
    if (tcbs_.contains(k)) continue;
    auto t = std::make_shared<Tcb>(this, k, Endpoints{local, rip, rip.Is6()}, InitialSeq(k));
    tcbs_.emplace(k, t);
    t->SendSyn();
    return t;
  }
  return SysError("connect", std::make_error_code(std::errc::address_not_available));
}

void Core::MarkAck(Tcb* t) {
  if (t->ack_listed) return;
  t->ack_listed = true;
  ack_list_.push_back(t);
}

void Core::Flush() {
  // A connection removed during the burst leaves its entry: Remove clears the flag and the
  // pointer is skipped below through the table lookup.
  for (size_t i = 0; i < ack_list_.size(); ++i) {
    Tcb* t = ack_list_[i];
    if (!t) continue;
    t->ack_listed = false;
    t->SendAckNow();
  }
  ack_list_.clear();
}

void Core::OutputLater(Tcb* t) {
  if (t->output_listed || closed_) return;
  t->output_listed = true;
  output_list_.push_back(t);
  if (output_list_.size() > 1) return;
  // After the handlers the loop runs now: the relay reading its socket until it waits.
  boost::asio::post(Loop(), [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->FlushOutput();
  });
}

void Core::FlushOutput() {
  // Sending may remove a connection, whose entry Remove then clears.
  for (size_t i = 0; i < output_list_.size(); ++i) {
    Tcb* t = output_list_[i];
    if (!t) continue;
    t->output_listed = false;
    auto keep = t->shared_from_this();
    t->PaceResume();
  }
  output_list_.clear();
}

void Core::Remove(Tcb* t) {
  for (auto& p : ack_list_)
    if (p == t) p = nullptr;
  for (auto& p : output_list_)
    if (p == t) p = nullptr;
  auto it = tcbs_.find(t->key);
  if (it != tcbs_.end() && it->second.get() == t) {
    // Callers hold their own reference: t outlives its removal from the table.
    tcbs_.erase(it);
    t->Detach();
  }
}

void Core::SendReset(const Endpoints& e, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, bool with_ack) {
  SegmentOut o;
  o.src_port = sport;
  o.dst_port = dport;
  o.seq = seq;
  o.ack = with_ack ? ack : 0;
  o.flags = uint8_t(kRst | (with_ack ? kAck : 0));
  size_t n = BuildSegment(Scratch(), e, o, 0);
  Output(Scratch().first(n));
}

void Core::InputTCP(std::span<uint8_t> b, const packet::View& v, bool holdable) {
  Segment s;
  if (!ParseSegment(std::span<const uint8_t>(b.data() + v.ip_header, v.total - v.ip_header), s)) return;
  FlowKey k{v.src, s.src_port, v.dst, s.dst_port};
  if (batching_ && Merge(k, s, holdable)) return;
  auto it = tcbs_.find(k);
  if (it != tcbs_.end()) {
    auto t = it->second;
    t->Input(s);
    return;
  }
  const bool v6 = v.version == 6;
  Endpoints e{v.dst, v.src, v6};
  if (s.flags & kRst) return;
  const uint32_t seglen = uint32_t(s.payload.size()) + ((s.flags & kSyn) ? 1 : 0) + ((s.flags & kFin) ? 1 : 0);
  if ((s.flags & kSyn) && !(s.flags & kAck)) {
    if (tcbs_.size() >= kMaxTCPConnections || !o_.addresses.empty()) {
      SendReset(e, s.dst_port, s.src_port, 0, s.seq + seglen, true);
      return;
    }
    auto t = std::make_shared<Tcb>(this, k, e, s, InitialSeq(k));
    tcbs_.emplace(k, t);
    t->SendSynAck();
    return;
  }
  if (s.flags & kAck) SendReset(e, s.dst_port, s.src_port, s.ack, 0, false);
  else SendReset(e, s.dst_port, s.src_port, 0, s.seq + seglen, true);
}

bool Core::Merge(const FlowKey& k, const Segment& s, bool holdable) {
  size_t i = 0;
  while (i < open_trains_ && trains_[i].tcb->key != k) ++i;
  // Data alone, with no option to act on, follows a train; anything else ends it.
  constexpr uint8_t kUrg = 0x20;
  const bool plain = holdable && !s.payload.empty() && (s.flags & kAck) && !(s.flags & (kSyn | kFin | kRst | kUrg)) &&
                     s.sack_count == 0;
  if (i < open_trains_) {
    Train& t = trains_[i];
    if (plain && s.seq == t.next && t.more.size() < kTrainSegments &&
        t.next - t.head.seq + s.payload.size() <= kTrainBytes && SeqGE(s.ack, t.head.ack)) {
      t.more.push_back(s.payload);
      t.next += uint32_t(s.payload.size());
      t.head.ack = s.ack;
      t.head.window = s.window;
      t.head.flags |= s.flags;
      ++merged_;
      return true;
    }
    HandOver(i);
  }
  if (!plain) return false;
  auto it = tcbs_.find(k);
  if (it == tcbs_.end() || it->second->state != TcpState::Established) return false;
  if (open_trains_ == kOpenTrains) HandOver(0);
  Train& t = trains_[open_trains_++];
  t.tcb = it->second;
  t.head = s;
  t.next = s.seq + uint32_t(s.payload.size());
  return true;
}

void Core::HandOver(size_t i) {
  Train& t = trains_[i];
  std::shared_ptr<Tcb> tcb = std::move(t.tcb);
  t.head.more = t.more;
  tcb->Input(t.head);
  if (open_trains_ == 0) return;  // the stack closed meanwhile
  // The connection's input never feeds this batch again: the train is still in its place.
  t.more.clear();
  for (size_t j = i + 1; j < open_trains_; ++j) std::swap(trains_[j - 1], trains_[j]);
  --open_trains_;
}

void Core::EndBatch() {
  batching_ = false;
  while (open_trains_ > 0) HandOver(0);
}

}  // namespace engine::listener::tun::ipstack
