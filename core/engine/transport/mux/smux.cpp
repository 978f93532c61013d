/*
 * Carries many streams over one connection in smux frames. One receive loop per session reads the
 * carrier and hands each frame to its stream by id, while streams write through the session's
 * frame senders. Two limits hold senders back: a session-wide count of unread bytes that pauses
 * the receive loop, and in version 2 a window per stream, moved on by the peer's updates. Closing
 * a stream takes it out of the table and sends a FIN; a carrier or header error fails the whole
 * session. A session must be owned by a shared_ptr before Start, as its coroutines hold references
 * to it.
 */
#include "core/engine/transport/mux/smux.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/mux/stream_table.h"
#include "core/engine/transport/mux/wire.h"

namespace engine::transport::mux {

// Needs eight writable bytes at out. Version 1, PSH, length 5, stream 3 becomes 1, 2, 5, 0, 3, 0,
// 0, 0.
void PutSmuxHeader(uint8_t* out, const SmuxHeader& h) {
  out[0] = h.version;
  out[1] = h.cmd;
  wire::PutU16LE(out + 2, h.length);
  wire::PutU32LE(out + 4, h.sid);
}

Result<SmuxHeader> ParseSmuxHeader(std::span<const uint8_t, kSmuxHeaderLen> in, uint8_t version) {
  SmuxHeader h;
  h.version = in[0];
  h.cmd = in[1];
  h.length = wire::GetU16LE(in.data() + 2);
  h.sid = wire::GetU32LE(in.data() + 4);
  if (h.version != version) return Errorf("smux: invalid protocol version %d", int(h.version));
  // Commands are numbered without gaps, so one upper bound does: version 1 takes 0 to 3, version 2
  // also takes 4, the update.
  if (h.cmd > (version >= 2 ? kSmuxUPD : kSmuxNOP)) return Errorf("smux: invalid command %d", int(h.cmd));
  return h;
}

// The first failing check decides the error.
Result<void> VerifySmuxConfig(const SmuxConfig& c) {
  if (c.version != 1 && c.version != 2) return NewError("unsupported protocol version");
  if (c.keep_alive_interval <= Duration::zero()) return NewError("keep-alive interval must be positive");
  if (c.keep_alive_timeout < c.keep_alive_interval) {
    return NewError("keep-alive timeout must be larger than keep-alive interval");
  }
  if (c.max_frame_size <= 0) return NewError("max frame size must be positive");
  // The header's length field has 16 bits, so a longer frame could not be described.
  if (c.max_frame_size > 65535) return NewError("max frame size must not be larger than 65535");
  if (c.max_receive_buffer <= 0) return NewError("max receive buffer must be positive");
  if (c.max_receive_buffer > 2147483647) return NewError("max receive buffer must not be larger than 2147483647");
  if (c.max_stream_buffer <= 0) return NewError("max stream buffer must be positive");
  if (c.max_stream_buffer > c.max_receive_buffer) {
    return NewError("max stream buffer must not be larger than max receive buffer");
  }
  return Ok();
}

namespace {

class SmuxStream;

class SmuxSessionImpl final : public detail::StreamTable {
 public:
  // Bulk data goes out up to four frames per write.
  SmuxSessionImpl(ConnPtr conn, SessionOptions opts, SmuxConfig cfg)
      : StreamTable(std::move(conn), opts, kSmuxHeaderLen + size_t(cfg.max_frame_size), 4),
        cfg_(cfg),
        version_(uint8_t(cfg.version)) {}

  void Start();
  bool CanTakeNewRequest() const override { return !closed_ && IdsLeft(); }

  // The length is narrowed to 16 bits, so data must not exceed 65535 bytes; the callers here send
  // nothing or the eight bytes of an update. Stream data goes through WriteData.
  awaitable<Result<void>> WriteFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data, SteadyTime deadline) {
    detail::FrameHead head;
    head.size = kSmuxHeaderLen;
    PutSmuxHeader(head.bytes.data(), SmuxHeader{version_, cmd, uint16_t(data.size()), sid});
    return SendFrame(head, data, deadline);
  }
  awaitable<Result<void>> WriteData(PutHead head, std::span<const uint8_t> data, SteadyTime deadline) {
    return SendData(std::move(head), kSmuxHeaderLen, size_t(cfg_.max_frame_size), data, deadline);
  }
  void StreamClosed(uint32_t sid);
  void Consumed(size_t n) {
    // Takes off no more than is there, since the unsigned count would otherwise wrap to a huge
    // value and stop the receive loop. With the default limit of 4194304, going from 4200000 down
    // by 10000 wakes the loop.
    bucket_ -= std::min(bucket_, n);
    if (bucket_ < size_t(cfg_.max_receive_buffer)) bucket_wait_.NotifyAll();
  }
  // Tells the peer how far a version 2 stream has been read.
  void SendUpdate(uint32_t sid, uint32_t consumed) { Spawn(ctx_, SendUpd(Self(), sid, consumed)); }

