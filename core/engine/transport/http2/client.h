#pragma once
// The engine's one HTTP/2 client (nghttp2 on a Conn): a client connection with prior
// knowledge whose requests stream their bodies both ways at once, and a transport that keeps
// such connections to one server, dials a further one when the server's stream limit is
// reached, and tells a request which connection it got.
//
//   auto cc = http2::ClientConn::New(tls_conn, {});
//   auto st = (*cc)->Open({.method = "PUT", .authority = host, .path = "/", .body = true});
//   co_await (*st)->Write(bytes);           // request body, as it comes
//   co_await (*st)->WaitHeaders(ctx);       // response head
//   co_await (*st)->Read(buf);              // response body, ErrEOF at its end
//
// Everything runs on the engine loop. A connection runs a reading task and a writing task of
// its own; they end when the connection fails or is closed, which ends every stream on it.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/h2_lent_writes.h"
#include "core/engine/common/socket/h2_read_turn.h"
#include "core/engine/common/socket/h2_record_feed.h"
#include "core/engine/common/socket/record_conn.h"

typedef struct nghttp2_session nghttp2_session;

namespace engine::transport::http2 {

struct Header {
  std::string name, value;  // names in lower case
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";  // scheme and path left empty are not sent (a CONNECT request)
  std::vector<Header> headers;
  // A streaming body follows through Stream::Write and ends with CloseWrite; without one the
  // head carries END_STREAM.
  bool body = false;
};

struct ClientOptions {
  // A ping after this long without a frame from the server; zero: no health check.
  Duration read_idle_timeout{};
  // The connection is lost when a ping is not answered within this.
  Duration ping_timeout = std::chrono::seconds(15);
  // Health-check pings only while requests are open (an idle connection just waits).
  bool ping_only_with_streams = false;
  // Bytes a stream (and the whole connection) may receive ahead of the reader.
  uint32_t stream_window = 4u << 20;
  uint32_t connection_window = 16u << 20;
  // Test hook: the stream id of the first request (odd); zero starts at 1.
  uint32_t first_stream_id = 0;
  // A connection without a request for this long is closed; zero: kept until it fails.
  Duration idle_timeout{};
  // DATA frames up to this long both ways (at most 16 MiB - 1): advertised to the server, and
  // sent as long as the server allows; zero keeps HTTP/2's 16384.
  uint32_t max_frame_size = 0;
};

class ClientConn;

// One request and its response.
class Stream {
 public:
  Stream(std::shared_ptr<ClientConn> cc) : cc_(std::move(cc)) {}
  // Waits for the response head (interim 1xx heads are skipped).
  awaitable<Result<void>> WaitHeaders(Context ctx = {});
  int Status() const { return status_; }
  const std::vector<Header>& Headers() const { return headers_; }
  // The trailer fields that ended the response (names in lower case); complete once Read
  // has returned ErrEOF.
  const std::vector<Header>& Trailers() const { return trailers_; }
  // The response body: at least one byte; ErrEOF at its end, the stream's error after a reset.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // Request body bytes; returns once the session has taken all of b. Fails with
  // ErrClosedPipe after CloseWrite, and with the stream's error once it ended.
  awaitable<Result<void>> Write(std::span<const uint8_t> b);
  // Ends the request body (END_STREAM).
  Result<void> CloseWrite();
  // Resets the stream with CANCEL unless it has ended.
  void Cancel();
  bool Ended() const { return closed_; }
  int32_t ID() const { return id_; }
  const std::shared_ptr<ClientConn>& Connection() const { return cc_; }

 private:
  friend class ClientConn;
  // A read that waits for the connection's reading task to hand it bytes.
  awaitable<Result<size_t>> ReadHanded(std::span<uint8_t> b);
  std::shared_ptr<ClientConn> cc_;
  int32_t id_ = 0;
  int status_ = 0;
  bool headers_done_ = false;
  std::vector<Header> headers_, pending_headers_, trailers_;
  H2HeldBytes recv_;  // received body bytes no read has taken yet
  // The buffer of a read waiting while nothing is held, and how much of it DATA has filled.
  std::span<uint8_t> read_into_;
  size_t read_got_ = 0;
  bool body_ended_ = false;  // END_STREAM from the server
  bool closed_ = false;      // the stream is gone from the session
  bool write_closed_ = false;
  bool deferred_ = false;
  bool cancelled_ = false;
  std::span<const uint8_t> pending_;
  Error err_;
  WaitQueue read_wq_, write_wq_, head_wq_;
};
using StreamPtr = std::shared_ptr<Stream>;

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  struct Private {};
  ClientConn(Private, ConnPtr c, ClientOptions o);
  ~ClientConn();
  // Starts the session over c (the preface and settings go out at once) and its tasks.
  static Result<std::shared_ptr<ClientConn>> New(ConnPtr c, ClientOptions o = {});

