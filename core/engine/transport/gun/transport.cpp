/*
 * Carries byte streams as gRPC-style POST requests over HTTP/2 and spreads them over a pool.
 * Client::Dial picks a Transport by its count of streams; Transport::Dial then starts a task that
 * sends the request through the http2 transport, which comes back to DialTLS when it needs a
 * connection. Outgoing bytes pass through RequestPipe, which can be written before the request has
 * a stream, and incoming ones through ResponseBody.
 */
#include "core/engine/transport/gun/transport.h"

#include "core/engine/component/tls/fingerprint.h"

namespace engine::transport::gun {

namespace {
std::atomic<int64_t> g_gun_dial_timeout_ms{5000};

// The request body: writes wait until the stream exists, then feed it.
class RequestPipe final : public BodyWriter, public Closer {
 public:
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    while (!stream_ && !closed_) (void)co_await attached_.Wait();
    if (closed_ || !stream_) co_return ErrClosedPipe;
    auto st = stream_;
    auto w = co_await st->Write(b);
    if (!w) co_return ErrClosedPipe;
    co_return Ok();
  }
  Result<void> Close() override {
    closed_ = true;
    attached_.NotifyAll();
    if (stream_) return stream_->CloseWrite();
    return Ok();
  }
  void Attach(http2::StreamPtr st) {
    stream_ = std::move(st);
    // The pipe was closed before the stream existed, so the end of the body is sent now; without
    // it the server would go on waiting for more.
    if (closed_) (void)stream_->CloseWrite();
    attached_.NotifyAll();
  }

 private:
  http2::StreamPtr stream_;
  bool closed_ = false;
  WaitQueue attached_;
};

// The response body; closing it resets the stream.
class ResponseBody final : public BodyReader {
 public:
  explicit ResponseBody(http2::StreamPtr st) : st_(std::move(st)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return st_->Read(b); }
  Result<void> Close() override {
    st_->Cancel();
    return Ok();
  }

 private:
  http2::StreamPtr st_;
};
}  // namespace

std::string ServicePath(std::string_view name) {
  std::string n = name.empty() ? "GunService" : std::string(name);
  if (!n.starts_with('/')) return "/" + n + "/Tun";
  return n;
}

void Transport::SetDialTimeoutForTest(Duration d) {
  g_gun_dial_timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Transport::Transport(Private, DialFunc dial, std::shared_ptr<const vmess::TLSConfig> tls, Config cfg)
    : dial_(std::move(dial)), tls_(std::move(tls)), cfg_(std::move(cfg)) {
  std::tie(ctx_, cancel_) = WithCancel(Context());
}

TransportPtr NewTransport(DialFunc dial, std::shared_ptr<const vmess::TLSConfig> tls, Config cfg) {
  auto t = std::make_shared<Transport>(Transport::Private{}, std::move(dial), std::move(tls), cfg);
  http2::ClientOptions o;
  if (cfg.PingInterval > 0) o.read_idle_timeout = std::chrono::seconds(cfg.PingInterval);
  // The Transport owns the http2 transport, which owns this hook; a strong pointer here would
  // close the cycle and neither would be freed.
  std::weak_ptr<Transport> weak = t;
  t->transport_ = std::make_shared<http2::Transport>(
      [weak](Context ctx) -> awaitable<Result<::engine::ConnPtr>> {
        auto self = weak.lock();
        if (!self) co_return ErrNetClosing;
        co_return co_await self->DialTLS(ctx);
      },
      o);
  return t;
}

awaitable<Result<::engine::ConnPtr>> Transport::DialTLS(Context parent) {
  auto self = shared_from_this();
  // One deadline covers the dial and the handshake together: of the default 5000 ms, a dial of
  // 4000 leaves 1000 for TLS.
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::milliseconds(g_gun_dial_timeout_ms.load()));
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto c = co_await dial_(ctx, "tcp", cfg_.Host);
  if (!c) co_return c.error();
  if (!tls_) co_return *c;
  auto t = co_await vmess::StreamTLSConn(ctx, *c, *tls_);
  if (!t) {
    (void)(*c)->Close();
    co_return t.error();
  }
  if (!tls_->ShadowTLS && !tls_->Restls && !tls_->Reality && !tls_->TLSMirror) {
    auto proto = component::tls::GetTLSConnectionState(**t).negotiated_protocol;
    if (proto != "h2") {
      (void)(*t)->Close();
      co_return Errorf("http2: unexpected ALPN protocol %s, want %s", proto, "h2");
    }
  }
  co_return *t;
}

