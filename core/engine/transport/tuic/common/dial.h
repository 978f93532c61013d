#pragma once
// DialQuic: the QUIC dial of the QUIC-based outbounds. The engine dialer resolves the name,
// applies the IP-version preference and races the addresses; each attempt opens its own
// packet connection through the adapter's dialer and runs one QUIC connection over it, which
// owns that socket. The pair travels through the engine dialer as a quicNetConn, whose stream
// operations must never be called.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/constant/adapters.h"

namespace engine::transport::tuic::common {

struct DialQuicOption {
  // 0-RTT early data: with a kept ticket that allows it the dial returns once 0-RTT keys
  // exist (what goes before the handshake completes can be replayed: callers set this only
  // for replay-safe requests).
  bool Early = false;
  // The length of our connection IDs; 0 leaves the QUIC default.
  int ConnectionIDLength = 0;
};

// The pair of a QUIC connection and the packet connection under it.
class quicNetConn final : public Conn {
 public:
  quicNetConn(component::quic::ConnectionPtr conn, PacketConnPtr pc) : conn_(std::move(conn)), pc_(std::move(pc)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Application code 0 with an empty reason, then the packet connection; the QUIC close's
  // result.
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override;
  Result<void> SetReadDeadline(SteadyTime t) override;
  Result<void> SetWriteDeadline(SteadyTime t) override;
  const component::quic::ConnectionPtr& Connection() const { return conn_; }
  const PacketConnPtr& PacketConn() const { return pc_; }

 private:
  component::quic::ConnectionPtr conn_;
  PacketConnPtr pc_;
};

awaitable<Result<std::pair<PacketConnPtr, component::quic::ConnectionPtr>>> DialQuic(
    Context ctx, std::string address, std::vector<component::dialer::Option> dial_options,
    constant::DialerPtr packet_dialer, std::shared_ptr<const component::tls::utls::Config> tls_settings,
    component::quic::Config quic_settings, DialQuicOption option);

}  // namespace engine::transport::tuic::common
