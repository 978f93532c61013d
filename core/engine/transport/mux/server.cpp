/*
 * Serves one mux carrier from its preface to its end. ServeCarrier reads the preface, adds the
 * padding layer if the client uses it, then either runs an HTTP/2 server whose CONNECT requests
 * act as streams or accepts streams from a session. Both ways lead to ServeStream, which reads the
 * request and hands a wrapped stream to the handler, or answers the rate exchange itself. The
 * tasks of a carrier share one Carrier, and the wrappers see to it that a success status goes in
 * front of the first reply.
 */
#include "core/engine/transport/mux/server.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/component/httpserver/httpserver.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/mux/h2mux.h"
#include "core/engine/transport/mux/wire.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::mux {

namespace {

// A served TCP stream. The status goes out once: in front of the first write, as the error
// the tunnel reports, or (nothing written) before the stream's end.
class ServerStreamConn final : public Conn,
                               public common::net::HandshakeReporter,
                               public std::enable_shared_from_this<ServerStreamConn> {
 public:
  ServerStreamConn(ConnPtr stream, NetAddr local, NetAddr remote)
      : s_(std::move(stream)), local_(std::move(local)), remote_(std::move(remote)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto r = co_await s_->Read(b);
    co_return r;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return ErrClosedPipe;
    if (status_sent_) {
      auto w = co_await s_->Write(b);
      co_return w;
    }
    // Set before the await, so that a write starting meanwhile does not add a second status byte.
    status_sent_ = true;
    // Status and data leave in one write: a 5-byte reply goes out as 6 bytes, while the caller is
    // told 5.
    std::vector<uint8_t> out(1 + b.size());
    out[0] = kStatusSuccess;
    if (!b.empty()) std::memcpy(out.data() + 1, b.data(), b.size());
    auto w = co_await s_->Write(out);
    if (!w) co_return w.error();
    co_return b.size();
  }
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    if (finishing_) return Ok();  // the status task closes the stream after its write
    if (!status_sent_) {
      // The peer still expects a status, and an empty Error is written as success. Close cannot
      // await the write, so Finish leaves it to a task.
      Finish(Error(), true);
      return Ok();
    }
    return s_->Close();
  }
  Result<void> CloseWrite() override {
    if (closed_ || finishing_) return Ok();
    if (!status_sent_) {
      Finish(Error(), false);
      return Ok();
    }
    return s_->CloseWrite();
  }
  void HandshakeFailure(const Error& err) override {
    // Once a status is out, the peer takes later bytes as data, so an error can no longer be
    // reported.
    if (status_sent_ || closed_) return;
    // An empty err would go out as success, hence the substitute.
    Finish(err ? err : NewError("connection refused"), true);
  }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(SteadyTime t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return s_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Upstream() const override { return s_; }

 private:
  // Both flags are set before the task starts, so a Close that comes meanwhile leaves the stream
  // to it. The object must be owned by a shared_ptr, or shared_from_this fails.
  void Finish(Error status, bool close) {
    status_sent_ = true;
    finishing_ = true;
    Spawn(FinishTask(shared_from_this(), std::move(status), close));
  }
  static awaitable<void> FinishTask(std::shared_ptr<ServerStreamConn> self, Error status, bool close) {
    (void)co_await WriteStreamStatus(*self->s_, status);
    self->finishing_ = false;
    // closed_ is tested after the write because a Close may have come during it, which turns a
    // pending CloseWrite into a full close.
    if (close || self->closed_) {
      self->closed_ = true;
      (void)self->s_->Close();
    } else {
      (void)self->s_->CloseWrite();
    }
  }

  ConnPtr s_;
  NetAddr local_, remote_;
  bool status_sent_ = false, closed_ = false, finishing_ = false;
};

// A served UDP stream: datagrams with their own addresses, or all to the request's
// destination; the status goes in front of the first reply.
class ServerPacketConn final : public PacketConn {
 public:
  ServerPacketConn(ConnPtr stream, NetAddr dest, bool with_addr, NetAddr local)
      : s_(std::move(stream)),
        dest_(std::move(dest)),
        local_(std::move(local)),
        with_addr_(with_addr),
        wbuf_(1 + socks5::kMaxAddrLen + 2 + 65535) {}

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto d = co_await ReadStreamDatagram(*s_, b, with_addr_);
    // The frame names no address in this mode, so the datagram is reported with the request's
    // destination.
    if (d && !with_addr_) d->addr = dest_;
    co_return d;
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (b.size() > 65535) co_return NewError("mux: datagram too large");
    size_t n = 0;
    if (!status_sent_) wbuf_[n++] = kStatusSuccess;
    if (with_addr_) {
      auto a = socks5::PutAddr(wbuf_.data() + n, addr ? addr : dest_);
      if (!a) co_return a.error();
      n += *a;
    }
    wire::PutU16BE(wbuf_.data() + n, uint16_t(b.size()));
    n += 2;
    if (!b.empty()) std::memcpy(wbuf_.data() + n, b.data(), b.size());
    n += b.size();
    // Set only after the address is encoded: if PutAddr fails, nothing is sent and the next
    // datagram still carries the status.
    status_sent_ = true;
    auto w = co_await s_->Write(std::span<const uint8_t>(wbuf_.data(), n));
    if (!w) co_return w.error();
    co_return b.size();
  }
  Result<void> Close() override { return s_->Close(); }
  NetAddr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(SteadyTime t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return s_->SetWriteDeadline(t); }

