#include "core/engine/transport/mux/smux.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/mux/stream_base.h"
#include "core/engine/transport/mux/wire.h"

namespace engine::transport::mux {


void PutSmuxHeader(uint8_t* out, const SmuxHeader& h) {
  out[0] = h.version;
  out[1] = h.cmd;
  wire::PutU16LE(out + 2, h.length);
  wire::PutU32LE(out + 4, h.sid);
}

Result<SmuxHeader> ParseSmuxHeader(std::span<const uint8_t, kSmuxHeaderLen> in) {
  SmuxHeader h;
  h.version = in[0];
  h.cmd = in[1];
  h.length = wire::GetU16LE(in.data() + 2);
  h.sid = wire::GetU32LE(in.data() + 4);
  if (h.version != kSmuxVersion) return Errorf("smux: invalid protocol version %d", int(h.version));
  if (h.cmd > kSmuxNOP) return Errorf("smux: invalid command %d", int(h.cmd));
  return h;
}

namespace {

// What the peer may have buffered with us before the carrier stops being read.
constexpr size_t kSmuxMaxReceiveBuffer = 4 << 20;
constexpr Duration kSmuxKeepAliveInterval = std::chrono::seconds(10);
constexpr Duration kSmuxKeepAliveTimeout = std::chrono::seconds(30);
constexpr uint64_t kSmuxLastID = 0xFFFFFFFFull;

class SmuxStream;

class SmuxSessionImpl final : public Session, public std::enable_shared_from_this<SmuxSessionImpl> {
 public:
  SmuxSessionImpl(ConnPtr conn, SessionOptions opts)
      : conn_(std::move(conn)), opts_(opts), wbuf_(kSmuxHeaderLen + kSmuxMaxFrame) {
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
  bool CanTakeNewRequest() const override { return !closed_ && next_id_ <= kSmuxLastID; }
  bool IsClosed() const override { return closed_; }
  Error Err() const override { return err_; }
  void Close() override { Fail(ErrSessionClosed()); }

  void Fail(Error err);
  awaitable<Result<void>> WriteFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data, SteadyTime deadline);
  void StreamClosed(uint32_t sid);
  void Consumed(size_t n) {
    bucket_ -= std::min(bucket_, n);
    if (bucket_ < kSmuxMaxReceiveBuffer) bucket_wait_.NotifyAll();
  }

  bool closed_ = false;
  Error err_;

 private:
  static awaitable<void> RecvLoop(std::shared_ptr<SmuxSessionImpl> self);
  static awaitable<void> KeepAlive(std::shared_ptr<SmuxSessionImpl> self);
  static awaitable<void> IdleWatch(std::shared_ptr<SmuxSessionImpl> self, uint64_t gen);
  static awaitable<void> SendFin(std::shared_ptr<SmuxSessionImpl> self, uint32_t sid);
  void ArmIdle();

  ConnPtr conn_;
  SessionOptions opts_;
  Context ctx_;
  CancelFunc cancel_;
  uint64_t next_id_;
  std::unordered_map<uint32_t, std::shared_ptr<SmuxStream>> streams_;
  AsyncMutex write_mu_;
  std::vector<uint8_t> wbuf_;
  Channel<ConnPtr> accept_{1024};
  size_t bucket_ = 0;
  WaitQueue bucket_wait_;
  SteadyTime last_recv_ = SteadyClock::now();
  uint64_t idle_gen_ = 0;
};

class SmuxStream final : public detail::StreamBase {
 public:
  SmuxStream(std::shared_ptr<SmuxSessionImpl> s, uint32_t id) : s_(std::move(s)), id_(id) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto keep = s_;
    size_t done = 0;
    while (done < b.size()) {
      if (closed_) co_return ErrClosedPipe;
      const size_t n = std::min(b.size() - done, kSmuxMaxFrame);
      auto w = co_await keep->WriteFrame(kSmuxPSH, id_, b.subspan(done, n), write_deadline_);
      if (!w) co_return w.error();
      done += n;
    }
    co_return b.size();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    DropBuffered();
    s_->StreamClosed(id_);
    Wake();
    return Ok();
  }

 protected:
  void Consumed(size_t n) override { s_->Consumed(n); }
  Error SessionError() const override { return s_->closed_ ? s_->err_ : Error(); }

