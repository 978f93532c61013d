#pragma once
// The version 5 client session: proxied TCP connections as bidirectional streams opened with a
// Connect, UDP associations as packet connections, over one QUIC connection authenticated by a
// token the connection's TLS exporter derives from the UUID and the password.

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/engine/transport/tuic/types/session.h"
#include "core/engine/transport/tuic/v5/packet.h"

namespace engine::transport::tuic::v5 {

struct ClientOption {
  std::array<uint8_t, 16> Uuid{};
  std::string Password;
  types::UdpRelayMode UdpRelayMode = types::UdpRelayMode::Native;
  int MaxUdpRelayPacketSize = MaxFragmentPayloadV5;
  int64_t MaxOpenStreams = 100;
};

class clientImpl final : public types::Session {
 public:
  clientImpl(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dialFn)
      : Session(std::move(dialFn), udp, option->MaxOpenStreams), option_(std::move(option)) {}

  awaitable<Result<ConnPtr>> DialContext(Context ctx, constant::Metadata metadata);
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, constant::Metadata metadata);
  size_t Associations() const { return udpInputMap_.size(); }

 protected:
  void OnNewConn(const ConnectionPtr& conn) override;
  void CloseInputs() override;
  std::string_view Name() const override { return "TuicV5"; }

 private:
  void onPacketBytes(const ConnectionPtr& conn, std::vector<uint8_t> bytes, types::UdpRelayMode mode) override;

 private:
  static awaitable<void> sendAuthentication(std::shared_ptr<clientImpl> self, ConnectionPtr conn);

  std::shared_ptr<const ClientOption> option_;
  std::unordered_map<uint16_t, std::shared_ptr<quicStreamPacketConn::Queue>> udpInputMap_;
};

using Client = types::ClientHandle<clientImpl>;

std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dialFn);

}  // namespace engine::transport::tuic::v5
