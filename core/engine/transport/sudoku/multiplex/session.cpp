/*
 * Carries many independent streams over one connection by cutting their data into frames tagged
 * with a stream id. One read task per session takes frames off the carrier and queues their
 * payloads on the streams, while all output goes through sendFrame, whose lock keeps frames whole.
 * Opening a stream registers it and sends an open frame; on a server the read task queues the new
 * stream for AcceptStream. Unread data is counted per stream and per session, and a stream that
 * would pass either bound is reset. Any carrier or framing error ends the session and all its
 * streams. Other tasks can run at each co_await, so closed flags are tested again afterwards.
 */
#include "core/engine/transport/sudoku/multiplex/session.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace engine::transport::sudoku::multiplex {

namespace {

// Received payloads are kept in pooled arrays of at most this size.
constexpr size_t kChunkSize = common::pool::kMaxClassSize;
// Queue-overflow resets run in tasks of their own so that the read task never waits for the
// carrier; past this many at once they are sent by the read task itself.
constexpr size_t kMaxResetTasks = 1024;

// The message also goes to the peer as the reason in the reset frame.
const Error& errReceiveQueueFull() {
  static const Error e = NewError("mux receive queue full");
  return e;
}

// Input made only of blanks gives an empty string, which the reset handling replaces with a
// default reason.
std::string trimASCII(std::span<const uint8_t> b) {
  auto blank = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t a = 0, e = b.size();
  while (a < e && blank(b[a])) ++a;
  while (e > a && blank(b[e - 1])) --e;
  return std::string(reinterpret_cast<const char*>(b.data()) + a, e - a);
}

NetAddr emptyTCPAddr() { return NetAddr("tcp", AddrPort()); }

}  // namespace

