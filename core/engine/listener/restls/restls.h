#pragma once
// The Restls layer of the protocol servers: `New` turns a server's "res-tls" section into the
// Restls engine's server settings (the imitated server, password, script, record length, rate
// limit and the relay dial). No Restls engine is in this build (the protocol has no published
// wire format to build one from), so an enabled section fails the server's start with
// "res-tls server is not available in this build" until an engine installs its handshake.

#include <functional>
#include <memory>
#include <string>

#include "core/engine/common/net/listener.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"

namespace engine::listener::restls {

using constant::TunnelPtr;

// The engine's server settings.
struct ServerConfig {
  std::string ServerName;  // the imitated server, also where refused clients go
  std::string Password;
  std::string Script;
  int MinRecordLen = 0;
  uint64_t RateLimit = 0;
  frame::DialFunc Dialer;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// The Restls engine's server handshake: the Restls connection of an authenticated client.
using ServerFunc = std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr, ServerConfigPtr)>;
void SetServer(ServerFunc server);
ServerFunc GetServer();

class Builder {
 public:
  explicit Builder(ServerConfigPtr settings) : settings_(std::move(settings)) {}
  // Each accepted connection passes the handshake of server in a task of its own; a throwing
  // one is logged with "restls server panic: %s\n%s".
  common::net::ListenerPtr NewListener(common::net::ListenerPtr l, ServerFunc server) const;
  const ServerConfigPtr& Settings() const { return settings_; }

 private:
  ServerConfigPtr settings_;
};
using BuilderPtr = std::shared_ptr<const Builder>;

// Cannot fail.
BuilderPtr New(TunnelPtr tunnel, const config::ResTLS& section);

// Makes this builder the frame's "res-tls" layer.
void Install();

}  // namespace engine::listener::restls
