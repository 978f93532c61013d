#pragma once
// The user-space stack of a tunnel outbound: it owns the tunnel's local addresses and opens
// TCP connections from them. The tunnel hands it the IP packets it receives (Write) and
// carries the packets it emits (Read, in batches, each at an offset that leaves room in front
// for the tunnel's own header). Two kinds share one TCP/IP: the light stack (keep-alive, a
// chosen congestion controller) and the full stack (larger windows; it is itself the packet
// device of a WireGuard device). Loop-only.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/engine/adapter/outbound/ipstack/option.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/listener/tun/ipstack/core.h"
#include "core/engine/listener/tun/packet_ring.h"

namespace engine::adapter::outbound::ipstack {

namespace netstack = listener::tun::ipstack;

class Stack;

enum class DeviceEvent { Up };
using DeviceEvents = Channel<DeviceEvent>;

// The packet device a WireGuard device is given: packets in and out in batches, and an events
// channel that carries one device-up event per Start.
class wireguardDevice {
 public:
  virtual ~wireguardDevice() = default;
  // Packets one Read or Write carries at most.
  virtual size_t BatchSize() const = 0;
  virtual Result<void> Close() = 0;
  virtual Result<uint32_t> MTU() const = 0;
  virtual Result<std::string> Name() const = 0;
  // Up to bufs.size() packets the stack sent, each copied into its buffer at `offset` and its
  // length into sizes; 0 when none waits. A packet longer than its buffer's room is dropped.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;
  virtual Result<void> Start() = 0;
  // Packets received from the tunnel, each starting at `offset` of its buffer. A call with
  // several packets ends a burst; the acknowledgement of a packet handed over alone may wait
  // half a millisecond for those behind it.
  virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  // Suspends until Read has a packet (or the device is closed).
  virtual awaitable<Result<void>> WaitOutput() = 0;
  virtual std::shared_ptr<DeviceEvents> Events() const = 0;
  // No file descriptor stands behind a user-space stack: -1.
  virtual int File() const { return -1; }
  // The stack whose sockets the device's packets carry.
  virtual std::shared_ptr<Stack> IPStack() = 0;
};

class Stack final : public wireguardDevice, public std::enable_shared_from_this<Stack> {
 public:
  // The stack of a configuration: light or full.
  static Result<std::shared_ptr<Stack>> New(const StackConfig& c);
  ~Stack() override;

  size_t BatchSize() const override { return kBatch; }
  Result<uint32_t> MTU() const override { return mtu_; }
  Result<std::string> Name() const override { return std::string(kind_ == StackKind::Full ? "gvisor" : "mips"); }
  // Brings the stack up; the full stack also raises one device-up event (dropped while one
  // is unread).
  Result<void> Start() override;
  // Ends every connection (their reads and writes fail with the closed-connection error) and
  // closes the events once.
  Result<void> Close() override;
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  awaitable<Result<void>> WaitOutput() override;
  // The full stack's device events; none (null) for the light stack, which needs the glue.
  std::shared_ptr<DeviceEvents> Events() const override { return events_; }
  std::shared_ptr<Stack> IPStack() override { return shared_from_this(); }
  StackKind Kind() const { return kind_; }
  // The full stack as the packet device it is; null for the light stack.
  std::shared_ptr<wireguardDevice> AsDevice() {
    if (kind_ != StackKind::Full) return nullptr;
    return shared_from_this();
  }

  // A TCP connection from `local` (invalid: the stack's address of the destination's family)
  // to `remote`; "tcp4" and "tcp6" hold to their family.
  awaitable<Result<ConnPtr>> DialTCP(Context ctx, std::string_view network, AddrPort local, AddrPort remote);

  // A connected UDP socket (datagrams from `remote` only) and an unconnected one (an address
  // per datagram); the local port is an ephemeral one unless `local` names it.
  awaitable<Result<ConnPtr>> DialUDP(Context ctx, std::string_view network, AddrPort local, AddrPort remote);
  awaitable<Result<PacketConnPtr>> ListenUDP(Context ctx, std::string_view network, AddrPort local);

  netstack::Core& CoreForTest() { return *core_; }

  struct UdpSocket;

 private:
  explicit Stack(const StackConfig& c);
  static awaitable<void> TimerLoop(std::shared_ptr<Stack> self);
  // Sends the acknowledgements held back since the last burst.
  void FlushAcks();
  Result<IP> Source(std::string_view network, const AddrPort& local, const IP& remote) const;
  Result<std::shared_ptr<UdpSocket>> BindUDP(std::string_view network, AddrPort local, const IP* remote);
  void InputUDP(const listener::tun::packet::View& v, std::span<const uint8_t> b);
  friend struct UdpSocket;

  static constexpr size_t kBatch = 64;
  StackKind kind_;
  uint32_t mtu_;
  std::shared_ptr<DeviceEvents> events_;
  std::vector<IP> addresses_;
  std::shared_ptr<netstack::Core> core_;
  std::unique_ptr<listener::tun::PacketRing> out_;
  common::net::deadline::Event output_;
  common::net::deadline::Event closed_event_;
  struct Timer;
  std::unique_ptr<Timer> timer_;
  SteadyTime asleep_until_ = SteadyTime::min();  // when the timer loop wakes by itself
  SteadyTime ack_at_ = kNoDeadline;              // when held acknowledgements go at the latest
  std::unordered_map<uint16_t, std::weak_ptr<UdpSocket>> udp_;
  uint16_t next_udp_port_ = 0;
  bool started_ = false;
  bool closed_ = false;
};

// newIPStack: the stack a configuration makes ("auto" and "mips" light, "gvisor" full).
Result<std::shared_ptr<Stack>> NewIPStack(std::string_view mode, std::string_view congestion,
                                          std::vector<Prefix> prefixes, uint32_t mtu);

}  // namespace engine::adapter::outbound::ipstack
