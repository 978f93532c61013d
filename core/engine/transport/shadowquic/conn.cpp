/*
 * Carries UDP payloads over a QUIC connection, tagged with 16-bit ids. On the receiving side,
 * datagrams and unidirectional streams look up the id in recv_, and the payload lands in the queue
 * of the association that declared it, where next() picks it up. Payloads that overtake their
 * declaration wait in the id's slot until storeRecv fills in the target. On the sending side,
 * WriteTo declares an address on the control stream before its first payload. Cancelling the
 * connState's context stops its tasks and closes its associations.
 */
#include "core/engine/transport/shadowquic/conn.h"

#include <algorithm>
#include <cstring>

namespace engine::transport::shadowquic {

using common::net::deadline::Event;
using common::net::deadline::WaitAny;

// ---- connState ----------------------------------------------------------------------------

connState::connState(Private, quic::ConnectionPtr conn) : quicConn_(std::move(conn)) {
  // Derived from the background context, not from a request's, so the state outlives the request
  // that caused the dial.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

connState::~connState() { cancel_(); }

std::shared_ptr<connState> connState::newConnState(quic::ConnectionPtr conn) {
  auto s = std::make_shared<connState>(Private{}, std::move(conn));
  std::weak_ptr<connState> weak = s;
  // The callback holds the state weakly: the state owns the context, and a strong pointer here
  // would keep both alive in a cycle.
  s->doneReg_ = s->ctx_.AfterFunc([weak] {
    if (auto s = weak.lock()) {
      s->done_.Fire();
      for (auto& [id, slot] : s->recv_) slot->ready.Notify();
    }
  });
  Spawn(s->ctx_, s->readDatagrams());
  Spawn(s->ctx_, s->acceptUniStreams());
  // The watcher: the QUIC connection's end ends the state.
  Spawn(s->ctx_, [](std::weak_ptr<connState> weak, quic::ConnectionPtr c) -> awaitable<void> {
    // Waits with a strong pointer to the QUIC connection but a weak one to the state. Both come in
    // as parameters because those are kept in the coroutine's frame, while captures would die with
    // the temporary lambda.
    co_await c->Done();
    if (auto s = weak.lock()) s->cancel_();
  }(weak, s->quicConn_));
  return s;
}

Result<void> connState::closeWithError(uint64_t code, std::string reason) {
  // Cancelled first, so the state already counts as ended while the QUIC connection closes.
  cancel_();
  return quicConn_->CloseWithError(code, std::move(reason));
}

// Walks on from the last id handed out, so a released id is not reused until the counter comes
// round again. The uint16_t wraps by itself: after 65535 comes 0. After 65536 steps every id has
// been tried, and the call fails.
Result<uint16_t> connState::allocSendID() {
  for (size_t i = 0; i < 65536; i++) {
    const uint16_t id = nextID_++;
    if (!activeSend_.test(id)) {
      activeSend_.set(id);
      return id;
    }
  }
  return ErrTooManyUDPContexts;
}

void connState::releaseSendIDs(std::span<const uint16_t> ids) {
  for (uint16_t id : ids) activeSend_.reset(id);
}

// Slots are shared pointers so that a coroutine waiting on one keeps its event alive even if the
// map entry is erased.
connState::SlotPtr connState::slotFor(uint16_t id, bool create) {
  if (auto it = recv_.find(id); it != recv_.end()) return it->second;
  if (!create) return nullptr;
  auto s = std::make_shared<recvSlot>();
  recv_.emplace(id, s);
  return s;
}

size_t connState::pendingOf(uint16_t id) const {
  auto it = recv_.find(id);
  return it == recv_.end() ? 0 : it->second->pending.size();
}

void connState::deliver(const recvTargetPtr& target, std::vector<uint8_t> buf, size_t off) {
  // A target does not keep its association alive. Payloads for one that is gone, closed or full
  // are dropped, as UDP allows.
  auto a = target->assoc.lock();
  if (!a) return;
  (void)a->deliver(receivedPacket{std::move(buf), off, target});
}

void connState::storeRecv(uint16_t id, const std::shared_ptr<association>& assoc, Addr addr) {
  // A new target is made for each declaration instead of changing the old one. Packets already
  // queued point to the old target: if id 7 moves from A to B, they still report A as their
  // source.
  auto t = std::make_shared<recvTarget>();
  t->assoc = assoc;
  t->net = AddrToNetAddr(addr);
  t->addr = std::move(addr);
  auto slot = slotFor(id, true);
  const bool first = !slot->target;
  // undeclared_ counts ids with early payloads, not slots, so a slot made just for a waiting
  // stream takes nothing off.
  if (first && !slot->pending.empty() && undeclared_) undeclared_--;
  slot->target = t;
  // Emptied before delivery, so a later declaration of the same id cannot deliver these payloads
  // again.
  auto pending = std::move(slot->pending);
  slot->pending.clear();
  if (first) slot->ready.Fire();
  for (auto& p : pending) deliver(slot->target, std::move(p), 0);
}

void connState::removeRecvIDs(const association* assoc, std::span<const uint16_t> ids) {
  for (uint16_t id : ids) {
    auto it = recv_.find(id);
    if (it == recv_.end() || !it->second->target) continue;
    auto owner = it->second->target->assoc.lock();
    // The id may have been declared again by another association since. That one keeps it; an
    // entry whose owner no longer exists is removed as well.
    if (owner.get() == assoc || !owner) recv_.erase(it);
  }
}

void connState::feedDatagram(uint16_t id, std::vector<uint8_t> buf, size_t off) {
  auto it = recv_.find(id);
  if (it != recv_.end() && it->second->target) {
    deliver(it->second->target, std::move(buf), off);
    return;
  }
  SlotPtr slot;
  if (it == recv_.end()) {
    // Checked before a slot is made, so a refused id leaves no entry behind.
    if (undeclared_ >= kMaxUndeclaredIDs) return;
    slot = slotFor(id, true);
  } else {
    slot = it->second;
  }
  // With 32 payloads held, the 33rd is dropped and the earlier ones stay.
  if (slot->pending.size() >= kMaxPendingPerID) return;
  if (slot->pending.empty()) undeclared_++;
  // Only an early payload is copied: its datagram's buffer is not kept.
  slot->pending.emplace_back(buf.begin() + ptrdiff_t(off), buf.end());
}

awaitable<Result<recvTargetPtr>> connState::waitRecvTarget(uint16_t id) {
  auto self = shared_from_this();
  for (;;) {
    if (ctx_.Done()) co_return ErrNetClosing;
    // Looked up again on each round, because the slot may have been erased between the wake-up and
    // this coroutine's turn.
    auto slot = slotFor(id, true);
    if (slot->target) co_return slot->target;
    co_await WaitAny(&slot->ready, &done_);
  }
}

awaitable<void> connState::readDatagrams() {
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await quicConn_->ReceiveDatagram(ctx_);
    if (!d) break;
    // A datagram shorter than its id is invalid and ignored.
    if (d->size() < 2) continue;
    // Big-endian id: bytes 01 02 give 258. The payload starts at offset 2 and may be empty.
    const uint16_t id = uint16_t((*d)[0] << 8 | (*d)[1]);
    feedDatagram(id, std::move(*d), 2);
  }
  // A failed read ends the whole state, so the associations close too.
  cancel_();
}

awaitable<void> connState::acceptUniStreams() {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await quicConn_->AcceptUniStream(ctx_);
    if (!s) break;
    // One task per stream, so a stream waiting for its id's declaration does not hold up the
    // others.
    Spawn(ctx_, serveUniStream(std::move(*s)));
  }
  cancel_();
}

