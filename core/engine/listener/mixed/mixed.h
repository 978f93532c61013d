#pragma once
// The mixed listener: HTTP, SOCKS4 and SOCKS5 clients on one TCP port, told apart by the first
// byte (of the decrypted stream, behind TLS). Its UDP side is a SOCKS relay made beside it.

#include "core/engine/listener/socks/socks.h"

namespace engine::listener::mixed {

using http::Additions;
using http::ListenerPtr;
using http::StorePtr;
using http::TunnelPtr;

Result<ListenerPtr> New(std::string address, TunnelPtr tunnel, Additions additions = {});
Result<ListenerPtr> NewWithConfig(const inbound::ListenConfig& lc, const config::AuthServer& settings, TunnelPtr tunnel,
                                  Additions additions = {});
awaitable<void> handleConn(ConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions);

}  // namespace engine::listener::mixed
