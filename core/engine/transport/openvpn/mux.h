#pragma once
// One OpenVPN session over one packet carrier: a reader task sorts incoming packets into a
// control queue and a data queue by their first byte, and every writer goes through a
// priority gate that lets control packets overtake waiting data packets. The mux also decides
// when the session's transport is finished: on a carrier read error (queued packets stay
// readable), a carrier write error, a control write cancelled mid-write, or Close.
//
// Loop-only, like everything in this package.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/openvpn/packet.h"

namespace engine::transport::openvpn {

// "openvpn control retransmitter stopped": the cause with which the session stops its
// retransmitter; a retransmission cancelled with it leaves the mux open.
extern const Error ErrRetransmitterStopped;

// What the reliable control channel reads and writes through (the mux implements it).
class ControlIO {
 public:
  virtual ~ControlIO() = default;
  virtual awaitable<Result<Packet>> ReadPacket(Context ctx) = 0;
  virtual awaitable<Result<void>> WritePacket(Context ctx, std::span<const uint8_t> b) = 0;
  virtual awaitable<Result<void>> WritePacketAllowActiveStop(Context ctx, std::span<const uint8_t> b) = 0;
  virtual Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  // The control channel has accepted the server's first packet.
  virtual void markInitialPacketReceived() {}
};

enum class activeWriteCancelPolicy : uint8_t {
  kNone = 0,        // nothing is watched
  kClose = 1,       // the mux closes with the context's cause
  kAllowStop = 2,   // as kClose, except for the retransmitter-stopped cause
};

enum class writeWaiterState : uint8_t { kQueued = 0, kGranted = 1, kFinished = 2 };

struct writeWaiter {
  WaitQueue ready;
  writeWaiterState state = writeWaiterState::kQueued;
  bool control = false;
};
using WaiterPtr = std::shared_ptr<writeWaiter>;

// Strictly one writer at a time; a waiting control writer always goes before a waiting data
// writer, each class in arrival order.
class priorityWriteGate {
 public:
  // A null waiter when the gate was free (the caller owns it at once).
  awaitable<Result<WaiterPtr>> acquire(Context ctx, const bool* closed, bool control);
  void abandon(const WaiterPtr& w);
  void release(const WaiterPtr& w);
  // Wakes every waiter after the mux closed (each then abandons).
  void wakeAll();
  bool active() const { return active_; }
  size_t waiting() const { return control_.size() + data_.size(); }

 private:
  void grantNextLocked();
  bool active_ = false;
  std::deque<WaiterPtr> control_, data_;
};

class PacketMux final : public ControlIO, public std::enable_shared_from_this<PacketMux> {
 public:
  static constexpr size_t kControlQueue = 64;
  static constexpr size_t kDataQueue = 256;

  explicit PacketMux(PacketIOPtr io);

  // The reader loop; started in a task of its own right after the mux is made.
  awaitable<void> Run();

  awaitable<Result<Packet>> ReadPacket(Context ctx) override;
  awaitable<Result<Packet>> ReadData(Context ctx);
  // A data packet already queued, without waiting (none when the queue is empty or the mux
  // has ended: the next ReadData tells why).
  std::optional<Packet> TryReadData();
  awaitable<Result<void>> WritePacket(Context ctx, std::span<const uint8_t> b) override;
  awaitable<Result<void>> WritePacketAllowActiveStop(Context ctx, std::span<const uint8_t> b) override;
  awaitable<Result<void>> write(Context ctx, std::span<const uint8_t> b, bool control, activeWriteCancelPolicy policy);
  void markInitialPacketReceived() override { initial_packet_received_ = true; }
  bool initialPacketReceived() const { return initial_packet_received_; }

  Result<void> Close() override;
  void closeWithErrorMode(Error err, bool drain);
  Error terminalError() const;
  bool shouldDrainReads() const { return drain_reads_; }
  bool Closed() const { return done_; }
  // Suspends until the mux has closed or ctx is done.
  awaitable<void> WaitClosed(Context ctx);

  NetAddr LocalAddr() const override { return io_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return io_->RemoteAddr(); }

  // For tests: the gate and the queues' fill.
  const priorityWriteGate& gate() const { return gate_; }
  size_t QueuedControl() const { return control_.Size(); }
  size_t QueuedData() const { return data_.Size(); }

 private:
  static awaitable<void> runLoop(std::shared_ptr<PacketMux> self);
  awaitable<Result<Packet>> read(Context ctx, Channel<Packet>& q);
  Result<Packet> readAfterClose(Channel<Packet>& q);

  PacketIOPtr io_;
  Channel<Packet> control_{kControlQueue};
  Channel<Packet> data_{kDataQueue};
  bool done_ = false;
  WaitQueue done_waiters_;
  priorityWriteGate gate_;
  bool initial_packet_received_ = false;
  Error close_err_;
  bool drain_reads_ = false;
};
using PacketMuxPtr = std::shared_ptr<PacketMux>;

}  // namespace engine::transport::openvpn