awaitable<void> connState::serveUniStream(quic::StreamPtr s) {
  auto self = shared_from_this();
  auto id = co_await ReadUint16(*s);
  if (!id) {
    s->CancelRead(0);
    co_return;
  }
  recvTargetPtr target;
  // A declared id skips the limit below, which counts just the streams that have to wait.
  if (auto it = recv_.find(*id); it != recv_.end() && it->second->target) {
    target = it->second->target;
  } else {
    // A stream for an id not declared yet waits, but only so many may.
    if (waiting_ >= kMaxWaitingStreams) {
      s->CancelRead(0);
      s->Reset(0);
      co_return;
    }
    waiting_++;
    auto t = co_await waitRecvTarget(*id);
    waiting_--;
    if (!t) {
      s->CancelRead(0);
      co_return;
    }
    target = *t;
  }
  for (;;) {
    auto n = co_await ReadUint16(*s);
    if (!n) break;
    // The length has 16 bits, so a peer can ask for at most 65535 bytes at a time.
    std::vector<uint8_t> buf(*n);
    if (auto r = co_await ReadFull(*s, buf); !r) break;
    // The newest declaration of the id names the target.
    if (auto it = recv_.find(*id); it != recv_.end() && it->second->target) target = it->second->target;
    // If the id was removed meanwhile, the last known target is used, and its closed association
    // refuses the payload.
    deliver(target, std::move(buf), 0);
  }
  s->CancelRead(0);
}

