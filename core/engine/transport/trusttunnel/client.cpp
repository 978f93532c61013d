/*
 * Opens TCP and UDP tunnels as CONNECT requests on shared HTTP/2 or HTTP/3 connections. Dial and
 * ListenPacket go through RoundTrip, which opens the request stream, and Attach, which returns the
 * connection while a spawned task awaits the answer. An unset roundTripper_ marks an HTTP/3
 * client, and the request paths choose their version by it. The first RoundTrip starts the health
 * check, if it is enabled, and a good answer moves the next check back. PoolClient spreads
 * requests over several clients by their counts.
 */
#include "core/engine/transport/trusttunnel/client.h"

#include <algorithm>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/tuic/common/congestion.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace engine::transport::trusttunnel {

namespace {

// The request body: one write at a time, so a header and its payload written by one task
// are never split by another's. S is an HTTP/2 or HTTP/3 request stream.
template <class S>
class StreamWriter final : public BodyWriter {
 public:
  explicit StreamWriter(std::shared_ptr<S> st) : st_(std::move(st)) {}
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override { return WriteThroughFor(b); }
  awaitable<Result<size_t>> WriteFor(std::shared_ptr<const HttpConn> conn, std::span<const uint8_t> b) override {
    // A free lock is taken without suspending; only a busy one is waited for. The guard stays held
    // over the write below, which keeps writes whole.
    AsyncMutex::Guard g = mu_.TryGuard();
    if (!g.Owns()) g = co_await mu_.Lock();
    // With a conn given, its WriteFailed decides which error the caller sees; without one the
    // stream's error passes unchanged.
    if (auto r = co_await st_->Write(b); !r) co_return conn ? conn->WriteFailed(r.error()) : r.error();
    co_return b.size();
  }
  bool CanClose() const override { return true; }
  // This ends only the sending side, so the answer can still be read. The reader's Close cancels
  // the stream instead.
  Result<void> Close() override { return st_->CloseWrite(); }

 private:
  std::shared_ptr<S> st_;
  AsyncMutex mu_;
};

template <class S>
class StreamReader final : public BodyReader {
 public:
  explicit StreamReader(std::shared_ptr<S> st) : st_(std::move(st)) {}
  // The stream's own read, without a frame of this one: the connection that reads holds this
  // reader, and so the stream, until the read is over.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return st_->Read(b); }
  void Close() override { st_->Cancel(); }

 private:
  std::shared_ptr<S> st_;
};

Error UnexpectedStatus(int status) { return Errorf("unexpected status code: %d", status); }

// The ALPN rule of both HTTP versions: an empty list becomes [proto] in the shared record.
Result<void> RequireALPN(vmess::TLSConfig& tls, const std::string& proto) {
  if (!tls.NextProtos || tls.NextProtos->empty()) {
    tls.NextProtos = std::vector<std::string>{proto};
    return Ok();
  }
  // A list set by the user is not extended: it must already name the protocol, or the client is
  // not built.
  if (std::find(tls.NextProtos->begin(), tls.NextProtos->end(), proto) == tls.NextProtos->end()) {
    return NewError("require alpn " + proto);
  }
  return Ok();
}

}  // namespace

std::string TCPUserAgent() {
  static const std::string ua = "windows " + std::string(kEngineName) + "/" + std::string(kEngineVersion);
  return ua;
}

awaitable<Result<void>> Clock::SleepUntil(Context ctx, SteadyTime t) {
  // A time already past would give a negative wait, so it is raised to zero: 3 seconds late means
  // a sleep of 0.
  co_return co_await Sleep(ctx, std::max<Duration>(t - SteadyClock::now(), Duration::zero()));
}

Client::Client(Private, Context ctx, ClientOptions o) : opts_(std::move(o)) {
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  clock_ = opts_.Clock ? opts_.Clock : std::make_shared<Clock>();
}

Client::~Client() {
  // The health check and the waits for answers run on contexts derived from ctx_, so this ends
  // them as well.
  if (cancel_) cancel_();
}

