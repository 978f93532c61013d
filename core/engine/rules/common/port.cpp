/*
 * Builds and matches the numeric range rules. The factories parse the range text first and create
 * a rule only from a valid list, so matching needs no error handling.
 */
#include "core/engine/rules/common/port.h"

#include "core/engine/rules/common/ipcidr.h"

namespace engine::rules::common {

namespace utils = ::engine::common::utils;

MatchResult Port::Match(Metadata& m, const RuleMatchHelper&) {
  // The destination port is the default; the other two kinds replace it.
  uint16_t port = m.DstPort;
  if (rule_type_ == constant::RuleType::SrcPort) port = m.SrcPort;
  if (rule_type_ == constant::RuleType::InPort) port = m.InPort;
  for (const auto& r : port_ranges_) {
    if (r.Contains(port)) return {true, adapter_};
  }
  return {false, adapter_};
}

Result<RulePtr> NewPort(std::string port, std::string adapter, constant::RuleType type) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(port);
  if (!ranges) return Errorf("%w, %w", ErrPayload, ranges.error());
  // An empty list would make a rule that can never match, so it is refused.
  if (ranges->empty()) return ErrPayload;
  return RulePtr(std::make_shared<Port>(std::move(port), std::move(adapter), type, std::move(*ranges)));
}

Result<RulePtr> NewDSCP(std::string payload, std::string adapter) {
  auto ranges = utils::NewUnsignedRanges<uint8_t>(payload);
  if (!ranges) return Errorf("parse DSCP rule fail: %w", ranges.error());
  for (const auto& r : *ranges) {
    // uint8_t admits up to 255, but DSCP is a six-bit field, so 63 (2^6 - 1) is the highest end
    // accepted.
    if (r.End() > 63) return NewError("DSCP couldn't be negative or exceed 63");
  }
  return RulePtr(std::make_shared<DSCP>(std::move(*ranges), std::move(payload), std::move(adapter)));
}

}  // namespace engine::rules::common