// ---- association --------------------------------------------------------------------------

association::association(Private, connStatePtr parent, quic::StreamPtr control, udpMode mode)
    : parent_(std::move(parent)), control_(std::move(control)), mode_(mode) {}

association::~association() = default;

std::shared_ptr<association> association::newAssociation(connStatePtr parent, quic::StreamPtr control, bool streamMode) {
  auto a = std::make_shared<association>(Private{}, std::move(parent), std::move(control),
                                         streamMode ? udpMode::kStream : udpMode::kDatagram);
  std::weak_ptr<association> weak = a;
  // Weak for the same reason as in newConnState: a registered callback must not keep an abandoned
  // association alive.
  a->watch_ = a->parent_->ctx().AfterFunc([weak] {
    if (auto a = weak.lock()) (void)a->Close();
  });
  Spawn(a->parent_->ctx(), a->readControl());
  return a;
}

awaitable<void> association::readControl() {
  // Holds the association weakly during each read and locks it just to handle a record. The stream
  // and the parent are held strongly, since the association may vanish while the read is
  // suspended.
  std::weak_ptr<association> weak = weak_from_this();
  auto control = control_;
  auto parent = parent_;
  for (;;) {
    auto rec = co_await ReadUDPControl(*control);
    auto self = weak.lock();
    if (!self) co_return;
    if (!rec || self->closed()) {
      (void)self->Close();
      co_return;
    }
    // Remembered so that Close can take the id out of the parent's table.
    self->recvIDSet_.insert(rec->second);
    parent->storeRecv(rec->second, self, std::move(rec->first));
  }
}

bool association::deliver(receivedPacket p) {
  // A full queue of 128 refuses the newcomer and keeps the older payloads.
  if (closed_.Fired() || input_.size() >= kAssociationQueue) return false;
  input_.push_back(std::move(p));
  inputEv_.Notify();
  return true;
}

awaitable<Result<receivedPacket>> association::next() {
  auto self = shared_from_this();
  for (;;) {
    auto sig = readDeadline_.Wait();
    // The order of the checks matters: an expired deadline wins over payloads that are already
    // queued, and they stay there for a later read.
    if (sig->Fired()) co_return ErrDeadlineExceeded;
    if (closed_.Fired()) co_return ErrNetClosing;
    if (!input_.empty()) {
      receivedPacket p = std::move(input_.front());
      input_.pop_front();
      co_return p;
    }
    // Any of the three events ends the wait, and the loop then finds out which. sig keeps the
    // deadline's event alive meanwhile.
    co_await WaitAny(&inputEv_, &closed_, sig.get());
  }
}

awaitable<Result<Datagram>> association::ReadFrom(std::span<uint8_t> b) {
  auto p = co_await next();
  if (!p) co_return p.error();
  auto d = p->Data();
  // A payload longer than b is cut and its rest is lost: 1500 bytes read into 1000 return 1000.
  const size_t n = std::min(b.size(), d.size());
  if (n) std::memcpy(b.data(), d.data(), n);
  co_return Datagram{n, p->from->net};
}

awaitable<Result<std::pair<std::span<const uint8_t>, NetAddr>>> association::WaitReadFrom() {
  auto p = co_await next();
  if (!p) co_return p.error();
  // Moved into the object because the returned span must outlive this coroutine's frame.
  current_ = std::move(*p);
  co_return std::pair<std::span<const uint8_t>, NetAddr>{current_.Data(), current_.from->net};
}

awaitable<Result<size_t>> association::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  // Stream mode frames a payload with a 16-bit length; the same limit applies to both modes.
  if (b.size() > 0xFFFF) co_return ErrPacketTooLarge;
  if (closed_.Fired()) co_return ErrNetClosing;
  if (writeDeadline_.Wait()->Fired()) co_return ErrDeadlineExceeded;
  // The address on the stack: no allocation for an address already declared.
  std::array<uint8_t, socks5::kMaxAddrLen> abuf{};
  std::span<const uint8_t> a;
  Addr owned;
  // IP addresses are encoded in place, others through an allocated conversion. Either way a points
  // into this coroutine's frame, which lives through the awaits below.
  if (auto n = socks5::PutAddr(abuf.data(), addr); n && addr.IsIP()) {
    a = std::span<const uint8_t>(abuf.data(), *n);
  } else {
    auto conv = AddrFromNetAddr(addr);
    if (!conv) co_return conv.error();
    owned = std::move(*conv);
    a = owned;
  }
  auto self = shared_from_this();
  auto guard = co_await mu_.Lock();
  // Close does not take the lock, so it may have run while this write was waiting for it.
  if (closed_.Fired()) co_return ErrNetClosing;
  if (auto r = co_await writeLocked(b, a); !r) co_return r.error();
  co_return b.size();
}

