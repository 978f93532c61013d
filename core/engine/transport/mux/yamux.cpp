/*
 * Speaks the yamux framing over one carrier, with credit windows for each stream. Incoming headers
 * go from RecvLoop through ParseYamuxHeader to HandleStreamFrame, which finds or creates the
 * stream, reads the payload and then applies the flags. Outgoing data goes from a stream's Write
 * through WriteFrame to the shared writer, while window updates, resets and ping answers are sent
 * by spawned tasks. Stream and session hold each other until the stream is forgotten or the
 * session fails.
 */
#include "core/engine/transport/mux/yamux.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/mux/stream_table.h"
#include "core/engine/transport/mux/wire.h"

namespace engine::transport::mux {

void PutYamuxHeader(uint8_t* out, const YamuxHeader& h) {
  out[0] = h.version;
  out[1] = h.type;
  wire::PutU16BE(out + 2, h.flags);
  wire::PutU32BE(out + 4, h.sid);
  wire::PutU32BE(out + 8, h.length);
}

Result<YamuxHeader> ParseYamuxHeader(std::span<const uint8_t, kYamuxHeaderLen> in) {
  YamuxHeader h;
  h.version = in[0];
  h.type = in[1];
  h.flags = wire::GetU16BE(in.data() + 2);
  h.sid = wire::GetU32BE(in.data() + 4);
  h.length = wire::GetU32BE(in.data() + 8);
  if (h.version != kYamuxVersion) return Errorf("yamux: invalid protocol version %d", int(h.version));
  if (h.type > kYamuxGoAway) return Errorf("yamux: invalid message type %d", int(h.type));
  return h;
}

namespace {

constexpr Duration kYamuxKeepAliveInterval = std::chrono::seconds(30);
// Data frames are cut at this size so one stream does not hold the carrier for long.
constexpr size_t kYamuxMaxFrame = 64 * 1024;

class YamuxStream;

class YamuxSessionImpl final : public detail::StreamTable {
 public:
  YamuxSessionImpl(ConnPtr conn, SessionOptions opts)
      : StreamTable(std::move(conn), opts, kYamuxHeaderLen + kYamuxMaxFrame), scratch_(kYamuxMaxFrame) {}

  void Start();
  bool CanTakeNewRequest() const override { return !closed_ && !go_away_ && IdsLeft(); }

  awaitable<Result<void>> WriteFrame(YamuxHeader h, std::span<const uint8_t> data, SteadyTime deadline) {
    detail::FrameHead head;
    head.size = kYamuxHeaderLen;
    PutYamuxHeader(head.bytes.data(), h);
    // The head is passed by value because this function is no coroutine: its locals are gone by
    // the time the caller awaits the result. The data must stay alive until then.
    return SendFrame(head, data, deadline);
  }
  void SendControl(YamuxHeader h);
  void StreamClosed(uint32_t sid, bool send_fin);

 private:
  Result<void> OpenRefusal() const override {
    if (go_away_) return NewError("yamux: remote end is not accepting connections");
    if (!IdsLeft()) return NewError("yamux: streams exhausted");
    return Ok();
  }
  std::shared_ptr<detail::StreamBase> NewStream(uint32_t id) override;
  awaitable<Result<void>> SendOpen(uint32_t id) override {
    return WriteFrame({kYamuxVersion, kYamuxWindowUpdate, kYamuxSYN, id, 0}, {}, kNoDeadline);
  }
  std::shared_ptr<YamuxSessionImpl> Self() { return std::static_pointer_cast<YamuxSessionImpl>(shared_from_this()); }

  static awaitable<void> RecvLoop(std::shared_ptr<YamuxSessionImpl> self);
  static awaitable<void> KeepAlive(std::shared_ptr<YamuxSessionImpl> self);
  static awaitable<void> SendControlTask(std::shared_ptr<YamuxSessionImpl> self, YamuxHeader h);
  awaitable<Result<void>> HandleStreamFrame(const YamuxHeader& h);

