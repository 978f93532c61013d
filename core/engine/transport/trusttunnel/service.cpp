/*
 * Turns HTTP CONNECT requests into tunnels. A TCP accept loop feeds HTTP/1.1 and HTTP/2 requests
 * to ServeHTTP and an HTTP/3 server feeds streams to ServeHTTP3; both reduce a request to an
 * Incoming and a Responder and meet in Serve. Serve checks credentials, method and host in that
 * order, then refuses or accepts. Accepting yields a body writer and reader, which ServeStream
 * wraps in a TCP, UDP or ICMP connection for the matching handler. Start needs a Service held by a
 * shared_ptr, because the background tasks reach it through weak pointers.
 */
#include "core/engine/transport/trusttunnel/service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/log/log.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/transport/trusttunnel/client.h"
#include "core/engine/transport/tuic/common/congestion.h"

namespace engine::transport::trusttunnel {

namespace httpserver = component::httpserver;
namespace stdtls = component::tls::stdtls;
namespace utls = component::tls::utls;
namespace quic = component::quic;

namespace {

// The response of one request as a body writer: every write is flushed at once. Once the
// request's handler is done the writer is detached and writes fail.
class ResponseBodyWriter final : public BodyWriter {
 public:
  explicit ResponseBodyWriter(httpserver::ResponseWriter* w) : w_(w) {}
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override { return WriteThroughFor(b); }
  awaitable<Result<size_t>> WriteFor(std::shared_ptr<const HttpConn> conn, std::span<const uint8_t> b) override {
    Error e = ErrNetClosing;
    // The pointer is copied before the suspension, so a Detach during the write does not pull it
    // away; the count makes Detach wait for this write instead.
    if (auto* w = w_) {
      inflight_++;
      auto r = co_await w->WriteFlush(b);
      if (--inflight_ == 0) drained_.NotifyAll();
      if (r) co_return b.size();
      e = r.error();
    }
    co_return conn ? conn->WriteFailed(e) : e;
  }
  // No write starts after this; the ones under way finish first.
  awaitable<void> Detach() {
    // Clearing the pointer first bars new writes, so the count can only fall and the loop below
    // ends. With nothing under way there is no wait.
    w_ = nullptr;
    while (inflight_ > 0) (void)co_await drained_.Wait();
    co_return;
  }

 private:
  // Borrowed, not owned; null means detached.
  httpserver::ResponseWriter* w_;
  int inflight_ = 0;
  WaitQueue drained_;
};

// A coroutine of its own that ends at once with EOF, so that RequestBodyReader::Read can stay a
// plain function even for a request without a body stream.
awaitable<Result<size_t>> NoBody() { co_return ErrEOF; }

class RequestBodyReader final : public BodyReader {
 public:
  explicit RequestBodyReader(httpserver::BodyPtr b) : b_(std::move(b)) {}
  // The body's own read, without a frame of this one: the connection that reads holds this
  // reader, and so the body, until the read is over.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!b_) return NoBody();
    return b_->Read(b);
  }
  void Close() override {
    if (b_) b_->Close();
  }

 private:
  httpserver::BodyPtr b_;
};

// An HTTP/1.1 CONNECT: the connection taken over from the server carries both bodies.
class ConnBodyWriter final : public BodyWriter {
 public:
  explicit ConnBodyWriter(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    // The local copy keeps the connection alive across the suspension even when this writer is
    // destroyed meanwhile. The other bodies and connections below do the same.
    auto c = c_;
    auto n = co_await c->Write(b);
    if (!n) co_return n.error();
    co_return Ok();
  }

 private:
  ConnPtr c_;
};
class ConnBodyReader final : public BodyReader {
 public:
  explicit ConnBodyReader(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto c = c_;
    co_return co_await c->Read(b);
  }
  // Both bodies share one connection, so closing the reader ends the writing direction too.
  void Close() override { (void)c_->Close(); }

