#pragma once
// The engine's HTTP/3 server side (RFC 9114) over its own QUIC listener: our control stream
// with SETTINGS (no QPACK dynamic table, nothing blocked), the client's control and QPACK
// streams read and checked, and every request stream handed to the handler with its head
// decoded, its body streaming in while the answer streams out (a CONNECT tunnel's two
// bodies). The stream ends when the handler returns.
//
//   auto srv = http3::NewServer({.handler = [](http3::ServerStreamPtr s) -> awaitable<void> {
//     co_await s->WriteHeader(200);
//     co_await s->Write(bytes);
//   }});
//   srv->Serve(listener);   // accepting in a task of its own until Close
//
// Everything runs on the engine loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/transport/http3/frames.h"

namespace engine::transport::http3 {

namespace quic = component::quic;

class ServerConn;

// One request as the handler sees it, and its answer.
class ServerStream : public std::enable_shared_from_this<ServerStream> {
 public:
  ServerStream(std::shared_ptr<ServerConn> cc, quic::StreamPtr st, std::vector<uint8_t> raw,
               std::span<const uint8_t> unread);
  ~ServerStream();

  // The request head; the pseudo-headers apart, the other fields in their order.
  std::string method, scheme, authority, path;
  std::vector<Field> headers;
  // The first field of that (lower-case) name; "" when there is none.
  std::string_view Header(std::string_view name) const;
  NetAddr RemoteAddr() const;
  NetAddr LocalAddr() const;

  // The request body: at least one byte; ErrEOF at its end.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // Once, before the body; without it the first Write sends 200.
  awaitable<Result<void>> WriteHeader(int status, std::vector<Field> fields = {});
  // One DATA frame of the answer.
  awaitable<Result<void>> Write(std::span<const uint8_t> b);
  // Stops reading the request body (STOP_SENDING with H3_NO_ERROR); reads end with ErrEOF.
  void CloseRead();
  // Both directions with H3_REQUEST_CANCELLED.
  void Cancel();
  bool WroteHeader() const { return wrote_header_; }
  int Status() const { return status_; }
  uint64_t StreamID() const;

 private:
  friend class ServerConn;
  // The request's head from the stream; false when the stream was refused or ended first.
  awaitable<bool> ReadHead();
  awaitable<Result<FrameReader::Event>> NextEvent();
  // The answer's end after the handler: a head when none went, then FIN.
  void Finish();

  std::shared_ptr<ServerConn> cc_;
  quic::StreamPtr st_;
  FrameReader reader_{FrameReader::kResponse};
  std::vector<uint8_t> raw_;
  std::span<const uint8_t> unread_;
  std::span<const uint8_t> data_;
  bool eof_ = false, done_ = false, read_closed_ = false;
  bool wrote_header_ = false;
  int status_ = 0;
  std::vector<uint8_t> head_out_;
};
using ServerStreamPtr = std::shared_ptr<ServerStream>;

using ServerHandler = std::function<awaitable<void>(ServerStreamPtr)>;

struct ServerOptions {
  ServerHandler handler;
  // Runs for each accepted connection before its first stream is read (a congestion
  // controller's place).
  std::function<void(quic::Connection&)> on_connection;
  // A connection without an open request for this long is closed with H3_NO_ERROR; 0: only
  // QUIC's own idle time-out.
  Duration idle_timeout{0};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Private {};
  Server(Private, ServerOptions o);
  ~Server();
  // Accepts on ln in a task of its own until Close or the listener's end.
  void Serve(quic::ListenerPtr ln);
  // Closes the listeners (not their sockets) and every connection with H3_NO_ERROR.
  Result<void> Close();
  size_t Connections() const;

 private:
  friend class ServerConn;
  static awaitable<void> AcceptLoop(std::weak_ptr<Server> weak, quic::ListenerPtr ln, Context ctx);

  ServerOptions o_;
  Context ctx_;
  CancelFunc cancel_;
  std::vector<quic::ListenerPtr> listeners_;
  std::vector<std::weak_ptr<ServerConn>> conns_;
  bool closed_ = false;
};
using ServerPtr = std::shared_ptr<Server>;

ServerPtr NewServer(ServerOptions o);

}  // namespace engine::transport::http3
