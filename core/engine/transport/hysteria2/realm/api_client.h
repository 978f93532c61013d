#pragma once
// The rendezvous server's client: one HTTP/1.1 request per connection (TLS for https URLs),
// JSON bodies, the bearer token, and the event stream read as it arrives. The readers of the
// server's answers (head, chunked framing, events) sit here on their own for the tests and
// the fuzz target.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/hysteria2/realm/options.h"

namespace engine::transport::hysteria2::realm {

struct ResponseHead {
  int status = 0;
  int64_t length = -1;  // -1: up to the end, or chunked
  bool chunked = false;
};
// The status line and headers up to (not including) the empty line; lines end "\r\n" or "\n".
Result<ResponseHead> ParseResponseHead(std::string_view head);

// Chunked framing taken apart as it arrives.
class ChunkedReader {
 public:
  // Appends the data of what in holds to out; true once the last chunk and its trailer are
  // in. Bytes beyond it are ignored.
  Result<bool> Feed(std::string_view in, std::string& out);

 private:
  enum State { kSize, kData, kDataEnd, kTrailer, kDone } state_ = kSize;
  std::string line_;
  uint64_t left_ = 0;
};

struct Event {
  std::string kind;  // "message" when the block names none
  std::string data;  // data lines joined by "\n"
};
// A server-sent event stream taken apart as it arrives: a block ends at an empty line.
class EventParser {
 public:
  // The events completed by these bytes; a block over 64 KiB is an error.
  Result<std::vector<Event>> Feed(std::string_view in);

 private:
  std::string line_;
  std::string kind_, data_;
  bool hasData_ = false;
  size_t blockSize_ = 0;
};

struct Reply {
  int status = 0;
  std::string body;
};

class EventStream;

class APIClient {
 public:
  // "unsupported realm server URL %s" for a URL that is neither http nor https.
  static Result<std::shared_ptr<APIClient>> New(const RealmClientOptions& o);

  // path below the server URL's own path ("/v1/home"); body none: no body.
  awaitable<Result<Reply>> Do(Context ctx, std::string method, std::string path, std::string bearer,
                              std::optional<std::string> body = std::nullopt);
  // A GET whose 200 answer is read as an event stream.
  awaitable<Result<std::shared_ptr<EventStream>>> Events(Context ctx, std::string path, std::string bearer);

 private:
  APIClient() = default;
  awaitable<Result<ConnPtr>> open(Context ctx);

  RealmHTTPSettings http_;
  bool tls_ = false;
  std::string host_, hostport_, prefix_;
};
using APIClientPtr = std::shared_ptr<APIClient>;

class EventStream {
 public:
  EventStream(ConnPtr conn, ResponseHead head, std::string rest);
  ~EventStream();
  // The next event; an error once the stream ends or fails.
  awaitable<Result<Event>> Next();
  void Close();

 private:
  ConnPtr conn_;
  ResponseHead head_;
  std::string pending_;  // body bytes read past the head, not yet taken apart
  ChunkedReader chunks_;
  EventParser parser_;
  std::vector<Event> ready_;
  size_t next_ = 0;
  bool ended_ = false;
};

}  // namespace engine::transport::hysteria2::realm
