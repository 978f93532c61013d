#pragma once
// Extensions of the connection bases for buffer-based I/O and for the copy routines:
//
// - ExtendedConn: a stream connection that also reads into and writes from pooled buffers and
//   may hold bytes read ahead of the stream (ReadCached), which a copy takes before it skips
//   the layer. ToExtended gives any connection this form.
// - BufferPacketConn, PacketReadWaiter, PacketReadWaiterCreator: a packet connection that
//   reads and writes pooled buffers, and one that reads into buffers it allocates itself.
// - ReadWaiter: a stream that hands out data in buffers it allocates (the in-memory pipe).
// - Headroom: what a destination asks a copy to leave free around each chunk.
//
// Capability mixins are found with dynamic_cast on the connection.

#include <memory>
#include <optional>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/socket/conn.h"

namespace engine::common::buf {

class ExtendedConn : public Conn {
 public:
  // Reads once into b's free tail (which must not be empty) and extends b by the count.
  // b stays the caller's; it must outlive the read.
  virtual awaitable<Result<void>> ReadBuffer(Buffer* b);
  // Writes all of b's content; b is released whatever the outcome.
  virtual awaitable<Result<void>> WriteBuffer(Buffer b);
  // Hands over, once, the bytes this layer holds ahead of the stream; nothing when it holds none.
  virtual std::optional<Buffer> ReadCached() { return std::nullopt; }
  // True while the reader is not replaceable yet but may become so.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // True while the writer is not replaceable yet but may become so (a copy then asks again
  // after each chunk).
  virtual bool WriterPossiblyReplaceable() const { return false; }
};
using ExtendedConnPtr = std::shared_ptr<ExtendedConn>;

// The connection itself when it already is an ExtendedConn, else an adapter that implements
// the buffer operations with plain reads and writes (and is transparent to copies).
ExtendedConnPtr ToExtended(ConnPtr c);

// A layer that still owes its handshake (it sends it with the first write).
class EarlyConn {
 public:
  virtual ~EarlyConn() = default;
  virtual bool NeedHandshake() const = 0;
};

// A TLS-like layer that names its underlying stream apart from Upstream.
class NetConnHolder {
 public:
  virtual ~NetConnHolder() = default;
  virtual ConnPtr NetConn() const = 0;
};

// What a destination wants a copy to leave around each chunk, and its packet size (0: none).
class Headroom {
 public:
  virtual ~Headroom() = default;
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
  virtual size_t WriterMTU() const { return 0; }
};

// Packet connections of copy routines: this one needs no read-deadline help of theirs.
class ReadDeadlineAware {
 public:
  virtual ~ReadDeadlineAware() = default;
  virtual bool NeedAdditionalReadDeadline() const = 0;
};

struct ReadWaitOptions {
  int64_t front_headroom = 0;
  int64_t rear_headroom = 0;
  int64_t mtu = 0;
};

// One packet in a pooled buffer and its source (an IP address or a domain name, with port).
struct PacketBuffer {
  Buffer buffer;
  NetAddr addr;
};

// A packet connection that reads into and writes from pooled buffers.
class BufferPacketConn {
 public:
  virtual ~BufferPacketConn() = default;
  // Reads one packet into b's free tail; gives its source.
  virtual awaitable<Result<NetAddr>> ReadPacket(Buffer* b) = 0;
  // Sends b's content as one packet; b is released whatever the outcome.
  virtual awaitable<Result<void>> WritePacket(Buffer b, NetAddr destination) = 0;
};

class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  // Shapes the buffers WaitReadPacket returns; true when the waiter can serve these options.
  virtual bool InitializeReadWaiter(ReadWaitOptions options) = 0;
  virtual awaitable<Result<PacketBuffer>> WaitReadPacket() = 0;
};
using PacketReadWaiterPtr = std::shared_ptr<PacketReadWaiter>;

// A packet connection that can give a read waiter over itself.
class PacketReadWaiterCreator {
 public:
  virtual ~PacketReadWaiterCreator() = default;
  virtual PacketReadWaiterPtr CreateReadWaiter() = 0;  // null when there is none
};

// The read waiter over a buffer packet connection, when it (or its layer) has one.
PacketReadWaiterPtr CreatePacketReadWaiter(const std::shared_ptr<PacketConn>& pc);

// A stream that hands out its data in buffers it allocates.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  virtual bool InitializeReadWaiter(ReadWaitOptions options) = 0;
  virtual awaitable<Result<Buffer>> WaitReadBuffer() = 0;
};

// A buffer shaped by read-wait options: capacity mtu + front + rear (32768 without an mtu),
// content starting at the front headroom, the rear headroom held back.
Buffer NewReadWaitBuffer(const ReadWaitOptions& o);

}  // namespace engine::common::buf
