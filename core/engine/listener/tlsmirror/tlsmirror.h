#pragma once
// The TLS mirror layer of the protocol servers: `Build` keeps a server's "tlsmirror-config"
// section and the tunnel; its listener mirrors each client's TLS records with the real
// destination (opened through the tunnel) and hands on the hidden stream, and `WrapTunnel`
// gives the tunnel that serves enrolment control connections. The mirror itself is the TLS
// mirror engine's server half, reached through ServerEntries that its package installs at
// start; without them every handshake fails with "tlsmirror server is not available in this
// build".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/net/listener.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/frame/frame.h"

namespace engine::listener::tlsmirror {

using constant::TunnelPtr;

struct DeferInstanceDerivedWriteTime {
  uint32_t BaseNanoseconds = 0;
  uint32_t UniformRandomMultiplierNanoseconds = 0;
};
struct TransportLayerPadding {
  bool Enabled = false;
};
struct ConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
};

struct Config {
  std::string PrimaryKey;  // standard base64 of 32 bytes
  std::string Dest;
  std::string Proxy;
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  DeferInstanceDerivedWriteTime DeferWriteTime;
  TransportLayerPadding Padding;
  std::optional<ConnectionEnrolment> Enrolment;
  bool SequenceWatermarkingEnabled = false;
};

// What one mirrored connection is served with.
struct ServeInput {
  std::string PrimaryKey;
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  uint32_t BaseNanoseconds = 0;
  uint32_t UniformRandomMultiplierNanoseconds = 0;
  bool Padding = false;
  std::optional<ConnectionEnrolment> Enrolment;
  bool SequenceWatermarkingEnabled = false;
};

// The TLS mirror server half. Empty entries: not in this build.
struct ServerEntries {
  std::function<Result<std::vector<uint8_t>>(std::string_view primaryKey)> DecodePrimaryKey;
  std::function<Result<std::string>(std::span<const uint8_t> key)> ServerIdentifierHost;
  // The hidden stream once ready (a bad key closes both connections).
  std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr client, ConnPtr dest, ServeInput)> ServeConnReady;
  // Serves one enrolment control connection to its end.
  std::function<awaitable<Result<void>>(Context, ConnPtr, std::string primaryKey)> ServeEnrollmentControlConnection;
};
void SetServerEntries(ServerEntries entries);
ServerEntries GetServerEntries();

class Builder {
 public:
  Builder(Config c, TunnelPtr tunnel) : config_(std::move(c)), tunnel_(std::move(tunnel)) {}
  // Each accepted connection: the destination opened through the tunnel with the section's
  // proxy, then the mirror; a throwing one is logged with "tlsmirror server panic: %s\n%s".
  common::net::ListenerPtr NewListener(common::net::ListenerPtr l) const;
  // With an enrolment and a key that decodes and names a control host, an enrollmentTunnel
  // over tunnel; in every other case tunnel itself.
  TunnelPtr WrapTunnel(TunnelPtr tunnel) const;
  const Config& Settings() const { return config_; }

 private:
  Config config_;
  TunnelPtr tunnel_;
};
using BuilderPtr = std::shared_ptr<const Builder>;

BuilderPtr Build(const Config& c, TunnelPtr tunnel);

// A tunnel that serves TCP streams to the control host on port 80 as enrolment control and
// passes every other stream and datagram to the tunnel it wraps.
class enrollmentTunnel final : public constant::Tunnel {
 public:
  enrollmentTunnel(TunnelPtr inner, std::string primaryKey, std::string controlHost)
      : inner_(std::move(inner)), primaryKey_(std::move(primaryKey)), controlHost_(std::move(controlHost)) {}
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr metadata) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    inner_->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return inner_->NatTable(); }
  const std::string& ControlHost() const { return controlHost_; }

 private:
  TunnelPtr inner_;
  std::string primaryKey_;
  std::string controlHost_;
};

}  // namespace engine::listener::tlsmirror
