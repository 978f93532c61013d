#pragma once
// The Hysteria client's way to its server: the packet carrier chosen by the protocol name
// (plain UDP, XPlus, port hopping, the video-call header) and one QUIC connection over it,
// which owns the carrier.

#include <chrono>
#include <memory>
#include <string>

#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"
#include "core/engine/transport/hysteria/utils/utils.h"

namespace engine::transport::hysteria::transport {

// The carrier for a protocol: "" or "udp" (hopping when serverPorts is set, else one socket,
// obfuscated when obfs is set), "wechat-video" (one socket with the header; the port list is
// ignored), "faketcp" and anything else refused.
awaitable<Result<PacketConnPtr>> quicPacketConn(std::string protocol, NetAddr remoteAddr, std::string serverPorts,
                                                obfs::ObfuscatorPtr obfs, std::chrono::nanoseconds hopInterval,
                                                utils::PacketDialerPtr packetDialer);

class ClientTransport {
 public:
  // Resolves server, builds the carrier and dials QUIC over it (no early data); a failed
  // dial closes the carrier.
  awaitable<Result<component::quic::ConnectionPtr>> QUICDial(std::string protocol, std::string server,
                                                              std::string serverPorts,
                                                              std::shared_ptr<const component::tls::utls::Config> tlsConfig,
                                                              component::quic::Config quicConfig,
                                                              obfs::ObfuscatorPtr obfs, std::chrono::nanoseconds hopInterval,
                                                              utils::PacketDialerPtr packetDialer) const;
};

inline const ClientTransport DefaultClientTransport{};

}  // namespace engine::transport::hysteria::transport
