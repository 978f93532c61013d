#pragma once
// HTTP/1.x messages as the proxy listener reads and writes them: a head parsed out of a
// buffered stream (bytes behind the head stay in the stream's buffer), the body streamed
// piece by piece, and the header rules the proxy applies.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/net/conn.h"

namespace engine::listener::http {

// Header lines in arrival order; names compare without case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
std::string HeaderGet(const HeaderList& h, std::string_view name);
bool HeaderHas(const HeaderList& h, std::string_view name);
void HeaderDel(HeaderList& h, std::string_view name);
void HeaderSet(HeaderList& h, std::string name, std::string value);
std::vector<std::string> HeaderValues(const HeaderList& h, std::string_view name);

struct Request {
  std::string Method;
  std::string RequestURI;
  int ProtoMajor = 1, ProtoMinor = 1;
  HeaderList Header;  // without "Host": that is Host below
  // The request's host: the URL's host for an absolute URL or CONNECT, else the "Host" header.
  std::string Host;
  // The URL: scheme and host are empty for an origin-form target.
  std::string Scheme, URLHost, Path;  // Path keeps the query
  int64_t ContentLength = 0;          // -1: unknown (chunked)
  bool Chunked = false;
  bool ExpectContinue = false;
};

struct Response {
  int StatusCode = 0;
  std::string Reason;
  int ProtoMajor = 1, ProtoMinor = 1;
  HeaderList Header;
  int64_t ContentLength = -1;  // -1: unknown
  bool Chunked = false;
  bool Close = false;   // the connection ends after this response
  bool NoBody = false;  // 1xx, 204, 304, or the answer to HEAD
};

// The largest request or response head accepted.
inline constexpr size_t kMaxHeadBytes = 1 << 20;

// Reads one message from a buffered stream: the head first, then the body in pieces. The
// stream's buffer keeps whatever follows the message.
class MessageReader {
 public:
  MessageReader(bool is_request, common::net::BufferedConn* conn);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // For a response to HEAD: no body follows.
  void SkipBody();
  awaitable<Result<void>> ReadHead();
  Result<Request> RequestHead() const;
  Result<Response> ResponseHead() const;
  // The next part of the body; ErrEOF at its end.
  awaitable<Result<size_t>> ReadBody(std::span<uint8_t> b);
  bool Done() const;
  bool KeepAlive() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "HTTP/1.1 200 OK" text of an empty response: a status line, "Content-Length: 0" unless told
// otherwise, the given headers, the empty line.
std::string ReasonPhrase(int code);

// The head as written on the wire (status or request line, headers, framing, empty line).
std::string WriteResponseHead(const Response& r);
std::string WriteRequestHead(const Request& r, bool chunked_body);

void removeProxyHeaders(HeaderList& h);
void removeHopByHopHeaders(HeaderList& h);
// Drops an explicit ":80" from the request's host and makes it the URL's host too.
void removeExtraHTTPHostPort(Request& r);
bool isUpgradeRequest(const Request& r);

// Writes one chunk in the chunked framing (an empty chunk ends the body).
std::string ChunkHeader(size_t n);

}  // namespace engine::listener::http
