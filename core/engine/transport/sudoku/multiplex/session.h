#pragma once
// The Sudoku multiplex session: many byte streams over one reliable carrier, each frame a
// 9-byte header (type, stream id, payload length, big-endian) and its payload. Only the client
// opens streams and only the server accepts them; a stream is an ordinary Conn whose opening
// frame carries bytes of the caller's choice (the target address).
//
//   auto s = NewClientSession(conn);                 // read task and keepalive running
//   auto stream = co_await (*s)->OpenStream(addr);   // data may be written at once
//
// There is no flow control: a stream that leaves more than 4 MiB unread, or a session that
// would hold more than 64 MiB unread over all its streams, resets the stream that passes the
// bound. Loop-only, as every Conn.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::sudoku::multiplex {

inline constexpr uint8_t frameOpen = 1;
inline constexpr uint8_t frameData = 2;
inline constexpr uint8_t frameClose = 3;
inline constexpr uint8_t frameReset = 4;

inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr uint32_t kMaxFramePayload = 262144;
inline constexpr size_t kMaxDataFrame = 131072;
inline constexpr size_t kMaxStreamUnread = 4u << 20;
inline constexpr size_t kMaxSessionUnread = 64u << 20;
// Opened streams waiting for AcceptStream; an open beyond them is reset.
inline constexpr size_t kMaxPendingAccepts = 1024;
inline constexpr Duration kKeepaliveInterval = std::chrono::seconds(15);

// Time as the session sees it; tests put a fake clock in.
struct SessionClock {
  std::function<SteadyTime()> Now;
  std::function<awaitable<Result<void>>(Context, Duration)> Sleep;
};

struct SessionOptions {
  SessionClock Clock;  // empty members: the steady clock and the runtime's Sleep
  Duration Keepalive = kKeepaliveInterval;  // 0 or less: no keepalive
};

class Session;
class stream;
using SessionPtr = std::shared_ptr<Session>;

struct AcceptedStream {
  ConnPtr Stream;
  std::vector<uint8_t> Payload;  // the opening bytes
};

// "nil conn" without a carrier.
Result<SessionPtr> NewClientSession(ConnPtr conn, SessionOptions options = {});
Result<SessionPtr> NewServerSession(ConnPtr conn, SessionOptions options = {});

// A context that is already done: the closed signal of a missing session.
Context ClosedSignal();

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ConnPtr conn, bool server, SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream whose open frame carries payload; no acknowledgement is awaited.
  awaitable<Result<ConnPtr>> OpenStream(std::vector<uint8_t> payload);
  // The next opened stream; the session's close error once it is closed.
  awaitable<Result<AcceptedStream>> AcceptStream(Context ctx = {});
  // Closes with the closed-pipe error: every stream ends with it and the carrier is closed.
  Result<void> Close();
  bool IsClosed() const { return closed_; }
  // Done when the session closes.
  Context Done() const { return done_; }
  Error CloseError() const { return closedErr(); }

  // Where the search for the next stream id starts (the id before it); tests reach the wrap
  // of the ids with it.
  void SetLastStreamID(uint32_t id) { nextID_ = id; }
  size_t StreamCount() const { return streams_.size(); }
  size_t PendingAccepts() const { return pending_.size(); }
  // Bytes received and not yet read, over all streams.
  size_t Unread() const { return unread_; }

 private:
  friend class stream;
  friend Result<SessionPtr> NewClientSession(ConnPtr conn, SessionOptions options);
  friend Result<SessionPtr> NewServerSession(ConnPtr conn, SessionOptions options);

  void start();
  awaitable<void> readLoop();
  awaitable<void> keepalive(Duration interval);
  awaitable<Result<void>> readPayload(uint32_t length);
  awaitable<void> handleOpen(uint32_t id, std::vector<uint8_t> payload);
  // False when the stream overflowed and was ended; *resetReason is then its reset reason.
  bool handleData(uint32_t id, uint32_t length, std::string* resetReason);
  void resetLater(uint32_t id, std::string reason);

  awaitable<Result<void>> sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload);
  awaitable<void> sendReset(uint32_t id, std::string reason);
  void closeWithError(Error err);
  Error closedErr() const;
  uint32_t nextStreamID();
  std::shared_ptr<stream> newStream(uint32_t id);
  std::shared_ptr<stream> getStream(uint32_t id) const;
  void removeStream(uint32_t id, const stream* s);
  SteadyTime now() const;

  ConnPtr conn_;
  const bool server_;
  SessionOptions options_;
  AsyncMutex writeMu_;
  std::unordered_map<uint32_t, std::shared_ptr<stream>> streams_;
  uint32_t nextID_ = 0;
  std::deque<AcceptedStream> pending_;
  WaitQueue acceptors_;
  bool closed_ = false;
  Error closeErr_;
  Context done_;
  CancelFunc fireDone_;
  SteadyTime lastWrite_;
  size_t unread_ = 0;
  size_t resetTasks_ = 0;
  // The payload chunks of the data frame being read, reused from frame to frame.
  std::vector<common::buf::Buffer> chunks_;
};

}  // namespace engine::transport::sudoku::multiplex