  // Sends a request head; the stream is returned at once.
  Result<StreamPtr> Open(Request req);
  // Whether a new request fits: the connection works, no GOAWAY came, and the server's
  // concurrent-stream limit is not reached.
  bool CanTakeNewRequest() const;
  bool Broken() const { return broken_; }
  const Error& Err() const { return err_; }
  size_t ActiveStreams() const { return streams_.size(); }
  // Ends the connection and every stream on it.
  void Close();
  const ConnPtr& NetConn() const { return conn_; }

 private:
  friend class Stream;
  struct Callbacks;
  Result<void> Init();
  void Start();
  void Kick();
  // After received frames or a window given back: the writer is woken only when a frame
  // waits to go out or the session has ended, not once per read.
  void KickIfNeeded();
  void Fail(Error e);
  awaitable<void> ReadLoop();
  // One wait for the connection's bytes and every frame they bring, by the reading task;
  // false once the connection failed.
  awaitable<bool> ReadSome();
  // A failed wait for the connection's bytes: a health check's time-out sends a ping (true,
  // the connection goes on), anything else ends the connection (false).
  bool ReadFailed(const Error& e);
  // The read deadline of the health check, when there is one.
  void ArmHealthCheck();
  // Feeds the session what the records hold at hand; false once it refused them. own: the
  // stream whose read does this: its DATA goes straight into that read's buffer.
  bool Drain(Stream* own, bool waited, ssize_t& rv);
  // A stream's read that reads the connection itself (it is the only stream, over TLS, and
  // nobody else reads): n bytes, or the stream's end or error.
  awaitable<Result<size_t>> ReadItself(Stream& st, std::span<uint8_t> b);
  awaitable<void> WriteLoop();
  // Lays out the session's next write (at most about kWriteChunk) in writes_; false once
  // the session failed.
  bool Gather();
  // The writing task's: writes what the session has to send until it has nothing more;
  // false once the connection failed. A stream's writer that finds nobody writing takes the
  // same steps itself (Stream::Write); writing_ tells that a task does.
  awaitable<bool> WriteOut();
  static awaitable<void> IdleLoop(std::weak_ptr<ClientConn> weak, Duration idle);
  Stream* Find(int32_t id) const;

  ConnPtr conn_;
  ClientOptions opts_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::pair<int32_t, StreamPtr>> streams_;
  bool broken_ = false;
  bool goaway_ = false;
  bool writer_waiting_ = false;
  bool writing_ = false;  // a task is in WriteOut: the connection has one writer at a time
  SteadyTime idle_since_ = SteadyClock::now();
  Error err_;
  WaitQueue write_wq_;
  // The writer's next write: frames nghttp2 hands out and DATA frames laid out here, or over
  // TLS the larger payloads of a stream's writer that sends its own frames sealed from its
  // buffer.
  H2LentWrites writes_;
  RecordConn* records_ = nullptr;
  Stream* lender_ = nullptr;
  // Over TLS the only stream's read takes its bytes from the records itself (see H2ReadTurn).
  H2ReadTurn turn_;
  bool pinged_ = false;
  std::unique_ptr<H2RecordFeed> feed_;
  std::vector<uint8_t> buf_;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// The error of a connection that a ping found dead.
Error ErrClientConnLost();

// Connections to one server, dialled through a hook and reused while they take requests.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using DialFunc = std::function<awaitable<Result<ConnPtr>>(Context)>;
  using GotConnFunc = std::function<void(const ClientConn&)>;
  Transport(DialFunc dial, ClientOptions o) : dial_(std::move(dial)), opts_(o) {}
  // Opens a request on a connection that can take it, dialling one when none can; got_conn
  // hears which connection that is before the head is sent.
  awaitable<Result<StreamPtr>> RoundTrip(Context ctx, Request req, GotConnFunc got_conn = nullptr);
  // Closes every connection (their streams end); later requests dial again.
  void CloseConnections();
  size_t ConnectionCount() const { return conns_.size(); }

 private:
  DialFunc dial_;
  ClientOptions opts_;
  std::vector<ClientConnPtr> conns_;
  AsyncMutex dial_mu_;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace engine::transport::http2
