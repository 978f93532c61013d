#pragma once
// The Brutal sender of the Hysteria (first version) outbound: 1252-byte datagrams, a 2 ms
// pacer burst, the window over the larger of the latest and smoothed RTT with gain 1.5.

#include <memory>

#include "core/engine/transport/tuic/congestion/brutal.h"

namespace engine::transport::hysteria::congestion {

using BrutalSender = tuic::congestion::brutalSender;
extern const tuic::congestion::BrutalFlavor kBrutalFlavor;

// bps: bytes per second. A rate of 0 would mean a zero window: null, install none.
std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps);

}  // namespace engine::transport::hysteria::congestion