// The caller must hold mu_. The lookups and inserts here have awaits between them, and a second
// writer could otherwise declare the same address twice or overwrite sendBuf_.
awaitable<Result<void>> association::writeLocked(std::span<const uint8_t> payload, std::span<const uint8_t> a) {
  const std::string_view key(reinterpret_cast<const char*>(a.data()), a.size());
  uint16_t id;
  if (auto it = sendIDs_.find(key); it != sendIDs_.end()) {
    id = it->second;
  } else {
    auto got = parent_->allocSendID();
    if (!got) co_return got.error();
    id = *got;
    if (auto w = co_await WriteUDPControl(*control_, a, id); !w) {
      // The declaration failed, so the id goes back and the address stays unrecorded; the next
      // write to it tries again.
      const uint16_t ids[1] = {id};
      parent_->releaseSendIDs(ids);
      co_return w.error();
    }
    sendIDs_.emplace(std::string(key), id);
    sendIDSet_.push_back(id);
  }
  if (mode_ == udpMode::kStream) {
    quic::StreamPtr s;
    if (auto it = uniStreams_.find(key); it != uniStreams_.end()) {
      s = it->second;
    } else {
      auto opened = co_await parent_->quicConn()->OpenUniStreamSync(parent_->ctx());
      if (!opened) co_return opened.error();
      s = *opened;
      // The stream opens with the id, once. It is stored after this prefix is written in full, so
      // a stream found in uniStreams_ is ready for length-prefixed payloads.
      const uint8_t idb[2] = {uint8_t(id >> 8), uint8_t(id)};
      auto w = co_await s->Write(idb);
      if (!w || *w != 2) {
        s->Reset(0);
        co_return w ? ErrShortWrite : w.error();
      }
      uniStreams_.emplace(std::string(key), s);
    }
    co_return co_await WritePacketStreamPayload(*s, payload);
  }
  // For id 258 and a 3-byte payload the buffer is 5 bytes: 1, 2, then the payload. Reusing it
  // saves an allocation per datagram.
  sendBuf_.resize(2 + payload.size());
  sendBuf_[0] = uint8_t(id >> 8);
  sendBuf_[1] = uint8_t(id);
  if (!payload.empty()) std::memcpy(sendBuf_.data() + 2, payload.data(), payload.size());
  co_return parent_->quicConn()->SendDatagram(sendBuf_);
}

Result<void> association::Close() {
  if (closeDone_) return closeErr_;
  // Set first, so a repeated call, such as the one from the watcher or readControl, returns the
  // first result.
  closeDone_ = true;
  // Wakes readers in next() and makes writers queued on mu_ fail once they get the lock.
  closed_.Fire();
  control_->CancelRead(0);
  (void)control_->SetWriteDeadline(SteadyClock::now());
  auto sendIDs = sendIDSet_;
  std::vector<uint16_t> recvIDs(recvIDSet_.begin(), recvIDSet_.end());
  for (auto& [k, s] : uniStreams_) (void)s->CloseWrite();
  uniStreams_.clear();
  parent_->releaseSendIDs(sendIDs);
  parent_->removeRecvIDs(this, recvIDs);
  input_.clear();
  // The result of ending the control stream is what Close reports; errors from the data streams
  // are ignored.
  closeErr_ = control_->CloseWrite();
  return closeErr_;
}

NetAddr association::LocalAddr() const { return parent_->quicConn()->LocalAddr(); }

// The deadlines belong to the association and are not passed to its streams: next() waits on the
// read one, and WriteTo checks the write one on entry.
Result<void> association::SetDeadline(SteadyTime t) {
  readDeadline_.Set(t);
  writeDeadline_.Set(t);
  return Ok();
}
Result<void> association::SetReadDeadline(SteadyTime t) {
  readDeadline_.Set(t);
  return Ok();
}
Result<void> association::SetWriteDeadline(SteadyTime t) {
  writeDeadline_.Set(t);
  return Ok();
}

}  // namespace engine::transport::shadowquic