Result<ClientPtr> NewClient(Context ctx, ClientOptions o) {
  // The record must exist before the client copies the options, because QUICConnection later reads
  // opts_.TLSConfig without a null check.
  if (!o.TLSConfig) o.TLSConfig = std::make_shared<vmess::TLSConfig>();
  auto c = std::make_shared<Client>(Client::Private{}, std::move(ctx), o);
  const std::string creds = o.Username + ":" + o.Password;
  c->auth_ = "Basic " + common::encoding::base64::StdEncoding.EncodeToString(std::string_view(creds));
  if (o.QUIC) {
    if (auto r = RequireALPN(*o.TLSConfig, "h3"); !r) return r.error();
    auto std = o.TLSConfig->ToStdConfig();
    if (!std) return std.error();
    auto u = component::tls::UConfig(**std);
    u->next_protos = *o.TLSConfig->NextProtos;
    // 0x0304 is TLS 1.3, the lowest version QUIC can run on.
    u->min_version = 0x0304;
    // Tickets kept across connections, so a later dial may resume.
    u->client_session_cache = std::make_shared<component::tls::utls::ClientSessionCache>();
    c->h3tls_ = u;
    c->h3quic_.versions = {component::quic::kVersion1};
    c->h3quic_.max_idle_timeout = kQUICIdleTimeout;
    c->h3quic_.initial_stream_receive_window = kQUICStreamWindow;
    return c;
  }
  if (auto r = RequireALPN(*o.TLSConfig, "h2"); !r) return r.error();
  auto dialer = o.Dialer;
  auto server = o.Server;
  auto tls = o.TLSConfig;
  // The function captures the dialer, server and TLS record but not the client. The client owns
  // the transport that holds it, so a shared pointer back would keep both alive for good.
  http2::Transport::DialFunc dial = [dialer, server, tls](Context ctx) -> awaitable<Result<ConnPtr>> {
    if (!dialer) co_return NewError("trusttunnel: no dialer");
    auto raw = co_await dialer->DialContext(ctx, "tcp", server);
    if (!raw) co_return raw.error();
    // If TLS fails, the raw connection is closed here, since nobody else receives it.
    auto tc = co_await vmess::StreamTLSConn(ctx, *raw, *tls);
    if (!tc) {
      (void)(*raw)->Close();
      co_return tc.error();
    }
    co_return *tc;
  };
  http2::ClientOptions ho;
  ho.idle_timeout = o.IdleTimeout;
  ho.stream_window = o.StreamWindow;
  ho.connection_window = o.ConnectionWindow;
  ho.max_frame_size = kHTTP2MaxFrame;
  c->roundTripper_ = std::make_shared<http2::Transport>(std::move(dial), ho);
  return c;
}

awaitable<Result<http3::ClientConnPtr>> Client::QUICConnection(Context ctx) {
  auto self = shared_from_this();
  // The lock is held over the whole dial, so requests that arrive meanwhile wait and then share
  // the new connection instead of dialling their own.
  auto g = co_await h3mu_.Lock();
  if (closed_) co_return ErrNetClosing;
  if (h3conn_ && h3conn_->CanTakeNewRequest()) co_return h3conn_;
  // A connection that takes no new requests is only let go, not closed, so streams already open on
  // it are not cut off here.
  h3conn_.reset();
  // ECH goes into a copy of the settings, made again for every dial.
  auto tls = std::make_shared<component::tls::utls::Config>(*h3tls_);
  if (opts_.TLSConfig->ECH) {
    if (auto r = co_await component::ech::ClientHandleUTLS(opts_.TLSConfig->ECH, ctx, *tls); !r) co_return r.error();
  }
  std::vector<component::dialer::Option> dialOptions;
  if (opts_.DialOptions) dialOptions = opts_.DialOptions();
  tuic::common::DialQuicOption early;
  early.Early = true;
  auto q = co_await tuic::common::DialQuic(ctx, opts_.Server, std::move(dialOptions), opts_.Dialer, tls, h3quic_, early);
  if (!q) co_return q.error();
  auto conn = q->second;
  tuic::common::SetCongestionController(*conn, opts_.QUICCongestionControl, opts_.QUICCwnd, opts_.QUICBBRProfile);
  auto cc = co_await http3::ClientConn::New(conn);
  // Without the HTTP/3 layer nothing would own the QUIC connection, so it is closed before the
  // error is returned.
  if (!cc) {
    (void)conn->CloseWithError(0, "");
    co_return cc.error();
  }
  // Close does not take h3mu_ and may have run while the dial was suspended. Without this second
  // check the new connection would be stored in a closed client.
  if (closed_) {
    (*cc)->Close();
    co_return ErrNetClosing;
  }
  h3conn_ = *cc;
  co_return h3conn_;
}