  const SmuxConfig cfg_;
  const uint8_t version_;

 private:
  Result<void> OpenRefusal() const override {
    if (!IdsLeft()) return NewError("smux: stream id overflows, should start a new connection");
    return Ok();
  }
  std::shared_ptr<detail::StreamBase> NewStream(uint32_t id) override;
  awaitable<Result<void>> SendOpen(uint32_t id) override { return WriteFrame(kSmuxSYN, id, {}, kNoDeadline); }
  // A receive loop parked on a full bucket would otherwise sleep on; once woken, it tests closed_
  // and ends.
  void OnFail() override { bucket_wait_.NotifyAll(); }
  // Works only once a shared_ptr owns the session, so it must not be called from the constructor.
  std::shared_ptr<SmuxSessionImpl> Self() { return std::static_pointer_cast<SmuxSessionImpl>(shared_from_this()); }

  // These coroutines are static and take the session by value, which keeps it alive for as long as
  // they run.
  static awaitable<void> RecvLoop(std::shared_ptr<SmuxSessionImpl> self);
  static awaitable<void> KeepAlive(std::shared_ptr<SmuxSessionImpl> self);
  static awaitable<void> SendFin(std::shared_ptr<SmuxSessionImpl> self, uint32_t sid);
  static awaitable<void> SendUpd(std::shared_ptr<SmuxSessionImpl> self, uint32_t sid, uint32_t consumed);

  // Payload bytes handed to streams and not yet consumed, summed over all streams of the session.
  size_t bucket_ = 0;
  WaitQueue bucket_wait_;
  // Starts at construction, so a peer that has sent nothing yet still gets the full keep-alive
  // timeout.
  SteadyTime last_recv_ = SteadyClock::now();
};

// One stream's end of the session. Its byte counters are 32 bits wide and may wrap; only their
// differences are used for the window.
class SmuxStream final : public detail::StreamBase {
 public:
  SmuxStream(std::shared_ptr<SmuxSessionImpl> s, uint32_t id) : s_(std::move(s)), id_(id) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto keep = s_;
    if (closed_) co_return ErrClosedPipe;
    if (b.empty()) co_return size_t(0);
    const uint32_t id = id_;
    const uint8_t version = keep->version_;
    // Captures copies of id and version and not this, so writing a header does not touch the
    // stream.
    detail::StreamTable::PutHead head = [id, version](uint8_t* out, size_t n) {
      PutSmuxHeader(out, SmuxHeader{version, kSmuxPSH, uint16_t(n), id});
    };
    // Version 1 has no window per stream: the data is handed on whole, and the result is either
    // the full size or an error.
    if (version < 2) {
      auto w = co_await keep->WriteData(head, b, write_deadline_);
      if (!w) co_return w.error();
      co_return b.size();
    }
    const size_t total = b.size();
    while (!b.empty()) {
      if (closed_) co_return ErrClosedPipe;
      if (auto err = SessionError()) co_return err;
      // The unsigned difference stays right across a wrap: 10 written after the wrap and
      // 4294967290 consumed gives 16. As a signed number it also exposes a false count: 100
      // written and 150 consumed gives -50, an error.
      const int32_t inflight = int32_t(num_written_ - peer_consumed_);
      if (inflight < 0) co_return NewError("peer consumed more than sent");
      // Worked out in 64 bits because the peer may announce any 32-bit window. With 262144
      // announced and 200000 in flight, 62144 bytes may still go.
      const int64_t win = int64_t(peer_window_) - inflight;
      if (win <= 0) {
        // With the window used up and the peer's side finished, the write ends here instead of
        // waiting for an update.
        if (fin_) co_return ErrEOF;
        auto w = co_await detail::WaitUntil(writers_, write_deadline_);
        if (!w) co_return w.error();
        // Back to the top, as the stream or session may have closed during the wait and the window
        // has to be worked out again.
        continue;
      }
      auto part = b.first(std::min<size_t>(b.size(), size_t(win)));
      auto w = co_await keep->WriteData(head, part, write_deadline_);
      if (!w) co_return w.error();
      num_written_ += uint32_t(part.size());
      b = b.subspan(part.size());
    }
    co_return total;
  }