 private:
  std::shared_ptr<SmuxSessionImpl> s_;
  uint32_t id_;
};

void SmuxSessionImpl::Start() {
  auto self = shared_from_this();
  Spawn(ctx_, RecvLoop(self));
  Spawn(ctx_, KeepAlive(self));
  ArmIdle();
}

void SmuxSessionImpl::ArmIdle() {
  if (opts_.idle_timeout <= Duration::zero() || closed_) return;
  Spawn(ctx_, IdleWatch(shared_from_this(), ++idle_gen_));
}

awaitable<void> SmuxSessionImpl::IdleWatch(std::shared_ptr<SmuxSessionImpl> self, uint64_t gen) {
  Context ctx = self->ctx_;
  auto slept = co_await Sleep(ctx, self->opts_.idle_timeout);
  if (!slept) co_return;
  if (gen == self->idle_gen_ && self->streams_.empty()) self->Close();
}

awaitable<void> SmuxSessionImpl::KeepAlive(std::shared_ptr<SmuxSessionImpl> self) {
  Context ctx = self->ctx_;
  for (;;) {
    auto slept = co_await Sleep(ctx, kSmuxKeepAliveInterval);
    if (!slept || self->closed_) co_return;
    if (SteadyClock::now() - self->last_recv_ > kSmuxKeepAliveTimeout) {
      self->Fail(NewError("smux: keepalive timeout", ErrorKind::kTimeout));
      co_return;
    }
    auto w = co_await self->WriteFrame(kSmuxNOP, 0, {}, kNoDeadline);
    if (!w) co_return;
  }
}

awaitable<void> SmuxSessionImpl::SendFin(std::shared_ptr<SmuxSessionImpl> self, uint32_t sid) {
  auto w = co_await self->WriteFrame(kSmuxFIN, sid, {}, kNoDeadline);
  (void)w;
}

void SmuxSessionImpl::StreamClosed(uint32_t sid) {
  if (closed_) return;
  streams_.erase(sid);
  Spawn(ctx_, SendFin(shared_from_this(), sid));
  if (streams_.empty()) ArmIdle();
}

void SmuxSessionImpl::Fail(Error err) {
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
  bucket_wait_.NotifyAll();
}

awaitable<Result<void>> SmuxSessionImpl::WriteFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data,
                                                    SteadyTime deadline) {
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
  SmuxHeader h{kSmuxVersion, cmd, uint16_t(data.size()), sid};
  PutSmuxHeader(wbuf_.data(), h);
  if (!data.empty()) std::memcpy(wbuf_.data() + kSmuxHeaderLen, data.data(), data.size());
  auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), kSmuxHeaderLen + data.size()));
  if (!w) {
    Fail(w.error());
    co_return w.error();
  }
  co_return Ok();
}

awaitable<Result<ConnPtr>> SmuxSessionImpl::Open() {
  auto self = shared_from_this();
  if (closed_) co_return err_;
  if (next_id_ > kSmuxLastID) co_return NewError("smux: stream id overflows, should start a new connection");
  const uint32_t id = uint32_t(next_id_);
  next_id_ += 2;
  auto stream = std::make_shared<SmuxStream>(self, id);
  streams_[id] = stream;
  ++idle_gen_;
  auto w = co_await WriteFrame(kSmuxSYN, id, {}, kNoDeadline);
  if (!w) {
    streams_.erase(id);
    co_return w.error();
  }
  co_return ConnPtr(stream);
}

awaitable<void> SmuxSessionImpl::RecvLoop(std::shared_ptr<SmuxSessionImpl> self) {
  std::array<uint8_t, kSmuxHeaderLen> head;
  std::vector<uint8_t> scratch(kSmuxMaxFrame > 65535 ? kSmuxMaxFrame : 65535);
  for (;;) {
    auto r = co_await ReadFull(*self->conn_, head);
    if (!r) {
      self->Fail(r.error());
      co_return;
    }
    auto h = ParseSmuxHeader(head);
    if (!h) {
      self->Fail(h.error());
      co_return;
    }
    self->last_recv_ = SteadyClock::now();
    switch (h->cmd) {
      case kSmuxNOP:
        break;
      case kSmuxSYN:
        if (!self->streams_.contains(h->sid)) {
          auto stream = std::make_shared<SmuxStream>(self, h->sid);
          self->streams_[h->sid] = stream;
          ++self->idle_gen_;
          if (!self->accept_.TrySend(ConnPtr(stream))) {
            // Nobody accepts this fast: refuse the stream instead of stalling the carrier.
            (void)stream->Close();
          }
        }
        break;
      case kSmuxFIN: {
        auto it = self->streams_.find(h->sid);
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
        auto it = self->streams_.find(h->sid);
        if (it == self->streams_.end()) break;
        auto stream = it->second;
        stream->Push(std::span<const uint8_t>(scratch.data(), h->length));
        self->bucket_ += h->length;
        while (!self->closed_ && self->bucket_ >= kSmuxMaxReceiveBuffer) {
          auto w = co_await self->bucket_wait_.Wait();
          if (!w) co_return;
        }
        break;
      }
    }
  }
}

}  // namespace

SessionPtr NewSmuxSession(ConnPtr carrier, SessionOptions opts) {
  auto s = std::make_shared<SmuxSessionImpl>(std::move(carrier), opts);
  s->Start();
  return s;
}

}  // namespace engine::transport::mux