// One multiplexed stream. The session's map owns it while it is live; the caller's Conn
// keeps it afterwards.
class stream final : public Conn, public std::enable_shared_from_this<stream> {
 public:
  stream(SessionPtr session, uint32_t id) : session_(std::move(session)), id_(id) {}
  // A stream dropped with unread data must return those bytes, or the session's total would stay
  // too high and other streams would hit the bound early.
  ~stream() override { discard(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;
  NetAddr LocalAddr() const override { return emptyTCPAddr(); }
  NetAddr RemoteAddr() const override { return emptyTCPAddr(); }
  // Deadlines are accepted and ignored.
  Result<void> SetDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

  uint32_t id() const { return id_; }
  // Takes the chunks of one received frame (length bytes in all); an error when a bound
  // would be passed, and nothing is taken.
  Result<void> enqueue(std::vector<common::buf::Buffer>& chunks, size_t length);
  // Ends the stream without a frame; the buffered data stay readable.
  void closeNoSend(Error err);
  // The peer's close frame; true when our write side is closed too.
  bool closeRemoteWrite();

 private:
  // Gives the unread bytes back to the session's count.
  void discard();
  // Sends our close frame after whatever this stream is writing now.
  void sendCloseLater();

  // While the stream is in the session's map the two own each other, so it has to leave the map
  // for either to be freed.
  SessionPtr session_;
  const uint32_t id_;
  // Held for a whole Write, so the frames of two writes on one stream do not mix and the close
  // frame follows the frame being sent.
  AsyncMutex writeMu_;
  WaitQueue cond_;
  // closed_ ends both directions; the other three end one direction each. None of them is ever set
  // back to false.
  bool closed_ = false;
  bool localReadClosed_ = false;
  bool localWriteClosed_ = false;
  bool remoteWriteClosed_ = false;
  // The first cause is kept. Write reports it at once, Read only after the queue is empty.
  Error closeErr_;
  std::deque<common::buf::Buffer> queue_;  // the front is the chunk being read
  // Unread bytes in queue_, also included in the session's unread_. Both counts must change
  // together.
  size_t queuedBytes_ = 0;
};

void stream::discard() {
  queue_.clear();
  // The min keeps the unsigned count from wrapping below zero. Zeroing queuedBytes_ makes a second
  // call harmless, as when Close is followed by the destructor.
  session_->unread_ -= std::min(session_->unread_, queuedBytes_);
  queuedBytes_ = 0;
}

Result<void> stream::enqueue(std::vector<common::buf::Buffer>& chunks, size_t length) {
  // Data for a side that has ended is dropped and reported as success, so late frames do not cause
  // a reset.
  if (closed_ || localReadClosed_ || remoteWriteClosed_) {
    chunks.clear();
    return Ok();
  }
  // Reaching a bound exactly is allowed. The session bound hits whichever stream receives the next
  // frame, even if its own queue is short.
  if (queuedBytes_ + length > kMaxStreamUnread || session_->unread_ + length > kMaxSessionUnread) {
    chunks.clear();
    return errReceiveQueueFull();
  }
  queuedBytes_ += length;
  session_->unread_ += length;
  for (auto& c : chunks) queue_.push_back(std::move(c));
  chunks.clear();
  cond_.NotifyAll();
  return Ok();
}

awaitable<Result<size_t>> stream::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  // Keeps the stream alive during the wait, since the session may drop it from the map meanwhile.
  auto self = shared_from_this();
  // A wake-up does not promise data: another reader may have taken it, so the queue is looked at
  // again.
  while (queue_.empty()) {
    if (closed_ || localReadClosed_ || remoteWriteClosed_) break;
    auto woken = co_await cond_.Wait();
    if (!woken) co_return woken.error();
  }
  if (queue_.empty()) {
    // Reached only with an empty queue, so data received before the end is delivered first. A
    // local or session close reports its cause, a finished peer gives EOF.
    if (closed_) co_return closeErr_ ? closeErr_ : ErrClosedPipe;
    if (localReadClosed_) co_return ErrClosedPipe;
    co_return ErrEOF;
  }
  auto& front = queue_.front();
  // One read takes from one chunk only. With chunks of 10 and 5 bytes queued, a read of 12 returns
  // 10 and the next returns 5.
  const size_t n = std::min(b.size(), front.Len());
  std::memcpy(b.data(), front.Bytes().data(), n);
  front.Advance(n);
  // Used-up chunks leave at once, so a non-empty queue always means there is something to read.
  if (front.IsEmpty()) queue_.pop_front();
  queuedBytes_ -= std::min(queuedBytes_, n);
  session_->unread_ -= std::min(session_->unread_, n);
  cond_.NotifyAll();
  co_return n;
}

// Sends b as one or more data frames and returns only when all are written. On failure the error
// is returned without the number of bytes already sent. The caller must keep b valid until then.
awaitable<Result<size_t>> stream::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  auto self = shared_from_this();
  auto guard = co_await writeMu_.Lock();
  size_t sent = 0;
  while (sent < b.size()) {
    // Checked before every frame, so a write does not go on into a stream that has ended.
    if (session_->closed_) co_return session_->closedErr();
    if (closed_) co_return closeErr_ ? closeErr_ : ErrClosedPipe;
    if (localWriteClosed_) co_return ErrClosedPipe;
    // A write of 2 * kMaxDataFrame + 1 bytes becomes three frames, the last holding one byte. The
    // carrier is released between frames, so other streams get their turn.
    const size_t n = std::min(kMaxDataFrame, b.size() - sent);
    auto r = co_await session_->sendFrame(frameData, id_, b.subspan(sent, n));
    if (!r) co_return r.error();
    sent += n;
  }
  co_return sent;
}

// Close and CloseWrite are not coroutines and cannot wait for the carrier, so a task sends the
// frame. It holds the stream by shared pointer, as the caller may let go at once.
void stream::sendCloseLater() {
  auto self = shared_from_this();
  auto task = [](std::shared_ptr<stream> s) -> awaitable<void> {
    auto guard = co_await s->writeMu_.Lock();
    auto r = co_await s->session_->sendFrame(frameClose, s->id_, {});
    (void)r;
  };
  Spawn(session_->done_, task(std::move(self)));
}

Result<void> stream::Close() {
  if (closed_) return Ok();
  // Read before the flags change: if CloseWrite already arranged the close frame, Close must not
  // send a second.
  const bool writeWasOpen = !localWriteClosed_;
  closed_ = localReadClosed_ = localWriteClosed_ = true;
  if (!closeErr_) closeErr_ = ErrClosedPipe;
  discard();
  cond_.NotifyAll();
  if (writeWasOpen && !session_->closed_) sendCloseLater();
  session_->removeStream(id_, this);
  return Ok();
}

Result<void> stream::CloseWrite() {
  if (closed_ || localWriteClosed_) return Ok();
  localWriteClosed_ = true;
  if (!session_->closed_) sendCloseLater();
  // The stream leaves the map once neither side has more to do: our writing is over, and the peer
  // has finished or we no longer read.
  if (remoteWriteClosed_ || localReadClosed_) session_->removeStream(id_, this);
  return Ok();
}

// The peer is not told; enqueue discards what still arrives. The stream stays registered while its
// write side is open.
Result<void> stream::CloseRead() {
  if (closed_ || localReadClosed_) return Ok();
  localReadClosed_ = true;
  discard();
  cond_.NotifyAll();
  if (localWriteClosed_) session_->removeStream(id_, this);
  return Ok();
}

