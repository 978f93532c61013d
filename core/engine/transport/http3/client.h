#pragma once
// The engine's HTTP/3 client (RFC 9114) over its own QUIC connections: our control stream
// with SETTINGS (no QPACK dynamic table, nothing blocked, and whatever extra entries the
// caller adds), the server's control and QPACK streams read and checked, and request streams
// that give a status, the response fields and a body reader. A Transport keeps one connection
// per server, dialled through a hook.
//
//   auto t = std::make_shared<http3::Transport>(http3::Transport::Options{.dial = dial, .tls = tls});
//   auto st = co_await t->RoundTrip(ctx, {.authority = "dns.example:443", .path = "/q"}, false);
//   co_await (*st)->WaitHeaders(ctx);
//   auto body = co_await (*st)->ReadBody(ctx, 65535);
//
// Everything runs on the engine loop.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/http3/frames.h"

namespace engine::transport::http3 {

namespace quic = component::quic;

struct Request {
  // "GET_0RTT": a GET that may go out while the connection is still in 0-RTT (only for
  // requests that are safe to repeat); every other method waits for the handshake's end.
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;    // host:port; the connection is chosen by it
  std::string path = "/";   // scheme and path left empty are not sent (a CONNECT request)
  std::vector<Field> headers;
  // A streaming body follows through Write and ends with CloseWrite; without one the
  // request's side of the stream ends after its head.
  bool body = false;
};

struct ClientOptions {
  // SETTINGS entries sent after ours (QPACK table capacity 0, blocked streams 0).
  std::vector<Setting> extra_settings;
};

extern const Error ErrNoCachedConn;  // "http3: no cached connection was available"
extern const Error ErrGoaway;        // "http3: server sent GOAWAY"
extern const Error ErrBodyTooLarge;  // "http3: response body too large"

class ClientConn;

// One request and its response.
class RequestStream {
 public:
  RequestStream(std::shared_ptr<ClientConn> cc, quic::StreamPtr st);
  ~RequestStream();
  // Waits for the final response head (interim 1xx heads are skipped).
  awaitable<Result<void>> WaitHeaders(Context ctx = {});
  int Status() const { return status_; }
  const std::vector<Field>& Headers() const { return headers_; }
  // The response body: at least one byte; ErrEOF at its end.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // The whole body; ErrBodyTooLarge (and the stream cancelled) past limit bytes.
  awaitable<Result<std::vector<uint8_t>>> ReadBody(Context ctx, size_t limit);
  // One DATA frame of request body.
  awaitable<Result<void>> Write(std::span<const uint8_t> b);
  Result<void> CloseWrite();
  // Both directions with H3_REQUEST_CANCELLED, unless the stream has ended.
  void Cancel();
  // The end of a stream used as a tunnel: STOP_SENDING with stop_code for the reading side
  // and FIN after what was written; nothing is reset later.
  void CloseTunnel(uint64_t stop_code);
  Result<void> SetReadDeadline(SteadyTime t) { return st_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) { return st_->SetWriteDeadline(t); }
  uint64_t StreamID() const;
  const std::shared_ptr<ClientConn>& Connection() const { return cc_; }

 private:
  friend class ClientConn;
  // The next frame event, reading the stream as needed; kNone at the stream's end.
  awaitable<Result<FrameReader::Event>> NextEvent();
  Error Fail(const Error& e);

  std::shared_ptr<ClientConn> cc_;
  quic::StreamPtr st_;
  FrameReader reader_{FrameReader::kResponse};
  std::vector<uint8_t> raw_;
  std::span<const uint8_t> unread_;  // raw bytes not yet framed
  std::span<const uint8_t> data_;    // DATA payload not yet read
  int status_ = 0;
  bool headers_done_ = false;
  bool eof_ = false;
  bool done_ = false;
  std::vector<Field> headers_;
};
using RequestStreamPtr = std::shared_ptr<RequestStream>;

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  struct Private {};
  ClientConn(Private, quic::ConnectionPtr c, ClientOptions o);
  ~ClientConn();
  // Opens our control stream with SETTINGS and starts reading the server's streams.
  static awaitable<Result<std::shared_ptr<ClientConn>>> New(quic::ConnectionPtr c, ClientOptions o = {});

  // Sends a request head on a new stream (waiting for the server's stream limit within
  // ctx); ErrGoaway once the server sent GOAWAY.
  awaitable<Result<RequestStreamPtr>> Open(Context ctx, Request req);
  // Open, and no GOAWAY came.
  bool CanTakeNewRequest() const { return !broken_ && !goaway_ && !conn_->CloseReason(); }
  bool Broken() const { return broken_ || bool(conn_->CloseReason()); }
  size_t ActiveStreams() const { return active_; }
  // The server's SETTINGS, once they came; WaitSettings waits for them.
  const std::vector<Setting>& PeerSettings() const { return peer_settings_; }
  bool SettingsReceived() const { return settings_received_; }
  awaitable<Result<void>> WaitSettings(Context ctx);
  // Closes the connection with H3_NO_ERROR.
  void Close();
  // Closes it with an HTTP/3 error (the code of an H3Error detail).
  void CloseWithError(const Error& e);
  const quic::ConnectionPtr& QuicConn() const { return conn_; }

 private:
  friend class RequestStream;
  awaitable<void> AcceptLoop();
  awaitable<void> ReadUniStream(quic::StreamPtr st);
  awaitable<void> ReadControl(quic::StreamPtr st, std::vector<uint8_t> first);

  quic::ConnectionPtr conn_;
  ClientOptions opts_;
  QpackEncoder encoder_;
  QpackDecoder decoder_;
  quic::StreamPtr control_;
  bool peer_control_ = false, peer_encoder_ = false, peer_decoder_ = false;
  bool broken_ = false;
  bool goaway_ = false;
  uint64_t goaway_id_ = 0;
  bool settings_received_ = false;
  std::vector<Setting> peer_settings_;
  WaitQueue settings_wq_;
  size_t active_ = 0;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// Connections to servers (one each, by authority), dialled through a hook.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // addr: the request's authority with a port; tls: the transport's settings with ALPN
  // "h3"; cfg: its QUIC settings.
  using DialFunc = std::function<awaitable<Result<quic::ConnectionPtr>>(
      Context ctx, std::string addr, std::shared_ptr<const component::tls::utls::Config> tls, quic::Config cfg)>;
  struct Options {
    DialFunc dial;
    std::shared_ptr<const component::tls::utls::Config> tls;
    quic::Config quic;
    ClientOptions client;
  };
  explicit Transport(Options o);
  ~Transport();
  // Opens the request on the server's open connection, or (unless only_open, which then
  // fails with ErrNoCachedConn) on a new one.
  awaitable<Result<RequestStreamPtr>> RoundTrip(Context ctx, Request req, bool only_open = false);
  // Closes the connections without open requests.
  void CloseIdleConnections();
  // Closes every connection; later requests fail with the closed-connection error.
  Result<void> Close();
  size_t ConnectionCount() const { return conns_.size(); }

 private:
  Options opts_;
  std::map<std::string, ClientConnPtr> conns_;
  AsyncMutex dial_mu_;
  bool closed_ = false;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace engine::transport::http3
