/*
 * Fixes the parameters with which this transport runs the shared Brutal sender and builds senders
 * from them.
 */
#include "core/engine/transport/hysteria/congestion/brutal.h"

namespace engine::transport::hysteria::congestion {

const tuic::congestion::BrutalFlavor kBrutalFlavor{
    .max_datagram_size = 1252,
    .pacer_burst = 2 * tuic::congestion::kMillisecond,
    .rtt_max_of_latest_and_smoothed = true,
    .window_gain = 1.5,
    .window_floor = false,
    .can_send_at_window = false,
};

std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps) {
  // The caller has to test for null before installing the result.
  if (bps == 0) return nullptr;
  return std::make_unique<BrutalSender>(bps, kBrutalFlavor);
}

}  // namespace engine::transport::hysteria::congestion
