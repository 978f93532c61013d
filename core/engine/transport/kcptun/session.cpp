/*
 * Carries a byte stream over datagrams with KCP. Written bytes go into the session's Kcp, whose
 * output callback adds error correction and sealing where set up, then queues the datagram for the
 * one task that writes to the packet connection. Incoming datagrams take the reverse path and end
 * by waking blocked reads and writes. A dialled session runs its own receive task, while a
 * listener has one for its sessions and picks among them by source address. Sessions are started
 * after construction, because their tasks hold shared pointers to them.
 */
#include "core/engine/transport/kcptun/session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/mux/stream_base.h"
#include "core/engine/transport/mux/wire.h"

namespace engine::transport::kcptun {

// Counts from the first call, so all sessions share one epoch; the 32-bit value wraps after about
// 49.7 days.
uint32_t NowMs() {
  static const SteadyTime epoch = SteadyClock::now();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - epoch).count());
}

namespace {

KcpStats stats;

// A datagram of the connection, deciphered in place; empty when it does not check out.
std::span<uint8_t> Decipher(BlockCrypt* block, std::span<uint8_t> raw) {
  if (!block) return raw;
  return OpenDatagram(*block, raw);
}

bool HasFec(int data, int parity) { return data > 0 && parity > 0; }

// Acknowledgements that fill most of a datagram (24 bytes each).
constexpr size_t kAckBatch = 48;

}  // namespace

const KcpStats& Stats() { return stats; }

TxQueue::TxQueue(PacketConnPtr conn) : conn_(std::move(conn)) {}

void TxQueue::Start(Context ctx) { Spawn(ctx, Run(shared_from_this(), ctx)); }

std::vector<uint8_t> TxQueue::Take() {
  std::vector<uint8_t> b;
  if (!free_.empty()) {
    b = std::move(free_.back());
    free_.pop_back();
  }
  b.resize(kMtuLimit);
  return b;
}

void TxQueue::Push(std::vector<uint8_t> b, const NetAddr& to, uint32_t rate) {
  items_.push_back(Item{std::move(b), to, rate});
  wake_.NotifyOne();
}

awaitable<void> TxQueue::Run(std::shared_ptr<TxQueue> self, Context ctx) {
  for (;;) {
    while (self->items_.empty()) {
      auto w = co_await self->wake_.Wait(ctx);
      if (!w) co_return;
    }
    Item item = std::move(self->items_.front());
    self->items_.pop_front();
    if (item.rate > 0) {
      // A token bucket without burst: each datagram's bytes push the next send time on.
      const SteadyTime now = SteadyClock::now();
      if (self->rate_next_ > now) {
        auto s = co_await Sleep(ctx, self->rate_next_ - now);
        if (!s) co_return;
      }
      // At 140000 bytes per second a 1400-byte datagram moves the next send 10 ms on. Taking the
      // later of the two times means idle time earns no credit, and a sleep that overran is not
      // added to the schedule.
      self->rate_next_ = std::max(self->rate_next_, now) +
                         std::chrono::duration_cast<Duration>(std::chrono::duration<double>(double(item.b.size()) / item.rate));
    }
    auto w = co_await self->conn_->WriteTo(item.b, item.to);
    // An error other than closed or cancelled drops just this datagram, which KCP recovers from
    // like any network loss.
    if (!w) {
      self->err_ = w.error();
      if (IsClosed(w.error()) || IsCanceled(w.error())) co_return;
    }
    if (self->free_.size() < 1024) self->free_.push_back(std::move(item.b));
  }
}

std::shared_ptr<UDPSession> UDPSession::Dial(uint32_t conv, int data_shards, int parity_shards, PacketConnPtr conn,
                                             NetAddr remote, BlockCryptPtr block) {
  auto tx = std::make_shared<TxQueue>(std::move(conn));
  auto s = std::make_shared<UDPSession>(conv, data_shards, parity_shards, tx, std::move(remote), std::move(block),
                                        std::weak_ptr<KcpListener>());
  // Must precede Start, which spawns the Reader only for a session that owns its connection.
  s->owns_conn_ = true;
  tx->Start(s->ctx_);
  s->Start();
  return s;
}

