/*
 * The sending algorithm lives in the shared sender class; this code only supplies the constants
 * that set this variant apart and answers a zero rate with null.
 */
#include "core/engine/transport/tuic/congestion_v2/brutal.h"

namespace engine::transport::tuic::congestion_v2 {

const congestion::BrutalFlavor kBrutalFlavor{
    .max_datagram_size = 1280,
    .pacer_burst = 4 * congestion::kMillisecond,
    .rtt_max_of_latest_and_smoothed = false,
    .window_gain = 2.0,
    .window_floor = true,
    .can_send_at_window = true,
};

std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps) {
  if (bps == 0) return nullptr;
  return std::make_unique<BrutalSender>(bps, kBrutalFlavor);
}

}  // namespace engine::transport::tuic::congestion_v2