  // A version 2 update from the peer.
  void Update(uint32_t consumed, uint32_t window) {
    // The count is a running total and not an increment, so it replaces the old one.
    peer_consumed_ = consumed;
    peer_window_ = window;
    writers_.NotifyAll();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    // Set before anything else: a second Close does nothing, and a Consumed call from here on
    // still credits the session but sends no update for a stream that is ending.
    closed_ = true;
    DropBuffered();
    s_->StreamClosed(id_);
    Wake();
    return Ok();
  }

 protected:
  void Consumed(size_t n) override {
    // Comes before the version check because the session's count covers version 1 and closed
    // streams too; skipping it would leave the receive loop paused.
    s_->Consumed(n);
    if (s_->version_ < 2 || closed_) return;
    num_read_ += uint32_t(n);
    incr_ += uint32_t(n);
    // Half a window read, or the first read: the peer may send on.
    if (incr_ >= uint32_t(s_->cfg_.max_stream_buffer / 2) || num_read_ == uint32_t(n)) {
      // With the default buffer of 65536, a first read of 100 bytes is reported at once, which
      // replaces the window the peer had assumed. The next report follows after 32768 more bytes
      // and carries the total, 32868.
      incr_ = 0;
      s_->SendUpdate(id_, num_read_);
    }
  }
  Error SessionError() const override { return s_->closed_ ? s_->err_ : Error(); }

 private:
  std::shared_ptr<SmuxSessionImpl> s_;
  uint32_t id_;
  uint32_t num_written_ = 0, peer_consumed_ = 0, peer_window_ = kSmuxInitialPeerWindow;
  uint32_t num_read_ = 0, incr_ = 0;
};

std::shared_ptr<detail::StreamBase> SmuxSessionImpl::NewStream(uint32_t id) {
  return std::make_shared<SmuxStream>(Self(), id);
}

// Separate from the constructor because Self needs an owning shared_ptr. Without keep_alive there
// are neither NOPs nor a check for a silent peer, as one coroutine does both.
void SmuxSessionImpl::Start() {
  auto self = Self();
  Spawn(ctx_, RecvLoop(self));
  if (opts_.keep_alive) Spawn(ctx_, KeepAlive(self));
  ArmIdle();
}

awaitable<void> SmuxSessionImpl::KeepAlive(std::shared_ptr<SmuxSessionImpl> self) {
  Context ctx = self->ctx_;
  for (;;) {
    auto slept = co_await Sleep(ctx, self->cfg_.keep_alive_interval);
    if (!slept || self->closed_) co_return;
    // Silence is looked at once per interval, so the end can come later than the timeout. With 10
    // s and 30 s, a last frame 1 s after a check is seen as about 9, 19, 29 and then 39 s old, and
    // only the last fails.
    if (SteadyClock::now() - self->last_recv_ > self->cfg_.keep_alive_timeout) {
      self->Fail(NewError("smux: keepalive timeout", ErrorKind::kTimeout));
      co_return;
    }
    auto w = co_await self->WriteFrame(kSmuxNOP, 0, {}, kNoDeadline);
    if (!w) co_return;
  }
}

awaitable<void> SmuxSessionImpl::SendFin(std::shared_ptr<SmuxSessionImpl> self, uint32_t sid) {
  // The result is dropped: the stream has left the table or never entered it, so nobody is left to
  // take an error.
  auto w = co_await self->WriteFrame(kSmuxFIN, sid, {}, kNoDeadline);
  (void)w;
}

awaitable<void> SmuxSessionImpl::SendUpd(std::shared_ptr<SmuxSessionImpl> self, uint32_t sid, uint32_t consumed) {
  // Lives in the coroutine's frame, so the span handed to WriteFrame stays valid until the write
  // is done.
  std::array<uint8_t, kSmuxUpdLen> upd;
  wire::PutU32LE(upd.data(), consumed);
  wire::PutU32LE(upd.data() + 4, uint32_t(self->cfg_.max_stream_buffer));
  auto w = co_await self->WriteFrame(kSmuxUPD, sid, upd, kNoDeadline);
  (void)w;
}

