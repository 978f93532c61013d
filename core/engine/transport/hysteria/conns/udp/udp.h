#pragma once
// The Hysteria client's UDP carriers: a packet connection whose datagrams pass an obfuscator
// (ObfsUDPConn), and the port-hopping connection, which sends to one port of a list and moves
// to a new local socket and a new port at every interval while the previous socket is still
// read.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/batch.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"
#include "core/engine/transport/hysteria/utils/utils.h"

namespace engine::transport::hysteria::conns::udp {

inline constexpr size_t kBufferSize = 65535;

// Datagrams through an obfuscator (none: as they are), each direction with one buffer of its
// own, made once. Over a UDP socket, and with an obfuscator that has in-place forms, it also
// takes batches: a batch is obfuscated where it lies and goes in one send (segmentation
// offload), and what has come is read many at a time (recvmmsg) and opened in place.
class ObfsUDPConn final : public PacketConn, public component::quic::BatchPacketConn {
 public:
  static constexpr size_t kMaxBatch = 64;
  ObfsUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs);
  ~ObfsUDPConn() override;
  // Datagrams that do not deobfuscate are dropped and the next one is read.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> p) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> p, NetAddr addr) override;
  Result<void> Close() override { return orig_->Close(); }
  NetAddr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return orig_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return orig_->SetWriteDeadline(t); }
  std::shared_ptr<PacketConn> Upstream() const override { return orig_; }

  // The obfuscator's room; nothing for one without in-place forms.
  std::optional<size_t> BatchHeadroom() const override { return headroom_; }
  // Over anything but a UDP socket, or where the kernel refuses segmentation offload, the
  // datagrams go one at a time.
  awaitable<Result<void>> WriteBatch(std::span<uint8_t> buf, size_t segment, size_t count, size_t last,
                                     const NetAddr& to) override;
  // Datagrams that do not deobfuscate, or did not fit their slot, are dropped. 0 over
  // anything but a UDP socket.
  size_t ReadBatch(std::span<Received> slots) override;

  struct BatchStats {
    uint64_t batchSends = 0;  // batches that went in one send
    uint64_t singleSends = 0;  // datagrams of batches that went one by one
    uint64_t batchReads = 0;  // datagrams taken by ReadBatch
    bool offloadRefused = false;
  };
  const BatchStats& Stats() const { return stats_; }

 private:
  const sockaddr* Sockaddr(const AddrPort& to, unsigned* len);
  PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  std::optional<size_t> headroom_;
  UDPConn* udp_ = nullptr;
  bool v6Socket_ = false;
  bool offload_ = true;
  bool timestamps_ = false;
  BatchStats stats_;
  AddrPort lastTo_;
  sockaddr_storage lastSa_{};
  unsigned lastSaLen_ = 0;
  std::unique_ptr<std::array<uint8_t, kBufferSize>> readBuf_, writeBuf_;
  AsyncMutex readMutex_, writeMutex_;
  struct ReadBatchState;
  std::unique_ptr<ReadBatchState> rb_;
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

// Batches go to the current socket; what the sockets read is taken many at a time. A batch or
// datagram whose socket a hop retired while it waited for room is lost, as on the way.
class ObfsUDPHopClientPacketConn final : public PacketConn,
                                         public component::quic::BatchPacketConn,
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

  std::optional<size_t> BatchHeadroom() const override { return headroom_; }
  awaitable<Result<void>> WriteBatch(std::span<uint8_t> buf, size_t segment, size_t count, size_t last,
                                     const NetAddr& to) override;
  // The queued packets, reported from the udp-hop address; one too large for its slot is
  // dropped.
  size_t ReadBatch(std::span<Received> slots) override;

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
    size_t off = 0, n = 0;  // the packet is buf[off, off + n)
    int64_t realtimeNs = 0;
  };
  static constexpr size_t kReadBatch = 16;
  // A socket a hop has retired (closed): what was written to it is lost.
  bool Retired(const PacketConnPtr& c) const { return !closed_ && c != currentConn_ && c != prevConn_; }
  void Queue(Buffer& buf, size_t off, size_t n, int64_t realtimeNs);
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
  std::optional<size_t> headroom_{0};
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
