#pragma once
// A stream whose received bytes already lie in memory of its own (a user-space TCP's receive
// ring). `Copy` to a plain socket sends them from there, without reading them into a buffer
// first and as much of them as the socket takes at once; while it waits for more it offers a
// sink, so bytes that arrive meanwhile go to the socket as they come.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/engine/common/runtime/context.h"

namespace engine::common::net {

class InPlaceReader {
 public:
  virtual ~InPlaceReader() = default;
  // The bytes ready to be read, in at most two pieces (the second only when the first is not
  // empty); valid until Consume or the next suspension.
  virtual std::array<std::span<const uint8_t>, 2> Readable() = 0;
  // The first n of those bytes are taken.
  virtual void Consume(size_t n) = 0;
  // Waits until bytes are readable: true then, false at the stream's clean end.
  virtual awaitable<Result<bool>> WaitReadable() = 0;
  // A copy that waits for bytes may offer where to put them: while a sink is set and nothing
  // is unread, arriving bytes go to it first (as they come, on the loop) and only what it
  // leaves is kept. It gives how many it took: 0 when its destination would wait or has
  // failed, which the copy then finds out itself. Cleared with nullptr.
  using Sink = std::function<size_t(std::span<const uint8_t>)>;
  virtual void OfferSink(Sink*) {}
};

}  // namespace engine::common::net
