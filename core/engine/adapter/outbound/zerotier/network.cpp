/*
 * Pure decisions over network configurations, with no state kept between calls. NeedsNewDevice
 * compares the old and the next configuration through SamePrefixes and effectiveMTU, so another
 * name, route or name server alone asks for no new device. The remaining helpers prepare what the
 * resolver over the network needs.
 */
#include "core/engine/adapter/outbound/zerotier/network.h"

#include <algorithm>

namespace engine::adapter::outbound::zerotier {

uint32_t effectiveMTU(uint32_t m, uint32_t option) {
  if (m == 0) m = kZeroTierDefaultMTU;
  m = std::clamp<uint32_t>(m, 1280, 10000);
  // The cap comes after the clamp, so an option below 1280 is kept as it is.
  if (option != 0 && option < m) m = option;
  return m;
}

bool SamePrefixes(const std::vector<Prefix>& a, const std::vector<Prefix>& b) {
  if (a.size() != b.size()) return false;
  std::vector<bool> used(b.size());
  for (const auto& p : a) {
    bool found = false;
    for (size_t i = 0; i < b.size() && !found; i++) {
      // Marking b[i] used gives a multiset match: {A, A} against {A, B} fails at the second A.
      if (!used[i] && b[i].Addr() == p.Addr() && b[i].Bits() == p.Bits()) used[i] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

bool NeedsNewDevice(bool haveOld, const NetworkConfig& old, const NetworkConfig& next, uint32_t option) {
  if (!haveOld) return true;
  if (!SamePrefixes(old.AssignedAddresses, next.AssignedAddresses)) return true;
  return effectiveMTU(old.MTU, option) != effectiveMTU(next.MTU, option);
}

std::vector<std::string> ControllerDNSTexts(const std::vector<AddrPort>& servers) {
  std::vector<std::string> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back(s.Port() == 0 ? s.Addr().String() : s.String());
  return out;
}

bool HasIPv6(const std::vector<Prefix>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [](const Prefix& p) { return p.Addr().Unmap().Is6(); });
}

}  // namespace engine::adapter::outbound::zerotier
