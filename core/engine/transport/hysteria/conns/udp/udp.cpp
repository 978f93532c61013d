#include "core/engine/transport/hysteria/conns/udp/udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>

#include <charconv>
#include <cstring>
#include <random>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/pktinfo.h"

namespace engine::transport::hysteria::conns::udp {

// Index i means the same datagram in each array. The headers in msgs point into the other arrays,
// so the state must stay at one address while a call uses it.
struct ObfsUDPConn::ReadBatchState {
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  std::array<sockaddr_storage, kMaxBatch> from{};
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, kMaxBatch> ctrl{};
  std::array<std::span<uint8_t>, kMaxBatch> opened{};
};

// headroom_ and udp_ are computed from the members obfs_ and orig_, which therefore have to be
// declared before them. An empty headroom_ turns batches off. A null udp_ makes ReadBatch return 0
// and WriteBatch send one datagram at a time.
ObfsUDPConn::ObfsUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : orig_(std::move(orig)),
      obfs_(std::move(obfs)),
      headroom_(obfs_ ? obfs_->Headroom() : std::optional<size_t>(0)),
      udp_(dynamic_cast<UDPConn*>(orig_.get())) {
  if (obfs_) {
    readBuf_ = std::make_unique<std::array<uint8_t, kBufferSize>>();
    writeBuf_ = std::make_unique<std::array<uint8_t, kBufferSize>>();
  }
  if (udp_) {
    // Sockaddr has to build addresses of the socket's own family. If the query fails, the socket
    // is treated as IPv4.
    int domain = 0;
    socklen_t dl = sizeof domain;
    v6Socket_ = getsockopt(udp_->NativeHandle(), SOL_SOCKET, SO_DOMAIN, &domain, &dl) == 0 && domain == AF_INET6;
  }
}

ObfsUDPConn::~ObfsUDPConn() = default;

awaitable<Result<Datagram>> ObfsUDPConn::ReadFrom(std::span<uint8_t> p) {
  if (!obfs_) co_return co_await orig_->ReadFrom(p);
  // All callers share readBuf_, so the lock is held across the wait and until the packet has been
  // opened into p.
  auto guard = co_await readMutex_.Lock();
  for (;;) {
    auto r = co_await orig_->ReadFrom(*readBuf_);
    if (!r) co_return r.error();
    if (r->n == 0) co_return Datagram{0, r->addr};
    const size_t n = obfs_->Deobfuscate(std::span<const uint8_t>(readBuf_->data(), r->n), p);
    // A datagram that yields nothing is skipped and the next one awaited, so stray traffic does
    // not end the read.
    if (n > 0) co_return Datagram{n, r->addr};
  }
}

awaitable<Result<size_t>> ObfsUDPConn::WriteTo(std::span<const uint8_t> p, NetAddr addr) {
  if (!obfs_) co_return co_await orig_->WriteTo(p, std::move(addr));
  auto guard = co_await writeMutex_.Lock();
  const size_t n = obfs_->Obfuscate(p, *writeBuf_);
  // An output of 0 bytes is an error only for a non-empty packet; an empty one goes on to the
  // socket.
  if (n == 0 && !p.empty()) co_return NewError("hysteria: packet too large to obfuscate");
  auto w = co_await orig_->WriteTo(std::span<const uint8_t>(writeBuf_->data(), n), std::move(addr));
  if (!w) co_return w.error();
  co_return p.size();
}

// Converts only when the peer differs from the last one. The pointer leads into lastSa_, so it
// holds only until a call with another address.
const sockaddr* ObfsUDPConn::Sockaddr(const AddrPort& to, unsigned* len) {
  if (lastSaLen_ == 0 || !(to == lastTo_)) {
    AddrPort a = to;
    // A dual-stack socket reaches IPv4 peers by their mapped address.
    if (v6Socket_ && a.Addr().Is4()) a = AddrPort(IP::From16(a.Addr().As16()), a.Port());
    if (!v6Socket_) a = AddrPort(a.Addr().Unmap(), a.Port());
    lastSaLen_ = a.ToSockaddr(&lastSa_);
    // The key is the address as given, before any mapping, or the comparison above would miss on
    // the next call.
    lastTo_ = to;
  }
  *len = lastSaLen_;
  return reinterpret_cast<const sockaddr*>(&lastSa_);
}

awaitable<Result<void>> ObfsUDPConn::WriteBatch(std::span<uint8_t> buf, size_t segment, size_t count, size_t last,
                                                const NetAddr& to) {
  if (!headroom_) co_return NewError("hysteria: this obfuscator takes no batches");
  const size_t h = *headroom_, stride = h + segment;
  // count is tested for 0 first, since count - 1 in the size test would wrap around.
  if (count == 0 || count > kMaxBatch || last == 0 || last > segment || buf.size() < (count - 1) * stride + h + last)
    co_return NewError("hysteria: malformed batch");
  if (obfs_ && !obfs_->ObfuscateBatchInPlace(buf.data(), segment, count, last))
    co_return NewError("hysteria: packet could not be obfuscated");
  const size_t total = (count - 1) * stride + h + last;
  // The kernel cuts the one buffer into datagrams of stride bytes, so the whole batch costs a
  // single call. A lone packet would gain nothing from it.
  if (udp_ && offload_ && count > 1 && to.IsIP()) {
    for (;;) {
      // Fetched anew in each round: while this batch waits for room, another one may refill the
      // shared lastSa_.
      unsigned salen = 0;
      const sockaddr* sa = Sockaddr(to.AddrPortValue(), &salen);
      if (component::quic::SendSegments(udp_->NativeHandle(), sa, salen, std::span<const uint8_t>(buf.data(), total),
                                        stride) >= 0) {
        stats_.batchSends++;
        co_return Ok();
      }
      // Saved at once, before another call can overwrite errno.
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        auto w = co_await udp_->WaitWritable();
        if (!w) co_return w.error();
        continue;
      }
      // The kernel refuses segmentation offload for this socket or path: from now on one
      // datagram per send. Any other trouble goes the plain way too, which reports it.
      if (component::quic::SegmentsRefused(err)) {
        offload_ = false;
        stats_.offloadRefused = true;
      }
      break;
    }
  }
  // An error ends the batch midway: the packets before it have gone out, the rest have not.
  for (size_t i = 0; i < count; i++) {
    auto w = co_await orig_->WriteTo(std::span<const uint8_t>(buf.data() + i * stride, h + (i + 1 < count ? segment : last)),
                                     to);
    if (!w) co_return w.error();
    stats_.singleSends++;
  }
  co_return Ok();
}