awaitable<Result<::engine::ConnPtr>> Transport::Dial() {
  auto self = shared_from_this();
  http2::Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = cfg_.Host;
  req.path = ServicePath(cfg_.ServiceName);
  // "te: trailers" as gRPC clients send it: gRPC's own core refuses a call without it.
  req.headers = {{"content-type", "application/grpc"},
                 {"user-agent", cfg_.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg_.UserAgent},
                 {"te", "trailers"}};
  req.body = true;
  auto pipe = std::make_shared<RequestPipe>();
  // Counted before the request starts, so the pool sees the load at once; the callback passed to
  // Conn below takes it off again.
  count_++;
  auto began = std::make_shared<WaitQueue>();
  auto started = std::make_shared<bool>(false);
  std::weak_ptr<Transport> weak = self;
  Conn::InitFunc init = [weak, req, pipe, began, started](common::httputils::NetAddr* addr) -> awaitable<Result<BodyReaderPtr>> {
    *started = true;
    began->NotifyAll();
    auto t = weak.lock();
    if (!t) co_return ErrNetClosing;
    // RoundTrip calls this before it opens the stream and may do so twice, as it tries again when
    // opening fails; the last connection's addresses stay.
    auto got = [addr](const http2::ClientConn& cc) {
      addr->remoteAddr = cc.NetConn()->RemoteAddr();
      addr->localAddr = cc.NetConn()->LocalAddr();
    };
    auto st = co_await t->transport_->RoundTrip(t->ctx_, req, got);
    if (!st) co_return st.error();
    // Attached before the wait for the headers: a server that answers only after the first message
    // would otherwise never get one, with writers held in RequestPipe.
    pipe->Attach(*st);
    auto h = co_await (*st)->WaitHeaders(t->ctx_);
    if (!h) {
      (*st)->Cancel();
      co_return h.error();
    }
    co_return BodyReaderPtr(std::make_shared<ResponseBody>(*st));
  };
  auto conn = std::make_shared<Conn>(std::move(init), pipe, [weak] {
    if (auto t = weak.lock()) t->count_--;
  });
  Spawn([](std::shared_ptr<Conn> c) -> awaitable<void> { (void)co_await c->Init(); }(conn));
  while (!*started) (void)co_await began->Wait();
  co_return ::engine::ConnPtr(conn);
}

Result<void> Transport::Close() {
  std::call_once(closeOnce_, [this] {
    cancel_();
    // The dispatched task holds its own pointer to the http2 transport, so it can still run after
    // this Transport is gone.
    auto t = transport_;
    Dispatch([t] { t->CloseConnections(); });
  });
  return Ok();
}

// The caller holds mutex_, and maker_ runs under it, so a maker must not call back into the
// Client.
TransportPtr Client::newTransportLocked() {
  auto t = maker_();
  transports_.push_back(t);
  return t;
}

TransportPtr Client::getTransport() {
  std::lock_guard lk(mutex_);
  if (transports_.empty()) return newTransportLocked();
  TransportPtr best = transports_.front();
  for (const auto& t : transports_)
    if (t->Count() < best->Count()) best = t;
  int64_t n = best->Count();
  if (n == 0) return best;
  // A connection limit takes precedence over maxStreams_: with a limit of 4 and minStreams_ 5, a
  // least load of 3 is shared, 5 makes a new transport, and once there are 4 the least loaded
  // takes the stream whatever its load.
  if (maxConnections_ > 0) {
    if (int64_t(transports_.size()) >= maxConnections_ || n < minStreams_) return best;
    return newTransportLocked();
  }
  // Without a connection limit, maxStreams_ 8 shares a transport at load 7 and makes one at 8;
  // with maxStreams_ 0 as well, a new one is made whenever none is idle.
  if (maxStreams_ > 0 && n < maxStreams_) return best;
  return newTransportLocked();
}

awaitable<Result<::engine::ConnPtr>> Client::Dial() {
  auto t = getTransport();
  co_return co_await t->Dial();
}

Result<void> Client::Close() {
  std::lock_guard lk(mutex_);
  std::vector<Error> errs;
  for (auto& t : transports_)
    if (auto r = t->Close(); !r) errs.push_back(r.error());
  transports_.clear();
  if (Error e = Join(std::move(errs))) return e;
  return Ok();
}

size_t Client::PoolSize() const {
  std::lock_guard lk(mutex_);
  return transports_.size();
}

}  // namespace engine::transport::gun
