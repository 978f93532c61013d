/*
 * Collects prefixes as inclusive ranges and answers membership by binary search. Adding only
 * appends, so Merge has to run between the last add and the first IsContain, whose search relies
 * on sorted, disjoint ranges.
 */
#include "core/engine/component/cidr/cidr.h"

#include <algorithm>

namespace engine::component::cidr {
namespace {

IP LastOf(const Prefix& p) {
  auto b = p.Addr().As16();
  int total = p.Addr().Is4() ? 96 + p.Bits() : p.Bits();
  for (int i = 0; i < 16; i++) {
    int keep = total - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0xff : static_cast<uint8_t>(b[i] | (0xff >> keep));
  }
  return p.Addr().Is4() ? IP::V4(b[12], b[13], b[14], b[15]) : IP::From16(b);
}

IP NoZone(const IP& ip) { return ip.Zone().empty() ? ip : ip.WithZone(""); }

}  // namespace

Result<void> IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p) return Errorf("netip.ParsePrefix(%q): invalid prefix", text);
  return AddIpCidr(*p);
}

Result<void> IpCidrSet::AddIpCidr(const Prefix& prefix) {
  if (!prefix.IsValid()) return Errorf("not valid ipcidr range: %s", prefix.String());
  Prefix m = prefix.Masked();
  rr_.push_back({NoZone(m.Addr()), NoZone(LastOf(m))});
  return Ok();
}

Result<void> IpCidrSet::Merge() {
  std::sort(rr_.begin(), rr_.end(), [](const IpRange& a, const IpRange& b) { return a.from < b.from; });
  std::vector<IpRange> out;
  for (const auto& r : rr_) {
    if (!out.empty() && out.back().to.Is4() == r.from.Is4()) {
      IP next = out.back().to.Next();
      // Overlapping, or touching (the next address after the last range starts this one).
      if (!(out.back().to < r.from) || (next.IsValid() && next == r.from)) {
        // A range that lies inside the previous one must not shorten it.
        if (out.back().to < r.to) out.back().to = r.to;
        continue;
      }
    }
    out.push_back(r);
  }
  rr_ = std::move(out);
  return Ok();
}

bool IpCidrSet::IsContain(const IP& raw) const {
  if (!raw.IsValid()) return false;
  IP ip = NoZone(raw);
  // Finds the first range that starts after ip; as ranges are disjoint, only the one before it can
  // hold ip.
  auto it = std::upper_bound(rr_.begin(), rr_.end(), ip, [](const IP& v, const IpRange& r) { return v < r.from; });
  if (it == rr_.begin()) return false;
  --it;
  return it->from.Is4() == ip.Is4() && !(it->to < ip);
}

}  // namespace engine::component::cidr
