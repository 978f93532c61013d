#include "core/engine/transport/mux/yamux.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/mux/stream_base.h"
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
constexpr uint64_t kYamuxLastID = 0xFFFFFFFFull;
// Data frames are cut at this size so one stream does not hold the carrier for long.
constexpr size_t kYamuxMaxFrame = 64 * 1024;

class YamuxStream;

class YamuxSessionImpl final : public Session, public std::enable_shared_from_this<YamuxSessionImpl> {
 public:
  YamuxSessionImpl(ConnPtr conn, SessionOptions opts)
      : conn_(std::move(conn)), opts_(opts), wbuf_(kYamuxHeaderLen + kYamuxMaxFrame), scratch_(kYamuxMaxFrame) {
    next_id_ = opts.first_stream_id ? opts.first_stream_id : (opts.client ? 1 : 2);
    auto c = WithCancel(Context{});
    ctx_ = c.first;
    cancel_ = c.second;
  }

  void Start();
  awaitable<Result<ConnPtr>> Open() override;
  awaitable<Result<ConnPtr>> Accept() override {
    auto self = shared_from_this();
    auto s = co_await accept_.Receive();
    if (s) co_return *s;
    co_return err_ ? err_ : ErrSessionClosed();
  }
  size_t NumStreams() const override { return streams_.size(); }
  bool CanTakeNewRequest() const override { return !closed_ && !go_away_ && next_id_ <= kYamuxLastID; }
  bool IsClosed() const override { return closed_; }
  Error Err() const override { return err_; }
  void Close() override { Fail(ErrSessionClosed()); }

  void Fail(Error err);
  awaitable<Result<void>> WriteFrame(YamuxHeader h, std::span<const uint8_t> data, SteadyTime deadline);
  void SendControl(YamuxHeader h);
  void StreamClosed(uint32_t sid, bool send_fin);

  bool closed_ = false;
  Error err_;

 private:
  static awaitable<void> RecvLoop(std::shared_ptr<YamuxSessionImpl> self);
  static awaitable<void> KeepAlive(std::shared_ptr<YamuxSessionImpl> self);
  static awaitable<void> IdleWatch(std::shared_ptr<YamuxSessionImpl> self, uint64_t gen);
  static awaitable<void> SendControlTask(std::shared_ptr<YamuxSessionImpl> self, YamuxHeader h);
  awaitable<Result<void>> HandleStreamFrame(const YamuxHeader& h);
  void ArmIdle();

  ConnPtr conn_;
  SessionOptions opts_;
  Context ctx_;
  CancelFunc cancel_;
  uint64_t next_id_;
  std::unordered_map<uint32_t, std::shared_ptr<YamuxStream>> streams_;
  AsyncMutex write_mu_;
  std::vector<uint8_t> wbuf_, scratch_;
  Channel<ConnPtr> accept_{1024};
  uint64_t idle_gen_ = 0;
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
      if (send_window_ == 0) {
        auto w = co_await detail::WaitUntil(writers_, write_deadline_);
        if (!w) co_return w.error();
        continue;
      }
      const size_t n = std::min({b.size() - done, size_t(send_window_), kYamuxMaxFrame});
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
    s_->SendControl({kYamuxVersion, kYamuxWindowUpdate, uint16_t(TakeFlags() | kYamuxFIN), id_, 0});
    writers_.NotifyAll();
    return Ok();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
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
    if (!closed_) Push(data);
    return true;
  }
  void Reset() {
    reset_ = true;
    Fin();
    Wake();
  }

 protected:
  void Consumed(size_t n) override {
    // Re-open the window once half of it has been read, as the peer's library does.
    unacked_ += uint32_t(n);
    if (closed_ || unacked_ < kYamuxInitialWindow / 2) return;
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

void YamuxSessionImpl::Start() {
  auto self = shared_from_this();
  Spawn(ctx_, RecvLoop(self));
  Spawn(ctx_, KeepAlive(self));
  ArmIdle();
}

void YamuxSessionImpl::ArmIdle() {
  if (opts_.idle_timeout <= Duration::zero() || closed_) return;
  Spawn(ctx_, IdleWatch(shared_from_this(), ++idle_gen_));
}

awaitable<void> YamuxSessionImpl::IdleWatch(std::shared_ptr<YamuxSessionImpl> self, uint64_t gen) {
  Context ctx = self->ctx_;
  auto slept = co_await Sleep(ctx, self->opts_.idle_timeout);
  if (!slept) co_return;
  if (gen == self->idle_gen_ && self->streams_.empty()) self->Close();
}

awaitable<void> YamuxSessionImpl::KeepAlive(std::shared_ptr<YamuxSessionImpl> self) {
  Context ctx = self->ctx_;
  for (;;) {
    auto slept = co_await Sleep(ctx, kYamuxKeepAliveInterval);
    if (!slept || self->closed_) co_return;
    YamuxHeader h{kYamuxVersion, kYamuxPing, kYamuxSYN, 0, ++self->ping_id_};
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
  Spawn(ctx_, SendControlTask(shared_from_this(), h));
}

void YamuxSessionImpl::StreamClosed(uint32_t sid, bool send_fin) {
  if (closed_) return;
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  const uint16_t flags = it->second->TakeFlags();
  // Erased first: sending may fail the session, which clears the table.
  streams_.erase(it);
  if (streams_.empty()) ArmIdle();
  if (send_fin) SendControl({kYamuxVersion, kYamuxWindowUpdate, uint16_t(flags | kYamuxFIN), sid, 0});
}

void YamuxSessionImpl::Fail(Error err) {
  if (closed_) return;
  closed_ = true;
  err_ = err ? err : ErrSessionClosed();
  (void)conn_->Close();
  cancel_();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->Wake();
  while (accept_.TryReceive()) {
  }
  accept_.Close();
}

awaitable<Result<void>> YamuxSessionImpl::WriteFrame(YamuxHeader h, std::span<const uint8_t> data, SteadyTime deadline) {
  auto self = shared_from_this();
  if (closed_) co_return err_;
  AsyncMutex::Guard guard;
  if (deadline == kNoDeadline) {
    guard = co_await write_mu_.Lock();
  } else {
    auto timed = WithDeadline(Context{}, deadline);
    Context ctx = timed.first;
    auto g = co_await write_mu_.Lock(ctx);
    timed.second();
    if (!g) co_return ErrDeadlineExceeded;
    guard = std::move(*g);
  }
  if (closed_) co_return err_;
  PutYamuxHeader(wbuf_.data(), h);
  if (!data.empty()) std::memcpy(wbuf_.data() + kYamuxHeaderLen, data.data(), data.size());
  auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), kYamuxHeaderLen + data.size()));
  if (!w) {
    Fail(w.error());
    co_return w.error();
  }
  co_return Ok();
}

