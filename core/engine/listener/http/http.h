#pragma once
// The HTTP proxy listener: CONNECT tunnels, absolute-URL requests forwarded through a client
// whose upstream connections enter the tunnel, and upgrade requests relayed as they are, with
// optional Basic proxy authentication. Its listener constructor (TLS wrapping, the accept loop
// with the LAN and skip-auth rule) also serves the SOCKS and mixed listeners.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/auth/auth.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/config/auth_server.h"
#include "core/engine/listener/inbound/inbound.h"

namespace engine::listener::http {

using component::auth::AuthStore;
using constant::TunnelPtr;
using inbound::Additions;
using StorePtr = std::shared_ptr<AuthStore>;

// Serves one accepted (and, with TLS, decrypted) connection.
using ConnHandler = std::function<awaitable<void>(ConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions)>;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Listener();
  // The bound socket address ("127.0.0.1:7890").
  std::string Address() const;
  // Stops accepting; running connections go on.
  Result<void> Close();

 private:
  std::shared_ptr<State> s_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// The listener constructor the HTTP, SOCKS and mixed listeners share. `defaults` stands in for
// empty additions (a default listener, to which the LAN lists always apply).
Result<ListenerPtr> NewAuthListener(const inbound::ListenConfig& lc, const config::AuthServer& settings,
                                    TunnelPtr tunnel, Additions additions, Additions defaults, ConnHandler handle);

Result<ListenerPtr> New(std::string address, TunnelPtr tunnel, Additions additions = {});
Result<ListenerPtr> NewWithConfig(const inbound::ListenConfig& lc, const config::AuthServer& settings, TunnelPtr tunnel,
                                  Additions additions = {});

// Serves one client connection until it ends, then closes it, unless it was handed to the
// tunnel, which then owns it.
awaitable<void> HandleConn(ConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions);

// The Basic credentials of a "Proxy-Authorization" value ("" when it is not Basic).
std::string parseBasicProxyAuthorization(std::string_view header);
// user and password; "invalid login" without a colon.
Result<std::pair<std::string, std::string>> decodeBasicProxyAuthorization(std::string_view credentials);

}  // namespace engine::listener::http
