#pragma once
// Matchers over one geo list: domain matchers for a GeoSite list (the succinct group or the
// perfect-hash group, with keyword and regular-expression patterns beside them) and the
// address matcher for a GeoIP list. Immutable once built; shared by every rule naming the list.

#include <memory>
#include <string_view>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/geodata/router/config.h"

namespace engine::component::geodata::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // The number of records the matcher was built from.
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const IP& ip) const = 0;
  virtual int Count() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains);
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr m);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr m);

}  // namespace engine::component::geodata::router