bool stream::closeRemoteWrite() {
  // A closed stream is taken out of the map by whoever closed it, so there is nothing left for the
  // read task to remove.
  if (closed_) return false;
  remoteWriteClosed_ = true;
  cond_.NotifyAll();
  return localWriteClosed_;
}

void stream::closeNoSend(Error err) {
  if (closed_) return;
  closed_ = true;
  // The queue is left alone, so a reader drains it before seeing this error. A null error becomes
  // EOF.
  if (!closeErr_) closeErr_ = err ? err : ErrEOF;
  cond_.NotifyAll();
}

// ---- session ----

Context ClosedSignal() {
  // Built and cancelled once; each call returns a copy of the same context.
  static const Context done = [] {
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    return ctx;
  }();
  return done;
}

Result<SessionPtr> NewClientSession(ConnPtr conn, SessionOptions options) {
  if (!conn) return NewError("nil conn");
  auto s = std::make_shared<Session>(std::move(conn), false, std::move(options));
  // Cannot move into the constructor: start uses shared_from_this, which works only once a shared
  // pointer owns the session.
  s->start();
  return s;
}

Result<SessionPtr> NewServerSession(ConnPtr conn, SessionOptions options) {
  if (!conn) return NewError("nil conn");
  auto s = std::make_shared<Session>(std::move(conn), true, std::move(options));
  s->start();
  return s;
}

Session::Session(ConnPtr conn, bool server, SessionOptions options)
    : conn_(std::move(conn)), server_(server), options_(std::move(options)) {
  // The clock defaults must be in place before now() is called at the end of this constructor.
  if (!options_.Clock.Now) options_.Clock.Now = [] { return SteadyClock::now(); };
  if (!options_.Clock.Sleep) options_.Clock.Sleep = [](Context ctx, Duration d) { return Sleep(std::move(ctx), d); };
  auto [ctx, cancel] = WithCancel(Context());
  done_ = std::move(ctx);
  fireDone_ = std::move(cancel);
  lastWrite_ = now();
}

Session::~Session() {
  if (fireDone_) fireDone_();
}

SteadyTime Session::now() const { return options_.Clock.Now(); }

void Session::start() {
  // The tasks hold the session from before their first step.
  auto reader = [](SessionPtr s) -> awaitable<void> { co_await s->readLoop(); };
  Spawn(done_, reader(shared_from_this()));
  // A zero or negative interval turns keepalive off.
  if (options_.Keepalive <= Duration::zero()) return;
  auto ticker = [](SessionPtr s, Duration interval) -> awaitable<void> { co_await s->keepalive(interval); };
  Spawn(done_, ticker(shared_from_this(), options_.Keepalive));
}

Error Session::closedErr() const { return closeErr_ ? closeErr_ : ErrClosedPipe; }

Result<void> Session::Close() {
  closeWithError(ErrClosedPipe);
  return Ok();
}

// The single way a session ends. Setting closed_ first makes any later call a no-op, so the first
// error is the one that streams and callers see.
void Session::closeWithError(Error err) {
  if (closed_) return;
  closed_ = true;
  if (!err) err = ErrClosedPipe;
  if (!closeErr_) closeErr_ = err;
  // The map is emptied before the streams are told, so nothing can change it during the loop. This
  // also breaks the ownership cycle between session and streams.
  auto streams = std::move(streams_);
  streams_.clear();
  pending_.clear();
  for (auto& [id, s] : streams) s->closeNoSend(closeErr_);
  streams.clear();
  acceptors_.NotifyAll();
  fireDone_();
  (void)conn_->Close();
}

uint32_t Session::nextStreamID() {
  // Ids wrap after the largest one; 0 and ids still live are passed over, so a stream that
  // lives long never shares its id with a new one.
  for (;;) {
    // After 4294967295 the unsigned counter becomes 0, which is skipped in favour of 1. Id 0
    // belongs to keepalive frames, and handleOpen refuses it.
    ++nextID_;
    if (nextID_ == 0) continue;
    if (!streams_.contains(nextID_)) return nextID_;
  }
}

std::shared_ptr<stream> Session::newStream(uint32_t id) {
  auto s = std::make_shared<stream>(shared_from_this(), id);
  streams_[id] = s;
  return s;
}

