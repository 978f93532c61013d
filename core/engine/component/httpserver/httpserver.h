#pragma once
// HTTP/1.1 and HTTP/2 (nghttp2) server sessions over any engine stream (TCP, TLS, a local
// socket, a stream a security layer handed on). A handler runs per request (per stream on
// HTTP/2) with a response writer that buffers, flushes and, on HTTP/1.1, hands the connection
// over. Bodies are either read whole before the handler runs (the control API) or streamed:
// the handler then runs as soon as the head has arrived and reads the body as it comes, while
// its flushes go out as they are made (the carriers of the protocol servers, HTTP/2 mux).
//
//   ServeOptions opts;  opts.stream_bodies = true;  opts.h2c = true;
//   co_await Serve(ctx, conn, [](Request& req, ResponseWriter& w) -> awaitable<void> {
//     auto n = co_await req.stream->Read(buf);     // the body, up to ErrEOF
//     w.Write(reply);  co_await w.Flush();         // waits until the peer may take more
//   }, opts, negotiated_alpn);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"

namespace engine::component::httpserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The first value under a name, matched ignoring case; empty when absent.
std::string HeaderValue(const HeaderList& h, std::string_view name);
bool HeaderPresent(const HeaderList& h, std::string_view name);
void HeaderReplace(HeaderList& h, std::string name, std::string value);

// A path segment's %XX escapes decoded ("+" stays); none for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

// A URL query: "&"-separated pairs, "+" as a blank, %XX escapes; a pair that does not
// unescape is dropped. Values keep their order per key.
using QueryValues = std::map<std::string, std::vector<std::string>>;
QueryValues ParseQuery(std::string_view raw);
// The first value of a key, empty when absent.
std::string QueryGet(const QueryValues& q, std::string_view key);

// A request body read as it arrives: at least one byte per read, ErrEOF after its last byte.
// On HTTP/2 the peer may send more as the handler reads (the stream's window follows the
// reads), so a slow reader holds up only its own stream.
class Body {
 public:
  virtual ~Body() = default;
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  // Stops reading: later reads fail with ErrClosedPipe, and on HTTP/2 a waiting read too and
  // what still arrives is dropped.
  virtual void Close() = 0;
};
using BodyPtr = std::shared_ptr<Body>;

struct Request {
  std::string method;
  std::string target;    // as sent
  std::string path;      // unescaped path
  std::string raw_path;  // the escaped path as sent
  std::string raw_query;
  unsigned version = 11;  // 10, 11 or 20
  std::string host;
  HeaderList header;
  // The whole body, unless the server streams bodies.
  std::string body;
  // The body as it arrives, when the server streams bodies (an empty body reads ErrEOF).
  BodyPtr stream;
  NetAddr remote;
  NetAddr local;
  // Ends with the server; with streamed bodies also when the client goes (its HTTP/2 stream
  // reset or its connection ended), and when the handler returns. Streams wait on it as well
  // as on their writes.
  Context ctx;
  // Path parameters of the matched route ({name}, {id} ...).
  std::map<std::string, std::string> params;

  std::string Header(std::string_view name) const { return HeaderValue(header, name); }
  const QueryValues& Query() const;
  std::string Param(const std::string& name) const;

 private:
  mutable std::optional<QueryValues> query_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderList& Header() = 0;
  // The status of the head; only the first call counts, and only before the head is sent.
  virtual void WriteHeader(int status) = 0;
  // Adds body bytes (held until Flush or the handler's end).
  virtual void Write(std::string_view data) = 0;
  // Sends the head (when not sent yet) and what is held, under the write deadline. On HTTP/2
  // it returns once the session has taken every held byte, so a writer cannot run ahead of
  // the peer's window; ErrClosedPipe once the stream has ended.
  virtual awaitable<Result<void>> Flush() = 0;
  // Write and Flush in one. On HTTP/2 the session takes the bytes straight from b, which
  // must stay valid until this returns; elsewhere they are held as Write holds them.
  virtual awaitable<Result<void>> WriteFlush(std::span<const uint8_t> b) {
    Write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    co_return co_await Flush();
  }
  // Takes the connection away from the server: nothing more is written by it, and bytes it
  // read past the request come first from the returned stream. Fails once the head has been
  // sent, and always on HTTP/2.
  virtual Result<ConnPtr> Hijack() = 0;
};

using Handler = std::function<awaitable<void>(Request& req, ResponseWriter& w)>;

// A reply given in place of the handler's, before the request's body is read.
struct HeadRefusal {
  int status = 0;
  std::string content_type;
  std::string body;
};
// Looks at a request whose head has arrived (its body not yet read) and refuses it, or
// lets it go on to the handler.
using HeadGate = std::function<std::optional<HeadRefusal>(const Request& head)>;

struct ServeOptions {
  // From waiting for a request until its head is read; a stalled client is dropped. On
  // HTTP/2 the same limit holds while the session has no stream: the idle limit.
  Duration head_timeout = std::chrono::seconds(30);
  // From the head until the end of its body (whole bodies only).
  Duration body_timeout = std::chrono::seconds(30);
  // Each write of a reply (every flush of a stream).
  Duration write_timeout = std::chrono::seconds(10);
  size_t max_head_bytes = 64 * 1024;
  // Whole bodies only: a streamed body is as long as its handler reads.
  size_t max_body_bytes = 32u << 20;
  // All whole request bodies an HTTP/2 session holds at once.
  size_t max_session_body_bytes = 32u << 20;
  // Connections one server serves at once; more are closed as they arrive (left to the
  // server that accepts them).
  size_t max_connections = 128;
  // Asked before any body is read; none lets every request through.
  HeadGate gate;
  // The handler runs once the head has arrived and reads the body from Request::stream; no
  // body limit or deadline applies, the handler sets the pace.
  bool stream_bodies = false;
  // HTTP/2 receive windows of streamed bodies (what a peer may send ahead of the handler's
  // reads): per stream and per session; 0: 1 MiB and 16 MiB.
  uint32_t h2_stream_window = 0;
  uint32_t h2_session_window = 0;
  // HTTP/2 DATA frames up to this long both ways (at most 16 MiB - 1): advertised to the
  // client, and sent as long as the client allows; 0 keeps HTTP/2's 16384.
  uint32_t h2_max_frame_size = 0;
  // Which versions Serve speaks: HTTP/1.x, HTTP/2 where TLS chose "h2", and cleartext
  // HTTP/2 recognised by its connection preface (prior knowledge).
  bool http1 = true;
  bool h2 = true;
  bool h2c = false;
};

// Serves HTTP/1.x requests on conn until the peer ends, a fault, or a handler takes the
// connection; closes conn unless it was taken. initial holds bytes already read from conn.
awaitable<void> ServeConn(Context ctx, ConnPtr conn, Handler handler, ServeOptions opts, std::string initial = {});

// Serves one HTTP/2 session (the client's preface first, initial holding what of it was read
// already); every stream runs the handler in a task of its own. Closes conn at the end.
awaitable<void> ServeH2(Context ctx, ConnPtr conn, Handler handler, ServeOptions opts, std::string initial = {});

// Picks the version: HTTP/2 when alpn (the TLS connection's negotiated protocol) is "h2" and
// h2 is on, or when h2c is on and the first bytes are the HTTP/2 preface; else HTTP/1.x when
// http1 is on. A connection no enabled version fits is closed.
awaitable<void> Serve(Context ctx, ConnPtr conn, Handler handler, ServeOptions opts, std::string alpn = {});

// The client's connection preface of HTTP/2.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The reason phrase of a status ("Not Found").
std::string_view StatusText(int status);

}  // namespace engine::component::httpserver