 private:
  ConnPtr c_;
};

// The UDP multiplex with its first datagram, read before the handler was called, in front.
class FirstPacketConn final : public PacketConn {
 public:
  FirstPacketConn(PacketConnBasePtr c, common::buf::Buffer first, NetAddr addr)
      : c_(std::move(c)), first_(std::move(first)), addr_(std::move(addr)) {}
  ~FirstPacketConn() override { first_.Release(); }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    // Served once: after the Release below the buffer tests false, and later reads go to the inner
    // connection.
    if (first_) {
      auto data = first_.Bytes();
      const size_t n = std::min(b.size(), data.size());
      std::memcpy(b.data(), data.data(), n);
      // Worked out before the Release, since data points into the buffer. A 1200-byte datagram
      // read into 1000 bytes copies 1000, returns ErrShortBuffer and loses the rest; it is not
      // offered again.
      const bool whole = n == data.size();
      first_.Release();
      if (!whole) co_return ErrShortBuffer;
      co_return Datagram{n, addr_};
    }
    auto c = c_;
    co_return co_await c->ReadFrom(b);
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    auto c = c_;
    co_return co_await c->WriteTo(b, std::move(addr));
  }
  Result<void> Close() override {
    // A first datagram nobody has read is dropped here. The destructor releases as well, so
    // Release has to tolerate a second call.
    first_.Release();
    return c_->Close();
  }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  std::shared_ptr<PacketConn> Upstream() const override { return c_; }

 private:
  PacketConnBasePtr c_;
  common::buf::Buffer first_;
  NetAddr addr_;
};

// Turns an IPv4 address mapped into IPv6 back into plain IPv4, keeping network and port; host
// names and other addresses come back unchanged. This way a handler sees one form of an address
// whichever socket family it came through.
NetAddr Unmapped(NetAddr a) {
  if (a.IsIP() && a.IPValue().Is4In6()) return NetAddr(a.Network(), AddrPort(a.IPValue().Unmap(), a.Port()));
  return a;
}

// Folds ASCII letters only, whatever the locale. The length test comes first so that s[i] stays in
// range.
bool EqualFoldPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() || !EqualFoldPrefix(header, kPrefix)) return std::nullopt;
  auto decoded = common::encoding::base64::StdEncoding.DecodeString(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Only the first colon splits: "user:pa:ss" gives "user" and "pa:ss". A password may therefore
  // hold colons and a user name may not; either part may be empty.
  return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
}

namespace {
// Lets H2ConnWrapper::Write hand back an awaitable error without being a coroutine itself.
awaitable<Result<size_t>> Refused() { co_return ErrNetClosing; }
}  // namespace

// The connection's own write, without a frame of this one: the caller holds this wrapper, and
// so the connection, while it writes.
awaitable<Result<size_t>> H2ConnWrapper::Write(std::span<const uint8_t> b) {
  // The flag is tested when Write is called, not when the result is awaited, so a write begun
  // before CloseWrapper still goes through.
  if (closed_) return Refused();
  return c_->Write(b);
}

awaitable<Result<void>> H2ConnWrapper::WriteBuffer(common::buf::Buffer b) {
  if (closed_) {
    // The buffer came by value and is owned here, so a refusal has to release it.
    b.Release();
    co_return ErrNetClosing;
  }
  auto c = c_;
  co_return co_await c->WriteBuffer(std::move(b));
}

Service::Service(Context ctx, std::map<std::string, std::string> users, HandlerPtr handler, ICMPHandlerPtr icmpHandler)
    : users_(std::move(users)), handler_(std::move(handler)), icmpHandler_(std::move(icmpHandler)) {
  // A context derived from the caller's: connection tasks and HTTP/3 requests run under it, and
  // either the caller's cancellation or Close ends it.
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  // A tunnel's bodies stream both ways for as long as it lasts: only the idle limit applies.
  opts_.head_timeout = std::chrono::seconds(30);
  opts_.body_timeout = Duration::zero();
  opts_.write_timeout = Duration::zero();
  opts_.stream_bodies = true;
  opts_.http1 = opts_.h2 = opts_.h2c = true;
  opts_.max_connections = 4096;
  // A tunnel's 32 and 64 KiB writes go as one DATA frame each, not two to four.
  opts_.h2_max_frame_size = kHTTP2MaxFrame;
}