// Takes what the kernel already holds, without waiting. 0 can mean an empty socket, an error, only
// dropped datagrams or no support for batches, so a caller goes back to ReadFrom, which waits and
// reports errors.
size_t ObfsUDPConn::ReadBatch(std::span<Received> slots) {
  if (!udp_ || !headroom_ || slots.empty()) return 0;
  const int fd = udp_->NativeHandle();
  if (!rb_) rb_ = std::make_unique<ReadBatchState>();
  if (!timestamps_) {
    // The kernel's arrival time of each datagram, for the reader's timing.
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    timestamps_ = true;
  }
  const size_t want = std::min(slots.size(), kMaxBatch);
  // The headers are filled in for each call, because the kernel writes the name length, control
  // length and flags back into them.
  for (size_t i = 0; i < want; i++) {
    rb_->iov[i] = {slots[i].data.data(), slots[i].data.size()};
    auto& h = rb_->msgs[i].msg_hdr;
    h.msg_iov = &rb_->iov[i];
    h.msg_iovlen = 1;
    h.msg_name = &rb_->from[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_control = rb_->ctrl[i].data();
    h.msg_controllen = rb_->ctrl[i].size();
    h.msg_flags = 0;
  }
  const int n = ::recvmmsg(fd, rb_->msgs.data(), unsigned(want), MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  // A truncated datagram is left empty, like one that does not deobfuscate; the whole batch
  // is opened in one call.
  for (int i = 0; i < n; i++) {
    rb_->opened[i] = rb_->msgs[i].msg_hdr.msg_flags & MSG_TRUNC ? std::span<uint8_t>()
                                                                 : slots[i].data.first(rb_->msgs[i].msg_len);
  }
  if (obfs_) obfs_->DeobfuscateBatchInPlace(std::span(rb_->opened).first(size_t(n)));
  // Kept datagrams move to the front of slots, but their bytes stay where they were received. If
  // datagram 0 is dropped, slots[0] points into the buffer that came in as slots[1], so whoever
  // owns the buffers must match them by address, as recvLoop does.
  size_t out = 0;
  for (int i = 0; i < n; i++) {
    const msghdr& h = rb_->msgs[i].msg_hdr;
    const std::span<uint8_t> d = rb_->opened[i];
    if (d.empty()) continue;
    // Stays 0 when the kernel attached no arrival time.
    int64_t ns = 0;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts{};
      // Copied, since the control data need not be aligned for a timespec.
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      ns = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      break;
    }
    // As ReadFrom reports it.
    slots[out] = {d, AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&rb_->from[i])), ns};
    out++;
  }
  stats_.batchReads += out;
  return out;
}

