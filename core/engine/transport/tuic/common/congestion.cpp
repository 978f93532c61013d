/*
 * Turns a controller name into a congestion sender and swaps it into a connection.
 * NewCongestionController passes the sender its windows in bytes, counted in packets of
 * packet_size or of a fixed 1280 bytes. SetCongestionController supplies the connection's initial
 * packet size and replaces the controller when a sender came back, so a null result leaves the
 * connection untouched.
 */
#include "core/engine/transport/tuic/common/congestion.h"

#include "core/engine/transport/tuic/congestion/bbr_sender.h"
#include "core/engine/transport/tuic/congestion/cubic_sender.h"
#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace engine::transport::tuic::common {

std::unique_ptr<component::quic::CongestionControl> NewCongestionController(std::string_view name, int cwnd,
                                                                            std::string_view bbr_profile,
                                                                            size_t packet_size) {
  if (cwnd == 0) cwnd = 32;
  const auto p = component::quic::ByteCount(packet_size);
  if (name == "cubic" || name == "new_reno") {
    // The initial window is always 32 packets here, whatever cwnd says.
    return congestion::NewCubicSender(name == "new_reno", p, 32 * p, 20000 * p);
  }
  if (name == "bbr_halden_v1") {
    // The initial window counts 1280-byte packets, whatever the packet size.
    return congestion::NewBBRSender(p, component::quic::ByteCount(cwnd) * 1280, 12800000);
  }
  if (name == "bbr" || name == "bbr_halden_v2") {
    // With cwnd 0 and 1252-byte packets the first window is 32 * 1252 = 40064 bytes and the
    // largest 20000 * 1252 = 25040000.
    return congestion_v2::newBbrSender(p, component::quic::ByteCount(cwnd) * p, 20000 * p, bbr_profile);
  }
  return nullptr;
}

void SetCongestionController(component::quic::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbr_profile) {
  auto cc = NewCongestionController(name, cwnd, bbr_profile, conn.InitialPacketSize());
  if (cc) conn.ReplaceCongestionController(std::move(cc));
}

}  // namespace engine::transport::tuic::common
