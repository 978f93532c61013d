#pragma once
// The engine's own connections through the rules: a component that needs a connection (the
// HTTP request function, the protocol servers' fallbacks) gets one end of an in-memory stream,
// or a packet connection, whose far side enters the tunnel as an Inner connection of the
// process "Dravik".

#include <memory>
#include <string>
#include <utility>

#include "core/engine/common/socket/conn.h"
#include "core/engine/constant/adapters.h"

namespace engine::listener::inner {

using constant::TunnelPtr;

// Stores the tunnel and makes the HTTP request function dial through it.
void New(TunnelPtr tunnel);
TunnelPtr CurrentTunnel();

// "tunnel uninitialized" without a tunnel; the host-and-port split error for a bad address.
// source, when given, is the connection's source (the client a server relays for).
Result<ConnPtr> HandleTcp(TunnelPtr tunnel, std::string address, std::string proxy, NetAddr source = {});

struct UDPResult {
  PacketConnPtr conn;
  NetAddr remote;  // the target, with the requested network
};
// "unsupported network %s" for a network other than udp, udp4, udp6; "invalid target address %s".
Result<UDPResult> HandleUdp(TunnelPtr tunnel, std::string network, std::string target, std::string proxy);

// Replies waiting to be read at most; later ones are dropped.
inline constexpr size_t kReadQueue = 128;

}  // namespace engine::listener::inner