std::shared_ptr<stream> Session::getStream(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::removeStream(uint32_t id, const stream* s) {
  auto it = streams_.find(id);
  // Ids are reused, so the pointer is compared as well: an old stream closing late must not remove
  // a newer one under the same id.
  if (it != streams_.end() && it->second.get() == s) streams_.erase(it);
}

// Writes a header of type, id and length, the last two big-endian, then the payload. Id 258 with 5
// bytes gives 00 00 01 02 and 00 00 00 05 after the type. The payload must stay valid until this
// returns.
awaitable<Result<void>> Session::sendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  if (closed_) co_return closedErr();
  if (payload.size() > kMaxFramePayload) co_return Errorf("mux payload too large: %d", payload.size());
  std::array<uint8_t, kFrameHeaderSize> header{};
  header[0] = type;
  for (int i = 0; i < 4; ++i) header[1 + i] = uint8_t(id >> (24 - 8 * i));
  const auto length = uint32_t(payload.size());
  for (int i = 0; i < 4; ++i) header[5 + i] = uint8_t(length >> (24 - 8 * i));
  auto self = shared_from_this();
  auto guard = co_await writeMu_.Lock();
  // The session may have ended while this task waited for the lock.
  if (closed_) co_return closedErr();
  auto w = co_await conn_->Write(header);
  if (w && !payload.empty()) w = co_await conn_->Write(payload);
  if (!w) {
    // A failed write may leave half a frame on the carrier, after which the peer could not find
    // the next header, so the whole session ends.
    closeWithError(w.error());
    co_return w.error();
  }
  lastWrite_ = now();
  co_return Ok();
}

awaitable<void> Session::sendReset(uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  // The span points into reason, which lives in this coroutine's frame until both sends are done.
  const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  auto r = co_await sendFrame(frameReset, id, text);
  if (r) r = co_await sendFrame(frameClose, id, {});
}

void Session::resetLater(uint32_t id, std::string reason) {
  // Counted before the task starts, so the read task's limit includes resets that have not run
  // yet.
  ++resetTasks_;
  auto task = [](SessionPtr s, uint32_t id, std::string reason) -> awaitable<void> {
    co_await s->sendReset(id, std::move(reason));
    --s->resetTasks_;
  };
  Spawn(done_, task(shared_from_this(), id, std::move(reason)));
}

awaitable<Result<ConnPtr>> Session::OpenStream(std::vector<uint8_t> payload) {
  if (closed_) co_return closedErr();
  auto self = shared_from_this();
  const uint32_t id = nextStreamID();
  // Registered before the open frame is sent, because the peer's answer can reach the read task
  // before sendFrame returns.
  auto s = newStream(id);
  auto r = co_await sendFrame(frameOpen, id, payload);
  if (!r) {
    s->closeNoSend(r.error());
    removeStream(id, s.get());
    co_return Errorf("mux open failed: %w", r.error());
  }
  // Returns once the frame is written, without an answer from the peer. A refusal arrives later as
  // a reset, which ends the stream.
  co_return ConnPtr(s);
}

awaitable<Result<AcceptedStream>> Session::AcceptStream(Context ctx) {
  if (!server_) co_return NewError("accept is not supported on client sessions");
  auto self = shared_from_this();
  // Tested again after each wake-up, as another acceptor may have taken the entry first.
  while (pending_.empty() && !closed_) {
    auto woken = co_await acceptors_.Wait(ctx);
    if (!woken) co_return woken.error();
  }
  // A closed session wins over waiting streams, which closeWithError has already dropped.
  if (closed_) co_return closedErr();
  AcceptedStream a = std::move(pending_.front());
  pending_.pop_front();
  co_return a;
}

// Reads the payload into chunks_ in pieces of at most kChunkSize. Only the read task uses chunks_,
// and it must be emptied by handleData before the next frame.
awaitable<Result<void>> Session::readPayload(uint32_t length) {
  chunks_.clear();
  size_t left = length;
  while (left > 0) {
    const size_t n = std::min(left, kChunkSize);
    auto chunk = common::buf::Buffer::FromPoolForOverwrite(n);
    chunk.Extend(n);
    auto r = co_await ReadFull(*conn_, chunk.Bytes());
    if (!r) co_return r.error();
    chunks_.push_back(std::move(chunk));
    left -= n;
  }
  co_return Ok();
}

bool Session::handleData(uint32_t id, uint32_t length, std::string* resetReason) {
  // Empty frames, such as keepalives, and frames for unknown ids are dropped. The payload has
  // already been read, so the carrier stands at the next header.
  auto s = length == 0 ? nullptr : getStream(id);
  if (!s) {
    chunks_.clear();
    return true;
  }
  auto r = s->enqueue(chunks_, length);
  if (r) return true;
  // The stream ends here at once, before its reset is sent; what it had queued stays readable.
  s->closeNoSend(r.error());
  removeStream(id, s.get());
  *resetReason = r.error().Message();
  return false;
}

