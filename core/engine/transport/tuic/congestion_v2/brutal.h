#pragma once
// The Brutal sender of the ShadowQUIC client and server: 1280-byte datagrams, a 4 ms pacer
// burst, the window over the smoothed RTT with gain 2 and at least one datagram.

#include <memory>

#include "core/engine/transport/tuic/congestion/brutal.h"

namespace engine::transport::tuic::congestion_v2 {

using BrutalSender = congestion::brutalSender;
extern const congestion::BrutalFlavor kBrutalFlavor;

// bps: bytes per second. A rate of 0 would mean a zero window: null, install none.
std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps);

}  // namespace engine::transport::tuic::congestion_v2