Service::~Service() {
  // Can run while AcceptLoop still waits, because that task holds only a weak pointer; closing the
  // listener is what lets it finish.
  if (!closed_) (void)Close();
}

// The name is returned even when the user is unknown or the password wrong, so only the bool says
// whether the request is authenticated. A missing or malformed header gives an empty name and
// false.
std::pair<std::string, bool> Service::Verify(std::string_view header) const {
  auto creds = ParseBasicAuth(header);
  if (!creds) return {"", false};
  auto it = users_.find(creds->first);
  if (it == users_.end()) return {creds->first, false};
  const std::string& want = it->second;
  const std::string& got = creds->second;
  // The comparison takes the same time wherever the texts differ.
  const bool same = want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
  return {creds->first, same};
}

void Service::BadRequest(const NetAddr& remote, const Error& err) const {
  log::Errorln("process connection from %s: %s", remote.String(), err.Message());
}

Result<void> Service::Start(common::net::ListenerPtr tcp, PacketConnPtr udp, std::shared_ptr<const stdtls::Config> tls,
                            std::shared_ptr<const utls::ServerConfig> quicTLS) {
  if (tcp) {
    tcpListener_ = tcp;
    // Must be set before the loop is spawned, which reads it for each accepted connection; null
    // means plain HTTP.
    tls_ = std::move(tls);
    Spawn(AcceptLoop(weak_from_this(), tcp));
  }
  // An error here leaves the TCP loop running; Close stops it.
  if (udp) return ConfigHTTP3Server(std::move(quicTLS), std::move(udp));
  return Ok();
}

Result<void> Service::ConfigHTTP3Server(std::shared_ptr<const utls::ServerConfig> tls, PacketConnPtr udp) {
  if (!tls) return NewError("trusttunnel: HTTP/3 needs a TLS configuration");
  // The caller's configuration is const and may be shared, so the protocol list is replaced in a
  // copy.
  auto h3tls = std::make_shared<utls::ServerConfig>(*tls);
  h3tls->next_protos = {"h3"};
  quic::ListenerConfig lc;
  lc.conn.versions = {quic::kVersion1};
  lc.conn.max_idle_timeout = kServerQUICIdleTimeout;
  lc.conn.max_incoming_streams = kServerQUICStreams;
  lc.conn.early_data = true;
  auto ln = quic::ListenEarly(udp, h3tls, lc);
  if (!ln) return ln.error();
  // The service owns the HTTP/3 server and the server owns this handler; a strong pointer in it
  // would form a cycle, and neither would ever be destroyed.
  std::weak_ptr<Service> weak = weak_from_this();
  http3::ServerOptions so;
  so.idle_timeout = kHTTPIdleTimeout;
  so.handler = [weak](http3::ServerStreamPtr s) -> awaitable<void> {
    if (auto self = weak.lock()) co_await self->ServeHTTP3(std::move(s));
  };
  // Copied into the callback, so a SetQUIC after Start does not affect this server.
  const QUICOptions q = quic_;
  so.on_connection = [q](quic::Connection& c) {
    tuic::common::SetCongestionController(c, q.CongestionControl, q.Cwnd, q.BBRProfile);
  };
  h3Server_ = http3::NewServer(std::move(so));
  h3Server_->Serve(*ln);
  quicListener_ = *ln;
  // Stored only once listening has succeeded; after a failure Close does not touch the socket.
  udpConn_ = std::move(udp);
  return Ok();
}

Result<void> Service::Close() {
  if (closed_) return Ok();
  // Set before the listener is closed, so that AcceptLoop takes the failing Accept for a shutdown
  // and leaves without logging an error.
  closed_ = true;
  if (cancel_) cancel_();
  // A failure does not stop the remaining closes; the last error wins. A second Close returns Ok
  // whatever the first one returned.
  Result<void> last = Ok();
  if (tcpListener_) {
    if (auto r = tcpListener_->Close(); !r) last = r;
  }
  if (h3Server_) {
    if (auto r = h3Server_->Close(); !r) last = r;
  }
  if (udpConn_) {
    if (auto r = udpConn_->Close(); !r) last = r;
  }
  return last;
}

