/*
 * Moves packets between one carrier and the session's tasks. The loop behind Run feeds two bounded
 * queues, read takes from them, and write waits for the gate, calls the carrier and hands the gate
 * on. An end of the session goes through closeWithErrorMode, which records the first cause, closes
 * the queues and the carrier and wakes the waiters. A close or cancel can happen during a
 * co_await, so read and write test done_ again after they resume.
 */
#include "core/engine/transport/openvpn/mux.h"

namespace engine::transport::openvpn {

const Error ErrRetransmitterStopped = NewError("openvpn control retransmitter stopped");

// ---- gate ----

awaitable<Result<WaiterPtr>> priorityWriteGate::acquire(Context ctx, const bool* closed, bool control) {
  if (!active_) {
    active_ = true;
    co_return WaiterPtr();
  }
  auto w = std::make_shared<writeWaiter>();
  w->control = control;
  (control ? control_ : data_).push_back(w);
  Result<void> r = Ok();
  if (w->state == writeWaiterState::kQueued) r = co_await w->ready.Wait(ctx);
  if (r && w->state == writeWaiterState::kGranted) co_return w;
  // Closed, or the context ended; a grant that came at the same moment is passed on.
  abandon(w);
  if (*closed) co_return ErrNetClosing;
  if (!r) co_return r.error();
  if (auto e = ctx.Err()) co_return e;
  co_return ErrCanceled;
}

// A queued waiter leaves its list so it cannot be granted later. A granted one already owns the
// gate, so it must pass it on, or active_ would stay true with nobody writing.
void priorityWriteGate::abandon(const WaiterPtr& w) {
  if (w->state == writeWaiterState::kQueued) {
    auto& list = w->control ? control_ : data_;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == w) {
        list.erase(it);
        break;
      }
    }
    w->state = writeWaiterState::kFinished;
  } else if (w->state == writeWaiterState::kGranted) {
    w->state = writeWaiterState::kFinished;
    grantNextLocked();
  }
}

void priorityWriteGate::release(const WaiterPtr& w) {
  // Null stands for the owner that found the gate free. A queued-then-granted waiter releases
  // once: its state becomes kFinished, and a second call does nothing.
  if (!w) {
    grantNextLocked();
  } else if (w->state == writeWaiterState::kGranted) {
    w->state = writeWaiterState::kFinished;
    grantNextLocked();
  }
}

void priorityWriteGate::grantNextLocked() {
  auto& list = !control_.empty() ? control_ : data_;
  if (list.empty()) {
    active_ = false;
    return;
  }
  // active_ stays true while the gate changes hands, so a writer arriving before the granted one
  // resumes must queue.
  WaiterPtr w = std::move(list.front());
  list.pop_front();
  w->state = writeWaiterState::kGranted;
  w->ready.NotifyOne();
}

void priorityWriteGate::wakeAll() {
  for (auto* list : {&control_, &data_})
    for (auto& w : *list) w->ready.NotifyAll();
}

// ---- mux ----

PacketMux::PacketMux(PacketIOPtr io) : io_(std::move(io)) {}

// The loop holds the mux from the moment it is made, not from when the task first runs.
awaitable<void> PacketMux::Run() { return runLoop(shared_from_this()); }

awaitable<void> PacketMux::runLoop(std::shared_ptr<PacketMux> self) {
  while (!self->done_) {
    auto r = co_await self->io_->ReadPacket();
    if (!r) {
      self->closeWithErrorMode(r.error(), true);
      co_return;
    }
    if (r->IsEmpty()) continue;
    auto& q = IsControlByte(r->Bytes()[0]) ? self->control_ : self->data_;
    // A full queue blocks the reader: a consumer that stops reading one queue stalls both.
    auto s = co_await q.Send(std::move(*r));
    if (!s) co_return;
  }
}

Result<Packet> PacketMux::readAfterClose(Channel<Packet>& q) {
  if (drain_reads_) {
    if (auto p = q.TryReceive()) return std::move(*p);
  }
  return terminalError();
}

awaitable<Result<Packet>> PacketMux::read(Context ctx, Channel<Packet>& q) {
  if (done_) co_return readAfterClose(q);
  auto self = shared_from_this();
  auto p = co_await q.Receive(ctx);
  // The mux may have closed during the wait. A packet already taken is still delivered in drain
  // mode and discarded otherwise.
  if (done_) {
    if (p && drain_reads_) co_return std::move(*p);
    co_return readAfterClose(q);
  }
  if (p) co_return std::move(*p);
  if (auto e = ctx.Err()) co_return e;
  co_return ErrCanceled;
}