  std::vector<uint8_t> scratch_;
  uint32_t ping_id_ = 0;
  bool go_away_ = false;
};

class YamuxStream final : public detail::StreamBase {
 public:
  YamuxStream(std::shared_ptr<YamuxSessionImpl> s, uint32_t id) : s_(std::move(s)), id_(id) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto keep = s_;
    size_t done = 0;
    while (done < b.size()) {
      if (closed_ || write_closed_) co_return ErrClosedPipe;
      if (reset_) co_return NewError("yamux: stream reset");
      auto err = SessionError();
      if (err) co_return err;
      // With no credit left the writer sleeps, then starts again from the top, since Close, Reset
      // and the session's end wake this queue as well as a window update.
      if (send_window_ == 0) {
        auto w = co_await detail::WaitUntil(writers_, write_deadline_);
        if (!w) co_return w.error();
        continue;
      }
      const size_t n = std::min({b.size() - done, size_t(send_window_), kYamuxMaxFrame});
      // Credit is taken before the write suspends, so another Write running meanwhile cannot spend
      // it twice. A 300 KiB write on a fresh window sends four 64 KiB frames, then waits for an
      // update to send the last 44 KiB.
      send_window_ -= uint32_t(n);
      YamuxHeader h{kYamuxVersion, kYamuxData, TakeFlags(), id_, uint32_t(n)};
      auto w = co_await keep->WriteFrame(h, b.subspan(done, n), write_deadline_);
      if (!w) co_return w.error();
      done += n;
    }
    co_return b.size();
  }

  Result<void> CloseWrite() override {
    if (closed_ || write_closed_) return Ok();
    write_closed_ = true;
    // An accepted stream that has sent nothing yet still owes its ACK, which then shares this
    // frame: 2 | 4 gives flags 6.
    s_->SendControl({kYamuxVersion, kYamuxWindowUpdate, uint16_t(TakeFlags() | kYamuxFIN), id_, 0});
    writers_.NotifyAll();
    return Ok();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    // Worked out before the flags below change. closed_ in turn must be set before DropBuffered,
    // or Consumed could send a window update for a stream that is going away.
    const bool send_fin = !write_closed_ && !reset_;
    write_closed_ = true;
    closed_ = true;
    DropBuffered();
    s_->StreamClosed(id_, send_fin);
    Wake();
    return Ok();
  }

  // The SYN (opening) or ACK (accepting) flag rides on the stream's first frame.
  uint16_t TakeFlags() { return std::exchange(pending_flags_, 0); }
  void SetPendingFlags(uint16_t f) { pending_flags_ = f; }
  void AddSendWindow(uint32_t delta) {
    send_window_ += delta;
    writers_.NotifyAll();
  }
  // Ok unless the peer sent beyond the window it was given.
  bool Receive(std::span<const uint8_t> data) {
    if (data.size() > recv_window_) return false;
    recv_window_ -= uint32_t(data.size());
    // Close can run while HandleStreamFrame awaits the payload; the bytes then count against the
    // window but are not stored.
    if (!closed_) Push(data);
    return true;
  }
  void Reset() {
    // A reader sees the reset as a plain end of data after its buffered bytes; only Write reports
    // it as an error.
    reset_ = true;
    Fin();
    Wake();
  }

 protected:
  void Consumed(size_t n) override {
    // Re-open the window once half of it has been read, as the peer's library does.
    unacked_ += uint32_t(n);
    if (closed_ || unacked_ < kYamuxInitialWindow / 2) return;
    // The window grows before the update leaves, so data the peer sends in answer is not taken for
    // an overrun. Reads of 100 KiB and 30 KiB give one update of 130 KiB, sent at the second read.
    recv_window_ += unacked_;
    s_->SendControl({kYamuxVersion, kYamuxWindowUpdate, TakeFlags(), id_, unacked_});
    unacked_ = 0;
  }
  Error SessionError() const override { return s_->closed_ ? s_->err_ : Error(); }

