#pragma once
// The Trojan server: on every connection that passed the frame's security layer and carrier
// (optionally inside a Shadowsocks AEAD stream), a password key, a command and a target; then a
// stream for the tunnel, Trojan UDP frames, or an smux session whose streams each carry a
// command and a target of their own.
//
//   auto s = trojan::New(lc, tunnel, additions, record);   // every address serving
//   trojan::Install();                                      // the "trojan" listener kind

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/trojan/trojan.h"

namespace engine::listener::trojan {

using constant::TunnelPtr;

inline constexpr std::string_view kUnprotected =
    "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config";

// The session a 0x7F request runs: smux version 1, 32768-byte frames, no keep-alive, and at
// most this many streams at once (a further one is closed at its opening).
inline constexpr size_t kMaxMuxStreams = 1024;

class Listener final : public frame::Server {
 public:
  Listener(TunnelPtr tunnel, inbound::Additions additions, config::TrojanServer config);

  // Authenticates the connection and serves its request; the connection is closed at the end
  // unless the tunnel took it.
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions) override;
  // One request after the key: on the connection itself or on a stream of a session.
  awaitable<void> handleConn(bool isMux, ConnPtr conn, inbound::Additions additions);

  const config::TrojanServer& Settings() const { return config_; }
  // The user of a key, when it is one of the configured passwords.
  const std::string* UserOf(std::span<const uint8_t> key) const;

 private:
  friend Result<std::shared_ptr<Listener>> Prepare(TunnelPtr, inbound::Additions, config::TrojanServer);
  friend Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig&, TunnelPtr,
                                                                 inbound::Additions, config::TrojanServer);
  awaitable<void> serveUDP(ConnPtr conn, inbound::Additions additions);
  awaitable<void> serveMux(ConnPtr conn, inbound::Additions additions);

  config::TrojanServer config_;
  std::unordered_map<std::string, std::string> keys_;  // key text -> user name
  transport::shadowsocks::core::CipherPtr pickCipher_;
  inboundhandler::ListenerHandlerPtr handler_;
};

// The server with its keys, cipher and handler, nothing opened yet ("empty password" and the
// cipher's error here).
Result<std::shared_ptr<Listener>> Prepare(TunnelPtr tunnel, inbound::Additions additions, config::TrojanServer config);
// Prepare, then every address of config.Listen opened and serving.
Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::TrojanServer config);

// Installs the "trojan" kind of the `listeners` section.
void Install();

}  // namespace engine::listener::trojan