// Each refusal is sent from the read task itself, so no further frame is read until the reset is
// written.
awaitable<void> Session::handleOpen(uint32_t id, std::vector<uint8_t> payload) {
  if (!server_) {
    co_await sendReset(id, "unexpected open");
    co_return;
  }
  if (id == 0) {
    co_await sendReset(0, "invalid stream id");
    co_return;
  }
  if (streams_.contains(id)) {
    co_await sendReset(id, "stream already exists");
    co_return;
  }
  if (pending_.size() >= kMaxPendingAccepts) {
    co_await sendReset(id, "accept queue full");
    co_return;
  }
  auto s = newStream(id);
  // The payload of the open frame travels with the stream to whoever accepts it.
  pending_.push_back(AcceptedStream{ConnPtr(s), std::move(payload)});
  acceptors_.NotifyOne();
}

awaitable<void> Session::readLoop() {
  auto self = shared_from_this();
  std::array<uint8_t, kFrameHeaderSize> header{};
  for (;;) {
    auto h = co_await ReadFull(*conn_, header);
    if (!h) {
      closeWithError(h.error());
      co_return;
    }
    const uint8_t type = header[0];
    uint32_t id = 0, length = 0;
    for (int i = 1; i < 5; ++i) id = id << 8 | header[i];
    for (int i = 5; i < 9; ++i) length = length << 8 | header[i];
    // Checked before anything is allocated for the payload. A bad length or type ends the session,
    // because the frames after it could no longer be located.
    if (length > kMaxFramePayload) {
      closeWithError(Errorf("invalid mux frame length: %d", length));
      co_return;
    }
    if (type < frameOpen || type > frameReset) {
      closeWithError(Errorf("unknown mux frame type: %d", int(type)));
      co_return;
    }
    if (type == frameData) {
      auto r = co_await readPayload(length);
      if (!r) {
        closeWithError(r.error());
        co_return;
      }
      // The session may have been closed during the read; its map is then empty and nothing more
      // should be handled.
      if (closed_) co_return;
      std::string reason;
      if (handleData(id, length, &reason)) continue;
      if (resetTasks_ < kMaxResetTasks) {
        resetLater(id, std::move(reason));
      } else {
        // Too many resets already wait for the carrier: this one waits in the read task.
        co_await sendReset(id, std::move(reason));
      }
      continue;
    }
    std::vector<uint8_t> payload(length);
    if (length > 0) {
      auto r = co_await ReadFull(*conn_, payload);
      if (!r) {
        closeWithError(r.error());
        co_return;
      }
    }
    if (closed_) co_return;
    switch (type) {
      case frameOpen:
        co_await handleOpen(id, std::move(payload));
        break;
      case frameClose:
        if (auto s = getStream(id)) {
          // If our write side is still open the stream stays registered, and CloseWrite or Close
          // removes it later.
          if (s->closeRemoteWrite()) removeStream(id, s.get());
        }
        break;
      case frameReset:
        if (auto s = getStream(id)) {
          std::string reason = trimASCII(payload);
          if (reason.empty()) reason = "reset";
          // Ends both directions with the peer's text as the error; no frame is sent in reply.
          s->closeNoSend(NewError(std::move(reason)));
          removeStream(id, s.get());
        }
        break;
    }
    if (closed_) co_return;
  }
}

awaitable<void> Session::keepalive(Duration interval) {
  auto self = shared_from_this();
  Context ctx = done_;
  const SteadyTime start = now();
  for (;;) {
    // Ticks at fixed times from the start; ticks missed while the loop was busy are dropped.
    const auto ticks = (now() - start) / interval + 1;
    // With a 30 second interval and the loop back at 65 seconds, ticks is 3 and the next tick
    // falls at 90, not at 95.
    const SteadyTime next = start + ticks * interval;
    auto slept = co_await options_.Clock.Sleep(ctx, next - now());
    if (!slept || closed_) co_return;
    // Recent traffic makes a keepalive needless, so silence can last almost two intervals: after a
    // write at 31 seconds, the 60 second tick is skipped and the one at 90 sends.
    if (now() - lastWrite_ < interval) continue;
    // An empty data frame on id 0, which handleData on the other side discards.
    auto sent = co_await sendFrame(frameData, 0, {});
    if (!sent) co_return;
  }
}

}  // namespace engine::transport::sudoku::multiplex