UDPSession::UDPSession(uint32_t conv, int data_shards, int parity_shards, std::shared_ptr<TxQueue> tx, NetAddr remote,
                       BlockCryptPtr block, std::weak_ptr<KcpListener> owner)
    : tx_(std::move(tx)), remote_(std::move(remote)), block_(std::move(block)), owner_(std::move(owner)) {
  const size_t crypt = block_ ? block_->Header() : 0;
  headroom_ = crypt;
  trailer_ = block_ ? block_->Trailer() : 0;
  if (HasFec(data_shards, parity_shards)) {
    fec_enc_ = std::make_unique<FecEncoder>(data_shards, parity_shards, crypt);
    fec_dec_ = std::make_unique<FecDecoder>(data_shards, parity_shards);
    headroom_ += kFecHeaderSizePlus2;
  }
  kcp_ = std::make_unique<Kcp>(conv, [this](std::span<const uint8_t> segs) { Output(segs); });
  SetMtu(1400);
  auto [ctx, cancel] = WithCancel(Context{});
  ctx_ = ctx;
  cancel_ = cancel;
}

// Updater holds a shared pointer until the session is closed, so a started session is freed only
// after Close, not when its last user lets go.
UDPSession::~UDPSession() { cancel_(); }

void UDPSession::Start() {
  Spawn(ctx_, Updater(shared_from_this()));
  if (owns_conn_) Spawn(ctx_, Reader(shared_from_this()));
}

// Kcp gets what the headers leave: with 28 bytes of headroom and trailer together, 1400 becomes
// 1372. A refused value leaves the old size in force.
bool UDPSession::SetMtu(int mtu) {
  if (mtu <= int(headroom_ + trailer_) || mtu > int(kMtuLimit)) return false;
  return kcp_->SetMtu(uint32_t(mtu) - uint32_t(headroom_ + trailer_));
}

// Puts the segments behind headroom_ free bytes so that headers can be filled in without moving
// them. FEC encodes before Emit because sealing works in place and parity has to cover the plain
// bytes. A parity shard already includes the headroom, so it is copied to offset zero.
void UDPSession::Output(std::span<const uint8_t> segs) {
  auto b = tx_->Take();
  const size_t len = headroom_ + segs.size();
  std::memcpy(b.data() + headroom_, segs.data(), segs.size());
  if (!fec_enc_) {
    Emit(std::move(b), len);
    return;
  }
  auto parity = fec_enc_->Encode(std::span<uint8_t>(b.data(), len));
  Emit(std::move(b), len);
  for (const auto& p : parity) {
    auto pb = tx_->Take();
    std::memcpy(pb.data(), p.data(), p.size());
    Emit(std::move(pb), p.size());
  }
}

void UDPSession::Emit(std::vector<uint8_t> b, size_t len) {
  b.resize(len + trailer_);
  if (block_) SealDatagram(*block_, b);
  tx_->Push(std::move(b), remote_, rate_limit_);
}

void UDPSession::Input(std::span<const uint8_t> payload) {
  if (closed_) return;
  if (!fec_dec_) {
    KcpInput(payload);
    return;
  }
  if (payload.size() <= kFecHeaderSize) return;
  const uint16_t type = mux::wire::GetU16LE(payload.data() + 4);
  if (type != kFecTypeData && type != kFecTypeParity) return;
  // Both kinds of shard go to the decoder, since data shards help to rebuild lost ones. The
  // callback hands over only rebuilt segments, so an arriving data shard is passed to KCP
  // separately below.
  fec_dec_->Decode(payload, [this](std::span<const uint8_t> seg) {
    ++stats.fec_recovered;
    KcpInput(seg);
  });
  if (type == kFecTypeData && payload.size() > kFecHeaderSizePlus2) KcpInput(payload.subspan(kFecHeaderSizePlus2));
}

// Compares the segments queued for sending before and after the input. Falling from 10 to 7
// flushes at once; falling to 0 does not by itself, as nothing is left to send.
void UDPSession::KcpInput(std::span<const uint8_t> segs) {
  const size_t before = kcp_->WaitSnd();
  if (kcp_->Input(segs, NowMs(), ack_nodelay_) != 0) ++stats.in_errors;
  const size_t after = kcp_->WaitSnd();
  // Acknowledged segments make room in the window: send what waits at once.
  if (after < before && after > 0) {
    kcp_->Flush(NowMs());
  } else if (kcp_->PendingAcks() >= kAckBatch) {
    // A burst of data: its acknowledgements go out in full datagrams now rather than at the
    // next tick, so the sender's window turns over without waiting a whole interval.
    kcp_->Flush(NowMs(), true);
  }
  Wake();
}

