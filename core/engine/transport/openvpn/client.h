#pragma once
// One OpenVPN client connection over a packet carrier: the hard reset exchange, TLS over the
// reliable control channel with the server certificate check, key method 2, the push request
// and reply, the first data channel, and then IP packets both ways; and the server's
// renegotiations: a soft reset, a fresh TLS epoch and key method 2 exchange on the same
// control channel, and for a while two data channels, the new one and the retiring one.
//
// Loop-only: what the protocol guards with a reader-writer lock here is a section without a
// suspension point.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/openvpn/config.h"
#include "core/engine/transport/openvpn/controlconn.h"
#include "core/engine/transport/openvpn/data.h"
#include "core/engine/transport/openvpn/keymethod.h"
#include "core/engine/transport/openvpn/push.h"

namespace engine::component::tls::stdtls {
class TLSConn;
struct Config;
}

namespace engine::transport::openvpn {

// The OpenVPN keep-alive payload.
inline constexpr uint8_t kPingPayload[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                              0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
bool IsPingPacket(std::span<const uint8_t> b);

class Client final : public std::enable_shared_from_this<Client> {
 public:
  static constexpr size_t kTLSBufferLimit = 1048576;
  static constexpr size_t kReadChunk = 4096;

  // cfg must be prepared (Prepare) and outlive the client.
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const ClientConfig> cfg, PacketIOPtr io);
  ~Client();

  awaitable<Result<PushReply>> Handshake(Context ctx);
  awaitable<Result<void>> writeDataPacket(Context ctx, std::span<const uint8_t> packet, bool frame);
  // The next IP packet, in a buffer of its own.
  awaitable<Result<Packet>> ReadIPPacket(Context ctx);
  // The next IP packet among those already received, without waiting: none when no queued
  // packet carries one (the next ReadIPPacket waits and reports why the link ended).
  Result<std::optional<Packet>> TryReadIPPacket();
  void Close();
  void failControl(Error err);
  Error LastRekeyError() const { return last_rekey_err_; }
  // Nanoseconds since the client's time base of the last data send / receive.
  int64_t lastSendNano() const { return last_send_nano_; }
  int64_t lastReceiveNano() const { return last_receive_nano_; }
  static int64_t NowNano();

  const std::string& negotiatedCipher() const { return negotiated_cipher_; }
  // The password the next key method 2 record carries (an auth token once the server gave one).
  const std::string& authPassForTest() const { return auth_pass_; }
  const std::optional<PushReply>& pushForTest() const { return push_; }
  // Key ids of the newest, the sending and the retiring data channel (-1: none).
  int dataKeyIDForTest() const { return data_ ? data_->KeyID() : -1; }
  int outboundKeyIDForTest() const { return outbound_key_ ? outbound_key_->KeyID() : -1; }
  int retiringKeyIDForTest() const { return retiring_ ? retiring_->KeyID() : -1; }
  // Installs d as a key exchange would; the clock replaces the monotonic clock of the key
  // switch rules.
  void installDataChannelForTest(std::shared_ptr<DataChannel> d) { installDataChannel(std::move(d)); }
  void stageRetiringWindowForTest(SteadyTime t) { stageRetiringWindow(t); }
  // What the control watcher does when the server's next soft reset arrives.
  void serverSoftResetForTest(SteadyTime t) {
    sendWithNewestOnSoftReset();
    stageRetiringWindow(t);
  }
  void setClockForTest(std::function<SteadyTime()> clock) { clock_ = std::move(clock); }
  Result<std::span<uint8_t>> decryptDataPacketForTest(std::span<uint8_t> p) { return decryptDataPacket(p); }
  Duration transitionWindow() const;
  const ControlChannelPtr& control() const { return control_; }
  const PacketMuxPtr& mux() const { return mux_; }

 private:
  Client() = default;
  awaitable<Result<void>> waitServerReset(Context ctx);
  std::function<void()> retransmitControl(Context ctx, std::function<void(Error)> fail);
  awaitable<Result<std::function<void()>>> startTLSEpoch(Context ctx);
  Result<std::shared_ptr<component::tls::stdtls::Config>> tlsConfig();
  void consumeQueuedControl();
  awaitable<Result<PushReply>> doKeyExchange(Context ctx);
  awaitable<Result<KeyMethod2Record>> readServerKeyMethod(Context ctx);
  awaitable<Result<PushReply>> readPushReply(Context ctx);
  awaitable<Result<size_t>> readTLS(Bytes& buf);
  static awaitable<Result<size_t>> readInto(std::shared_ptr<Conn> reader, Bytes& buf);
  void installDataChannel(std::shared_ptr<DataChannel> d);
  void signalDataChanged();
  bool switchDue(SteadyTime now) const;
  SteadyTime now() const { return clock_ ? clock_() : SteadyClock::now(); }
  bool rekeyOverdue() const { return pending_retiring_expiry_ != SteadyTime{} && now() > pending_retiring_expiry_; }
  static awaitable<void> watchControl(std::weak_ptr<Client> weak, Context run);
  awaitable<Result<void>> renegotiate(ControlPacket p, SteadyTime t);
  awaitable<Result<void>> consumeRekeyPush();
  awaitable<Result<void>> consumeParkedRekeyPush();
  struct TokenRead {
    std::optional<PushReply> reply;
    Bytes rest;
  };
  awaitable<Result<TokenRead>> readTokenPushReply(Bytes leftover, SteadyTime continuation, SteadyTime anchor,
                                                  SteadyTime fallback);
  void applyAuthPendingTimeout(PushReply* r);
  SteadyTime authPendingDeadline() const;
  SteadyTime rekeyWaitDeadline(SteadyTime t) const;
  SteadyTime retiringWindowDeadline(const ControlPacket& p) const;
  void stageRetiringWindow(SteadyTime t);
  // A server soft reset arrived: sending leaves a retiring key for the newest.
  void sendWithNewestOnSoftReset();
  Duration rekeyTimeout() const;
  Error controlOperationError(const Context& ctx) const;
  Result<std::span<uint8_t>> decryptDataPacket(std::span<uint8_t> packet);
  // A received data packet turned into its IP packet; none when it is dropped (or a ping).
  Result<std::optional<Packet>> openDataPacket(Packet p);
  void markSend() { last_send_nano_ = NowNano(); }
  void markReceive() { last_receive_nano_ = NowNano(); }
  static awaitable<void> flushControlACKs(std::shared_ptr<Client> self);

  std::shared_ptr<const ClientConfig> config_;
  bool udp_ = true;
  PacketMuxPtr mux_;
  ControlChannelPtr control_;
  ControlConnPtr control_conn_;
  std::shared_ptr<component::tls::stdtls::TLSConn> tls_conn_;
  SteadyTime control_established_at_{};
  Duration rekey_handshake_timeout_ = std::chrono::seconds(30);
  std::shared_ptr<DataChannel> data_;
  std::shared_ptr<DataChannel> outbound_key_;
  SteadyTime outbound_start_{};
  SteadyTime deferred_until_{};
  SteadyTime pending_deferred_until_{};
  uint8_t pending_deferred_key_id_ = 0;
  bool pending_deferred_set_ = false;
  bool push_continuation_pending_ = false;
  std::shared_ptr<DataChannel> retiring_;
  SteadyTime retiring_expiry_{};
  SteadyTime pending_retiring_expiry_{}, pending_outbound_start_{};
  // The channels that may decrypt, by key id: the current one and the retiring one.
  std::array<std::shared_ptr<DataChannel>, 8> data_by_key_;
  // Cancelled and replaced at every install; writers waiting for a new key watch it.
  std::pair<Context, CancelFunc> data_changed_;
  std::function<SteadyTime()> clock_;
  std::optional<PushReply> push_, push_pending_;
  std::string auth_user_, auth_pass_;
  Bytes leftover_tls_;
  Error last_rekey_err_;
  std::string negotiated_cipher_;
  std::pair<Context, CancelFunc> run_;
  AsyncMutex write_sem_;
  std::atomic<int64_t> last_send_nano_{0}, last_receive_nano_{0};
  std::vector<uint8_t> lzo_scratch_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace engine::transport::openvpn