// Static and given a weak pointer, so waiting for a connection does not keep the Service alive;
// the strong pointer lasts for one round at most.
awaitable<void> Service::AcceptLoop(std::weak_ptr<Service> weak, common::net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    auto self = weak.lock();
    if (!self) {
      // The Service went away during the wait, so nobody else would close this connection.
      if (c) (void)(*c)->Close();
      co_return;
    }
    if (!c) {
      if (self->closed_) co_return;
      if (common::net::IsTemporaryAcceptError(c.error())) {
        // Dropped before the pause so that the sleep does not prolong the Service's life. Without
        // the pause a lasting error would spin the loop.
        self.reset();
        co_await SleepFor(std::chrono::milliseconds(50));
        continue;
      }
      log::Errorln("HTTP server close: %s", c.error().Message());
      co_return;
    }
    // Everything the task needs is passed as a parameter, which a coroutine copies into its frame.
    // Captures would live in the temporary lambda and dangle after the first suspension.
    Spawn(self->ctx_,
          [](std::weak_ptr<Service> weak, Context ctx, ConnPtr conn, std::shared_ptr<const stdtls::Config> tls,
             httpserver::ServeOptions opts) -> awaitable<void> {
            std::string alpn;
            if (tls) {
              // Bounds the handshake only, so a silent client cannot hold the task longer than 30
              // seconds. The requests afterwards run under ctx without this limit.
              auto [hctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
              auto tc = co_await stdtls::ServerTLS(hctx, conn, tls);
              cancel();
              if (!tc) co_return;
              // Stays empty without TLS; with it, the server below learns which HTTP version was
              // negotiated.
              alpn = (*tc)->State().negotiated_protocol;
              conn = *tc;
            }
            httpserver::Handler h = [weak](httpserver::Request& req, httpserver::ResponseWriter& w) -> awaitable<void> {
              if (auto s = weak.lock()) co_await s->ServeHTTP(req, w);
            };
            co_await httpserver::Serve(ctx, std::move(conn), std::move(h), std::move(opts), std::move(alpn));
          }(weak, self->ctx_, *c, self->tls_, self->opts_));
  }
}

namespace {

// HTTP/2: the response stays open as the tunnel's downstream body; HTTP/1.1: the connection
// itself becomes the tunnel after the 200.
class HTTPResponder final : public Responder {
 public:
  HTTPResponder(httpserver::Request& req, httpserver::ResponseWriter& w) : req_(req), w_(w) {}
  awaitable<void> Refuse(int status, bool closeBody) override {
    w_.WriteHeader(status);
    // Without closeBody the status is merely set, and sending it is left to the server. With it
    // the answer is flushed before the body is closed, so the client gets the status first.
    if (!closeBody) co_return;
    (void)co_await w_.Flush();
    if (req_.stream) req_.stream->Close();
  }
  awaitable<Result<std::pair<BodyWriterPtr, BodyReaderPtr>>> Accept() override {
    // Versions count in tenths: 20 is HTTP/2, anything lower is HTTP/1.x. On this path writer_
    // stays empty and Detach has nothing to do.
    if (req_.version < 20) {
      auto taken = w_.Hijack();
      if (!taken) co_return taken.error();
      ConnPtr c = *taken;
      static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
      auto n = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(kEstablished.data()), kEstablished.size()));
      // The connection has already been taken from the server, so a failed answer has to close it
      // here.
      if (!n) {
        (void)c->Close();
        co_return n.error();
      }
      co_return std::make_pair(BodyWriterPtr(std::make_shared<ConnBodyWriter>(c)),
                               BodyReaderPtr(std::make_shared<ConnBodyReader>(c)));
    }
    w_.WriteHeader(200);
    // Sends the 200 before there is any body, so a client that waits for it before speaking is not
    // stuck.
    if (auto f = co_await w_.Flush(); !f) co_return f.error();
    writer_ = std::make_shared<ResponseBodyWriter>(&w_);
    co_return std::make_pair(BodyWriterPtr(writer_), BodyReaderPtr(std::make_shared<RequestBodyReader>(req_.stream)));
  }
  awaitable<void> Detach() override {
    if (writer_) co_await writer_->Detach();
  }

 private:
  // References into the running request: the responder lives in ServeHTTP's frame and must not
  // outlive it.
  httpserver::Request& req_;
  httpserver::ResponseWriter& w_;
  std::shared_ptr<ResponseBodyWriter> writer_;
};

