#pragma once
// The Hysteria client's UDP carriers: a packet connection whose datagrams pass an obfuscator
// (ObfsUDPConn), and the port-hopping connection, which sends to one port of a list and moves
// to a new local socket and a new port at every interval while the previous socket is still
// read.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"
#include "core/engine/transport/hysteria/utils/utils.h"

namespace engine::transport::hysteria::conns::udp {

inline constexpr size_t kBufferSize = 65535;

// Datagrams through an obfuscator, each direction with one buffer of its own, made once.
class ObfsUDPConn final : public PacketConn {
 public:
  ObfsUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs);
  // Datagrams that do not deobfuscate are dropped and the next one is read.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> p) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> p, NetAddr addr) override;
  Result<void> Close() override { return orig_->Close(); }
  NetAddr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return orig_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return orig_->SetWriteDeadline(t); }
  std::shared_ptr<PacketConn> Upstream() const override { return orig_; }

 private:
  PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  std::unique_ptr<std::array<uint8_t, kBufferSize>> readBuf_, writeBuf_;
  AsyncMutex readMutex_, writeMutex_;
};

// A port list: items separated by commas, each a port or a range "a-b" in either order;
// order and repeats kept. "invalid port range" / "invalid port".
Result<std::vector<uint16_t>> parsePorts(std::string_view text);

// Sets the socket's receive (read) or send buffer where the connection, or one it wraps, is a
// UDP socket; false when there is none.
bool SupportsSocketBuffer(const PacketConn& c);
Result<void> SetSocketBuffer(PacketConn& c, bool read, int bytes);

// The address every packet of the hopping connection is reported from.
inline constexpr const char* kUDPHopNetwork = "udp-hop";

class ObfsUDPHopClientPacketConn final : public PacketConn,
                                         public std::enable_shared_from_this<ObfsUDPHopClientPacketConn> {
 public:
  static constexpr size_t kQueueSize = 1024;
  // The time to the next hop, drawn anew at every hop; the fixed interval when empty.
  using IntervalFunc = std::function<std::chrono::nanoseconds()>;

  // server: "host:port", resolved through the dialer; the port list chooses the ports.
  static awaitable<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> New(std::string server,
                                                                             std::string serverPorts,
                                                                             std::chrono::nanoseconds hopInterval,
                                                                             obfs::ObfuscatorPtr obfs,
                                                                             utils::PacketDialerPtr packetDialer,
                                                                             IntervalFunc nextInterval = {});
  ~ObfsUDPHopClientPacketConn() override;

  // The next packet of any socket, reported from the udp-hop address; closed: ErrNetClosing.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> p) override;
  // Through the current socket to the current port; addr is ignored.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> p, NetAddr addr) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  // Accepted and ignored.
  Result<void> SetDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  // Remembered for later sockets and applied to the open ones.
  Result<void> SetReadBuffer(int n);
  Result<void> SetWriteBuffer(int n);

  // One hop now: a new socket (a failure skips the hop), the previous one closed, the
  // current one kept as the previous and still read, a new random port. The hop task runs
  // it at every interval.
  awaitable<void> hop();

  const NetAddr& ServerAddr() const { return serverAddr_; }
  const std::vector<NetAddr>& ServerAddrs() const { return serverAddrs_; }
  size_t AddrIndex() const { return addrIndex_; }

  struct Private {};
  explicit ObfsUDPHopClientPacketConn(Private) {}

 private:
  using Buffer = std::unique_ptr<std::array<uint8_t, kBufferSize>>;
  struct udpPacket {
    Buffer buf;
    size_t n = 0;
    NetAddr addr;
  };
  Buffer TakeBuffer();
  void GiveBuffer(Buffer b);
  void StartReceive(PacketConnPtr c);
  awaitable<void> recvLoop(PacketConnPtr c);
  awaitable<void> hopLoop();
  PacketConnPtr Wrap(PacketConnPtr c) const;
  size_t RandomIndex() const;

  NetAddr serverAddr_;
  NetAddr resolved_;
  std::vector<NetAddr> serverAddrs_;
  std::chrono::nanoseconds hopInterval_{};
  IntervalFunc nextInterval_;
  obfs::ObfuscatorPtr obfs_;
  utils::PacketDialerPtr dialer_;
  PacketConnPtr prevConn_, currentConn_;
  size_t addrIndex_ = 0;
  int readBufferSize_ = 0, writeBufferSize_ = 0;
  Channel<udpPacket> recvQueue_{kQueueSize};
  Context closeCtx_;
  CancelFunc closeCancel_;
  bool closed_ = false;
  bool hopping_ = false;
  std::vector<Buffer> bufPool_;
};

}  // namespace engine::transport::hysteria::conns::udp
