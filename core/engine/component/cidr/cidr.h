#pragma once
// A set of IP prefixes merged into sorted, disjoint ranges for logarithmic containment tests.

#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace engine::component::cidr {

struct IpRange {
  IP from, to;  // inclusive, same family
};

class IpCidrSet {
 public:
  Result<void> AddIpCidrForString(std::string_view text);
  Result<void> AddIpCidr(const Prefix& prefix);
  // Sorts and joins overlapping and adjacent ranges; IPv4 before IPv6.
  Result<void> Merge();
  // Zones are ignored; an IPv4-mapped IPv6 address is not its IPv4 address here.
  bool IsContain(const IP& ip) const;
  bool MatchIp(const IP& ip) const { return !rr_.empty() && IsContain(ip); }
  bool IsEmpty() const { return rr_.empty(); }
  const std::vector<IpRange>& Ranges() const { return rr_; }
  // Ranges already in merged form, as a binary rule set stores them.
  void SetMergedRanges(std::vector<IpRange> rr) { rr_ = std::move(rr); }

 private:
  std::vector<IpRange> rr_;
};

}  // namespace engine::component::cidr
