#pragma once
// The AnyTLS server: on every connection that passed the frame's TLS or security layer, the
// SHA-256 digest of a user's password, a padding block, then a session whose streams each
// name their target as a SOCKS address and go to the shared inbound handler (which also
// serves the UDP-over-TCP and multiplex targets).
//
//   auto s = anytls::New(lc, tunnel, additions, record);   // every address serving
//   anytls::Install();                                      // the "anytls" listener kind

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/transport/anytls/padding.h"

namespace engine::listener::anytls {

using constant::TunnelPtr;

inline constexpr std::string_view kUnprotected =
    "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config";
inline constexpr std::string_view kBadPaddingScheme = "incorrect padding scheme format";
// The client assembles its preface in one buffer of this size, so no honest header is longer.
inline constexpr size_t kMaxHeader = 16384;

// Password digest -> user name.
using UserMap = std::map<std::array<uint8_t, 32>, std::string>;

// Reads a connection's header with exact reads: the digest, the padding length and the
// padding (at most kMaxHeader bytes in all). The user, or nothing for an unknown digest, a
// short header or a read error.
awaitable<std::optional<std::string>> ReadHeader(ConnPtr conn, std::shared_ptr<const UserMap> users);

class Listener final : public frame::Server {
 public:
  Listener(TunnelPtr tunnel, inbound::Additions additions, config::AnyTLSServer config);

  // Authenticates the connection and serves its session until the connection ends.
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions) override;

  const config::AnyTLSServer& Settings() const { return config_; }
  const transport::anytls::PaddingSlotPtr& Padding() const { return padding_; }

 private:
  friend Result<std::shared_ptr<Listener>> Prepare(TunnelPtr, inbound::Additions, config::AnyTLSServer);

  config::AnyTLSServer config_;
  std::shared_ptr<const UserMap> userMap_;
  transport::anytls::PaddingSlotPtr padding_;
  inboundhandler::ListenerHandlerPtr handler_;
};

// The server with its users, scheme and handler, nothing opened yet.
Result<std::shared_ptr<Listener>> Prepare(TunnelPtr tunnel, inbound::Additions additions, config::AnyTLSServer config);
// Prepare, then every address of config.Listen opened and serving.
Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::AnyTLSServer config);

// Installs the "anytls" kind of the `listeners` section.
void Install();

}  // namespace engine::listener::anytls
