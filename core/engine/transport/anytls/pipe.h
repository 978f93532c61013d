#pragma once
// The synchronous in-memory pipe through which a session hands a stream's bytes to the
// stream's reader: a write returns only when readers have taken every byte (nothing is
// buffered inside), one writer offers at a time, and each end has a deadline. A reader that
// waits lends its buffer: writes go straight into it, several of them while the reader has
// not run yet, and a writer may fill it itself (Room, Commit). Also the two timers the
// sessions and the pool use. Loop-only.
//
//   auto [r, w] = Pipe();
//   co_await w->Write(bytes);      // waits for r->Read calls that take them all
//   co_await w->WaitRoom();        // or: a reader waits; fill its buffer without waiting
//   w->Commit(fill(w->Room()));

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::transport::anytls {

namespace detail {
struct PipeState;
}

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> p) : p_(std::move(p)) {}
  // At least one byte (0 for an empty buffer); the read-close error once closed, "i/o
  // timeout" after the read deadline.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b);
  // Closes the reading end with the closed-pipe error.
  void Close();
  // The error a writer sees from now on; none means the closed-pipe error.
  void CloseWithError(Error err);
  // Closes the reading end with the closed-pipe error for the writer and readErr for reads
  // from now on (a stream that closed for a reason of its own gives that reason to its reader).
  void CloseForReads(Error readErr);
  // The closed-pipe error once the pipe has closed.
  Result<void> SetReadDeadline(SteadyTime t);

 private:
  std::shared_ptr<detail::PipeState> p_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> p) : p_(std::move(p)) {}
  // Returns once readers took all of b; an empty write returns at once.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b);
  // Waits until a reader waits with room in its buffer; Write's errors otherwise.
  awaitable<Result<void>> WaitRoom();
  // The part of a waiting reader's buffer not filled yet (empty when no reader waits or the
  // pipe has closed). Valid until the writer next waits; not while a Write is under way.
  std::span<uint8_t> Room() const;
  // The first n bytes of Room() now hold data: that reader returns them (with any more
  // committed before it runs).
  void Commit(size_t n);
  // While set (by a writer waiting in WaitRoom), a reader with no offer to take asks fn for
  // bytes before it waits: fn puts up to the buffer's size there and gives how many, and
  // whether the writer is to look again (which ends its WaitRoom).
  using Puller = std::function<std::pair<size_t, bool>(std::span<uint8_t>)>;
  void SetPuller(Puller fn);
  // Closes the writing end with end-of-stream.
  void Close();
  // The error a reader sees from now on; none means end-of-stream.
  void CloseWithError(Error err);
  Result<void> SetWriteDeadline(SteadyTime t);

 private:
  std::shared_ptr<detail::PipeState> p_;
};

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> Pipe();

// Runs fn after d unless the returned cancel function was called first; cancelling twice is
// harmless.
std::function<void()> NewDeadlineWatcher(Duration d, std::function<void()> fn);

// Runs fn every interval on a task of its own until ctx is done: first one interval after the
// start, and once more when ctx is cancelled during a sleep. An exception escaping fn is
// logged as a bug and ends the routine.
void StartRoutine(Context ctx, Duration interval, std::function<void()> fn);

}  // namespace engine::transport::anytls