awaitable<Result<http3::RequestStreamPtr>> Client::OpenH3(Context ctx, http3::Request req) {
  auto self = shared_from_this();
  auto cc = co_await QUICConnection(ctx);
  if (!cc) co_return cc.error();
  auto conn = *cc;
  co_return co_await conn->Open(ctx, std::move(req));
}

void Client::Start() {
  // RoundTrip calls this for each request, but the loop is spawned at most once.
  if (started_) return;
  started_ = true;
  if (!opts_.HealthCheck) return;
  checkDue_ = clock_->Now() + kHealthCheckInterval;
  // The loop gets a weak pointer, so it does not keep an unused client alive.
  Spawn(ctx_, LoopHealthCheck(weak_from_this(), ctx_, clock_));
}

void Client::ResetHealthCheckTimer() {
  // An empty checkDue_ means no check is running or the client is closed, and it must stay empty:
  // the loop ends when it finds it so.
  if (checkDue_) checkDue_ = clock_->Now() + kHealthCheckInterval;
}

awaitable<void> Client::LoopHealthCheck(std::weak_ptr<Client> weak, Context ctx, ClockPtr clock) {
  for (;;) {
    SteadyTime due;
    {
      // The strong pointer lives only in this block. Held during the sleep, it would keep the
      // client from being destroyed.
      auto self = weak.lock();
      if (!self || !self->checkDue_) co_return;
      due = *self->checkDue_;
    }
    auto slept = co_await clock->SleepUntil(ctx, due);
    if (!slept) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    // A stream that succeeded meanwhile moved the check on.
    if (clock->Now() < *self->checkDue_) continue;
    // A check may take one interval at most, so a server that does not answer cannot hold up the
    // loop.
    auto [cctx, cancel] = WithTimeout(ctx, kHealthCheckInterval);
    (void)co_await self->HealthCheck(cctx);
    cancel();
  }
}

awaitable<Result<void>> Client::HealthCheck(Context ctx) {
  auto self = shared_from_this();
  struct Reset {
    Client* c;
    // Runs on each way out, also after an error. Otherwise the due time would stay in the past and
    // the loop would check again without a pause. The struct is declared after self, so it is
    // destroyed while the client still exists.
    ~Reset() { c->ResetHealthCheckTimer(); }
  } reset{this};
  int status = 0;
  if (!roundTripper_) {
    http3::Request req;
    req.method = "CONNECT";
    // A plain CONNECT carries no scheme and no path, only the authority, so both are cleared here
    // and in the requests below.
    req.scheme.clear();
    req.path.clear();
    req.authority = std::string(kCheckHost);
    req.headers = {{"user-agent", std::string(kCheckUserAgent)}, {"proxy-authorization", auth_}};
    auto st = co_await OpenH3(ctx, std::move(req));
    if (!st) co_return st.error();
    auto h = co_await (*st)->WaitHeaders(ctx);
    // The status is read before the stream is cancelled; the check needs nothing but the head of
    // the answer.
    status = (*st)->Status();
    (*st)->Cancel();
    if (!h) co_return h.error();
  } else {
    http2::Request req;
    req.method = "CONNECT";
    req.scheme.clear();
    req.path.clear();
    req.authority = std::string(kCheckHost);
    req.headers = {{"user-agent", std::string(kCheckUserAgent)}, {"proxy-authorization", auth_}};
    auto st = co_await roundTripper_->RoundTrip(ctx, std::move(req));
    if (!st) co_return st.error();
    auto h = co_await (*st)->WaitHeaders(ctx);
    status = (*st)->Status();
    // A stream that has already ended needs no cancel; one still open would otherwise stay on the
    // shared connection.
    if (!(*st)->Ended()) (*st)->Cancel();
    if (!h) co_return h.error();
  }
  if (status != 200) co_return UnexpectedStatus(status);
  co_return Ok();
}