// An HTTP/3 request stream: DATA frames both ways, each write sent at once.
class H3BodyWriter final : public BodyWriter {
 public:
  explicit H3BodyWriter(http3::ServerStreamPtr s) : s_(std::move(s)) {}
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    if (detached_) co_return ErrNetClosing;
    auto s = s_;
    co_return co_await s->Write(b);
  }
  // Needs no waiting, unlike ResponseBodyWriter: a write under way holds its own reference to the
  // stream.
  void Detach() { detached_ = true; }

 private:
  http3::ServerStreamPtr s_;
  bool detached_ = false;
};
class H3BodyReader final : public BodyReader {
 public:
  explicit H3BodyReader(http3::ServerStreamPtr s) : s_(std::move(s)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto s = s_;
    co_return co_await s->Read(b);
  }
  // Ends only the receiving direction; the response can still be written.
  void Close() override { s_->CloseRead(); }

 private:
  http3::ServerStreamPtr s_;
};
class H3Responder final : public Responder {
 public:
  explicit H3Responder(http3::ServerStreamPtr s) : s_(std::move(s)) {}
  awaitable<void> Refuse(int status, bool closeBody) override {
    auto s = s_;
    (void)co_await s->WriteHeader(status);
    if (closeBody) s->CloseRead();
  }
  awaitable<Result<std::pair<BodyWriterPtr, BodyReaderPtr>>> Accept() override {
    auto s = s_;
    if (auto h = co_await s->WriteHeader(200); !h) co_return h.error();
    writer_ = std::make_shared<H3BodyWriter>(s);
    co_return std::make_pair(BodyWriterPtr(writer_), BodyReaderPtr(std::make_shared<H3BodyReader>(s)));
  }
  awaitable<void> Detach() override {
    if (writer_) writer_->Detach();
    co_return;
  }

 private:
  http3::ServerStreamPtr s_;
  std::shared_ptr<H3BodyWriter> writer_;
};

}  // namespace

awaitable<void> Service::ServeHTTP(httpserver::Request& req, httpserver::ResponseWriter& w) {
  // Keeps the Service alive until the tunnel ends, even if its owner lets go of it earlier.
  auto self = shared_from_this();
  Incoming in;
  in.ctx = req.ctx;
  in.auth = std::string(req.Header("Proxy-Authorization"));
  in.method = req.method;
  // HTTP/1.1 names the authority in the target; HTTP/2 in :authority.
  in.host = req.version < 20 && !req.target.empty() ? req.target : req.host;
  in.remote = req.remote;
  in.local = req.local;
  HTTPResponder r(req, w);
  co_await Serve(std::move(in), r);
}

awaitable<void> Service::ServeHTTP3(http3::ServerStreamPtr s) {
  auto self = shared_from_this();
  Incoming in;
  // There is no request context on this path; the service's own is used, which Close cancels.
  in.ctx = ctx_;
  in.auth = std::string(s->Header("proxy-authorization"));
  in.method = s->method;
  in.host = s->authority;
  in.remote = s->RemoteAddr();
  in.local = s->LocalAddr();
  H3Responder r(s);
  co_await Serve(std::move(in), r);
}

