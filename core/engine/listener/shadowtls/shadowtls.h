#pragma once
// The ShadowTLS layer of the protocol servers: `New` turns a server's "shadow-tls" section
// into a Builder (the handshake servers with their relay dials, the users, the wildcard
// mode), whose listener lets through only the connections that passed the ShadowTLS server
// handshake. The handshake itself is the ShadowTLS engine's server half, reached through
// ServerEntries that its package installs at start; until then `New` fails with
// "shadow-tls server is not available in this build".
//
//   shadowtls::Install();                          // at start: the frame's shadow-tls entry
//   auto b = shadowtls::New(tunnel, record.ShadowTLS);
//   auto l = (*b)->NewListener(tcp);               // accepts authenticated streams
//   auto user = shadowtls::UserFromConn(stream);   // the version-3 user beneath a stream

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/net/listener.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"

namespace engine::listener::shadowtls {

using constant::TunnelPtr;
using DialFunc = frame::DialFunc;

// A real TLS server the handshake is run against, reached through its relay dial.
struct HandshakeConfig {
  std::string Server;
  DialFunc Dialer;
};
struct User {
  std::string Name;
  std::string Password;
};
enum class WildcardSNI { kOff = 0, kAuthed = 1, kAll = 2 };

// What the engine's settings are made from.
struct ServerConfigInput {
  int Version = 0;
  std::string Password;
  std::vector<User> Users;
  HandshakeConfig Handshake;
  std::map<std::string, HandshakeConfig> HandshakeForServerName;
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::kOff;
};

// The engine's server settings; its own type behind this one.
class ServerConfig {
 public:
  virtual ~ServerConfig() = default;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// The server half of the ShadowTLS engine. Empty entries: not in this build.
struct ServerEntries {
  // The settings, or the engine's refusal (returned unchanged).
  std::function<Result<ServerConfigPtr>(const ServerConfigInput&)> NewServerConfig;
  // The stream of an authenticated client; a refused one is relayed to its handshake server
  // and fails.
  std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr, ServerConfigPtr)> Server;
  // The user a ShadowTLS server connection beneath conn authenticated.
  std::function<std::optional<std::string>(const ConnPtr&)> UserFromConn;
};
// Installing replaces the whole table; it is done at start.
void SetServerEntries(ServerEntries entries);
ServerEntries GetServerEntries();

// "all" is kAll, "authed" kAuthed, every other text (compared exactly) off.
WildcardSNI WildcardMode(std::string_view text);

class Builder {
 public:
  Builder(ServerConfigPtr settings, ServerEntries entries) : settings_(std::move(settings)), entries_(std::move(entries)) {}
  // Each accepted connection passes the ShadowTLS handshake in a task of its own; a throwing
  // one is logged with "shadowtls server panic: %s\n%s".
  common::net::ListenerPtr NewListener(common::net::ListenerPtr l) const;
  const ServerConfigPtr& Settings() const { return settings_; }

 private:
  ServerConfigPtr settings_;
  ServerEntries entries_;
};
using BuilderPtr = std::shared_ptr<const Builder>;

// The handshake records (the per-name map only above version 1), the users, the wildcard
// mode, then the engine's settings.
Result<BuilderPtr> New(TunnelPtr tunnel, const config::ShadowTLS& section);

// The user the layer authenticated beneath conn, when there is one.
std::optional<std::string> UserFromConn(const ConnPtr& conn);

// Makes this builder the frame's "shadow-tls" layer.
void Install();

}  // namespace engine::listener::shadowtls
