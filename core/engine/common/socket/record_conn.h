#pragma once
// What a Conn layer that keeps the records it received and seals the records it writes (TLS)
// offers a multiplexer above it, which finds it with a dynamic_cast of its connection: the
// plaintext at hand without waiting, so the multiplexer can put it straight into the buffer
// of the stream reader that waits for it (a buffer it may hold only while it does not wait
// itself), and a write of several parts sealed as the records of the joined parts.
//
//   if (auto* rc = dynamic_cast<RecordConn*>(conn.get())) {
//     size_t n = rc->ReadBuffered(readerBuffer);   // 0: nothing at hand
//     if (n == 0) co_await rc->WaitBuffered();     // until there is, or Read's error
//     co_await rc->WriteParts(parts);              // header and payload, copied once at most
//     co_await rc->WriteRecords(parts);            // each part its own records, never copied
//   }

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"

namespace engine {

class RecordConn {
 public:
  virtual ~RecordConn() = default;

  // Up to b's size of the bytes received and not read yet, without waiting; 0 when none
  // are at hand. An error met on the way is left for the next Read or WaitBuffered.
  virtual size_t ReadBuffered(std::span<uint8_t> b) = 0;
  // Waits until ReadBuffered has a byte to give; the error Read would give instead.
  virtual awaitable<Result<void>> WaitBuffered() = 0;
  // Writes the parts one after the other: the same bytes, in the same records, as Write of
  // the parts joined would write; their total.
  virtual awaitable<Result<size_t>> WriteParts(std::span<const std::span<const uint8_t>> parts) = 0;
  // Writes the parts one after the other with a record boundary after each part: every part
  // is sealed where it lies, in records of the largest plaintext (its last one shorter), and
  // the records leave together as WriteParts' do; their total. A layer whose records nobody
  // sees may write the parts as WriteParts does.
  virtual awaitable<Result<size_t>> WriteRecords(std::span<const std::span<const uint8_t>> parts) {
    return WriteParts(parts);
  }
};

}  // namespace engine
