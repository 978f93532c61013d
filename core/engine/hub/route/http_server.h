#pragma once
// The control API's HTTP/1.1 server over any engine stream (TCP, TLS, a local socket): one
// request at a time per connection, kept alive between requests, with a response writer that
// buffers, flushes (switching to chunked framing when the handler flushes before it ends) and
// hands the connection over to a handler that takes it (WebSocket streams).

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

namespace engine::hub::route {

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

struct Request {
  std::string method;
  std::string target;    // as sent
  std::string path;      // unescaped path
  std::string raw_path;  // the escaped path as sent
  std::string raw_query;
  unsigned version = 11;  // 10, 11 or 20
  std::string host;
  HeaderList header;
  std::string body;
  NetAddr remote;
  // Ends with the server: streams wait on it as well as on their writes.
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
  // Sends the head (when not sent yet) and what is held, under the write deadline.
  virtual awaitable<Result<void>> Flush() = 0;
  // Takes the connection away from the server: nothing more is written by it. Fails once the
  // head has been sent.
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
  // HTTP/2 the same limit holds while the session has no stream.
  Duration head_timeout = std::chrono::seconds(30);
  // From the head until the end of its body.
  Duration body_timeout = std::chrono::seconds(30);
  // Each write of a reply (every flush of a stream).
  Duration write_timeout = std::chrono::seconds(10);
  size_t max_head_bytes = 64 * 1024;
  size_t max_body_bytes = 32u << 20;
  // All request bodies an HTTP/2 session holds at once.
  size_t max_session_body_bytes = 32u << 20;
  // Connections one server serves at once; more are closed as they arrive.
  size_t max_connections = 128;
  // Asked before any body is read; none lets every request through.
  HeadGate gate;
};

// Serves HTTP/1.x requests on conn until the peer ends, a fault, or a handler takes the
// connection; closes conn unless it was taken.
awaitable<void> ServeConn(Context ctx, ConnPtr conn, Handler handler, ServeOptions opts);

// The reason phrase of a status ("Not Found").
std::string_view StatusText(int status);

}  // namespace engine::hub::route
