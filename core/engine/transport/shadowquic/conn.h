#pragma once
// The state ShadowQUIC keeps per QUIC connection on both sides (connState) and the UDP
// association (association), which is symmetric: the client's ListenPacket and the server's
// association requests make the same object. Each side names the remote addresses it sends
// to with 16-bit ids of its own, declares each id once on the association's control stream,
// and tags every payload with it; the other side maps the peer's ids back to the association
// and address.
//
// Everything runs on the engine loop. Payloads whose target is known are delivered without
// copying; an address's id (and in stream mode its unidirectional stream) is set up once.

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/shadowquic/protocol.h"

namespace engine::transport::shadowquic {

namespace quic = component::quic;
using deadline = common::net::deadline::PipeDeadline;

// Early payloads of one undeclared id kept at most.
inline constexpr size_t kMaxPendingPerID = 32;
// Per connection: ids that received payloads before their declaration, and unidirectional
// streams waiting for theirs. Beyond, payloads are dropped and streams reset, so a peer
// cannot make us keep 65536 x 32 copies.
inline constexpr size_t kMaxUndeclaredIDs = 256, kMaxWaitingStreams = 256;
inline constexpr size_t kAssociationQueue = 128;

enum class udpMode : uint8_t { kDatagram = 0, kStream = 1 };

class association;

struct recvTarget {
  std::weak_ptr<association> assoc;
  Addr addr;
  NetAddr net;
};
using recvTargetPtr = std::shared_ptr<const recvTarget>;

// One incoming payload: data[off:] in a buffer it owns, the remote end it came from.
struct receivedPacket {
  std::vector<uint8_t> buf;
  size_t off = 0;
  recvTargetPtr from;
  std::span<const uint8_t> Data() const { return std::span<const uint8_t>(buf).subspan(off); }
};

class connState : public std::enable_shared_from_this<connState> {
 public:
  struct Private {};
  connState(Private, quic::ConnectionPtr conn);
  ~connState();
  // Starts the datagram reader, the unidirectional-stream acceptor and the watcher.
  static std::shared_ptr<connState> newConnState(quic::ConnectionPtr conn);

  // Ends the context, then closes the QUIC connection with code and reason.
  Result<void> closeWithError(uint64_t code, std::string reason);

  Result<uint16_t> allocSendID();
  void releaseSendIDs(std::span<const uint16_t> ids);
  // A control record of the peer: id names addr on assoc (a later one replaces it); the
  // payloads that came first go to assoc in arrival order.
  void storeRecv(uint16_t id, const std::shared_ptr<association>& assoc, Addr addr);
  void removeRecvIDs(const association* assoc, std::span<const uint16_t> ids);
  // A datagram's payload (buf[off:]) for the peer's id.
  void feedDatagram(uint16_t id, std::vector<uint8_t> buf, size_t off);
  // The id's target, once declared; the closed-connection error when the connection ends first.
  awaitable<Result<recvTargetPtr>> waitRecvTarget(uint16_t id);

  const quic::ConnectionPtr& quicConn() const { return quicConn_; }
  const Context& ctx() const { return ctx_; }
  bool Ended() const { return ctx_.Done(); }
  common::net::deadline::Event& done() { return done_; }

  // For tests: what the state holds now.
  size_t undeclaredIDs() const { return undeclared_; }
  size_t waitingStreams() const { return waiting_; }
  size_t pendingOf(uint16_t id) const;

 private:
  struct recvSlot {
    common::net::deadline::Event ready;
    recvTargetPtr target;
    std::vector<std::vector<uint8_t>> pending;  // payloads copied out of their datagrams
  };
  using SlotPtr = std::shared_ptr<recvSlot>;
  SlotPtr slotFor(uint16_t id, bool create);
  static void deliver(const recvTargetPtr& target, std::vector<uint8_t> buf, size_t off);
  awaitable<void> readDatagrams();
  awaitable<void> acceptUniStreams();
  awaitable<void> serveUniStream(quic::StreamPtr s);

  quic::ConnectionPtr quicConn_;
  Context ctx_;
  CancelFunc cancel_;
  Registration doneReg_;
  common::net::deadline::Event done_;
  uint16_t nextID_ = 0;
  std::bitset<65536> activeSend_;
  std::unordered_map<uint16_t, SlotPtr> recv_;
  size_t undeclared_ = 0, waiting_ = 0;
};
using connStatePtr = std::shared_ptr<connState>;

class association final : public PacketConn, public std::enable_shared_from_this<association> {
 public:
  struct Private {};
  association(Private, connStatePtr parent, quic::StreamPtr control, udpMode mode);
  ~association() override;
  // Starts the control reader and the watcher that closes it when the connection ends.
  static std::shared_ptr<association> newAssociation(connStatePtr parent, quic::StreamPtr control, bool streamMode);

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  // The next payload itself (valid until the next read) and its source.
  awaitable<Result<std::pair<std::span<const uint8_t>, NetAddr>>> WaitReadFrom();
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  Result<void> SetDeadline(SteadyTime t) override;
  Result<void> SetReadDeadline(SteadyTime t) override;
  Result<void> SetWriteDeadline(SteadyTime t) override;

  // Without waiting: false when the queue is full or the association closed.
  bool deliver(receivedPacket p);
  bool closed() const { return closed_.Fired(); }
  udpMode mode() const { return mode_; }
  const connStatePtr& parent() const { return parent_; }
  // The association's payloads waiting to be read.
  awaitable<Result<receivedPacket>> next();

 private:
  awaitable<void> readControl();
  awaitable<Result<void>> writeLocked(std::span<const uint8_t> payload, std::span<const uint8_t> addr);

  connStatePtr parent_;
  quic::StreamPtr control_;
  udpMode mode_;
  std::deque<receivedPacket> input_;
  common::net::deadline::Event inputEv_, closed_;
  AsyncMutex mu_;
  std::map<std::string, uint16_t, std::less<>> sendIDs_;
  std::vector<uint16_t> sendIDSet_;
  std::set<uint16_t> recvIDSet_;
  std::map<std::string, quic::StreamPtr, std::less<>> uniStreams_;
  bool closeDone_ = false;
  Result<void> closeErr_;
  deadline readDeadline_, writeDeadline_;
  Registration watch_;
  std::vector<uint8_t> sendBuf_;  // datagram mode: the id and the payload, reused
  receivedPacket current_;        // what WaitReadFrom handed out last
};
using associationPtr = std::shared_ptr<association>;

}  // namespace engine::transport::shadowquic
