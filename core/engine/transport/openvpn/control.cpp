/*
 * Carries numbered control messages over a packet transport that may lose, repeat or reorder them.
 * Send numbers a message and keeps it in pending_ until the peer acknowledges it, and
 * RetransmitPending resends what is left. read decodes, filters and replay-checks incoming
 * packets, queues acks and delivers messages in number order, holding early ones in recv_pending_.
 * Outgoing packets pass one at a time through send_gate_, which keeps packet ids in sending order.
 * The coroutines share the channel's state without a mutex, so that state can change across any
 * co_await.
 */
#include "core/engine/transport/openvpn/control.h"

#include <algorithm>
#include <chrono>

namespace engine::transport::openvpn {

// Returned by waitForSoftReset when TLS data arrived instead of a reset. The data is not lost: it
// waits in parked_tls_ until ReadAll collects it.
const Error ErrParkedTLS = NewError("parked tls control payload");

namespace {
constexpr int64_t kReplayExpiry = int64_t(15) * 1000 * 1000 * 1000;  // ns

int64_t UnixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
SystemTime SystemNow() { return std::chrono::system_clock::now(); }
}  // namespace

// A slot's index is its distance below highID. Its value is 0 for an id not seen, 1 for expired,
// or else the arrival time in nanoseconds. Once one entry is older than 15 seconds, it and the
// slots behind it become 1, unseen ones included, so late packets that far back are refused. A
// slot already at 1 ends the scan, since those behind it were marked earlier.
void replayState::reap(int64_t now) {
  bool expiring = false;
  for (auto& s : slots) {
    if (s == 1) break;
    if (!expiring && s != 0 && now - s > kReplayExpiry) expiring = true;
    if (expiring) s = 1;
  }
}

// Empty clocks fall back to the system clock. The two are separate because one stamps outgoing
// packets and the other ages the replay window.
ControlChannel::ControlChannel(std::shared_ptr<ControlIO> io, ControlCryptorPtr crypt, SessionID local,
                               WallClock clock, WallClock replay_clock)
    : io_(std::move(io)),
      crypt_(std::move(crypt)),
      clock_(clock ? std::move(clock) : WallClock(SystemNow)),
      replay_clock_(replay_clock ? std::move(replay_clock) : WallClock(SystemNow)),
      local_(local),
      read_wake_(WithCancel(Context())) {}

// Key ids have three bits, and 0 is skipped when they wrap: after 6 comes 7, and after 7 comes 1.
uint8_t ControlChannel::NextKeyID() const {
  uint8_t k = (key_id_ + 1) & 7;
  return k == 0 ? 1 : k;
}

// ---- acks ----

std::vector<uint32_t> ControlChannel::takeAcksLocked(size_t m) {
  const size_t a = std::min(m, ack_pending_.size());
  // Walks backwards because each id is inserted at the front; this way the oldest waiting ack ends
  // up first.
  for (size_t i = a; i-- > 0;) {
    const uint32_t id = ack_pending_[i];
    auto it = std::find(lru_acks_.begin(), lru_acks_.end(), id);
    if (it != lru_acks_.end()) {
      lru_acks_.erase(it);
    } else if (lru_acks_.size() >= kRecentAcks) {
      lru_acks_.pop_back();
    }
    lru_acks_.insert(lru_acks_.begin(), id);
  }
  ack_pending_.erase(ack_pending_.begin(), ack_pending_.begin() + a);
  return std::vector<uint32_t>(lru_acks_.begin(), lru_acks_.begin() + std::min(m, lru_acks_.size()));
}

// A repeated id is not queued twice, but the ack sender is still woken.
void ControlChannel::QueueAck(uint32_t id) {
  if (std::find(ack_pending_.begin(), ack_pending_.end(), id) == ack_pending_.end()) ack_pending_.push_back(id);
  signalAck();
}

void ControlChannel::signalAck() {
  ack_wake_ = true;
  ack_waiters_.NotifyOne();
}

// The flag stays set until a waiter consumes it, so a signal raised before the wait is not lost,
// and several signals merge into one wake-up. It is tested again after each wait because another
// waiter may have consumed it.
awaitable<Result<void>> ControlChannel::WaitAckWake(Context ctx) {
  // Holding a shared pointer in the coroutine frame keeps the channel alive while it is suspended.
  auto self = shared_from_this();
  while (!ack_wake_) {
    auto r = co_await ack_waiters_.Wait(ctx);
    if (!r) co_return r;
  }
  ack_wake_ = false;
  co_return Ok();
}

void ControlChannel::MarkReceived(uint32_t id) {
  // The signed difference keeps the comparison right across wrap-around: with id 0xFFFFFFFF
  // expected and received, id + 1 is 0, the difference is 1, and the counter moves on to 0. Older
  // ids never move it back.
  if (int32_t(id + 1 - recv_message_) > 0) recv_message_ = id + 1;
  recv_pending_.erase(id);
}

// Starts message numbering afresh for a new key and drops unacknowledged and undelivered messages
// of the old one. The packet id counter, the replay window and the peer's session id are left
// alone, since they belong to the session and not to a key.
void ControlChannel::AdoptKeyID(uint8_t key_id) {
  key_id_ = key_id & 7;
  send_message_ = 0;
  recv_message_ = 0;
  ack_pending_.clear();
  lru_acks_.clear();
  parked_tls_.clear();
  pending_.clear();
  recv_pending_.clear();
}

void ControlChannel::applyAcks(const ControlPacket& p) {
  for (uint32_t id : p.ack_ids) pending_.erase(id);
}

// ---- sending ----

awaitable<Result<uint32_t>> ControlChannel::Send(Context ctx, Opcode op, std::span<const uint8_t> payload) {
  if (!IsControlOpcode(op) || op == P_ACK_V1)
    co_return Errorf("opcode %s cannot carry a reliable message", OpcodeString(op));
  auto self = shared_from_this();
  const uint32_t id = send_message_++;
  ControlPacket p;
  p.opcode = op;
  p.key_id = key_id_;
  p.local_session = local_;
  p.ack_ids = takeAcksLocked(kPiggyAcks);
  p.ack_remote_session = remote_;
  p.message_id = id;
  p.payload.assign(payload.begin(), payload.end());
  pending_[id] = p;
  auto w = co_await writeControlPacketWithAbort(ctx, std::move(p), true);
  if (!w) co_return w.error();
  co_return id;
}

awaitable<Result<void>> ControlChannel::SendReset(Context ctx) {
  // With a wrapped client key the V3 reset is needed, because that is the opcode for which the
  // write path appends the key.
  const bool v2 = crypt_ && !crypt_->WrappedClientKey().empty();
  auto r = co_await Send(std::move(ctx), v2 ? P_CONTROL_HARD_RESET_CLIENT_V3 : P_CONTROL_HARD_RESET_CLIENT_V2, {});
  if (!r) co_return r.error();
  co_return Ok();
}

awaitable<Result<void>> ControlChannel::SendAck(Context ctx) {
  if (ack_pending_.empty()) co_return Ok();
  auto self = shared_from_this();
  auto token = co_await send_gate_.Lock(ctx);
  if (!token) co_return token.error();
  // The context may have ended while this call was queued at the gate.
  if (auto e = ctx.Err()) co_return e;
  // Checked again because a message sent during the wait may have carried the acks already. For
  // the same reason the acks are taken only once the gate is held.
  if (ack_pending_.empty()) co_return Ok();
  ControlPacket p;
  p.opcode = P_ACK_V1;
  p.key_id = key_id_;
  p.local_session = local_;
  p.ack_ids = takeAcksLocked(crypt_ ? kMaxAckIDs : kPiggyAcks);
  p.ack_remote_session = remote_;
  co_return co_await writeControlPacketGranted(ctx, std::move(p), true);
}

awaitable<Result<void>> ControlChannel::RetransmitPending(Context ctx) {
  if (pending_.empty()) co_return Ok();
  auto self = shared_from_this();
  const auto acks = takeAcksLocked(kPiggyAcks);
  // Works on copies, because an ack arriving during a write erases entries from pending_ and would
  // disturb a loop over it.
  std::vector<ControlPacket> copies;
  copies.reserve(pending_.size());
  for (const auto& [id, p] : pending_) {
    copies.push_back(p);
    // The stored acks date from the first sending, and the peer's session id may not have been
    // known then, so both are refreshed.
    copies.back().ack_ids = acks;
    copies.back().ack_remote_session = remote_;
  }
  for (auto& p : copies) {
    auto w = co_await writeControlPacketWithAbort(ctx, std::move(p), false);
    if (!w) co_return w;
  }
  co_return Ok();
}

awaitable<Result<void>> ControlChannel::writeControlPacketWithAbort(Context ctx, ControlPacket p, bool first) {
  auto self = shared_from_this();
  auto token = co_await send_gate_.Lock(ctx);
  if (!token) co_return token.error();
  if (auto e = ctx.Err()) co_return e;
  co_return co_await writeControlPacketGranted(ctx, std::move(p), first);
}

// The caller must hold send_gate_. Packet ids are assigned here, so a resent message keeps its
// message id but gets a new packet id; with the old one, a replay check such as checkReplayLocked
// would refuse it.
awaitable<Result<void>> ControlChannel::writeControlPacketGranted(Context ctx, ControlPacket p, bool first) {
  auto self = shared_from_this();
  if (crypt_) {
    // One more increment would wrap the id to 0, so the channel refuses to send instead.
    if (send_packet_id_ == 0xFFFFFFFFu) co_return NewError("openvpn control packet id exhausted; new session required");
    // The timestamp is fixed at the first wrapped packet. Together with the packet id it forms the
    // replay position, and checkReplayLocked restarts its window when the time grows.
    if (send_packet_time_ == 0) send_packet_time_ = uint32_t(std::chrono::system_clock::to_time_t(clock_()));
  }
  const uint32_t packet_id = ++send_packet_id_;
  auto wctx_pair = WithCancelCause(ctx);
  Context wctx = wctx_pair.first;
  auto wcancel = wctx_pair.second;
  const uint64_t gen = ++write_generation_;
  // Must be set before the deadline is scheduled: scheduling does nothing without a cancel
  // function, and it calls that function at once if the deadline has already passed.
  write_cancel_ = wcancel;
  scheduleWriteDeadlineLocked();
  // Runs finishWrite on every way out, including early returns. It is declared after self, so it
  // is destroyed first, while the channel is still held.
  struct Finisher {
    ControlChannel* c;
    uint64_t gen;
    std::function<void(Error)> cancel;
    ~Finisher() { c->finishWrite(gen, cancel); }
  } finisher{this, gen, wcancel};

  auto enc = Encode(p, crypt_.get(), packet_id, send_packet_time_);
  if (!enc) co_return enc.error();
  // Catches a deadline that had passed before the write began, so nothing is sent.
  if (auto e = wctx.Err()) co_return e;
  // The wrapped key follows the encoded packet and is not part of what Encode handles. The test is
  // on the message number and not on first, so a resent reset carries the key too.
  if (crypt_ && p.opcode == P_CONTROL_HARD_RESET_CLIENT_V3 && p.message_id == 0) {
    auto wkc = crypt_->WrappedClientKey();
    enc->insert(enc->end(), wkc.begin(), wkc.end());
  }
  Result<void> w = Ok();
  if (first) {
    w = co_await io_->WritePacket(wctx, *enc);
  } else {
    w = co_await io_->WritePacketAllowActiveStop(wctx, *enc);
  }
  if (!w) {
    // The cause stored in the context, such as an exceeded deadline, is reported in place of the
    // transport's own error.
    if (auto cause = wctx.Err()) co_return cause;
    // A lost datagram is a lost packet: the message stays pending and is resent, a lost
    // ack travels again with the recent acks.
    if (Is(w.error(), ErrPacketDropped)) co_return Ok();
    co_return w.error();
  }
  co_return Ok();
}

void ControlChannel::finishWrite(uint64_t gen, const std::function<void(Error)>& cancel) {
  cancel(ErrCanceled);
  // Shared state is cleared only if no newer write has taken over; otherwise a late finish would
  // disarm that write's timer and cancel function.
  if (write_generation_ == gen) {
    stopWriteTimer();
    write_cancel_ = nullptr;
  }
}

void ControlChannel::stopWriteTimer() {
  // The callback is removed before the timer context is cancelled, because cancelling a context
  // also triggers its AfterFunc.
  write_timer_reg_.Stop();
  if (write_timer_cancel_) std::exchange(write_timer_cancel_, nullptr)();
}

void ControlChannel::scheduleWriteDeadlineLocked() {
  // Raising the generation first makes a callback that is already on its way harmless:
  // cancelWriteGeneration compares the number and ignores it.
  ++write_deadline_generation_;
  stopWriteTimer();
  if (!write_cancel_ || write_deadline_ == kNoDeadline) return;
  if (SteadyClock::now() >= write_deadline_) {
    write_cancel_(ErrDeadlineExceeded);
    return;
  }
  auto tctx_pair = WithDeadline(Context(), write_deadline_);
  Context tctx = tctx_pair.first;
  auto tcancel = tctx_pair.second;
  // A weak pointer, so a waiting timer does not keep the channel alive.
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  const uint64_t wg = write_generation_, dg = write_deadline_generation_;
  write_timer_cancel_ = tcancel;
  write_timer_reg_ = tctx.AfterFunc([weak, wg, dg] {
    // The callback may run from the deadline's timer; the loop owns the channel.
    Dispatch([weak, wg, dg] {
      if (auto c = weak.lock()) c->cancelWriteGeneration(wg, dg);
    });
  });
}

// Acts only for the write and deadline it was armed for. If it was armed as write 5, deadline 8
// and the deadline has since moved to generation 9, nothing happens.
void ControlChannel::cancelWriteGeneration(uint64_t write_gen, uint64_t deadline_gen) {
  if (write_generation_ == write_gen && write_deadline_generation_ == deadline_gen && write_cancel_)
    write_cancel_(ErrDeadlineExceeded);
}

void ControlChannel::interruptWrite() {
  if (write_cancel_) write_cancel_(ErrCanceled);
}

void ControlChannel::fireReadWake() {
  // The replacement is installed before the old context is cancelled, so a reader that wakes up
  // sees a different context and knows that its deadline was changed.
  auto old = std::exchange(read_wake_, WithCancel(Context()));
  old.second();
}

// A blocked reader is woken to pick up the new value, while a running write gets its timer armed
// again.
void ControlChannel::SetDeadline(SteadyTime t) {
  read_deadline_ = t;
  write_deadline_ = t;
  fireReadWake();
  scheduleWriteDeadlineLocked();
}
void ControlChannel::SetReadDeadline(SteadyTime t) {
  read_deadline_ = t;
  fireReadWake();
}
void ControlChannel::SetWriteDeadline(SteadyTime t) {
  write_deadline_ = t;
  scheduleWriteDeadlineLocked();
}

// ---- receiving ----

Result<void> ControlChannel::checkReplayLocked(uint32_t p, uint32_t t) {
  if (p == 0) return NewError("openvpn control replay: packet id 0");
  const int64_t now = replayNow();
  auto& r = rec_replay_;
  if (r.seen && r.time >= t) {
    if (t < r.time) return Errorf("openvpn control replay: timestamp backtrack %d < %d", t, r.time);
    r.reap(now);
    if (p > r.highID) {
      const uint32_t shift = p - r.highID;
      if (shift > 63) {
        r.slots.fill(0);
      } else {
        // Ages the window by the jump in ids: going from 10 to 13 moves the slots up by three, and
        // slots 1 and 2 stay 0 for ids 12 and 11, which may still arrive. Copying from the top
        // down avoids overwriting slots not yet moved. Since shift is at least 1, the unsigned
        // index cannot run below zero.
        for (size_t k = 63; k >= shift; --k) r.slots[k] = r.slots[k - shift];
        for (size_t k = 0; k < shift; ++k) r.slots[k] = 0;
      }
      r.highID = p;
      r.slots[0] = now;
      return Ok();
    }
    const uint32_t d = r.highID - p;
    if (d >= 64) return Errorf("openvpn control replay: stale packet id %d", p);
    if (r.slots[d] != 0) return Errorf("openvpn control replay: replayed or expired packet id %d", p);
    r.slots[d] = now;
    return Ok();
  }
  r.time = t;
  r.highID = p;
  r.seen = true;
  r.slots.fill(0);
  r.slots[0] = now;
  return Ok();
}

int64_t ControlChannel::replayNow() const { return UnixNanos(replay_clock_()); }

// Only message 0 under the next key id counts, so a late reset for the current or an earlier key
// is ignored.
bool ControlChannel::validSoftReset(const ControlPacket& p) const {
  return p.opcode == P_CONTROL_SOFT_RESET_V1 && p.key_id == NextKeyID() && p.message_id == 0;
}

bool ControlChannel::softResetAccept(const ControlPacket& p) const {
  if (IsZero(remote_) || remote_ != p.local_session) return false;
  if (validSoftReset(p)) return true;
  return p.opcode != P_CONTROL_SOFT_RESET_V1 && p.key_id == key_id_;
}

awaitable<Result<Packet>> ControlChannel::readRawControlPacket(Context ctx) {
  auto self = shared_from_this();
  while (true) {
    const SteadyTime deadline = read_deadline_;
    const Context wake = read_wake_.first;
    if (deadline != kNoDeadline && SteadyClock::now() >= deadline) co_return ErrDeadlineExceeded;
    // The context ends on whichever comes first: the caller's cancellation, the deadline, or the
    // wake-up attached below.
    auto rctx_pair = deadline != kNoDeadline ? WithDeadline(ctx, deadline) : WithCancel(ctx);
    Context rctx = rctx_pair.first;
    auto rcancel = rctx_pair.second;
    auto watcher = wake.AfterFunc(rcancel);
    auto r = co_await io_->ReadPacket(rctx);
    watcher.Stop();
    rcancel();
    if (r) co_return r;
    // The read failed only because a deadline was changed, so it is tried again with the new one.
    // The caller's own cancellation is not swallowed.
    if (read_wake_.first.state() != wake.state() && !ctx.Done()) continue;
    // The read deadline of a connection reports as "i/o timeout".
    if (!ctx.Done() && deadline != kNoDeadline && SteadyClock::now() >= deadline) co_return ErrDeadlineExceeded;
    co_return r.error();
  }
}

// With srm set, a valid soft reset is returned to the caller; otherwise it is set aside for
// waitForSoftReset while ordinary messages go on. Packets that fail a check are skipped, and only
// transport or context errors end the loop.
awaitable<Result<ControlPacket>> ControlChannel::read(Context ctx, bool srm) {
  auto self = shared_from_this();
  while (true) {
    if (auto e = ctx.Err()) co_return e;
    // Messages that came early were checked and acknowledged on arrival, so the next one in order
    // is delivered without touching the transport.
    if (auto it = recv_pending_.find(recv_message_); it != recv_pending_.end()) {
      if (srm) {
        if (!softResetAccept(it->second)) {
          recv_pending_.erase(it);
          continue;
        }
        // recv_message_ is not advanced, because message 0 of the next key is not part of the
        // current key's numbering.
        if (validSoftReset(it->second)) {
          ControlPacket out = std::move(it->second);
          recv_pending_.erase(it);
          co_return out;
        }
      }
      ControlPacket out = std::move(it->second);
      recv_pending_.erase(it);
      ++recv_message_;
      co_return out;
    }

    auto raw = co_await readRawControlPacket(ctx);
    if (!raw) co_return raw.error();
    // Whatever fails from here on is dropped without a word: no error, no ack, no log.
    auto d = DecodeControlPacket(crypt_.get(), raw->Bytes());
    if (!d) continue;
    ControlPacket& p = d->packet;
    if (IsZero(p.local_session)) continue;
    // Acks must name this side's session, or a packet from another session could erase entries in
    // pending_.
    if (!p.ack_ids.empty() && p.ack_remote_session != local_) continue;
    bool replay_checked = false;
    // Until the peer is known, only its hard reset with message id 0 is accepted. The replay check
    // precedes the assignment, so a refused packet cannot fix remote_.
    if (IsZero(remote_)) {
      const bool first = (p.opcode == P_CONTROL_HARD_RESET_SERVER_V2 || p.opcode == P_CONTROL_HARD_RESET_SERVER_V1) &&
                         p.key_id == key_id_ && p.message_id == 0;
      if (!first) continue;
      if (crypt_ && !checkReplayLocked(d->packet_id, d->packet_time)) continue;
      replay_checked = true;
      remote_ = p.local_session;
      io_->markInitialPacketReceived();
    }
    if (remote_ != p.local_session) continue;
    // Placed last in each condition because a successful check uses up the packet id.
    // replay_checked stops the first hard reset from being checked twice and refused as its own
    // replay.
    auto replay_ok = [&] { return !crypt_ || replay_checked || bool(checkReplayLocked(d->packet_id, d->packet_time)); };
    if (!srm) {
      if (p.opcode == P_CONTROL_SOFT_RESET_V1) {
        if (!validSoftReset(p) || !replay_ok()) continue;
        p.received_at = SteadyClock::now();
        applyAcks(p);
        // Repeated resets do not replace the first one stored.
        if (!pending_soft_reset_) pending_soft_reset_ = std::move(p);
        continue;
      }
      if (p.key_id != key_id_ || !replay_ok()) continue;
    } else {
      if (!softResetAccept(p)) continue;
      if (validSoftReset(p)) {
        if (!replay_ok()) continue;
        p.received_at = SteadyClock::now();
        co_return std::move(p);
      }
      if (!replay_ok()) continue;
    }

    applyAcks(p);
    // A pure ack has no message number and must not reach the ordering step below.
    if (p.opcode == P_ACK_V1) continue;
    const uint32_t x = p.message_id;
    // The signed distance survives wrap-around. With 7 expected, message 6 gives -1 and is only
    // acknowledged again, since the peer evidently missed the ack; message 9 gives 2 and is stored
    // until 7 and 8 have been delivered.
    const int32_t diff = int32_t(x - recv_message_);
    if (diff < 0) {
      QueueAck(x);
      continue;
    }
    if (diff == 0) {
      QueueAck(x);
      ++recv_message_;
      co_return std::move(p);
    }
    if (recv_pending_.count(x)) {
      QueueAck(x);
    } else if (uint32_t(diff) < kRecvWindow && recv_pending_.size() < kRecvWindow) {
      recv_pending_.emplace(x, std::move(p));
      QueueAck(x);
    }
  }
}

// Hands over what can be delivered without waiting. Parked payloads come first, since their
// numbers were consumed earlier; they are rebuilt with opcode and payload only. Stored messages
// follow up to the first gap: with 4 expected and 4, 5, 7 stored, 4 and 5 are returned and 7
// stays.
std::vector<ControlPacket> ControlChannel::ReadAll() {
  std::vector<ControlPacket> out;
  for (auto& payload : parked_tls_) {
    ControlPacket p;
    p.opcode = P_CONTROL_V1;
    p.payload = std::move(payload);
    out.push_back(std::move(p));
  }
  parked_tls_.clear();
  for (auto it = recv_pending_.find(recv_message_); it != recv_pending_.end(); it = recv_pending_.find(recv_message_)) {
    out.push_back(std::move(it->second));
    recv_pending_.erase(it);
    ++recv_message_;
  }
  return out;
}

awaitable<Result<ControlPacket>> ControlChannel::waitForSoftReset(Context ctx) {
  auto self = shared_from_this();
  if (pending_soft_reset_) {
    ControlPacket p = std::move(*pending_soft_reset_);
    pending_soft_reset_.reset();
    // The key may have changed since the reset was set aside, so it is tested against the next key
    // id again and discarded if stale.
    if (p.key_id == NextKeyID() && p.message_id == 0) co_return p;
  }
  while (true) {
    auto r = co_await read(ctx, true);
    if (!r) co_return r.error();
    if (r->opcode == P_CONTROL_SOFT_RESET_V1) co_return std::move(*r);
    if (r->opcode == P_CONTROL_V1 && !r->payload.empty()) {
      // read has already consumed this message's number, so the payload must be kept here for
      // ReadAll; the peer will not send it again once it is acknowledged.
      parked_tls_.push_back(std::move(r->payload));
      co_return ErrParkedTLS;
    }
    signalAck();
  }
}

}  // namespace engine::transport::openvpn
