/*
 * Gives a packet connection read deadlines without cancelling reads on it. With a deadline stored,
 * a reader claims a one-result slot, spawns a background read and waits for its result or the
 * deadline; with none stored, it reads the connection directly. A read that outlives its reader
 * keeps running, and its result stays in the slot for a later reader of the same form. The form
 * objects are thin shells over one shared record, so a deadline set through one governs the reads
 * of the others. Writes skip the slot and go straight to the wrapped connection.
 */
#include "core/engine/common/net/deadline/packet_conn.h"

#include <cstring>

namespace engine::common::net::deadline {

using buf::Buffer;
using buf::PacketBuffer;
using packet::Packet;

namespace {

enum class Kind { kReadFrom, kWaitReadFrom, kReadPacket, kWaitReadPacket };

// The record every form over one connection shares.
struct packetState {
  PacketConnPtr pc;
  // Borrowed views of the object that pc owns, null when it lacks that interface; they are usable
  // only as long as pc is held.
  packet::EnhancePacketConn* epc = nullptr;
  buf::BufferPacketConn* bpc = nullptr;
  SteadyTime deadline = kNoDeadline;
  PipeDeadline pipeDeadline;
  // Once set, this stays set: later reads and read deadlines go straight to the wrapped
  // connection.
  bool disablePipe = false;
  bool inRead = false;
  // Moves from kEmpty to kRunning when a reader claims the slot, to kCached when the background
  // read ends, and back to kEmpty when the result is taken.
  enum class Token { kEmpty, kRunning, kCached } token = Token::kEmpty;
  // The cached result; a result nobody takes is released with the record.
  Kind kind = Kind::kReadFrom;
  Buffer buffer;
  NetAddr addr;
  Error err;
  Event changed;  // notified whenever the slot changes

