/*
 * Decides whether a name gets its real answer: a non-empty rule list settles it alone, otherwise
 * the Host matchers do, read according to Mode.
 */
#include "core/engine/component/fakeip/skipper.h"

namespace engine::component::fakeip {

bool Skipper::ShouldSkipped(const std::string& host) const {
  if (!Rules.empty()) {
    constant::Metadata m;
    m.Host = host;
    // Neither address resolution nor process lookup: only the name decides.
    const constant::RuleMatchHelper helper;
    for (const auto& rule : Rules) {
      auto r = rule->Match(m, helper);
      // The first match ends the search, whatever its adapter.
      if (r.matched) return r.adapter == "real-ip";
    }
    return false;
  }
  bool matched = false;
  for (const auto& h : Host) {
    if (h->MatchDomain(host)) {
      matched = true;
      break;
    }
  }
  if (Mode == constant::FilterMode::WhiteList) return !matched;
  return matched;
}

}  // namespace engine::component::fakeip