template <class C, class S>
std::shared_ptr<C> Client::Attach(std::shared_ptr<S> stream, NetAddr remote, NetAddr local,
                                  std::function<void()> closeFn, Context rctx, CancelFunc rcancel) {
  auto conn = std::make_shared<C>(std::make_shared<StreamWriter<S>>(stream));
  conn->SetAddrs(std::move(remote), std::move(local));
  // Cancelling ends both the wait for the answer and the stream itself. The function holds the
  // stream, so it works after Attach has returned.
  conn->SetCancelFn([rcancel, stream] {
    rcancel();
    stream->Cancel();
  });
  conn->SetCloseFn(std::move(closeFn));
  // The answer is awaited apart from the caller: data may follow the head at once, and a
  // refusal shows at the first read.
  std::weak_ptr<Client> weak = weak_from_this();
  // The lambda captures nothing and takes its values as parameters. Parameters are copied into the
  // coroutine's frame, while captures would be gone with the lambda object after this statement.
  Spawn(rctx,
        [](std::weak_ptr<Client> weak, std::shared_ptr<C> conn, std::shared_ptr<S> stream,
           Context rctx) -> awaitable<void> {
          auto h = co_await stream->WaitHeaders(rctx);
          if (!h) {
            // Setup is called on each way through this task, with a reader or with an error, so a
            // read waiting for the answer learns the outcome.
            conn->Setup(nullptr, h.error());
            co_return;
          }
          const int status = stream->Status();
          if (status != 200) {
            stream->Cancel();
            conn->Setup(nullptr, UnexpectedStatus(status));
            co_return;
          }
          // Only a 200 counts as a sign of life and moves the health check on; the client may be
          // gone by now, hence the weak pointer.
          if (auto c = weak.lock()) c->ResetHealthCheckTimer();
          conn->Setup(std::make_shared<StreamReader<S>>(stream), {});
        }(weak, conn, stream, rctx));
  return conn;
}

template <class C>
awaitable<Result<std::shared_ptr<C>>> Client::RoundTrip(Context ctx, std::string host, std::string_view ua) {
  auto self = shared_from_this();
  Start();
  // The count goes up before the first suspension, so the pool already sees a request that is
  // still being opened.
  count_.fetch_add(1);
  auto once = std::make_shared<bool>(false);
  std::weak_ptr<Client> weak = self;
  // Copies of this function share the flag, so the count drops once however often the connection
  // or an error path calls it. The weak pointer lets a connection outlive its client.
  std::function<void()> closeFn = [weak, once] {
    if (std::exchange(*once, true)) return;
    if (auto c = weak.lock()) c->count_.fetch_sub(1);
  };
  // The wait for the answer hangs on the client's context, not on the caller's, which may end as
  // soon as the dial has returned.
  auto [rctx, rcancel] = WithCancel(ctx_);
  std::shared_ptr<C> conn;
  if (!roundTripper_) {
    http3::Request req;
    req.method = "CONNECT";
    req.scheme.clear();
    req.path.clear();
    req.authority = std::move(host);
    req.headers = {{"user-agent", std::string(ua)}, {"proxy-authorization", auth_}};
    req.body = true;
    auto st = co_await OpenH3(ctx, std::move(req));
    // No connection exists yet to call closeFn, so the count is taken back here.
    if (!st) {
      closeFn();
      rcancel();
      co_return st.error();
    }
    const auto& qc = (*st)->Connection()->QuicConn();
    conn = Attach<C, http3::RequestStream>(*st, qc->RemoteAddr(), qc->LocalAddr(), closeFn, rctx, rcancel);
  } else {
    http2::Request req;
    req.method = "CONNECT";
    req.scheme.clear();
    req.path.clear();
    req.authority = std::move(host);
    req.headers = {{"user-agent", std::string(ua)}, {"proxy-authorization", auth_}};
    req.body = true;
    NetAddr remote, local;
    // Named: a temporary in a co_await's arguments is not safe with this compiler.
    http2::Transport::GotConnFunc got = [&remote, &local](const http2::ClientConn& cc) {
      remote = cc.NetConn()->RemoteAddr();
      local = cc.NetConn()->LocalAddr();
    };
    auto st = co_await roundTripper_->RoundTrip(ctx, std::move(req), got);
    if (!st) {
      closeFn();
      rcancel();
      co_return st.error();
    }
    conn = Attach<C, http2::Stream>(*st, remote, local, closeFn, rctx, rcancel);
  }
  // The caller gave up while the stream was being opened, so the connection is closed instead of
  // being handed to no one.
  if (ctx.Done()) {
    (void)conn->Close();
    co_return ctx.Err();
  }
  co_return conn;
}