  void Store(Kind k, Buffer b, NetAddr a, Error e) {
    kind = k;
    buffer = std::move(b);
    addr = std::move(a);
    err = std::move(e);
    token = Token::kCached;
    changed.Notify();
  }
  // Wakes waiters too, since a reader of another form may be waiting for the slot to become free.
  void Clear() {
    buffer.Release();
    addr = NetAddr();
    err = Error();
    token = Token::kEmpty;
    changed.Notify();
  }
};
using StatePtr = std::shared_ptr<packetState>;

enum class Step { kCached, kDirect, kStart };

// Waits until the caller may go on: a result of its kind is cached (kCached), it may read the
// connection itself (kDirect), or it owns the slot for a background read (kStart).
awaitable<Result<Step>> Acquire(StatePtr s, Kind kind) {
  using Token = packetState::Token;
  for (;;) {
    // Tested before any deadline, so a result that is already cached is delivered even after the
    // deadline has passed.
    if (s->token == Token::kCached && s->kind == kind) co_return Step::kCached;
    if (s->token == Token::kEmpty) {
      if (s->disablePipe || s->deadline == kNoDeadline) co_return Step::kDirect;
      if (s->pipeDeadline.Wait()->Fired()) co_return ErrDeadlineExceeded;
      // Claimed with no co_await since the kEmpty test, so a second reader finds kRunning and
      // waits instead of starting another read.
      s->token = Token::kRunning;
      co_return Step::kStart;
    }
    // A background read runs, or another form's result waits for its reader.
    auto sig = s->pipeDeadline.Wait();
    int w = co_await WaitAny(&s->changed, sig.get());
    if (w == 0) continue;
    // The result may arrive together with the deadline or a cancellation; looking at the slot
    // again lets the result win.
    if (s->token == Token::kCached && s->kind == kind) continue;
    if (sig->Fired()) co_return ErrDeadlineExceeded;
    if (w < 0) co_return ErrCanceled;
  }
}

// Runs a direct read with inRead set when no deadline is stored.
template <class F>
auto Direct(StatePtr s, F f) -> decltype(f()) {
  if (s->disablePipe) co_return co_await f();
  // Tells SetReadDeadline that a read is already inside the wrapped connection, where the pipe
  // deadline cannot reach it.
  s->inRead = true;
  auto r = co_await f();
  s->inRead = false;
  co_return r;
}

awaitable<void> BackgroundReadFrom(StatePtr s, size_t size) {
  // Reads into a buffer of its own because the caller may time out and return, leaving its span
  // invalid while this read goes on. The size comes from the reader that started it: if a 512-byte
  // read times out, a later 2048-byte reader still receives what was read into the buffer sized
  // for 512.
  Buffer b = buf::NewSize(size);
  auto r = co_await s->pc->ReadFrom(b.FreeBytes());
  if (r) {
    b.Extend(std::min(r->n, b.FreeLen()));
    s->Store(Kind::kReadFrom, std::move(b), r->addr, Error());
  } else {
    s->Store(Kind::kReadFrom, Buffer(), NetAddr(), r.error());
  }
}

awaitable<void> BackgroundWaitReadFrom(StatePtr s) {
  auto r = co_await s->epc->WaitReadFrom();
  if (r) s->Store(Kind::kWaitReadFrom, std::move(r->data), std::move(r->addr), Error());
  else s->Store(Kind::kWaitReadFrom, Buffer(), NetAddr(), r.error());
}

awaitable<void> BackgroundReadPacket(StatePtr s, size_t size) {
  Buffer b = buf::NewSize(size);
  auto r = co_await s->bpc->ReadPacket(&b);
  if (r) s->Store(Kind::kReadPacket, std::move(b), std::move(*r), Error());
  else s->Store(Kind::kReadPacket, Buffer(), NetAddr(), r.error());
}

awaitable<void> BackgroundWaitReadPacket(StatePtr s, buf::PacketReadWaiterPtr w) {
  auto r = co_await w->WaitReadPacket();
  if (r) s->Store(Kind::kWaitReadPacket, std::move(r->buffer), std::move(r->addr), Error());
  else s->Store(Kind::kWaitReadPacket, Buffer(), NetAddr(), r.error());
}

awaitable<Result<Datagram>> ReadFrom(StatePtr s, std::span<uint8_t> p) {
  for (;;) {
    auto step = co_await Acquire(s, Kind::kReadFrom);
    if (!step) co_return step.error();
    if (*step == Step::kDirect) co_return co_await Direct(s, [&] { return s->pc->ReadFrom(p); });
    if (*step == Step::kStart) {
      Spawn(BackgroundReadFrom(s, p.size()));
      // The next Acquire finds kRunning and waits there for Store or the deadline.
      continue;
    }
    // The rest of a datagram that does not fit is dropped, as a socket does.
    if (s->err) {
      // Copied before Clear resets it. An error is thus reported once, and the next reader finds
      // an empty slot and may read again.
      Error e = s->err;
      s->Clear();
      co_return e;
    }
    // With 1500 bytes cached and a 1000-byte span, n is 1000 and Clear releases the buffer with
    // the other 500.
    size_t n = std::min(p.size(), s->buffer.Len());
    // An empty span or datagram may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (n) std::memcpy(p.data(), s->buffer.Bytes().data(), n);
    Datagram d{n, s->addr};
    s->Clear();
    co_return d;
  }
}

awaitable<Result<Packet>> WaitReadFrom(StatePtr s) {
  for (;;) {
    auto step = co_await Acquire(s, Kind::kWaitReadFrom);
    if (!step) co_return step.error();
    if (*step == Step::kDirect) co_return co_await Direct(s, [&] { return s->epc->WaitReadFrom(); });
    if (*step == Step::kStart) {
      Spawn(BackgroundWaitReadFrom(s));
      continue;
    }
    if (s->err) {
      Error e = s->err;
      s->Clear();
      co_return e;
    }
    // The buffer is moved out first, as Clear releases whatever the slot still holds.
    Packet out{std::move(s->buffer), s->addr};
    s->Clear();
    co_return out;
  }
}

awaitable<Result<NetAddr>> ReadPacket(StatePtr s, Buffer* b) {
  for (;;) {
    auto step = co_await Acquire(s, Kind::kReadPacket);
    if (!step) co_return step.error();
    if (*step == Step::kDirect) co_return co_await Direct(s, [&] { return s->bpc->ReadPacket(b); });
    if (*step == Step::kStart) {
      // Only the free length is passed on; the caller's buffer must not be touched by a read that
      // can outlive the call.
      Spawn(BackgroundReadPacket(s, b->FreeLen()));
      continue;
    }
    if (s->err) {
      Error e = s->err;
      s->Clear();
      co_return e;
    }
    b->Write(s->buffer.Bytes());
    NetAddr from = s->addr;
    s->Clear();
    co_return from;
  }
}

awaitable<Result<PacketBuffer>> WaitReadPacket(StatePtr s, buf::PacketReadWaiterPtr w) {
  for (;;) {
    auto step = co_await Acquire(s, Kind::kWaitReadPacket);
    if (!step) co_return step.error();
    if (*step == Step::kDirect) co_return co_await Direct(s, [&] { return w->WaitReadPacket(); });
    if (*step == Step::kStart) {
      Spawn(BackgroundWaitReadPacket(s, w));
      continue;
    }
    if (s->err) {
      Error e = s->err;
      s->Clear();
      co_return e;
    }
    PacketBuffer out{std::move(s->buffer), s->addr};
    s->Clear();
    co_return out;
  }
}

// The operations every packet form shares.
template <class Base>
class packetForm : public Base, public buf::ReadDeadlineAware {
 public:
  explicit packetForm(StatePtr s) : s_(std::move(s)) {}
  // The qualified name reaches the free coroutine; an unqualified ReadFrom would find this member.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> p) override { return deadline::ReadFrom(s_, p); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr a) override {
    return s_->pc->WriteTo(b, std::move(a));
  }
  Result<void> Close() override { return s_->pc->Close(); }
  NetAddr LocalAddr() const override { return s_->pc->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return s_->pc->SetDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return s_->pc->SetWriteDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    auto& s = *s_;
    if (s.disablePipe) return s.pc->SetReadDeadline(t);
    // A direct read is in progress, so only the wrapped connection's own deadline can end it. The
    // switch to that mode is permanent.
    if (s.inRead) {
      s.disablePipe = true;
      return s.pc->SetReadDeadline(t);
    }
    // Storing kNoDeadline brings back direct reads once the slot is empty.
    s.deadline = t;
    s.pipeDeadline.Set(t);
    return Ok();
  }
  PacketConnPtr Upstream() const override { return s_->pc; }
  // Reading past this form is allowed only when no background read or cached result would be
  // bypassed and no stored deadline would be lost.
  bool ReaderReplaceable() const override {
    if (s_->token != packetState::Token::kEmpty) return false;
    return s_->disablePipe || s_->deadline == kNoDeadline;
  }
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return false; }

