#pragma once
// The legacy Shadowsocks server: the methods of the engine's own cipher table (the stream
// ciphers, the AEAD ciphers under their table names, "dummy"), for every method name the
// method library does not serve. Streams carry the target's SOCKS address and then the
// payload; each datagram is a SOCKS address and a payload, and so is each reply.
//
//   SetLegacyConstructor(legacy::New);   // done by Install()

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/listener.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"

namespace engine::listener::shadowsocks::legacy {

using constant::TunnelPtr;

class UDPListener {
 public:
  explicit UDPListener(PacketConnPtr socket) : packetConn_(std::move(socket)) {}
  Result<void> Close() {
    closed_.store(true);
    return packetConn_->Close();
  }
  NetAddr LocalAddr() const { return packetConn_->LocalAddr(); }
  bool Closed() const { return closed_.load(); }

 private:
  PacketConnPtr packetConn_;
  std::atomic<bool> closed_{false};
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

class Listener final : public config::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(config::ShadowsocksServer config) : config_(std::move(config)) {}
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  Result<void> Close() override;
  std::string Config() const override { return config::RecordString(config_); }
  // Reads the target under the head bound and hands the stream to the tunnel; a stream whose
  // target cannot be read is closed.
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions);

 private:
  friend Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig&, config::ShadowsocksServer,
                                                                TunnelPtr, inbound::Additions);
  static awaitable<void> AcceptLoop(std::weak_ptr<Listener> weak, common::net::ListenerPtr l);

  std::atomic<bool> closed_{false};
  config::ShadowsocksServer config_;
  std::vector<common::net::ListenerPtr> listeners_;
  std::vector<UDPListenerPtr> udpListeners_;
  transport::shadowsocks::core::CipherPtr pickCipher_;
  inboundhandler::ListenerHandlerPtr handler_;
  std::function<ConnPtr(ConnPtr)> simpleObfs_;
  frame::LayerPtr layer_;
  TunnelPtr tunnel_;
  inbound::Additions additions_;
};

// The datagram relay of one address: each datagram with a readable address enters the tunnel.
Result<UDPListenerPtr> NewUDP(std::string address, const inbound::ListenConfig& lc,
                              transport::shadowsocks::core::CipherPtr pickCipher, TunnelPtr tunnel,
                              inbound::Additions additions);

// Splits the SOCKS address off a datagram and hands the rest to the tunnel; a datagram
// without one is dropped (its buffer released).
void handleSocksUDP(common::net::packet::EnhancePacketConnPtr pc, const TunnelPtr& tunnel, common::buf::Buffer data,
                    NetAddr from, const inbound::Additions& additions);

Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc,
                                                       config::ShadowsocksServer record, TunnelPtr tunnel,
                                                       inbound::Additions additions);

}  // namespace engine::listener::shadowsocks::legacy