 private:
  std::shared_ptr<YamuxSessionImpl> s_;
  uint32_t id_;
  uint32_t send_window_ = kYamuxInitialWindow, recv_window_ = kYamuxInitialWindow, unacked_ = 0;
  uint16_t pending_flags_ = 0;
  bool write_closed_ = false, reset_ = false;
};

std::shared_ptr<detail::StreamBase> YamuxSessionImpl::NewStream(uint32_t id) {
  return std::make_shared<YamuxStream>(Self(), id);
}

// Kept apart from the constructor because Self needs a shared_ptr that already owns the session.
// ArmIdle here covers a carrier that never gets a stream.
void YamuxSessionImpl::Start() {
  auto self = Self();
  Spawn(ctx_, RecvLoop(self));
  Spawn(ctx_, KeepAlive(self));
  ArmIdle();
}

awaitable<void> YamuxSessionImpl::KeepAlive(std::shared_ptr<YamuxSessionImpl> self) {
  Context ctx = self->ctx_;
  for (;;) {
    auto slept = co_await Sleep(ctx, kYamuxKeepAliveInterval);
    if (!slept || self->closed_) co_return;
    YamuxHeader h{kYamuxVersion, kYamuxPing, kYamuxSYN, 0, ++self->ping_id_};
    // The answer is not waited for, and RecvLoop ignores it; a dead carrier shows up as a failed
    // write, which SendFrame turns into the session's end.
    auto w = co_await self->WriteFrame(h, {}, kNoDeadline);
    if (!w) co_return;
  }
}

awaitable<void> YamuxSessionImpl::SendControlTask(std::shared_ptr<YamuxSessionImpl> self, YamuxHeader h) {
  auto w = co_await self->WriteFrame(h, {}, kNoDeadline);
  (void)w;
}

void YamuxSessionImpl::SendControl(YamuxHeader h) {
  if (closed_) return;
  // A task of its own lets plain functions send, and keeps the receive loop reading while another
  // writer holds the lock.
  Spawn(ctx_, SendControlTask(Self(), h));
}

void YamuxSessionImpl::StreamClosed(uint32_t sid, bool send_fin) {
  if (closed_) return;
  auto it = streams_.find(sid);
  // A stream the peer reset has already left the table, so nothing more is sent for it.
  if (it == streams_.end()) return;
  const uint16_t flags = std::static_pointer_cast<YamuxStream>(it->second)->TakeFlags();
  // Forgotten first: sending may fail the session, which clears the table.
  Forget(sid);
  if (send_fin) SendControl({kYamuxVersion, kYamuxWindowUpdate, uint16_t(flags | kYamuxFIN), sid, 0});
}

awaitable<Result<void>> YamuxSessionImpl::HandleStreamFrame(const YamuxHeader& h) {
  std::shared_ptr<YamuxStream> stream;
  auto it = streams_.find(h.sid);
  if (it != streams_.end()) stream = std::static_pointer_cast<YamuxStream>(it->second);
  if (!stream && (h.flags & kYamuxSYN)) {
    // The peer must use the other parity: a client refuses a peer's stream 3 and takes stream 4, a
    // server the reverse.
    if (opts_.client == (h.sid % 2 == 1)) co_return NewError("yamux: invalid stream id from peer");
    stream = std::make_shared<YamuxStream>(Self(), h.sid);
    stream->SetPendingFlags(kYamuxACK);
    if (!Offer(h.sid, stream)) {
      // Nobody accepts this fast: refuse the stream instead of stalling the carrier.
      SendControl({kYamuxVersion, kYamuxWindowUpdate, kYamuxRST, h.sid, 0});
    }
  }
  if (h.type == kYamuxWindowUpdate) {
    if (stream) stream->AddSendWindow(h.length);
  } else if (h.length > 0) {
    // Scratch starts at 64 KiB and grows on demand up to the full window: a 100 KiB frame enlarges
    // it, while a 300 KiB one gets 256 KiB and fails the next check.
    if (h.length > scratch_.size()) scratch_.resize(std::min<size_t>(h.length, kYamuxInitialWindow));
    if (h.length > scratch_.size()) co_return NewError("yamux: receive window exceeded");
    // Read even when the stream is unknown, or the next header would be taken from the middle of
    // this payload.
    auto d = co_await ReadFull(*conn_, std::span(scratch_.data(), h.length));
    if (!d) co_return d.error();
    if (stream && !stream->Receive(std::span<const uint8_t>(scratch_.data(), h.length))) {
      co_return NewError("yamux: receive window exceeded");
    }
  }
  // Flags come after the payload, so data in the same frame is buffered before the end is marked.
  if (stream && (h.flags & kYamuxFIN)) stream->Fin();
  if (stream && (h.flags & kYamuxRST)) {
    stream->Reset();
    Forget(h.sid);
  }
  co_return Ok();
}

awaitable<void> YamuxSessionImpl::RecvLoop(std::shared_ptr<YamuxSessionImpl> self) {
  std::array<uint8_t, kYamuxHeaderLen> head;
  for (;;) {
    auto r = co_await ReadFull(*self->conn_, head);
    if (!r) {
      self->Fail(r.error());
      co_return;
    }
    auto h = ParseYamuxHeader(head);
    if (!h) {
      self->Fail(h.error());
      co_return;
    }
    switch (h->type) {
      case kYamuxPing:
        if (h->flags & kYamuxSYN) self->SendControl({kYamuxVersion, kYamuxPing, kYamuxACK, 0, h->length});
        break;
      case kYamuxGoAway:
        // Only new streams are refused from here on; those already open go on.
        self->go_away_ = true;
        break;
      // The parser rejects types above GoAway, so only data and window updates get here.
      default: {
        auto f = co_await self->HandleStreamFrame(*h);
        if (!f) {
          self->Fail(f.error());
          co_return;
        }
        break;
      }
    }
  }
}

}  // namespace

SessionPtr NewYamuxSession(ConnPtr carrier, SessionOptions opts) {
  auto s = std::make_shared<YamuxSessionImpl>(std::move(carrier), opts);
  s->Start();
  return s;
}

}  // namespace engine::transport::mux