awaitable<void> Service::Serve(Incoming in, Responder& r) {
  auto self = shared_from_this();
  // Credentials come first, so without them the answer is 407 whatever method or host was asked
  // for.
  auto [user, ok] = Verify(in.auth);
  if (!ok) {
    co_await r.Refuse(407, false);
    BadRequest(in.remote, NewError("authorization failed"));
    co_return;
  }
  if (in.method != "CONNECT") {
    co_await r.Refuse(405, false);
    BadRequest(in.remote, NewError("unexpected HTTP method " + in.method));
    co_return;
  }
  const std::string& host = in.host;
  log::Debugln("[%s] request from %s", user, in.remote.String());
  log::Debugln("[%s] request to %s", user, host);

  if (host == kCheckHost) {
    co_await r.Refuse(200, true);
    co_return;
  }
  if (host == kICMPHost && !icmpHandler_) {
    co_await r.Refuse(501, true);
    co_return;
  }
  if (host != kUDPHost && host != kICMPHost) {
    // A real destination must parse and have a nonzero port, so "example.com:443" passes and
    // "example.com:0" gets 400. ServeStream relies on this check when it parses the host again.
    if (auto d = NetAddr::Parse("tcp", host); !d || d->Port() == 0) {
      co_await r.Refuse(400, false);
      BadRequest(in.remote, Errorf("invalid destination %s", host));
      co_return;
    }
  }
  auto bodies = co_await r.Accept();
  // A failed Accept has set no writer, so there is nothing to detach.
  if (!bodies) co_return;
  co_await ServeStream(in.ctx, in.remote, in.local, host, user, bodies->first, bodies->second);
  // Must run before the caller's request and response go away, because the writer may still point
  // at the response.
  co_await r.Detach();
  co_return;
}

awaitable<void> Service::ServeStream(Context ctx, NetAddr remote, NetAddr local, std::string host, std::string user,
                                     BodyWriterPtr writer, BodyReaderPtr body) {
  auto self = shared_from_this();
  const NetAddr source = Unmapped(remote);
  if (host == kICMPHost) {
    auto conn = std::make_shared<IcmpConn>(writer);
    conn->SetAddrs(remote, local);
    conn->Setup(body, {});
    auto h = icmpHandler_;
    // The stream ends as soon as this returns, so an ICMP handler has to stay in the call for as
    // long as it uses the connection.
    co_await h->NewICMPConnection(ctx, conn);
    co_return;
  }
  if (host == kUDPHost) {
    auto conn = std::make_shared<ServerPacketConn>(writer);
    conn->SetAddrs(remote, local);
    conn->Setup(body, {});
    auto first = common::buf::Buffer::FromPool(kDefaultPacketBuffer);
    // The destination travels inside the datagrams, so the first one is read ahead to fill in the
    // metadata; FirstPacketConn then gives it back to the handler.
    auto d = co_await ReadPacketFromClient(*body, first.FreeBytes());
    if (!d) {
      first.Release();
      (void)conn->Close();
      log::Errorln("read first packet of %s: %s", remote.String(), d.error().Message());
      co_return;
    }
    // The datagram was written into the buffer's free space; this makes its d->n bytes part of the
    // content.
    first.Extend(d->n);
    const NetAddr dest = Unmapped(d->addr);
    auto wrapped = std::make_shared<FirstPacketConn>(conn, std::move(first), d->addr);
    auto h = handler_;
    Metadata m{std::string(kProtocol), source, dest, user};
    (void)co_await h->NewPacketConnection(ctx, wrapped, std::move(m));
    (void)wrapped->Close();
    co_return;
  }
  auto conn = std::make_shared<TcpConn>(writer);
  conn->SetAddrs(remote, local);
  conn->Setup(body, {});
  // Dereferenced below without a test, since Serve has already parsed the same text successfully.
  // A new caller has to make that check itself.
  auto dest = NetAddr::Parse("tcp", host);
  auto wrapper = std::make_shared<H2ConnWrapper>(common::net::NewDeadlineConn(conn));
  auto h = handler_;
  Metadata m{std::string(kProtocol), source, Unmapped(*dest), user};
  auto r = co_await h->NewConnection(ctx, wrapper, std::move(m));
  // A TCP handler may return at once and carry on in a task of its own, so success does not mean
  // the end. After an error nobody else would close the connection, and the wait below would last
  // until the service's context ends.
  if (!r) (void)wrapper->Close();
  // The tunnel owns the stream until it closes it; the response stays open that long.
  co_await conn->WaitClosed(ctx_);
  // Marked closed before the connection is, so a handler task still running gets ErrNetClosing for
  // new writes.
  wrapper->CloseWrapper();
  (void)conn->Close();
  co_return;
}

}  // namespace engine::transport::trusttunnel
