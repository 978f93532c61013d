#include "core/engine/transport/trusttunnel/service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/trusttunnel/client.h"

namespace engine::transport::trusttunnel {

namespace httpserver = component::httpserver;
namespace stdtls = component::tls::stdtls;

namespace {

// The response of one request as a body writer: every write is flushed at once. Once the
// request's handler is done the writer is detached and writes fail.
class ResponseBodyWriter final : public BodyWriter {
 public:
  explicit ResponseBodyWriter(httpserver::ResponseWriter* w) : w_(w) {}
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    if (!w_) co_return ErrNetClosing;
    auto* w = w_;
    inflight_++;
    w->Write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    auto r = co_await w->Flush();
    if (--inflight_ == 0) drained_.NotifyAll();
    co_return r;
  }
  // No write starts after this; the ones under way finish first.
  awaitable<void> Detach() {
    w_ = nullptr;
    while (inflight_ > 0) (void)co_await drained_.Wait();
    co_return;
  }

 private:
  httpserver::ResponseWriter* w_;
  int inflight_ = 0;
  WaitQueue drained_;
};

class RequestBodyReader final : public BodyReader {
 public:
  explicit RequestBodyReader(httpserver::BodyPtr b) : b_(std::move(b)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto body = b_;
    if (!body) co_return ErrEOF;
    co_return co_await body->Read(b);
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
    if (first_) {
      auto data = first_.Bytes();
      const size_t n = std::min(b.size(), data.size());
      std::memcpy(b.data(), data.data(), n);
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

NetAddr Unmapped(NetAddr a) {
  if (a.IsIP() && a.IPValue().Is4In6()) return NetAddr(a.Network(), AddrPort(a.IPValue().Unmap(), a.Port()));
  return a;
}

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
  return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
}

awaitable<Result<size_t>> H2ConnWrapper::Write(std::span<const uint8_t> b) {
  if (closed_) co_return ErrNetClosing;
  auto c = c_;
  co_return co_await c->Write(b);
}

awaitable<Result<void>> H2ConnWrapper::WriteBuffer(common::buf::Buffer b) {
  if (closed_) {
    b.Release();
    co_return ErrNetClosing;
  }
  auto c = c_;
  co_return co_await c->WriteBuffer(std::move(b));
}

Service::Service(Context ctx, std::map<std::string, std::string> users, HandlerPtr handler, ICMPHandlerPtr icmpHandler)
    : users_(std::move(users)), handler_(std::move(handler)), icmpHandler_(std::move(icmpHandler)) {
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
}

Service::~Service() {
  if (!closed_) (void)Close();
}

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

void Service::BadRequest(const httpserver::Request& req, const Error& err) const {
  log::Errorln("process connection from %s: %s", req.remote.String(), err.Message());
}

Result<void> Service::Start(common::net::ListenerPtr tcp, PacketConnPtr udp,
                            std::shared_ptr<const stdtls::Config> tls) {
  if (tcp) {
    tcpListener_ = tcp;
    tls_ = std::move(tls);
    Spawn(AcceptLoop(weak_from_this(), tcp));
  }
  if (udp) return NewError("trusttunnel: HTTP/3 is not available in this build");
  return Ok();
}

Result<void> Service::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (cancel_) cancel_();
  if (tcpListener_) return tcpListener_->Close();
  return Ok();
}

awaitable<void> Service::AcceptLoop(std::weak_ptr<Service> weak, common::net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    auto self = weak.lock();
    if (!self) {
      if (c) (void)(*c)->Close();
      co_return;
    }
    if (!c) {
      if (self->closed_) co_return;
      if (common::net::IsTemporaryAcceptError(c.error())) {
        self.reset();
        co_await SleepFor(std::chrono::milliseconds(50));
        continue;
      }
      log::Errorln("HTTP server close: %s", c.error().Message());
      co_return;
    }
    Spawn(self->ctx_,
          [](std::weak_ptr<Service> weak, Context ctx, ConnPtr conn, std::shared_ptr<const stdtls::Config> tls,
             httpserver::ServeOptions opts) -> awaitable<void> {
            std::string alpn;
            if (tls) {
              auto [hctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
              auto tc = co_await stdtls::ServerTLS(hctx, conn, tls);
              cancel();
              if (!tc) co_return;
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

awaitable<void> Service::ServeHTTP(httpserver::Request& req, httpserver::ResponseWriter& w) {
  auto self = shared_from_this();
  auto [user, ok] = Verify(req.Header("Proxy-Authorization"));
  if (!ok) {
    w.WriteHeader(407);
    BadRequest(req, NewError("authorization failed"));
    co_return;
  }
  if (req.method != "CONNECT") {
    w.WriteHeader(405);
    BadRequest(req, NewError("unexpected HTTP method " + req.method));
    co_return;
  }
  Context ctx = req.ctx;
  // HTTP/1.1 names the authority in the target; HTTP/2 in :authority.
  std::string host = req.version < 20 && !req.target.empty() ? req.target : req.host;
  log::Debugln("[%s] request from %s", user, req.remote.String());
  log::Debugln("[%s] request to %s", user, host);

  if (host == kCheckHost) {
    w.WriteHeader(200);
    (void)co_await w.Flush();
    if (req.stream) req.stream->Close();
    co_return;
  }
  if (host == kICMPHost && !icmpHandler_) {
    w.WriteHeader(501);
    (void)co_await w.Flush();
    if (req.stream) req.stream->Close();
    co_return;
  }
  if (host != kUDPHost && host != kICMPHost) {
    if (auto d = NetAddr::Parse("tcp", host); !d || d->Port() == 0) {
      w.WriteHeader(400);
      BadRequest(req, Errorf("invalid destination %s", host));
      co_return;
    }
  }
  if (req.version < 20) {
    // The connection itself becomes the tunnel after the 200.
    auto taken = w.Hijack();
    if (!taken) co_return;
    ConnPtr c = *taken;
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto n = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(kEstablished.data()), kEstablished.size()));
    if (!n) {
      (void)c->Close();
      co_return;
    }
    BodyWriterPtr writer = std::make_shared<ConnBodyWriter>(c);
    BodyReaderPtr body = std::make_shared<ConnBodyReader>(c);
    co_await ServeStream(ctx, req, host, user, writer, body);
    co_return;
  }
  w.WriteHeader(200);
  if (auto f = co_await w.Flush(); !f) co_return;
  auto writer = std::make_shared<ResponseBodyWriter>(&w);
  BodyReaderPtr body = std::make_shared<RequestBodyReader>(req.stream);
  co_await ServeStream(ctx, req, host, user, writer, body);
  co_await writer->Detach();
  co_return;
}

awaitable<void> Service::ServeStream(Context ctx, httpserver::Request& req, std::string host, std::string user,
                                     BodyWriterPtr writer, BodyReaderPtr body) {
  auto self = shared_from_this();
  const NetAddr source = Unmapped(req.remote);
  if (host == kICMPHost) {
    auto conn = std::make_shared<IcmpConn>(writer);
    conn->SetAddrs(req.remote, req.local);
    conn->Setup(body, {});
    auto h = icmpHandler_;
    co_await h->NewICMPConnection(ctx, conn);
    co_return;
  }
  if (host == kUDPHost) {
    auto conn = std::make_shared<ServerPacketConn>(writer);
    conn->SetAddrs(req.remote, req.local);
    conn->Setup(body, {});
    auto first = common::buf::Buffer::FromPool(kDefaultPacketBuffer);
    auto d = co_await ReadPacketFromClient(*body, first.FreeBytes());
    if (!d) {
      first.Release();
      (void)conn->Close();
      log::Errorln("read first packet of %s: %s", req.remote.String(), d.error().Message());
      co_return;
    }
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
  conn->SetAddrs(req.remote, req.local);
  conn->Setup(body, {});
  auto dest = NetAddr::Parse("tcp", host);
  auto wrapper = std::make_shared<H2ConnWrapper>(common::net::NewDeadlineConn(conn));
  auto h = handler_;
  Metadata m{std::string(kProtocol), source, Unmapped(*dest), user};
  auto r = co_await h->NewConnection(ctx, wrapper, std::move(m));
  if (!r) (void)wrapper->Close();
  // The tunnel owns the stream until it closes it; the response stays open that long.
  co_await conn->WaitClosed(ctx_);
  wrapper->CloseWrapper();
  (void)conn->Close();
  co_return;
}

}  // namespace engine::transport::trusttunnel