 protected:
  StatePtr s_;
};

// Sends waits on the wrapped waiter through the shared slot, and holds the record so that it can
// outlive the form that created it.
class addrPacketReadWaiter final : public buf::PacketReadWaiter {
 public:
  addrPacketReadWaiter(StatePtr s, buf::PacketReadWaiterPtr w) : s_(std::move(s)), w_(std::move(w)) {}
  bool InitializeReadWaiter(buf::ReadWaitOptions o) override { return w_->InitializeReadWaiter(o); }
  awaitable<Result<PacketBuffer>> WaitReadPacket() override { return deadline::WaitReadPacket(s_, w_); }

 private:
  StatePtr s_;
  buf::PacketReadWaiterPtr w_;
};

// The buffer-packet operations of the address forms.
template <class Base>
class addrForm : public packetForm<Base>, public buf::BufferPacketConn, public buf::PacketReadWaiterCreator {
 public:
  using packetForm<Base>::packetForm;
  awaitable<Result<NetAddr>> ReadPacket(Buffer* b) override { return deadline::ReadPacket(this->s_, b); }
  awaitable<Result<void>> WritePacket(Buffer b, NetAddr d) override {
    return this->s_->bpc->WritePacket(std::move(b), std::move(d));
  }
  buf::PacketReadWaiterPtr CreateReadWaiter() override {
    // Null when the wrapped connection offers no read waiter, which callers must check for.
    auto w = buf::CreatePacketReadWaiter(this->s_->pc);
    if (!w) return nullptr;
    return std::make_shared<addrPacketReadWaiter>(this->s_, std::move(w));
  }
};

class NetPacketConn final : public packetForm<PacketConn> {
 public:
  using packetForm::packetForm;
};

class EnhancePacketConn final : public packetForm<packet::EnhancePacketConn> {
 public:
  using packetForm::packetForm;
  awaitable<Result<Packet>> WaitReadFrom() override { return deadline::WaitReadFrom(s_); }
};

class AddrPacketConn final : public addrForm<PacketConn> {
 public:
  using addrForm::addrForm;
};

class EnhanceAddrPacketConn final : public addrForm<packet::EnhancePacketConn> {
 public:
  using addrForm::addrForm;
  awaitable<Result<Packet>> WaitReadFrom() override { return deadline::WaitReadFrom(s_); }
};

}  // namespace

PacketConnPtr NewNetPacketConn(PacketConnPtr pc) {
  if (!pc) return nullptr;
  auto s = std::make_shared<packetState>();
  // Both casts must come before pc is moved into the record.
  s->epc = dynamic_cast<packet::EnhancePacketConn*>(pc.get());
  s->bpc = dynamic_cast<buf::BufferPacketConn*>(pc.get());
  s->pc = std::move(pc);
  // The combined form is tested first; otherwise a connection with both interfaces would lose its
  // buffer-packet operations.
  if (s->epc && s->bpc) return std::make_shared<EnhanceAddrPacketConn>(std::move(s));
  if (s->epc) return std::make_shared<EnhancePacketConn>(std::move(s));
  if (s->bpc) return std::make_shared<AddrPacketConn>(std::move(s));
  return std::make_shared<NetPacketConn>(std::move(s));
}

packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc) {
  // The cast succeeds for a non-null pc, because its enhanced interface selects one of the two
  // enhanced forms; null stays null.
  return std::dynamic_pointer_cast<packet::EnhancePacketConn>(NewNetPacketConn(std::move(pc)));
}

}  // namespace engine::common::net::deadline
