#pragma once
// SetCongestionController: replaces an established QUIC connection's congestion controller
// by name ("cubic", "new_reno", "bbr", "bbr_halden_v1", "bbr_halden_v2"). The comparison is
// exact; any other name, the empty one too, keeps the connection's default controller.

#include <memory>
#include <string_view>

#include "core/engine/component/quic/connection.h"

namespace engine::transport::tuic::common {

// The sender a name selects for a connection whose initial packet size is packet_size; null
// when the name selects none (the default stays). cwnd is the initial window in packets, 0
// meaning 32.
std::unique_ptr<component::quic::CongestionControl> NewCongestionController(std::string_view name, int cwnd,
                                                                            std::string_view bbr_profile,
                                                                            size_t packet_size);

// Called on the connection's loop right after the dial or accept, before traffic.
void SetCongestionController(component::quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbr_profile);

}  // namespace engine::transport::tuic::common