namespace {

// Accepts plain decimal digits up to the very end, so "80x", "+80" and " 80" fail. Parsing into 32
// bits lets 65536 be seen as too large instead of wrapping to 0. Port 0 passes.
std::optional<uint16_t> ReadPort(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

// "443,9000-8998" gives 443, 8998, 8999, 9000: a range may be written backwards. Duplicates stay,
// which makes such a port likelier to be picked. One bad item fails the whole text, and so does an
// empty one, as after a trailing comma. A successful result holds at least one port.
Result<std::vector<uint16_t>> parsePorts(std::string_view text) {
  std::vector<uint16_t> out;
  if (text.empty()) return NewError("invalid port");
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.find('-') != std::string_view::npos) {
      const size_t dash = item.find('-');
      const std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      auto pa = ReadPort(a), pb = ReadPort(b);
      if (!pa || !pb) return NewError("invalid port range");
      uint16_t lo = std::min(*pa, *pb), hi = std::max(*pa, *pb);
      // The counter is wider than a port: as uint16_t it would wrap after 65535 and the loop would
      // not end.
      for (uint32_t p = lo; p <= hi; p++) out.push_back(uint16_t(p));
    } else {
      auto p = ReadPort(item);
      if (!p) return NewError("invalid port");
      out.push_back(*p);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

// Looks at c and up to seven connections beneath it. keep holds the one under inspection alive,
// but the result is a bare pointer, good only while c still holds its socket.
UDPConn* FindSocket(const PacketConn& c) {
  const PacketConn* at = &c;
  std::shared_ptr<PacketConn> keep;
  for (int depth = 0; at && depth < 8; depth++) {
    if (auto* u = dynamic_cast<const UDPConn*>(at)) return const_cast<UDPConn*>(u);
    keep = at->Upstream();
    at = keep.get();
  }
  return nullptr;
}

}  // namespace

bool SupportsSocketBuffer(const PacketConn& c) { return FindSocket(c) != nullptr; }

Result<void> SetSocketBuffer(PacketConn& c, bool read, int bytes) {
  UDPConn* u = FindSocket(c);
  // Having no UDP socket underneath counts as success; SupportsSocketBuffer tells the two cases
  // apart.
  if (!u) return Ok();
  if (setsockopt(u->NativeHandle(), SOL_SOCKET, read ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof bytes) != 0)
    return SysError("setsockopt", std::error_code(errno, std::system_category()));
  return Ok();
}

// Ports and address are checked before a socket is opened, and the tasks start last, when the
// object is complete. They take weak references to it, which needs the shared_ptr to exist
// already.
awaitable<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> ObfsUDPHopClientPacketConn::New(
    std::string server, std::string serverPorts, std::chrono::nanoseconds hopInterval, obfs::ObfuscatorPtr obfs,
    utils::PacketDialerPtr packetDialer, IntervalFunc nextInterval) {
  auto ports = parsePorts(serverPorts);
  if (!ports) co_return ports.error();
  auto resolved = co_await packetDialer->RemoteAddr(server);
  if (!resolved) co_return resolved.error();
  auto hp = engine::SplitHostPort(resolved->String());
  if (!hp) co_return hp.error();
  auto ip = IP::Parse(hp->first);
  if (!ip) co_return Errorf("hysteria: %s is not an IP address", hp->first);
  auto c = std::make_shared<ObfsUDPHopClientPacketConn>(Private{});
  // The server's own address under the udp-hop network: QUIC over this connection takes
  // packets only from the address it dialled, whichever port they really came from.
  c->serverAddr_ = NetAddr(kUDPHopNetwork, resolved->AddrPortValue());
  c->resolved_ = *resolved;
  // Each port is paired with the one resolved IP. The name is not looked up again, so a hop
  // changes the port and the local socket but not the host.
  for (uint16_t p : *ports) c->serverAddrs_.emplace_back("udp", AddrPort(*ip, p));
  c->hopInterval_ = hopInterval;
  c->nextInterval_ = std::move(nextInterval);
  c->obfs_ = std::move(obfs);
  c->headroom_ = c->obfs_ ? c->obfs_->Headroom() : std::optional<size_t>(0);
  c->dialer_ = std::move(packetDialer);
  c->addrIndex_ = c->RandomIndex();
  auto first = co_await c->dialer_->ListenPacket(*resolved);
  if (!first) co_return first.error();
  c->currentConn_ = c->Wrap(std::move(*first));
  auto [ctx, cancel] = WithCancel(Context());
  c->closeCtx_ = ctx;
  c->closeCancel_ = cancel;
  c->StartReceive(c->currentConn_);
  Spawn(c->closeCtx_, c->hopLoop());
  co_return c;
}

// Unclosed, its sockets would keep their receive tasks waiting for ever.
ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() { (void)Close(); }

size_t ObfsUDPHopClientPacketConn::RandomIndex() const {
  // Guards the bound below, where size() - 1 would wrap for an empty list.
  if (serverAddrs_.empty()) return 0;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, serverAddrs_.size() - 1)(rng);
}

PacketConnPtr ObfsUDPHopClientPacketConn::Wrap(PacketConnPtr c) const {
  // Without an obfuscator too, for its batched reads and sends.
  return std::make_shared<ObfsUDPConn>(std::move(c), obfs_);
}

// A reused buffer still holds old bytes; only the offset and length stored with a packet say what
// is valid.
ObfsUDPHopClientPacketConn::Buffer ObfsUDPHopClientPacketConn::TakeBuffer() {
  if (bufPool_.empty()) return std::make_unique<std::array<uint8_t, kBufferSize>>();
  Buffer b = std::move(bufPool_.back());
  bufPool_.pop_back();
  return b;
}

void ObfsUDPHopClientPacketConn::GiveBuffer(Buffer b) {
  // Enough for a full queue and one read per socket; the rest is freed.
  if (b && bufPool_.size() < kQueueSize + 4) bufPool_.push_back(std::move(b));
}

void ObfsUDPHopClientPacketConn::StartReceive(PacketConnPtr c) {
  // The task ends with its socket's read error (a closed socket), not with the context.
  Spawn(recvLoop(std::move(c)));
}

// buf is emptied only when the packet is queued. The room is tested before the move, because a
// packet refused by TrySend would take its buffer with it.
void ObfsUDPHopClientPacketConn::Queue(Buffer& buf, size_t off, size_t n, int64_t realtimeNs) {
  // A full queue loses the packet and its buffer is read into again.
  if (recvQueue_.Closed() || recvQueue_.Size() >= recvQueue_.Capacity()) return;
  recvQueue_.TrySend(udpPacket{std::move(buf), off, n, realtimeNs});
}

awaitable<void> ObfsUDPHopClientPacketConn::recvLoop(PacketConnPtr c) {
  std::weak_ptr<ObfsUDPHopClientPacketConn> weak = weak_from_this();
  auto* batcher = dynamic_cast<BatchPacketConn*>(c.get());
  Buffer buf;
  // After each read, what else the socket has is taken in batches into these.
  std::array<Buffer, kReadBatch> more;
  std::array<Received, kReadBatch> slots;
  for (;;) {
    {
      // The scope drops the strong reference before the wait below. Held across it, it would keep
      // the destructor from running, and that is what closes the socket and ends the wait.
      auto self = weak.lock();
      if (!self || self->closed_) break;
      if (!buf) buf = self->TakeBuffer();
    }
    auto r = co_await c->ReadFrom(*buf);
    if (!r) break;
    auto self = weak.lock();
    if (!self) break;
    self->Queue(buf, 0, r->n, 0);
    if (!batcher) continue;
    // At most four batches in a row, so a busy socket cannot keep the task in this loop, which has
    // no await.
    for (int round = 0; round < 4 && !self->closed_; round++) {
      for (size_t i = 0; i < kReadBatch; i++) {
        // Only buffers that the last round queued are replaced; the others are read into again.
        if (!more[i]) more[i] = self->TakeBuffer();
        slots[i] = {std::span<uint8_t>(*more[i]), {}, 0};
      }
      const size_t n = batcher->ReadBatch(slots);
      // The datagrams keep their order: each lies in a buffer after the previous one's.
      size_t j = 0;
      for (size_t k = 0; k < n; k++) {
        // If the first of three datagrams was dropped, slots[0] lies in more[1]: j skips to 1 and
        // more[0] stays for the next round. The offset is above 0 where the opened payload starts
        // behind the beginning of its buffer.
        const uint8_t* at = slots[k].data.data();
        while (j < kReadBatch && !(at >= more[j]->data() && at < more[j]->data() + kBufferSize)) j++;
        if (j == kReadBatch) break;
        self->Queue(more[j], size_t(at - more[j]->data()), slots[k].data.size(), slots[k].realtime_ns);
        j++;
      }
      if (n < kReadBatch) break;
    }
  }
  if (auto self = weak.lock()) {
    self->GiveBuffer(std::move(buf));
    for (auto& b : more) self->GiveBuffer(std::move(b));
  }
}

awaitable<void> ObfsUDPHopClientPacketConn::hopLoop() {
  std::weak_ptr<ObfsUDPHopClientPacketConn> weak = weak_from_this();
  Context ctx = closeCtx_;
  for (;;) {
    std::chrono::nanoseconds wait{};
    if (auto self = weak.lock()) {
      // Asked anew before each hop, so the pause may vary from one to the next.
      wait = self->nextInterval_ ? self->nextInterval_() : self->hopInterval_;
    } else {
      co_return;
    }
    // Close cancels ctx, which ends the pause early. The strong reference is already gone here, so
    // a sleeping task does not keep the connection alive.
    if (!co_await Sleep(ctx, wait)) co_return;
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    co_await self->hop();
  }
}

awaitable<void> ObfsUDPHopClientPacketConn::hop() {
  auto self = shared_from_this();
  if (closed_ || hopping_) co_return;
  // Set only for the wait below, so that a second call arriving meanwhile does not open another
  // socket.
  hopping_ = true;
  auto next = co_await dialer_->ListenPacket(resolved_);
  hopping_ = false;
  if (!next) co_return;  // the current socket stays; the next tick tries again
  // Close may have run during the wait. It could not know of the new socket, which has to be
  // closed here.
  if (closed_) {
    (void)(*next)->Close();
    co_return;
  }
  // At most two sockets stay open. Closing the older one ends its receive task, while the one just
  // replaced still takes packets under way to it.
  if (prevConn_) (void)prevConn_->Close();
  prevConn_ = std::move(currentConn_);
  currentConn_ = Wrap(std::move(*next));
  // A new socket starts with the system's buffer sizes, so the ones last asked for are applied
  // again.
  if (readBufferSize_ > 0) (void)SetSocketBuffer(*currentConn_, true, readBufferSize_);
  if (writeBufferSize_ > 0) (void)SetSocketBuffer(*currentConn_, false, writeBufferSize_);
  StartReceive(currentConn_);
  // The same port may come up again; the local socket has changed even then.
  addrIndex_ = RandomIndex();
}

awaitable<Result<Datagram>> ObfsUDPHopClientPacketConn::ReadFrom(std::span<uint8_t> p) {
  auto self = shared_from_this();
  if (closed_) co_return ErrNetClosing;
  auto pkt = co_await recvQueue_.Receive(closeCtx_);
  if (!pkt || closed_) {
    if (pkt) GiveBuffer(std::move(pkt->buf));
    co_return ErrNetClosing;
  }
  // A packet longer than p is cut to fit, whereas ReadBatch drops one that does not fit its slot
  // and uses that slot for the next.
  const size_t n = std::min(p.size(), pkt->n);
  if (n) std::memcpy(p.data(), pkt->buf->data() + pkt->off, n);
  GiveBuffer(std::move(pkt->buf));
  co_return Datagram{n, serverAddr_};
}

size_t ObfsUDPHopClientPacketConn::ReadBatch(std::span<Received> slots) {
  if (closed_) return 0;
  size_t out = 0;
  const AddrPort from = serverAddr_.AddrPortValue();
  while (out < slots.size()) {
    auto pkt = recvQueue_.TryReceive();
    if (!pkt) break;
    if (pkt->n <= slots[out].data.size()) {
      std::memcpy(slots[out].data.data(), pkt->buf->data() + pkt->off, pkt->n);
      slots[out] = {slots[out].data.first(pkt->n), from, pkt->realtimeNs};
      out++;
    }
    GiveBuffer(std::move(pkt->buf));
  }
  return out;
}

// The address argument is ignored: the current hop decides where packets go.
awaitable<Result<size_t>> ObfsUDPHopClientPacketConn::WriteTo(std::span<const uint8_t> p, NetAddr) {
  if (closed_ || !currentConn_) co_return ErrNetClosing;
  auto self = shared_from_this();
  // Socket and target are copied before the wait, since during it a hop may replace them and Close
  // empties the address list.
  PacketConnPtr c = currentConn_;
  const NetAddr to = serverAddrs_[addrIndex_];
  auto w = co_await c->WriteTo(p, to);
  // An error on a socket that Retired reports is passed off as a full send, so to the caller it
  // looks like ordinary packet loss.
  if (!w && Retired(c)) co_return p.size();
  co_return w;
}

awaitable<Result<void>> ObfsUDPHopClientPacketConn::WriteBatch(std::span<uint8_t> buf, size_t segment, size_t count,
                                                               size_t last, const NetAddr&) {
  if (closed_ || !currentConn_) co_return ErrNetClosing;
  auto self = shared_from_this();
  // The socket and port of now: a hop during the wait for room leaves this batch on them.
  PacketConnPtr c = currentConn_;
  const NetAddr to = serverAddrs_[addrIndex_];
  auto* batcher = dynamic_cast<BatchPacketConn*>(c.get());
  if (!batcher) co_return NewError("hysteria: socket takes no batches");
  auto w = co_await batcher->WriteBatch(buf, segment, count, last, to);
  if (!w && Retired(c)) co_return Ok();
  co_return w;
}

// Closing the sockets makes the receive tasks fail and finish; cancelling the context wakes the
// hop timer and waiting readers. Only the current socket's result is returned, and a second call
// returns success at once. The null tests matter because the destructor also comes here when New
// failed before there was a socket.
Result<void> ObfsUDPHopClientPacketConn::Close() {
  if (closed_) return Ok();
  if (prevConn_) (void)prevConn_->Close();
  Result<void> r = currentConn_ ? currentConn_->Close() : Ok();
  closed_ = true;
  if (closeCancel_) closeCancel_();
  recvQueue_.Close();
  while (auto pkt = recvQueue_.TryReceive()) GiveBuffer(std::move(pkt->buf));
  // addrIndex_ now points at nothing, so the writers have to test closed_ before they index.
  serverAddrs_.clear();
  return r;
}

// Changes with each hop, as every hop brings a new socket.
NetAddr ObfsUDPHopClientPacketConn::LocalAddr() const { return currentConn_ ? currentConn_->LocalAddr() : NetAddr(); }

// The size is remembered for the sockets of later hops. The previous socket gets it too, but only
// an error from the current one is reported.
Result<void> ObfsUDPHopClientPacketConn::SetReadBuffer(int n) {
  readBufferSize_ = n;
  if (prevConn_) (void)SetSocketBuffer(*prevConn_, true, n);
  return currentConn_ ? SetSocketBuffer(*currentConn_, true, n) : Ok();
}

Result<void> ObfsUDPHopClientPacketConn::SetWriteBuffer(int n) {
  writeBufferSize_ = n;
  if (prevConn_) (void)SetSocketBuffer(*prevConn_, false, n);
  return currentConn_ ? SetSocketBuffer(*currentConn_, false, n) : Ok();
}

}  // namespace engine::transport::hysteria::conns::udp