// Tests the same conditions as the loops in Read and Write, so tasks are woken when they can
// proceed; a close or an error wakes both sides.
void UDPSession::Wake() {
  if (kcp_->Readable() || closed_ || err_) readers_.NotifyAll();
  if (kcp_->WaitSnd() < kcp_->SndWnd() || closed_ || err_) writers_.NotifyAll();
}

// Data already received is returned before a close or error is reported. After a wakeup the loop
// tests again, since another reader may have taken the data or only the deadline may have changed.
awaitable<Result<size_t>> UDPSession::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (b.empty()) co_return size_t(0);
    const size_t n = kcp_->Recv(b);
    if (n > 0) co_return n;
    if (closed_) co_return ErrClosedPipe;
    if (err_) co_return err_;
    auto w = co_await mux::detail::WaitUntil(readers_, read_deadline_);
    if (!w) co_return w.error();
  }
}

// Waits until fewer than a window of segments are queued, then hands b to Kcp in one call, so a
// large b can take the queue past the window. With write delay, the flush is left to the next tick
// unless the window is full.
awaitable<Result<size_t>> UDPSession::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return ErrClosedPipe;
    if (err_) co_return err_;
    if (b.empty()) co_return size_t(0);
    if (kcp_->WaitSnd() < kcp_->SndWnd()) {
      kcp_->Send(b);
      if (!write_delay_ || kcp_->WaitSnd() >= kcp_->SndWnd()) kcp_->Flush(NowMs());
      co_return b.size();
    }
    auto w = co_await mux::detail::WaitUntil(writers_, write_deadline_);
    if (!w) co_return w.error();
  }
}

// closed_ is set first so that woken tasks see it and the Reader does not record its failing read
// as an error. Nothing is flushed here: segments still queued in Kcp are not sent.
Result<void> UDPSession::Close() {
  if (closed_) return ErrClosedPipe;
  closed_ = true;
  cancel_();
  readers_.NotifyAll();
  writers_.NotifyAll();
  if (owns_conn_) {
    (void)tx_->Conn()->Close();
  } else if (auto owner = owner_.lock()) {
    owner->Forget(remote_.AddrPortValue(), this);
  }
  return Ok();
}

NetAddr UDPSession::LocalAddr() const { return tx_->Conn()->LocalAddr(); }

Result<void> UDPSession::SetReadDeadline(SteadyTime t) {
  read_deadline_ = t;
  readers_.NotifyAll();
  return Ok();
}

Result<void> UDPSession::SetWriteDeadline(SteadyTime t) {
  write_deadline_ = t;
  writers_.NotifyAll();
  return Ok();
}

awaitable<void> UDPSession::Updater(std::shared_ptr<UDPSession> self) {
  for (;;) {
    auto s = co_await Sleep(self->ctx_, std::chrono::milliseconds(self->kcp_->Interval()));
    if (!s || self->closed_) co_return;
    self->kcp_->Flush(NowMs());
    self->Wake();
  }
}

awaitable<void> UDPSession::Reader(std::shared_ptr<UDPSession> self) {
  // One byte over the limit, so that an oversized datagram shows as n > kMtuLimit instead of
  // passing for one of legal size.
  std::vector<uint8_t> buf(kMtuLimit + 1);
  const PacketConnPtr conn = self->tx_->Conn();
  for (;;) {
    auto d = co_await conn->ReadFrom(buf);
    if (!d) {
      if (!self->closed_) {
        self->err_ = d.error();
        self->Wake();
      }
      co_return;
    }
    if (d->n > kMtuLimit) continue;
    auto payload = Decipher(self->block_.get(), std::span<uint8_t>(buf.data(), d->n));
    if (payload.empty()) continue;
    self->Input(payload);
  }
}

std::shared_ptr<KcpListener> KcpListener::Listen(PacketConnPtr conn, BlockCryptPtr block, int data_shards,
                                                 int parity_shards) {
  auto l = std::shared_ptr<KcpListener>(new KcpListener(std::move(conn), std::move(block), data_shards, parity_shards));
  l->tx_->Start(l->ctx_);
  Spawn(l->ctx_, Reader(l));
  return l;
}

KcpListener::KcpListener(PacketConnPtr conn, BlockCryptPtr block, int data_shards, int parity_shards)
    : tx_(std::make_shared<TxQueue>(std::move(conn))),
      block_(std::move(block)),
      data_shards_(data_shards),
      parity_shards_(parity_shards) {
  auto [ctx, cancel] = WithCancel(Context{});
  ctx_ = ctx;
  cancel_ = cancel;
}

