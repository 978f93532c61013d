#pragma once
// A multiplexing session over one carrier: streams opened by this side or accepted from the
// peer. Loop-only, as every connection.

#include <cstdint>
#include <memory>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::mux {

struct SessionOptions {
  bool client = true;
  // A carrier without streams for this long is closed; zero keeps it.
  Duration idle_timeout{};
  // smux: whether this side sends keep-alive frames and ends a peer silent for too long.
  bool keep_alive = true;
  // Streams the peer may hold open at once; a further opening is answered by its close
  // (0: no bound but the accept queue's).
  size_t max_streams = 0;
  // Test hook: the first stream id this side hands out (0: the protocol's own start).
  uint64_t first_stream_id = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // A new stream; fails once the session is closed or has run out of stream ids.
  virtual awaitable<Result<ConnPtr>> Open() = 0;
  // The next stream the peer opened; the session's error once it has ended.
  virtual awaitable<Result<ConnPtr>> Accept() = 0;
  virtual size_t NumStreams() const = 0;
  // False once closed or when no id is left for another stream.
  virtual bool CanTakeNewRequest() const = 0;
  virtual bool IsClosed() const = 0;
  // Why the session ended (none while it lives).
  virtual Error Err() const = 0;
  virtual void Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

inline const Error& ErrSessionClosed() {
  static const Error e = NewError("session closed", ErrorKind::kClosed);
  return e;
}

}  // namespace engine::transport::mux
