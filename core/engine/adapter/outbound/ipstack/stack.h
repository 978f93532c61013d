#pragma once
// The light user-space stack of a tunnel outbound: it owns the tunnel's local addresses and
// opens TCP connections from them. The tunnel hands it the IP packets it receives (Write) and
// carries the packets it emits (Read, in batches, each at an offset that leaves room in front
// for the tunnel's own header). Loop-only.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/engine/adapter/outbound/ipstack/option.h"
#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/listener/tun/ipstack/core.h"
#include "core/engine/listener/tun/packet_ring.h"

namespace engine::adapter::outbound::ipstack {

namespace netstack = listener::tun::ipstack;

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // The light stack of a configuration (StackKind::Light).
  static Result<std::shared_ptr<Stack>> New(const StackConfig& c);
  ~Stack();

  // Packets one Read or Write carries at most.
  size_t BatchSize() const { return kBatch; }
  Result<uint32_t> MTU() const { return mtu_; }
  Result<std::string> Name() const { return std::string("mips"); }
  Result<void> Start();
  // Ends every connection (their reads and writes fail with the closed-connection error).
  Result<void> Close();

  // Up to bufs.size() packets the stack sent, each copied into its buffer at `offset` and its
  // length into sizes; 0 when none waits. A packet longer than its buffer's room is dropped.
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  // Packets received from the tunnel, each starting at `offset` of its buffer.
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset);
  // Suspends until Read has a packet (or the stack is closed).
  awaitable<Result<void>> WaitOutput();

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
  Result<IP> Source(std::string_view network, const AddrPort& local, const IP& remote) const;
  Result<std::shared_ptr<UdpSocket>> BindUDP(std::string_view network, AddrPort local, const IP* remote);
  void InputUDP(const listener::tun::packet::View& v, std::span<const uint8_t> b);
  friend struct UdpSocket;

  static constexpr size_t kBatch = 64;
  uint32_t mtu_;
  std::vector<IP> addresses_;
  std::shared_ptr<netstack::Core> core_;
  std::unique_ptr<listener::tun::PacketRing> out_;
  common::net::deadline::Event output_;
  common::net::deadline::Event closed_event_;
  struct Timer;
  std::unique_ptr<Timer> timer_;
  std::unordered_map<uint16_t, std::weak_ptr<UdpSocket>> udp_;
  uint16_t next_udp_port_ = 0;
  bool started_ = false;
  bool closed_ = false;
};

// newIPStack's light half: the stack a configuration makes (the full stack is the TUN
// listener's and not built here: its kind fails).
Result<std::shared_ptr<Stack>> NewIPStack(std::string_view mode, std::string_view congestion,
                                          std::vector<Prefix> prefixes, uint32_t mtu);

}  // namespace engine::adapter::outbound::ipstack