void SmuxSessionImpl::StreamClosed(uint32_t sid) {
  if (closed_) return;
  // Forgotten before the FIN goes out, so frames still arriving for this id find no stream and are
  // dropped.
  Forget(sid);
  Spawn(ctx_, SendFin(Self(), sid));
}

awaitable<void> SmuxSessionImpl::RecvLoop(std::shared_ptr<SmuxSessionImpl> self) {
  std::array<uint8_t, kSmuxHeaderLen> head;
  // Holds the largest length a 16-bit field can name, so no header can make the payload read run
  // past it.
  std::vector<uint8_t> scratch(kSmuxMaxFrame > 65535 ? kSmuxMaxFrame : 65535);
  for (;;) {
    auto r = co_await ReadFull(*self->conn_, head);
    if (!r) {
      self->Fail(r.error());
      co_return;
    }
    auto h = ParseSmuxHeader(head, self->version_);
    if (!h) {
      // After a bad header the start of the next frame is unknown, so the session ends and not
      // just one stream.
      self->Fail(h.error());
      co_return;
    }
    // Any valid header counts as a sign of life, not just a NOP.
    self->last_recv_ = SteadyClock::now();
    switch (h->cmd) {
      case kSmuxNOP:
        break;
      case kSmuxSYN:
        // The bound applies only when max_streams is not zero. A SYN for an id already in the
        // table is ignored and leaves the existing stream alone.
        if (self->opts_.max_streams != 0 && self->streams_.size() >= self->opts_.max_streams &&
            !self->streams_.contains(h->sid)) {
          // A full session refuses the stream with its close.
          Spawn(self->ctx_, SendFin(self, h->sid));
        } else if (!self->streams_.contains(h->sid)) {
          auto stream = std::make_shared<SmuxStream>(self, h->sid);
          if (!self->Offer(h->sid, stream)) {
            // Nobody accepts this fast: refuse the stream instead of stalling the carrier.
            (void)stream->Close();
          }
        }
        break;
      case kSmuxUPD: {
        std::array<uint8_t, kSmuxUpdLen> upd;
        // Read even if the stream is unknown, because the bytes have to leave the carrier before
        // the next header can be read.
        auto d = co_await ReadFull(*self->conn_, upd);
        if (!d) {
          self->Fail(d.error());
          co_return;
        }
        auto it = self->streams_.find(h->sid);
        if (it != self->streams_.end()) {
          std::static_pointer_cast<SmuxStream>(it->second)->Update(wire::GetU32LE(upd.data()),
                                                                   wire::GetU32LE(upd.data() + 4));
        }
        break;
      }
      case kSmuxFIN: {
        auto it = self->streams_.find(h->sid);
        // The entry stays in the table here; it goes when this side closes the stream.
        if (it != self->streams_.end()) it->second->Fin();
        break;
      }
      case kSmuxPSH: {
        if (h->length == 0) break;
        // Into scratch first: the stream may be read or closed while the payload arrives.
        auto d = co_await ReadFull(*self->conn_, std::span(scratch.data(), h->length));
        if (!d) {
          self->Fail(d.error());
          co_return;
        }
        // Looked up only after the payload is in, as the stream may have closed meanwhile. Data
        // for an unknown id is dropped and not added to the bucket.
        auto it = self->streams_.find(h->sid);
        if (it == self->streams_.end()) break;
        auto stream = it->second;
        stream->Push(std::span<const uint8_t>(scratch.data(), h->length));
        self->bucket_ += h->length;
        // Not reading the carrier is what slows the peer down, and it holds up every stream of the
        // session until enough has been consumed.
        while (!self->closed_ && self->bucket_ >= size_t(self->cfg_.max_receive_buffer)) {
          auto w = co_await self->bucket_wait_.Wait();
          if (!w) co_return;
        }
        break;
      }
    }
  }
}

}  // namespace

// The empty config means the defaults, and so version 1.
SessionPtr NewSmuxSession(ConnPtr carrier, SessionOptions opts) { return NewSmuxSession(std::move(carrier), opts, {}); }

SessionPtr NewSmuxSession(ConnPtr carrier, SessionOptions opts, SmuxConfig config) {
  auto s = std::make_shared<SmuxSessionImpl>(std::move(carrier), opts, config);
  // Runs after make_shared has returned, since Start takes a shared reference to the session.
  s->Start();
  return s;
}

}  // namespace engine::transport::mux