awaitable<Result<Packet>> PacketMux::ReadPacket(Context ctx) { return read(std::move(ctx), control_); }
awaitable<Result<Packet>> PacketMux::ReadData(Context ctx) { return read(std::move(ctx), data_); }

std::optional<Packet> PacketMux::TryReadData() {
  if (done_ && !drain_reads_) return std::nullopt;
  return data_.TryReceive();
}

awaitable<Result<void>> PacketMux::WritePacket(Context ctx, std::span<const uint8_t> b) {
  return write(std::move(ctx), b, true, activeWriteCancelPolicy::kClose);
}
awaitable<Result<void>> PacketMux::WritePacketAllowActiveStop(Context ctx, std::span<const uint8_t> b) {
  return write(std::move(ctx), b, true, activeWriteCancelPolicy::kAllowStop);
}

namespace {
struct activeWrite {
  bool in_progress = false;
};
}  // namespace

awaitable<Result<void>> PacketMux::write(Context ctx, std::span<const uint8_t> b, bool control,
                                         activeWriteCancelPolicy policy) {
  if (done_) co_return terminalError();
  auto self = shared_from_this();
  auto g = co_await gate_.acquire(ctx, &done_, control);
  if (!g) {
    if (done_) co_return terminalError();
    co_return g.error();
  }
  WaiterPtr waiter = std::move(*g);
  // Hands the gate on at each co_return below. It is declared after self, so it runs while the mux
  // is still held.
  struct Releaser {
    priorityWriteGate& gate;
    WaiterPtr w;
    ~Releaser() { gate.release(w); }
  } releaser{gate_, waiter};

  if (auto e = ctx.Err()) co_return e;
  if (done_) co_return terminalError();

  auto st = std::make_shared<activeWrite>();
  Registration reg;
  if (policy != activeWriteCancelPolicy::kNone && ctx.state()) {
    // The cancel arrives while the carrier writes: only closing the carrier ends that write,
    // and a half-written stream cannot carry on anyway.
    std::weak_ptr<PacketMux> weak = self;
    reg = ctx.AfterFunc([weak, st, policy, c = ctx] {
      if (!st->in_progress) return;
      Error cause = c.Err();
      if (policy == activeWriteCancelPolicy::kAllowStop && Is(cause, ErrRetransmitterStopped)) return;
      if (auto m = weak.lock()) m->closeWithErrorMode(cause, false);
    });
    if (ctx.Done()) {
      reg.Stop();
      co_return ctx.Err();
    }
    // Set only now: a cancel before this point ends the write without closing the mux, because the
    // callback returns early while the flag is false.
    st->in_progress = true;
  }
  auto w = co_await io_->WritePacket(b);
  st->in_progress = false;
  reg.Stop();

  // A close during the write wins over the carrier's result, even a success, so the caller gets
  // the cause of the close.
  if (done_) co_return terminalError();
  if (w) co_return Ok();
  if (!Is(w.error(), ErrPacketDropped)) {
    closeWithErrorMode(w.error(), false);
    co_return w.error();
  }
  // A dropped packet normally leaves the mux open and is only reported to the caller. An
  // unreachable network before the server's first packet ends the session instead.
  if (!initial_packet_received_ && IsCode(w.error(), std::errc::network_unreachable)) {
    Error cause = DroppedCause(w.error());
    // ErrPacketDropped must not become the terminal error, since it stands for the loss of one
    // packet; a plain system error takes its place.
    if (!cause || Is(cause, ErrPacketDropped)) cause = SysError("write", std::make_error_code(std::errc::network_unreachable));
    closeWithErrorMode(cause, false);
    co_return cause;
  }
  co_return w.error();
}

Result<void> PacketMux::Close() {
  closeWithErrorMode(ErrNetClosing, false);
  return Ok();
}

void PacketMux::closeWithErrorMode(Error err, bool drain) {
  // The first cause stays; later calls change nothing. Cause, drain mode and done_ are set before
  // the wakeups, so resumed tasks read the final state.
  if (done_) return;
  if (!err) err = ErrNetClosing;
  close_err_ = std::move(err);
  drain_reads_ = drain;
  done_ = true;
  control_.Close();
  data_.Close();
  gate_.wakeAll();
  done_waiters_.NotifyAll();
  (void)io_->Close();
}

Error PacketMux::terminalError() const { return close_err_ ? close_err_ : ErrNetClosing; }

awaitable<void> PacketMux::WaitClosed(Context ctx) {
  auto self = shared_from_this();
  // A context that ends also returns from here, without a result, so the caller needs Closed() to
  // tell the two apart.
  while (!done_) {
    auto r = co_await done_waiters_.Wait(ctx);
    if (!r) co_return;
  }
}

}  // namespace engine::transport::openvpn
