/*
 * Opens streams on an HTTP/2 client connection and closes that connection once it has stood
 * without streams for the idle time. NewH2MuxSession puts the connection on the carrier, and the
 * session's Open turns a CONNECT request into an H2MuxStream behind a deadline wrapper. The stream
 * shares ownership of its session and reports its Close through StreamClosed; the last one to go
 * starts the idle timer. The live count and the timer generation decide together whether a timer
 * that runs out may still close the session.
 */
#include "core/engine/transport/mux/h2mux.h"

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/http2/client.h"

namespace engine::transport::mux {

namespace {

class H2MuxSessionImpl;

// One CONNECT request as a stream. Writes go out as the request body at once; the first read
// waits for the response head and refuses anything but 200.
class H2MuxStream final : public Conn {
 public:
  H2MuxStream(std::shared_ptr<H2MuxSessionImpl> s, http2::StreamPtr st) : s_(std::move(s)), st_(std::move(st)) {}
  ~H2MuxStream() override { (void)Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto st = st_;
    if (!head_) {
      auto h = co_await st->WaitHeaders();
      if (!h) co_return h.error();
      // head_ stays false on a refusal, so a later Read checks the status again instead of handing
      // out the error body as stream data.
      if (st->Status() != 200) co_return Errorf("unexpected status: %d", st->Status());
      head_ = true;
    }
    auto r = co_await st->Read(b);
    co_return r;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto st = st_;
    if (closed_) co_return ErrClosedPipe;
    auto w = co_await st->Write(b);
    if (!w) co_return w.error();
    co_return b.size();
  }
  Result<void> Close() override;
  // Ends the request body; the response goes on.
  Result<void> CloseWrite() override {
    if (closed_) return ErrClosedPipe;
    return st_->CloseWrite();
  }
  NetAddr LocalAddr() const override { return NetAddr(); }
  NetAddr RemoteAddr() const override { return NetAddr(); }
  // Read deadlines come from the deadline wrapper around every stream.
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::shared_ptr<H2MuxSessionImpl> s_;
  http2::StreamPtr st_;
  bool head_ = false, closed_ = false;
};

// Must be owned by a shared_ptr: Open and ArmIdle call shared_from_this().
class H2MuxSessionImpl final : public Session, public std::enable_shared_from_this<H2MuxSessionImpl> {
 public:
  H2MuxSessionImpl(http2::ClientConnPtr cc, SessionOptions opts) : cc_(std::move(cc)), opts_(opts) {
    auto c = WithCancel(Context{});
    ctx_ = c.first;
    cancel_ = c.second;
  }
  ~H2MuxSessionImpl() override { cancel_(); }

  awaitable<Result<ConnPtr>> Open() override {
    auto self = shared_from_this();
    if (cc_->Broken()) co_return cc_->Err() ? cc_->Err() : ErrSessionClosed();
    if (!cc_->CanTakeNewRequest()) co_return NewError("h2mux: the connection takes no new streams");
    http2::Request req;
    req.method = "CONNECT";
    // A plain CONNECT names only its authority, so scheme and path are left empty.
    req.scheme.clear();
    req.path.clear();
    req.authority = "localhost";
    req.body = true;
    auto st = cc_->Open(std::move(req));
    if (!st) co_return st.error();
    ++live_;
    // Outdates a timer already running. Armed at creation it holds 1, this makes the count 2, and
    // on waking it finds no match and leaves the session open.
    ++idle_gen_;
    co_return ConnPtr(common::net::NewDeadlineConn(std::make_shared<H2MuxStream>(self, *st)));
  }
  awaitable<Result<ConnPtr>> Accept() override { co_return NewError("h2mux: the client side accepts no streams"); }
  size_t NumStreams() const override { return live_; }
  bool CanTakeNewRequest() const override { return !closed_ && cc_->CanTakeNewRequest(); }
  bool IsClosed() const override { return closed_ || cc_->Broken(); }
  Error Err() const override {
    if (cc_->Broken() && cc_->Err()) return cc_->Err();
    return closed_ ? ErrSessionClosed() : Error();
  }
  void Close() override {
    if (closed_) return;
    // Set before the teardown, so a stream that closes from here on reaches ArmIdle without
    // starting another timer.
    closed_ = true;
    cancel_();
    cc_->Close();
  }

  void StreamClosed() {
    if (live_ > 0) --live_;
    if (live_ == 0) ArmIdle();
  }
  void ArmIdle() {
    // A zero or negative idle time turns the idle close off.
    if (opts_.idle_timeout <= Duration::zero() || closed_) return;
    Spawn(ctx_, IdleWatch(shared_from_this(), ++idle_gen_));
  }

 private:
  static awaitable<void> IdleWatch(std::shared_ptr<H2MuxSessionImpl> self, uint64_t gen) {
    Context ctx = self->ctx_;
    auto slept = co_await Sleep(ctx, self->opts_.idle_timeout);
    // The sleep fails when Close cancels the context, which also lets go of the reference this
    // task holds on the session.
    if (!slept) co_return;
    if (gen == self->idle_gen_ && self->live_ == 0) self->Close();
  }

  http2::ClientConnPtr cc_;
  SessionOptions opts_;
  Context ctx_;
  CancelFunc cancel_;
  size_t live_ = 0;
  uint64_t idle_gen_ = 0;
  bool closed_ = false;
};

// Ends the request body and resets the stream, so the server's side of it ends too.
Result<void> H2MuxStream::Close() {
  if (closed_) return Ok();
  // Marked first, so the destructor's second Close does not lower the session's live count again.
  closed_ = true;
  (void)st_->CloseWrite();
  if (!st_->Ended()) st_->Cancel();
  s_->StreamClosed();
  return Ok();
}

}  // namespace

Result<SessionPtr> NewH2MuxSession(ConnPtr carrier, SessionOptions opts) {
  if (!opts.client) return NewError("h2mux: no server side in this build");
  http2::ClientOptions o;
  o.first_stream_id = uint32_t(opts.first_stream_id);
  auto cc = http2::ClientConn::New(std::move(carrier), o);
  if (!cc) return cc.error();
  auto s = std::make_shared<H2MuxSessionImpl>(std::move(*cc), opts);
  // Armed before any stream exists, so a session that is never used closes too. The constructor
  // could not do this, as shared_from_this() needs the finished shared_ptr.
  s->ArmIdle();
  return SessionPtr(s);
}

}  // namespace engine::transport::mux
