#pragma once
// The Shadowsocks server: "none", the AEAD and the 2022 methods through the method library's
// service, over TCP (behind an optional ShadowTLS, Restls or JLS layer and simple-obfs) and
// UDP on every address; every other method name goes to the legacy server.
//
//   auto s = shadowsocks::New(lc, record, tunnel, additions);   // every address serving
//   shadowsocks::Install();   // the "shadowsocks" and "snell" kinds and the ss-config server

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/listener.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/transport/shadowsocks/method/service.h"

namespace engine::listener::shadowsocks {

using constant::TunnelPtr;
using MultiAddrListenerPtr = std::shared_ptr<config::MultiAddrListener>;

// The UDP session timeout the service is given, in seconds.
inline constexpr int kUDPTimeoutSeconds = 300;

using Constructor = std::function<Result<MultiAddrListenerPtr>(const inbound::ListenConfig& lc,
                                                               config::ShadowsocksServer record, TunnelPtr tunnel,
                                                               inbound::Additions additions)>;
// The server of every other method name (the legacy one, with the engine's own ciphers).
// Until one is installed those names fail with "legacy shadowsocks server is not available in
// this build".
void SetLegacyConstructor(Constructor make);

class Listener final : public config::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(config::ShadowsocksServer config) : config_(std::move(config)) {}
  ~Listener() override;

  // Stream listeners first, then the UDP sockets.
  std::vector<std::string> AddrList() const override;
  // Closes every stream listener, then every UDP socket; the last failure is the result.
  Result<void> Close() override;
  std::string Config() const override { return config::RecordString(config_); }

  // Serves one accepted stream (the layer's user, simple-obfs, then the service); a stream the
  // service refuses is closed.
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions);

  const transport::shadowsocks::method::ServicePtr& Service() const { return service_; }

 private:
  friend Result<MultiAddrListenerPtr> New(const inbound::ListenConfig&, config::ShadowsocksServer, TunnelPtr,
                                          inbound::Additions);
  static awaitable<void> AcceptLoop(std::weak_ptr<Listener> weak, common::net::ListenerPtr l);
  static awaitable<void> ReadPackets(std::weak_ptr<Listener> weak, PacketConnPtr pc);

  std::atomic<bool> closed_{false};
  config::ShadowsocksServer config_;
  std::vector<common::net::ListenerPtr> listeners_;
  std::vector<PacketConnPtr> udpListeners_;
  transport::shadowsocks::method::ServicePtr service_;
  std::function<ConnPtr(ConnPtr)> simpleObfs_;
  frame::LayerPtr layer_;
};

// Options of the service the next New makes (tests: a fake idle clock, no sweeping task).
void SetServiceOptionsForTest(std::function<void(transport::shadowsocks::method::ServiceOptions&)> edit);

Result<MultiAddrListenerPtr> New(const inbound::ListenConfig& lc, config::ShadowsocksServer record, TunnelPtr tunnel,
                                 inbound::Additions additions);

// Installs the "shadowsocks" and "snell" kinds of the `listeners` section and the server of
// `ss-config`.
void Install();

}  // namespace engine::listener::shadowsocks
