// What a MASQUE server sends: the first input byte chooses the piece size in which the rest
// reaches the capsule reader (an HTTP/2 tunnel's response body, an HTTP/3 request stream);
// the rest is also taken as one HTTP datagram whose payload goes through the packet checks,
// the outgoing rules and the too-big answer.

#include <cstdint>
#include <vector>

#include "core/engine/transport/masque/wire.h"

namespace masque = engine::transport::masque;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0]) + 1;
  std::span<const uint8_t> all(data + 1, size - 1);
  masque::CapsuleReader reader;
  for (size_t at = 0; at < all.size(); at += piece) {
    std::span<const uint8_t> in = all.subspan(at, std::min(piece, all.size() - at));
    bool failed = false;
    while (!in.empty()) {
      const size_t before = in.size();
      auto v = reader.Next(in);
      if (!v) {
        failed = true;
        break;
      }
      if (in.size() > before) __builtin_trap();
      if (*v && (*v)->size() > masque::kMaxDatagramCapsule) __builtin_trap();
    }
    if (failed) break;
  }
  if (auto d = masque::ParseHTTPDatagram(all); d) {
    (void)masque::CheckIncomingPacket(d->payload);
    std::vector<uint8_t> p(d->payload.begin(), d->payload.end());
    const size_t n = p.size();
    (void)masque::PrepareOutgoingPacket(p);
    if (p.size() != n) __builtin_trap();
    auto icmp = masque::ComposePacketTooBig(p, masque::kTunnelMTU);
    if (icmp.size() > masque::kTunnelMTU) __builtin_trap();
  }
  return 0;
}
