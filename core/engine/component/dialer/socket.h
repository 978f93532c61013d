#pragma once
// Internal to the dialer: opening and connecting a stream socket by hand, so that multipath
// TCP (a socket of its own protocol) and fast open (early data in the SYN) are possible.

#include <span>
#include <string>

#include "core/engine/component/dialer/dialer.h"

namespace engine::component::dialer::internal {

// Connects to remote; network is the dial's network ("tcp", "tcp4", ...). With fast open
// the early bytes leave with the connection opening.
awaitable<Result<ConnPtr>> ConnectStream(Context ctx, StdDialer d, std::string network, AddrPort remote,
                                         std::span<const uint8_t> early);
// Whether the kernel takes TCP_FASTOPEN_CONNECT.
bool ProbeFastOpen();

}  // namespace engine::component::dialer::internal
