#pragma once
// The session side smux and yamux share: the table of live streams by id, stream ids handed
// out two apart from this side's start, the queue of streams the peer opened, the close of a
// carrier left without streams, one frame writer at a time on the carrier, and the end that
// wakes every stream with the session's error. Each protocol adds its frames (header layout,
// opening frame, reader and keep-alive) as a subclass. Loop-only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/mux/session.h"
#include "core/engine/transport/mux/stream_base.h"

namespace engine::transport::mux::detail {

// A frame header, carried by value into the writer.
struct FrameHead {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;
};

class StreamTable : public Session, public std::enable_shared_from_this<StreamTable> {
 public:
  // Writes a header of head_len bytes for a frame carrying n bytes of payload.
  using PutHead = std::function<void(uint8_t* out, size_t n)>;

  // frame: the largest header plus payload the protocol writes at once; the write buffer holds
  // `batch` of them.
  StreamTable(ConnPtr conn, SessionOptions opts, size_t frame, size_t batch = 1);

  // Hands out the next id of this side: the protocol's refusal (closed, no ids left, the peer
  // going away) first, then the stream in the table, then its opening frame; a stream whose
  // opening frame fails leaves the table again.
  awaitable<Result<ConnPtr>> Open() override;
  awaitable<Result<ConnPtr>> Accept() override;
  size_t NumStreams() const override { return streams_.size(); }
  bool IsClosed() const override { return closed_; }
  Error Err() const override { return err_; }
  void Close() override { Fail(ErrSessionClosed()); }

  // Ends the session once: the carrier closed, the tasks cancelled, every stream woken to the
  // error, streams not yet accepted dropped.
  void Fail(Error err);

  bool closed_ = false;
  Error err_;

 protected:
  static constexpr uint64_t kLastID = 0xFFFFFFFFull;
  bool IdsLeft() const { return next_id_ <= kLastID; }

  // Why Open refuses now (the session is open), or Ok.
  virtual Result<void> OpenRefusal() const = 0;
  virtual std::shared_ptr<StreamBase> NewStream(uint32_t id) = 0;
  virtual awaitable<Result<void>> SendOpen(uint32_t id) = 0;
  // More to do at the end (waiters of the protocol's own).
  virtual void OnFail() {}

  // A stream the peer opened: into the table and the accept queue. False when nobody accepts
  // this fast; the stream is then out of the table again, and the caller refuses it.
  bool Offer(uint32_t id, const std::shared_ptr<StreamBase>& stream);
  // Takes a closed stream out of the table; the idle watch starts when it was the last.
  void Forget(uint32_t id);
  // Starts the idle watch (when the options ask for one): a carrier that stays without streams
  // for the idle time is closed.
  void ArmIdle();
  // One frame, head and payload in one write under the writer lock; a deadline bounds the wait
  // for the lock. A failed write ends the session.
  awaitable<Result<void>> SendFrame(FrameHead head, std::span<const uint8_t> data, SteadyTime deadline);
  awaitable<Result<AsyncMutex::Guard>> LockWriter(SteadyTime deadline);
  // One stream's data as frames of at most max_payload bytes, as many frames per write as the
  // write buffer holds (fewer system calls for bulk data); the writer lock is taken per write.
  awaitable<Result<void>> SendData(PutHead put_head, size_t head_len, size_t max_payload, std::span<const uint8_t> data,
                                   SteadyTime deadline);

  ConnPtr conn_;
  SessionOptions opts_;
  Context ctx_;
  CancelFunc cancel_;
  uint64_t next_id_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamBase>> streams_;

 private:
  static awaitable<void> IdleWatch(std::shared_ptr<StreamTable> self, uint64_t gen);

  AsyncMutex write_mu_;
  std::vector<uint8_t> wbuf_;
  Channel<ConnPtr> accept_{1024};
  uint64_t idle_gen_ = 0;
};

}  // namespace engine::transport::mux::detail