awaitable<Result<ConnPtr>> YamuxSessionImpl::Open() {
  auto self = shared_from_this();
  if (closed_) co_return err_;
  if (go_away_) co_return NewError("yamux: remote end is not accepting connections");
  if (next_id_ > kYamuxLastID) co_return NewError("yamux: streams exhausted");
  const uint32_t id = uint32_t(next_id_);
  next_id_ += 2;
  auto stream = std::make_shared<YamuxStream>(self, id);
  streams_[id] = stream;
  ++idle_gen_;
  YamuxHeader h{kYamuxVersion, kYamuxWindowUpdate, kYamuxSYN, id, 0};
  auto w = co_await WriteFrame(h, {}, kNoDeadline);
  if (!w) {
    streams_.erase(id);
    co_return w.error();
  }
  co_return ConnPtr(stream);
}

awaitable<Result<void>> YamuxSessionImpl::HandleStreamFrame(const YamuxHeader& h) {
  std::shared_ptr<YamuxStream> stream;
  auto it = streams_.find(h.sid);
  if (it != streams_.end()) stream = it->second;
  if (!stream && (h.flags & kYamuxSYN)) {
    if (opts_.client == (h.sid % 2 == 1)) co_return NewError("yamux: invalid stream id from peer");
    stream = std::make_shared<YamuxStream>(shared_from_this(), h.sid);
    stream->SetPendingFlags(kYamuxACK);
    streams_[h.sid] = stream;
    ++idle_gen_;
    if (!accept_.TrySend(ConnPtr(stream))) {
      // Nobody accepts this fast: refuse the stream instead of stalling the carrier.
      streams_.erase(h.sid);
      SendControl({kYamuxVersion, kYamuxWindowUpdate, kYamuxRST, h.sid, 0});
    }
  }
  if (h.type == kYamuxWindowUpdate) {
    if (stream) stream->AddSendWindow(h.length);
  } else if (h.length > 0) {
    if (h.length > scratch_.size()) scratch_.resize(std::min<size_t>(h.length, kYamuxInitialWindow));
    if (h.length > scratch_.size()) co_return NewError("yamux: receive window exceeded");
    auto d = co_await ReadFull(*conn_, std::span(scratch_.data(), h.length));
    if (!d) co_return d.error();
    if (stream && !stream->Receive(std::span<const uint8_t>(scratch_.data(), h.length))) {
      co_return NewError("yamux: receive window exceeded");
    }
  }
  if (stream && (h.flags & kYamuxFIN)) stream->Fin();
  if (stream && (h.flags & kYamuxRST)) {
    stream->Reset();
    streams_.erase(h.sid);
    if (streams_.empty()) ArmIdle();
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
        self->go_away_ = true;
        break;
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