 private:
  ConnPtr s_;
  NetAddr dest_, local_;
  bool with_addr_;
  bool status_sent_ = false;
  // Sized for the status, the longest address, the length and 65535 bytes of payload. Its bytes
  // are in use until the stream's write ends, so WriteTo calls must not overlap.
  std::vector<uint8_t> wbuf_;
};

// State shared by the tasks of one carrier. Each stream's task holds a reference, so it stays
// valid after the accept loop has ended.
struct Carrier {
  ConnPtr raw;  // below padding: the socket Brutal is set on
  ServerOptions opts;
  ServerHandlerPtr handler;
  SessionPtr session;  // none for h2mux
  size_t h2_streams = 0;
  size_t OpenStreams() const { return session ? session->NumStreams() : h2_streams; }
};

namespace httpserver = component::httpserver;

// An h2mux stream: a CONNECT request's body one way, its response body the other. It lives
// while its request's handler waits for it, so it ends (and ends the response) when closed
// or when the session ends.
class H2Stream final : public Conn {
 public:
  H2Stream(httpserver::Request& req, httpserver::ResponseWriter& w, NetAddr local, NetAddr remote)
      : req_(&req), w_(&w), local_(std::move(local)), remote_(std::move(remote)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!req_) co_return ErrClosedPipe;
    // Copied because Close may clear req_ while the read is suspended.
    auto body = req_->stream;
    auto r = co_await body->Read(b);
    co_return r;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!w_) co_return ErrClosedPipe;
    w_->Write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    auto f = co_await w_->Flush();
    if (!f) co_return f.error();
    co_return b.size();
  }
  Result<void> Close() override {
    if (!req_) return Ok();
    // Must come before Detach, which clears the pointer the body is reached through.
    req_->stream->Close();
    Detach();
    return Ok();
  }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  // Deadlines come from the deadline wrapper the tunnel's side puts around a stream.
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  // The handler waits here until the stream is closed or the session ends.
  awaitable<void> Wait(Context ctx) {
    // Testing req_ first means no wait at all when the stream was closed before the handler got
    // here.
    while (req_) {
      auto r = co_await done_.Wait(ctx);
      if (!r) break;
    }
    // When the session has ended, this makes later reads and writes fail with ErrClosedPipe
    // instead of touching a finished request.
    Detach();
  }

 private:
  void Detach() {
    req_ = nullptr;
    w_ = nullptr;
    done_.NotifyAll();
  }
  // Both point at objects of the running request, so they are cleared before Wait returns. A null
  // req_ also marks the stream as closed.
  httpserver::Request* req_;
  httpserver::ResponseWriter* w_;
  NetAddr local_, remote_;
  WaitQueue done_;
};

// The rate is set on the raw socket and is the lower of the server's send rate and the client's
// receive rate. If brutal is off or setting it fails, the client gets an error in place of the
// rate. An unreadable request closes the stream without an answer.
awaitable<void> AnswerBrutal(std::shared_ptr<Carrier> c, ConnPtr s) {
  auto rx = co_await ReadBrutalRequest(*s);
  if (rx) {
    Error refusal;
    if (!c->opts.brutal.enabled) {
      refusal = NewError("brutal is not enabled by the server");
    } else if (auto set = c->opts.set_brutal(c->raw, BrutalSendRate(c->opts.brutal.send_bps, *rx)); !set) {
      // The session goes on at the socket's own congestion control.
      refusal = set.error();
    }
    (void)co_await WriteBrutalResponse(*s, c->opts.brutal.receive_bps, refusal);
  }
  (void)s->Close();
}