awaitable<Result<ConnPtr>> Client::Dial(Context ctx, std::string destination) {
  auto self = shared_from_this();
  auto c = co_await RoundTrip<TcpConn>(ctx, std::move(destination), TCPUserAgent());
  if (!c) co_return c.error();
  co_return ConnPtr(*c);
}

awaitable<Result<PacketConnPtr>> Client::ListenPacket(Context ctx) {
  auto self = shared_from_this();
  auto c = co_await RoundTrip<ClientPacketConn>(ctx, std::string(kUDPHost), kUDPUserAgent);
  if (!c) co_return c.error();
  co_return PacketConnPtr(*c);
}

Result<void> Client::Close() {
  // Set first, so that an HTTP/3 dial still under way finds it and drops its connection.
  closed_ = true;
  if (roundTripper_) roundTripper_->CloseConnections();
  if (h3conn_) {
    h3conn_->Close();
    h3conn_.reset();
  }
  checkDue_.reset();
  if (cancel_) cancel_();
  return Ok();
}

// ---- the pool ----

Result<PoolClientPtr> NewPoolClient(Context ctx, ClientOptions options) {
  int maxConnections = options.MaxConnections, minStreams = options.MinStreams, maxStreams = options.MaxStreams;
  // With no limits given, the pool opens up to 8 clients and gives each about 5 requests before it
  // adds another.
  if (maxConnections == 0 && minStreams == 0 && maxStreams == 0) {
    maxConnections = 8;
    minStreams = 5;
  }
  // The first client is built at once, so wrong TLS settings fail here and not at the first dial.
  // The pool is not shared yet, so no lock is needed to add it.
  auto first = NewClient(ctx, options);
  if (!first) return first.error();
  auto pool = std::make_shared<PoolClient>(std::move(ctx), std::move(options), maxConnections, minStreams, maxStreams);
  pool->clients_.push_back(*first);
  return pool;
}

PoolClient::~PoolClient() { (void)Close(); }

Result<ClientPtr> PoolClient::NewTransportLocked() {
  auto c = NewClient(ctx_, options_);
  if (!c) return c.error();
  clients_.push_back(*c);
  return *c;
}

Result<ClientPtr> PoolClient::GetClient() {
  // The lock covers only the choice. Dialling happens after it is released, because a std::mutex
  // must not be held while a coroutine is suspended.
  std::lock_guard g(mutex_);
  if (clients_.empty()) return NewTransportLocked();
  ClientPtr best = clients_.front();
  for (const auto& c : clients_) {
    if (c->Count() < best->Count()) best = c;
  }
  const int64_t count = best->Count();
  // An idle client is taken whatever the limits say.
  if (count == 0) return best;
  if (maxConnections_ > 0) {
    // With the limits 8 and 5, a least count of 4 reuses that client and 5 opens a new one, until
    // there are 8; from then on the least busy one is taken however many requests it has.
    if (int64_t(clients_.size()) >= maxConnections_ || count < minStreams_) return best;
    return NewTransportLocked();
  }
  // Reached only without a connection limit. With maxStreams_ = 10, a count of 9 is reused and 10
  // opens a new client; with 0, each request that finds no idle client opens one.
  if (maxStreams_ > 0 && count < maxStreams_) return best;
  return NewTransportLocked();
}

awaitable<Result<ConnPtr>> PoolClient::Dial(Context ctx, std::string destination) {
  auto c = GetClient();
  if (!c) co_return c.error();
  // This copy keeps the client alive during the dial even if Close clears the list meanwhile.
  auto client = *c;
  co_return co_await client->Dial(std::move(ctx), std::move(destination));
}

awaitable<Result<PacketConnPtr>> PoolClient::ListenPacket(Context ctx) {
  auto c = GetClient();
  if (!c) co_return c.error();
  auto client = *c;
  co_return co_await client->ListenPacket(std::move(ctx));
}

Result<void> PoolClient::Close() {
  std::lock_guard g(mutex_);
  std::vector<std::string> errs;
  for (const auto& c : clients_) {
    // An error does not stop the loop, so the remaining clients are closed too, and the messages
    // are joined with line breaks.
    if (auto r = c->Close(); !r) errs.push_back(r.error().Message());
  }
  clients_.clear();
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return NewError(errs.front());
  std::string all;
  for (const auto& e : errs) all += (all.empty() ? "" : "\n") + e;
  return NewError(all);
}

}  // namespace engine::transport::trusttunnel