KcpListener::~KcpListener() { cancel_(); }

awaitable<Result<UDPSessionPtr>> KcpListener::Accept() {
  auto self = shared_from_this();
  auto s = co_await accept_.Receive();
  if (s) co_return *s;
  if (err_) co_return err_;
  co_return ErrNetClosing;
}

// The cancelled context also runs the shared TxQueue, so sessions accepted here can no longer send
// once its task ends.
void KcpListener::Close() {
  if (closed_) return;
  closed_ = true;
  cancel_();
  accept_.Close();
}

// The address may have passed to a newer session, so a live entry is erased only for the session
// it points to; an expired one goes in any case.
void KcpListener::Forget(const AddrPort& addr, const UDPSession* s) {
  auto it = sessions_.find(addr);
  if (it == sessions_.end()) return;
  auto cur = it->second.lock();
  if (!cur || cur.get() == s) sessions_.erase(it);
}

awaitable<void> KcpListener::Reader(std::shared_ptr<KcpListener> self) {
  std::vector<uint8_t> buf(kMtuLimit + 1);
  const bool fec = HasFec(self->data_shards_, self->parity_shards_);
  const PacketConnPtr conn = self->tx_->Conn();
  for (;;) {
    auto d = co_await conn->ReadFrom(buf);
    if (!d) {
      if (!self->closed_) {
        self->err_ = d.error();
        self->closed_ = true;
        self->accept_.Close();
      }
      co_return;
    }
    if (d->n > kMtuLimit) continue;
    auto payload = Decipher(self->block_.get(), std::span<uint8_t>(buf.data(), d->n));
    if (payload.empty()) continue;
    // The conversation of a datagram that carries a data segment.
    std::optional<uint32_t> conv;
    // Parity bytes are not KCP segments, so only a data shard yields a conversation id. A datagram
    // without one still reaches an existing session but cannot open a new one.
    if (fec) {
      if (payload.size() >= kFecHeaderSizePlus2 + kKcpOverhead &&
          mux::wire::GetU16LE(payload.data() + 4) == kFecTypeData) {
        conv = mux::wire::GetU32LE(payload.data() + kFecHeaderSizePlus2);
      }
    } else if (payload.size() >= kKcpOverhead) {
      conv = mux::wire::GetU32LE(payload.data());
    }
    const AddrPort from = d->addr.AddrPortValue();
    auto it = self->sessions_.find(from);
    UDPSessionPtr s = it == self->sessions_.end() ? nullptr : it->second.lock();
    if (s && !s->Closed()) {
      // The peer started over from the same address: the old session is done.
      if (conv && *conv != s->Conv()) {
        (void)s->Close();
      } else {
        s->Input(payload);
        continue;
      }
    }
    // With 128 sessions waiting, the datagram is dropped before a session is made, and the peer's
    // retransmission tries again. Nothing suspends between here and TrySend, so a slot found free
    // stays free.
    if (!conv || self->accept_.Size() >= self->accept_.Capacity()) continue;
    s = std::make_shared<UDPSession>(*conv, self->data_shards_, self->parity_shards_, self->tx_, NetAddr("udp", from),
                                     self->block_, self);
    s->Start();
    self->sessions_[from] = s;
    s->Input(payload);
    self->accept_.TrySend(s);
  }
}

// DSCP is the upper six bits of the TOS byte: 46 becomes 184. Both address families are tried and
// one success is enough, since a socket may support just one.
Result<void> SetDSCP(const PacketConnPtr& conn, int dscp) {
  auto* udp = dynamic_cast<UDPConn*>(conn.get());
  if (!udp) return ErrUnsupported;
  const int tos = dscp << 2;
  const int fd = udp->NativeHandle();
  const bool v4 = setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  const bool v6 = setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0;
  if (!v4 && !v6) return SysError("setsockopt", std::error_code(errno, std::system_category()));
  return Ok();
}

Result<void> SetSocketBuffers(const PacketConnPtr& conn, int bytes) {
  auto* udp = dynamic_cast<UDPConn*>(conn.get());
  if (!udp) return ErrUnsupported;
  const int fd = udp->NativeHandle();
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return SysError("setsockopt", std::error_code(errno, std::system_category()));
  }
  return Ok();
}

}  // namespace engine::transport::kcptun