awaitable<void> ServeStream(std::shared_ptr<Carrier> c, ConnPtr s) {
  auto req = co_await ReadStreamRequest(*s);
  if (!req) {
    (void)s->Close();
    co_return;
  }
  // Tested ahead of the stream limit, so a full carrier still answers the exchange.
  if (req->destination.IsHost() && req->destination.HostName() == kBrutalExchangeHost) {
    co_await AnswerBrutal(c, s);
    co_return;
  }
  // For h2mux the count already includes this stream, hence the strict comparison: with a limit of
  // 8 the eighth open stream passes and the ninth is refused.
  if (c->OpenStreams() > c->opts.max_streams) {
    (void)co_await WriteStreamStatus(*s, Errorf("mux: too many open streams (at most %d)", int(c->opts.max_streams)));
    (void)s->Close();
    co_return;
  }
  const NetAddr local = c->raw->LocalAddr(), remote = c->raw->RemoteAddr();
  if (req->udp) {
    NetAddr dest = req->destination;
    PacketConnPtr pc = std::make_shared<ServerPacketConn>(s, dest, req->packet_addr, local);
    co_await c->handler->NewPacketConnection(pc, std::move(dest));
    (void)pc->Close();
    co_return;
  }
  ConnPtr conn = std::make_shared<ServerStreamConn>(s, local, remote);
  // Unlike the packet conn, conn is not closed here when the handler returns, so the stream can
  // outlast this call.
  co_await c->handler->NewConnection(conn, req->destination);
}

awaitable<Result<void>> ServeH2Mux(std::shared_ptr<Carrier> c, ConnPtr conn) {
  httpserver::ServeOptions so;
  so.stream_bodies = true;
  so.http1 = false;
  so.h2c = true;
  // A carrier may stay without streams as long as its client keeps it; a stream's writes wait
  // for the peer's window as long as the peer reads.
  so.head_timeout = std::chrono::minutes(5);
  so.write_timeout = Duration::zero();
  so.max_head_bytes = 16 * 1024;
  httpserver::Handler handler = [c](httpserver::Request& req, httpserver::ResponseWriter& w) -> awaitable<void> {
    if (req.method != "CONNECT") {
      w.WriteHeader(405);
      co_return;
    }
    w.WriteHeader(200);
    // The 200 goes out before the stream request is read, so it only says that the stream is open;
    // the outcome for the destination follows in the status byte.
    if (auto f = co_await w.Flush(); !f) co_return;
    ++c->h2_streams;
    auto stream = std::make_shared<H2Stream>(req, w, c->raw->LocalAddr(), c->raw->RemoteAddr());
    co_await ServeStream(c, stream);
    // The stream uses req and w, so this handler must not return before the stream has let go of
    // them, even if ServeStream is done.
    co_await stream->Wait(req.ctx);
    --c->h2_streams;
  };
  co_await httpserver::ServeH2(Context(), conn, handler, so);
  co_return Ok();
}

}  // namespace

awaitable<Result<void>> ServeCarrier(ConnPtr carrier, ServerOptions opts, ServerHandlerPtr handler) {
  // Read from the carrier itself, because the preface comes ahead of the first padding frame.
  auto p = co_await ReadPreface(*carrier);
  if (!p) {
    (void)carrier->Close();
    co_return Wrap(p.error(), "read multiplex preface");
  }
  if (opts.padding && !p->padding) {
    (void)carrier->Close();
    co_return NewError("mux: padding is required");
  }
  ConnPtr conn = p->padding ? NewPaddingConn(carrier) : carrier;
  auto c = std::make_shared<Carrier>();
  c->raw = carrier;
  c->opts = std::move(opts);
  c->handler = std::move(handler);
  if (p->protocol == Protocol::kH2Mux) co_return co_await ServeH2Mux(c, conn);
  SessionOptions so;
  so.client = false;
  auto made = NewSession(p->protocol, conn, so);
  if (!made) {
    (void)carrier->Close();
    co_return made.error();
  }
  c->session = *made;
  Error end;
  for (;;) {
    auto s = co_await c->session->Accept();
    if (!s) {
      end = s.error();
      break;
    }
    // Each stream runs in its own task, so a slow one does not hold up Accept.
    Spawn(ServeStream(c, *s));
  }
  c->session->Close();
  // A closed connection, an end of input or a closed session is the normal end of a carrier and
  // counts as success; other errors go to the caller.
  if (!end || IsClosed(end) || Is(end, ErrEOF) || Is(end, ErrSessionClosed())) co_return Ok();
  co_return end;
}

}  // namespace engine::transport::mux
