#pragma once
// OpenVPN's reliability layer for control messages: numbers outgoing messages and keeps them
// until acknowledged, resends them on request, acknowledges the server's messages (piggy-backed
// or as standalone P_ACK_V1), delivers the server's messages in order, rejects replayed packets
// when a control cryptor is in use, learns the server's session id from its hard reset and
// parks a server soft reset until the session is ready for it.
//
// Loop-only: what the protocol guards with a mutex here is a section without a suspension.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/openvpn/crypt.h"
#include "core/engine/transport/openvpn/mux.h"

namespace engine::transport::openvpn {

// "parked tls control payload": waitForSoftReset met TLS data and parked it (a signal to the
// caller, not a failure).
extern const Error ErrParkedTLS;

using WallClock = std::function<SystemTime()>;

struct replayState {
  uint32_t time = 0;
  uint32_t highID = 0;
  // Entry k is packet id highID - k: 0 not received, 1 expired, else the Unix nanoseconds at
  // which it was accepted.
  std::array<int64_t, 64> slots{};
  bool seen = false;

  // Marks every entry from the first accepted more than 15 s before now on as expired.
  void reap(int64_t now);
};

class ControlChannel final : public std::enable_shared_from_this<ControlChannel> {
 public:
  static constexpr size_t kPiggyAcks = 4;
  static constexpr size_t kRecentAcks = 8;
  static constexpr uint32_t kRecvWindow = 12;

  ControlChannel(std::shared_ptr<ControlIO> io, ControlCryptorPtr crypt, SessionID local, WallClock clock = {},
                 WallClock replay_clock = {});

  // One reliable message; its message id.
  awaitable<Result<uint32_t>> Send(Context ctx, Opcode op, std::span<const uint8_t> payload);
  // P_CONTROL_HARD_RESET_CLIENT_V3 with tls-crypt-v2, else _V2; empty payload.
  awaitable<Result<void>> SendReset(Context ctx);
  // One standalone P_ACK_V1 when acks are pending.
  awaitable<Result<void>> SendAck(Context ctx);
  // Resends every unacknowledged message once (ascending message id), each with a new packet id.
  awaitable<Result<void>> RetransmitPending(Context ctx);

  void QueueAck(uint32_t id);
  void signalAck();
  // Waits for the ACK flusher's wake-up (a one-slot signal).
  awaitable<Result<void>> WaitAckWake(Context ctx);
  size_t PendingACKs() const { return ack_pending_.size(); }
  size_t PendingReliable() const { return pending_.size(); }
  void MarkReceived(uint32_t id);
  SessionID RemoteSessionID() const { return remote_; }
  SessionID LocalSessionID() const { return local_; }
  uint8_t KeyID() const { return key_id_; }
  uint8_t NextKeyID() const;
  void AdoptKeyID(uint8_t key_id);

  awaitable<Result<ControlPacket>> read(Context ctx, bool soft_reset_mode);
  std::vector<ControlPacket> ReadAll();
  awaitable<Result<ControlPacket>> waitForSoftReset(Context ctx);

  void SetDeadline(SteadyTime t);
  void SetReadDeadline(SteadyTime t);
  void SetWriteDeadline(SteadyTime t);
  void interruptWrite();

  const std::shared_ptr<ControlIO>& io() const { return io_; }
  bool HasCryptor() const { return crypt_ != nullptr; }

  // For tests.
  std::vector<uint32_t> takeAcksLocked(size_t m);
  Result<void> checkReplayLocked(uint32_t p, uint32_t t);
  const std::vector<uint32_t>& lruAcks() const { return lru_acks_; }
  uint32_t sendPacketID() const { return send_packet_id_; }
  void setSendPacketID(uint32_t v) { send_packet_id_ = v; }
  uint32_t sendPacketTime() const { return send_packet_time_; }
  uint32_t recvMessage() const { return recv_message_; }
  size_t recvPendingCount() const { return recv_pending_.size(); }
  bool hasParkedSoftReset() const { return pending_soft_reset_.has_value(); }

 private:
  awaitable<Result<void>> writeControlPacketWithAbort(Context ctx, ControlPacket p, bool first);
  awaitable<Result<void>> writeControlPacketGranted(Context ctx, ControlPacket p, bool first);
  awaitable<Result<Packet>> readRawControlPacket(Context ctx);
  void scheduleWriteDeadlineLocked();
  void cancelWriteGeneration(uint64_t write_gen, uint64_t deadline_gen);
  void finishWrite(uint64_t gen, const std::function<void(Error)>& cancel);
  void stopWriteTimer();
  void fireReadWake();
  void applyAcks(const ControlPacket& p);
  bool validSoftReset(const ControlPacket& p) const;
  bool softResetAccept(const ControlPacket& p) const;
  int64_t replayNow() const;

  std::shared_ptr<ControlIO> io_;
  ControlCryptorPtr crypt_;
  WallClock clock_, replay_clock_;
  AsyncMutex send_gate_;

  uint8_t key_id_ = 0;
  SessionID local_{};
  SessionID remote_{};
  uint32_t send_packet_id_ = 0;
  uint32_t send_packet_time_ = 0;
  uint32_t send_message_ = 0;
  uint32_t recv_message_ = 0;
  std::vector<uint32_t> ack_pending_;
  std::vector<uint32_t> lru_acks_;
  std::map<uint32_t, ControlPacket> pending_;
  std::map<uint32_t, ControlPacket> recv_pending_;
  std::optional<ControlPacket> pending_soft_reset_;
  std::vector<Bytes> parked_tls_;
  SteadyTime read_deadline_{};
  SteadyTime write_deadline_{};
  std::function<void(Error)> write_cancel_;
  Registration write_timer_reg_;
  CancelFunc write_timer_cancel_;
  uint64_t write_deadline_generation_ = 0;
  uint64_t write_generation_ = 0;
  // Fired (cancelled) and replaced whenever the read deadline changes.
  std::pair<Context, CancelFunc> read_wake_;
  bool ack_wake_ = false;
  WaitQueue ack_waiters_;
  replayState rec_replay_;
};
using ControlChannelPtr = std::shared_ptr<ControlChannel>;

}  // namespace engine::transport::openvpn
