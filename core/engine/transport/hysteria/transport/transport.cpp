/*
 * Turns a protocol name into a packet connection and dials QUIC over it. QUICDial first resolves
 * the server through the packet dialer, and the one resolved address serves both as the target of
 * the socket that quicPacketConn opens and as the QUIC peer. Every step returns a Result, and the
 * first error ends the chain and goes to the caller as it is.
 */
#include "core/engine/transport/hysteria/transport/transport.h"

#include "core/engine/transport/hysteria/conns/udp/udp.h"
#include "core/engine/transport/hysteria/conns/wechat/wechat.h"

namespace engine::transport::hysteria::transport {

awaitable<Result<PacketConnPtr>> quicPacketConn(std::string protocol, NetAddr remoteAddr, std::string serverPorts,
                                                obfs::ObfuscatorPtr obfs, std::chrono::nanoseconds hopInterval,
                                                utils::PacketDialerPtr packetDialer) {
  if (protocol.empty() || protocol == "udp") {
    // A port list takes precedence over the single socket. A null obfs is passed on as it is on
    // this path.
    if (!serverPorts.empty()) {
      auto h = co_await conns::udp::ObfsUDPHopClientPacketConn::New(remoteAddr.String(), serverPorts, hopInterval,
                                                                   std::move(obfs), packetDialer);
      if (!h) co_return h.error();
      co_return PacketConnPtr(*h);
    }
    auto pc = co_await packetDialer->ListenPacket(remoteAddr);
    if (!pc) co_return pc.error();
    if (obfs) co_return PacketConnPtr(std::make_shared<conns::udp::ObfsUDPConn>(std::move(*pc), std::move(obfs)));
    co_return *pc;
  }
  if (protocol == "wechat-video") {
    auto pc = co_await packetDialer->ListenPacket(remoteAddr);
    if (!pc) co_return pc.error();
    if (!obfs) obfs = std::make_shared<obfs::DummyObfuscator>();
    co_return PacketConnPtr(conns::wechat::NewObfsWeChatUDPConn(std::move(*pc), std::move(obfs)));
  }
  if (protocol == "faketcp") co_return NewError("faketcp is not supported on this platform");
  co_return Errorf("unsupported protocol: %s", protocol);
}

awaitable<Result<component::quic::ConnectionPtr>> ClientTransport::QUICDial(
    std::string protocol, std::string server, std::string serverPorts,
    std::shared_ptr<const component::tls::utls::Config> tlsConfig, component::quic::Config quicConfig,
    obfs::ObfuscatorPtr obfs, std::chrono::nanoseconds hopInterval, utils::PacketDialerPtr packetDialer) const {
  auto addr = co_await packetDialer->RemoteAddr(server);
  if (!addr) co_return addr.error();
  auto pc = co_await quicPacketConn(std::move(protocol), *addr, std::move(serverPorts), std::move(obfs), hopInterval,
                                    packetDialer);
  if (!pc) co_return pc.error();
  // This overrides the caller's setting, but only in this call's own copy of the configuration.
  quicConfig.early_data = false;
  auto conn = co_await component::quic::Dial(packetDialer->Context(), *pc, *addr, std::move(tlsConfig),
                                             std::move(quicConfig), std::nullopt, true);
  // The result of the close is dropped, so the caller sees why the dial failed.
  if (!conn) {
    (void)(*pc)->Close();
    co_return conn.error();
  }
  co_return *conn;
}

}  // namespace engine::transport::hysteria::transport
