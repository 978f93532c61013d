/*
 * Opens a CONNECT-IP tunnel over HTTP/3 or HTTP/2 and moves IP packets through it. Each connect
 * function sends the request, holds the answer to status 200 and returns the HTTP client paired
 * with a packet connection. Over HTTP/3 packets travel as QUIC datagrams, and the request stream
 * carries capsules and signals the tunnel's end; over HTTP/2 the packets are capsules in the two
 * bodies. Both packet connections pass outgoing packets through PrepareOutgoingPacket and incoming
 * ones through CheckIncomingPacket. Their closed_ flag is set before anything is cancelled, so a
 * waiting read can tell our own close from a failure.
 */
#include "core/engine/transport/masque/tunnel.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/tls/utls/utls.h"
#include "core/engine/log/log.h"

namespace engine::transport::masque {

// Takes the place of the underlying error, without wrapping it, wherever IsAccessDenied matches.
const Error ErrLoginFailed = NewError(
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service");

namespace {

constexpr uint8_t kAlertAccessDenied = component::tls::utls::alert::kAccessDenied;

// Reads the stream in pieces of this size.
constexpr size_t kReadChunk = 16 * 1024;

// Gives "201 Created" for a listed code and the bare number for others, so 299 becomes "299".
// Callers use it for 2xx codes other than 200; codes outside 2xx fail earlier with their own
// message.
std::string StatusText(int code) {
  static const std::pair<int, const char*> names[] = {
      {200, "OK"},           {201, "Created"},           {202, "Accepted"},
      {204, "No Content"},   {400, "Bad Request"},       {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},         {405, "Method Not Allowed"},
      {407, "Proxy Authentication Required"},            {421, "Misdirected Request"},
      {429, "Too Many Requests"},                        {500, "Internal Server Error"},
      {501, "Not Implemented"},                          {502, "Bad Gateway"},
      {503, "Service Unavailable"},                      {504, "Gateway Timeout"},
  };
  for (const auto& [c, n] : names)
    if (c == code) return Sprintf("%d %s", code, n);
  return Sprintf("%d", code);
}

// QUIC reports a TLS alert as a transport error of kCryptoError plus the alert number, while TLS
// over TCP gives an AlertError, so both shapes are tried. The remote flag is required: an alert
// raised on our side says nothing about the server's view of our certificate.
bool FindAccessDenied(const Error& e) {
  if (!e) return false;
  if (const auto* t = As<quic::TransportError>(e); t && t->remote && t->code == quic::code::kCryptoError + kAlertAccessDenied)
    return true;
  if (const auto* a = As<component::tls::utls::AlertError>(e); a && a->remote && a->alert == kAlertAccessDenied)
    return true;
  return false;
}

void DropRefused(size_t n, const Error& e) {
  log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", n, e.Message());
}

// ---- HTTP/3: datagrams of the request stream, context 0 ----

class H3IpConn final : public IpConn, public std::enable_shared_from_this<H3IpConn> {
 public:
  // HTTP datagrams name their stream by its id divided by four, which is exact because
  // client-opened bidirectional streams have ids 0, 4, 8 and so on: stream 4 gives 1.
  H3IpConn(http3::RequestStreamPtr rs, quic::ConnectionPtr conn)
      : rs_(std::move(rs)), conn_(std::move(conn)), qsid_(rs_->StreamID() / 4) {
    // Built on the background context and not on the dial's, so the end of the dial's timeout does
    // not end a running tunnel.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    // The prefix is two QUIC varints of at most 8 bytes each, hence the 16 spare bytes before the
    // packet.
    send_.resize(16 + kMaxDatagramCapsule);
  }
  ~H3IpConn() override { cancel_(); }

  // The server's capsules on the stream are read and dropped; the stream's end, a reset or
  // a capsule that breaks the rules ends the tunnel.
  void StartStreamReader() {
    // self is a parameter and not a capture: the lambda is a temporary that is gone after the
    // first suspension, while parameters are kept in the coroutine frame. It also keeps the object
    // alive until the loop ends.
    Spawn([](std::shared_ptr<H3IpConn> self) -> awaitable<void> {
      // Kept outside the loop because a capsule may be split over several reads.
      CapsuleReader reader;
      std::vector<uint8_t> buf(kReadChunk);
      for (;;) {
        auto n = co_await self->rs_->Read(buf);
        if (!n) break;
        std::span<const uint8_t> in(buf.data(), *n);
        bool bad = false;
        while (!in.empty()) {
          auto c = reader.Next(in);
          if (!c) {
            log::Debugln("connect-ip: %s", c.error().Message());
            bad = true;
            break;
          }
        }
        if (bad) break;
      }
      (void)self->Close();
    }(shared_from_this()));
  }

  // Ends the request stream and wakes a waiting ReadPacket through the context. The QUIC
  // connection stays open; H3Tunnel::Close ends that.
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    cancel_();
    rs_->Cancel();
    return Ok();
  }

  awaitable<Result<size_t>> ReadPacket(std::span<uint8_t> b) override {
    for (;;) {
      if (closed_) co_return ErrNetClosing;
      auto d = co_await conn_->ReceiveDatagram(ctx_);
      if (!d) {
        // Noted before Close, which sets closed_ itself. The read that meets a failure thus
        // returns the real error, and later calls return ErrNetClosing.
        const bool was_closed = closed_;
        (void)Close();
        co_return was_closed ? ErrNetClosing : d.error();
      }
      auto h = ParseHTTPDatagram(*d);
      // Datagrams belong to the whole connection, so ones for another stream or context can turn
      // up here and are skipped.
      if (!h || h->quarter_stream_id != qsid_ || h->context_id != 0) continue;
      if (auto c = CheckIncomingPacket(h->payload); !c) {
        log::Debugln("dropping proxied packet: %s", c.error().Message());
        continue;
      }
      // A packet that does not fit the caller's buffer is dropped whole, never cut short.
      if (h->payload.size() > b.size()) continue;
      std::memcpy(b.data(), h->payload.data(), h->payload.size());
      co_return h->payload.size();
    }
  }

  awaitable<Result<void>> WritePacket(std::span<uint8_t> p, std::vector<uint8_t>& icmp) override {
    icmp.clear();
    if (closed_) co_return ErrNetClosing;
    if (auto r = PrepareOutgoingPacket(p); !r) {
      DropRefused(p.size(), r.error());
      co_return Ok();
    }
    // Has to come before the copy: send_ has room for the prefix and kMaxDatagramCapsule bytes, no
    // more.
    if (p.size() > kMaxDatagramCapsule) {
      icmp = ComposePacketTooBig(p, kTunnelMTU);
      co_return Ok();
    }
    // Nothing suspends between filling send_ and SendDatagram, so writers on the loop can share
    // the buffer without the lock that the HTTP/2 form needs.
    const size_t h = PutHTTPDatagramPrefix(send_.data(), rs_->StreamID(), 0);
    // On stream 0 the prefix is two zero bytes, so a 100-byte packet leaves as 102.
    if (!p.empty()) std::memcpy(send_.data() + h, p.data(), p.size());
    auto s = conn_->SendDatagram(std::span<const uint8_t>(send_.data(), h + p.size()));
    if (!s) {
      // The connection's own datagram limit can be lower than kMaxDatagramCapsule. The sender then
      // gets the same ICMP answer and the tunnel stays up.
      if (As<quic::DatagramTooLargeError>(s.error())) {
        icmp = ComposePacketTooBig(p, kTunnelMTU);
        co_return Ok();
      }
      co_return closed_ ? ErrNetClosing : s.error();
    }
    co_return Ok();
  }

 private:
  http3::RequestStreamPtr rs_;
  quic::ConnectionPtr conn_;
  // Must stay declared after rs_, as its initialiser reads rs_ once the constructor argument has
  // been moved away.
  uint64_t qsid_;
  Context ctx_;
  CancelFunc cancel_;
  bool closed_ = false;
  std::vector<uint8_t> send_;
};

// ---- HTTP/2: DATAGRAM capsules in the bodies ----

class H2IpConn final : public IpConn {
 public:
  explicit H2IpConn(http2::StreamPtr st) : st_(std::move(st)), buf_(kReadChunk) {
    send_.resize(16 + kMaxDatagramCapsule);
  }

  Result<void> Close() override {
    if (!closed_) {
      closed_ = true;
      close_err_ = ErrNetClosing;
    }
    (void)st_->CloseWrite();
    st_->Cancel();
    return Ok();
  }

  awaitable<Result<size_t>> ReadPacket(std::span<uint8_t> b) override {
    // Held across the stream read, because reader_, buf_ and unread_ carry over from call to call;
    // a second reader would overwrite bytes the first has yet to parse.
    auto guard = co_await read_mu_.Lock();
    for (;;) {
      if (closed_) co_return close_err_;
      // One stream read may bring several capsules. Each call returns one packet and leaves the
      // rest in unread_, so the next call can answer without touching the stream.
      while (!unread_.empty()) {
        auto c = reader_.Next(unread_);
        if (!c) {
          (void)Close();
          co_return c.error();
        }
        if (!*c) break;
        const auto v = **c;
        if (auto k = CheckIncomingPacket(v); !k) {
          log::Debugln("dropping proxied packet: %s", k.error().Message());
          continue;
        }
        if (v.size() > b.size()) continue;
        std::memcpy(b.data(), v.data(), v.size());
        co_return v.size();
      }
      auto n = co_await st_->Read(buf_);
      if (!n) {
        // Tells a Close made while the read was waiting from an end or failure of the stream
        // itself.
        const bool was_closed = closed_;
        (void)Close();
        co_return was_closed ? close_err_ : n.error();
      }
      unread_ = std::span<const uint8_t>(buf_.data(), *n);
    }
  }

  awaitable<Result<void>> WritePacket(std::span<uint8_t> p, std::vector<uint8_t>& icmp) override {
    icmp.clear();
    if (closed_) co_return close_err_;
    if (auto r = PrepareOutgoingPacket(p); !r) {
      DropRefused(p.size(), r.error());
      co_return Ok();
    }
    if (p.size() > kMaxDatagramCapsule) {
      DropRefused(p.size(), NewError("connect-ip: packet larger than a datagram capsule"));
      co_return Ok();
    }
    // Taken before send_ is filled and held until the write is done, since Write can suspend while
    // it still needs those bytes.
    auto guard = co_await write_mu_.Lock();
    // One capsule, one buffer, one write.
    const size_t h = PutCapsuleHeader(send_.data(), capsule::kDatagram, p.size());
    // For a 100-byte packet the header is 3 bytes, type 0 and then the length as 0x40 0x64, so 103
    // bytes are written.
    if (!p.empty()) std::memcpy(send_.data() + h, p.data(), p.size());
    auto w = co_await st_->Write(std::span<const uint8_t>(send_.data(), h + p.size()));
    if (!w) {
      // Close may have run while the write was suspended; its error then replaces the stream's.
      if (closed_) co_return close_err_;
      co_return Wrap(w.error(), "connect-ip: failed to send datagram capsule");
    }
    co_return Ok();
  }

 private:
  http2::StreamPtr st_;
  AsyncMutex read_mu_, write_mu_;
  CapsuleReader reader_;
  std::vector<uint8_t> buf_;
  // Points into buf_, so buf_ must not be resized or refilled while bytes here are still to be
  // parsed.
  std::span<const uint8_t> unread_;
  std::vector<uint8_t> send_;
  bool closed_ = false;
  Error close_err_;
};

}  // namespace

bool IsAccessDenied(const Error& e) { return FindAccessDenied(e); }

// The packet connection goes first, so that pending reads report a closed tunnel and not the QUIC
// close that follows.
void H3Tunnel::Close() {
  if (ip) (void)ip->Close();
  if (client) {
    (void)client->QuicConn()->CloseWithError(0, "");
    client->Close();
  }
}

void H2Tunnel::Close() {
  if (ip) (void)ip->Close();
  if (client) client->Close();
}

// The order is the order on the wire. Of the two, only kH3Datagram is also demanded of the server,
// in DialConnectIP.
std::vector<http3::Setting> TunnelSettings() {
  return {{h3setting::kH3Datagram, 1}, {h3setting::kProviderDatagram, 1}};
}

// An extended CONNECT: the protocol travels in the :protocol pseudo-header. body keeps our side of
// the stream open after the head, which the route capsule needs.
http3::Request TunnelRequest(const Target& t) {
  http3::Request req;
  req.method = "CONNECT";
  req.scheme = t.scheme;
  req.authority = t.authority;
  req.path = t.path;
  req.headers = {{":protocol", std::string(kConnectIPProtocol)}, {"capsule-protocol", "?1"}, {"user-agent", ""}};
  req.body = true;
  return req;
}

http2::Request TunnelRequestH2(const Target& t) {
  http2::Request req;
  req.method = "CONNECT";
  // A plain CONNECT carries neither scheme nor path, so the protocol moves to cf-connect-proto.
  req.scheme = "";
  req.path = "";
  // "masque.test" becomes "masque.test:443", while "masque.test:8443" stays as it is.
  req.authority = t.has_port ? t.authority : t.authority + ":443";
  req.headers = {{"user-agent", ""}, {"cf-connect-proto", std::string(kConnectIPProtocol)}, {"pq-enabled", "false"}};
  req.body = true;
  return req;
}

namespace {

// The CONNECT-IP request itself; its errors are the request step's.
awaitable<Result<std::pair<http3::RequestStreamPtr, int>>> DialConnectIP(Context ctx, const http3::ClientConnPtr& cc,
                                                                        const std::string& uri) {
  auto target = ParseTemplate(uri);
  if (!target) co_return target.error();
  // PeerSettings means nothing until the server's SETTINGS came. When the context has ended, its
  // error is preferred, so a timeout reads as one.
  if (auto s = co_await cc->WaitSettings(ctx); !s) co_return ctx.Err() ? ctx.Err() : s.error();
  bool datagrams = false;
  for (const auto& s : cc->PeerSettings())
    if (s.id == h3setting::kH3Datagram && s.value == 1) datagrams = true;
  if (!datagrams) co_return NewError("connect-ip: server didn't enable datagrams");
  http3::Request req = TunnelRequest(*target);
  auto rs = co_await cc->Open(ctx, std::move(req));
  if (!rs) co_return Wrap(rs.error(), "connect-ip: failed to open request stream");
  if (auto h = co_await (*rs)->WaitHeaders(ctx); !h)
    co_return Wrap(ctx.Err() ? ctx.Err() : h.error(), "connect-ip: failed to read response");
  const int status = (*rs)->Status();
  // Any 2xx passes here together with its status, and ConnectTunnel then refuses all but 200. That
  // is why 201 and 403 end in differently worded errors.
  if (status < 200 || status > 299) co_return Errorf("connect-ip: server responded with %d", status);
  co_return std::make_pair(*rs, status);
}

}  // namespace

awaitable<Result<H3Tunnel>> ConnectTunnel(Context ctx, quic::ConnectionPtr conn, std::string uri) {
  http3::ClientOptions opts;
  opts.extra_settings = TunnelSettings();
  auto made = co_await http3::ClientConn::New(conn, std::move(opts));
  if (!made) {
    (void)conn->CloseWithError(0, "");
    if (IsAccessDenied(made.error())) co_return ErrLoginFailed;
    co_return Errorf("failed to dial connect-ip: %v", made.error().Message());
  }
  auto cc = *made;
  auto r = co_await DialConnectIP(ctx, cc, uri);
  if (!r) {
    (void)conn->CloseWithError(0, "");
    cc->Close();
    // In TLS 1.3 the client finishes its handshake before the server has judged the client
    // certificate. The refusal can therefore arrive during the request and show only as the
    // connection's close reason.
    if (IsAccessDenied(r.error()) || IsAccessDenied(conn->CloseReason())) co_return ErrLoginFailed;
    co_return Errorf("failed to dial connect-ip: %v", r.error().Message());
  }
  auto [rs, status] = *r;
  auto ip = std::make_shared<H3IpConn>(rs, conn);
  H3Tunnel t{cc, ip};
  const auto routes = FullRouteAdvertisement();
  if (auto w = co_await rs->Write(routes); !w) {
    t.Close();
    co_return w.error();
  }
  if (status != 200) {
    t.Close();
    co_return Errorf("failed to dial connect-ip: %v", StatusText(status));
  }
  // Started last, so the failure paths above leave no coroutine holding ip. It needs ip to be
  // owned by a shared_ptr already.
  ip->StartStreamReader();
  co_return t;
}

awaitable<Result<H2Tunnel>> ConnectTunnelH2(Context ctx, H2DialFunc dial, std::string uri, http2::ClientOptions opts) {
  auto nc = co_await dial(ctx);
  if (!nc) {
    if (IsAccessDenied(nc.error())) co_return ErrLoginFailed;
    co_return Wrap(nc.error(), "connect-ip: failed to create client connection");
  }
  auto made = http2::ClientConn::New(*nc, opts);
  if (!made) {
    (void)(*nc)->Close();
    co_return Wrap(made.error(), "connect-ip: failed to reserve client connection");
  }
  auto cc = *made;
  // From here on cc owns the connection, so each failure closes it through this helper. The login
  // check is repeated here because a refused certificate may surface only after dial succeeded.
  auto fail = [&](const Error& e) -> Error {
    cc->Close();
    if (IsAccessDenied(e)) return ErrLoginFailed;
    return Wrap(e, "failed to dial connect-ip over HTTP/2");
  };
  auto target = ParseTemplate(uri);
  if (!target) co_return fail(target.error());
  auto st = cc->Open(TunnelRequestH2(*target));
  if (!st) co_return fail(Wrap(st.error(), "connect-ip: failed to send request"));
  // The caller's context cancels the round trip only.
  if (auto h = co_await (*st)->WaitHeaders(ctx); !h) {
    (*st)->Cancel();
    // The most telling cause wins: the caller's context, then the connection's error, which may
    // hold the TLS alert, then the stream's own.
    const Error e = ctx.Err() ? ctx.Err() : (cc->Err() ? cc->Err() : h.error());
    co_return fail(Wrap(e, "connect-ip: failed to send request"));
  }
  const int status = (*st)->Status();
  if (status < 200 || status > 299) {
    (*st)->Cancel();
    co_return fail(Errorf("connect-ip: server responded with %d", status));
  }
  auto ip = std::make_shared<H2IpConn>(*st);
  H2Tunnel t{cc, ip};
  if (status != 200) {
    t.Close();
    co_return Errorf("failed to dial connect-ip: %v", StatusText(status));
  }
  co_return t;
}

}  // namespace engine::transport::masque
