#pragma once
// The JLS layer of the protocol servers: `New` turns a server's "jls-config" section into a
// Builder whose listener lets through only the TLS connections of clients that proved a JLS
// user; a client that fails is relayed to the section's destination by the engine. The JLS
// server itself is reached through ServerEntries that its package installs at start; until
// then `New` fails with "jls server is not available in this build".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/net/listener.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"

namespace engine::listener::jls {

using constant::TunnelPtr;
using DialFunc = frame::DialFunc;

struct User {
  std::string Name;
  std::string Password;
};

// What the engine's settings are made from.
struct ServerConfigInput {
  std::string ServerName;
  std::string Dest;
  std::vector<User> Users;
  uint64_t RateLimit = 0;  // bytes per second of the relay; 0: none
  DialFunc Dialer;
  std::optional<std::vector<std::string>> ALPN;  // absent: the engine's own list
};

class ServerConfig {
 public:
  virtual ~ServerConfig() = default;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// The JLS server half. Empty entries: not in this build.
struct ServerEntries {
  std::function<Result<ServerConfigPtr>(const ServerConfigInput&)> NewServerConfig;
  std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr, ServerConfigPtr)> Server;
  std::function<std::optional<std::string>(const ConnPtr&)> UserFromConn;
};
void SetServerEntries(ServerEntries entries);
ServerEntries GetServerEntries();

class Builder {
 public:
  Builder(ServerConfigPtr settings, ServerEntries entries) : settings_(std::move(settings)), entries_(std::move(entries)) {}
  // Each accepted connection passes the JLS handshake in a task of its own; a throwing one is
  // closed without a log line.
  common::net::ListenerPtr NewListener(common::net::ListenerPtr l) const;
  const ServerConfigPtr& Settings() const { return settings_; }

 private:
  ServerConfigPtr settings_;
  ServerEntries entries_;
};
using BuilderPtr = std::shared_ptr<const Builder>;

// The users, then the engine's settings with the section's name, destination, rate limit,
// relay dial and ALPN list; the engine's refusal is returned unchanged.
Result<BuilderPtr> New(TunnelPtr tunnel, const config::JLSConfig& section);

std::optional<std::string> UserFromConn(const ConnPtr& conn);

// Makes this builder the frame's "jls" layer.
void Install();

}  // namespace engine::listener::jls
