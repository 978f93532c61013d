/*
 * Declares rules that compare a number of the connection, a port or the DSCP value, with a list of
 * ranges. Each rule keeps the parsed ranges for matching and the text they came from for display,
 * so the two must describe the same list.
 */
#pragma once
// Port and DSCP range kinds.

#include <string>

#include "core/engine/common/utils/ranges.h"
#include "core/engine/rules/common/base.h"

namespace engine::rules::common {

// One class serves three rule kinds; the type given at construction decides which port is
// compared.
class Port final : public Base {
 public:
  // Does no parsing or checking: ranges must already be the parsed form of port, as NewPort
  // ensures.
  Port(std::string port, std::string adapter, constant::RuleType type,
       ::engine::common::utils::IntRanges<uint16_t> ranges)
      : adapter_(std::move(adapter)), port_(std::move(port)), rule_type_(type), port_ranges_(std::move(ranges)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType rule_type_;
  ::engine::common::utils::IntRanges<uint16_t> port_ranges_;
};

// type is SrcPort, DstPort or InPort.
Result<RulePtr> NewPort(std::string port, std::string adapter, constant::RuleType type);

// Trusts its ranges as given; the limit of 63 is enforced in NewDSCP, not here.
class DSCP final : public Base {
 public:
  DSCP(::engine::common::utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override { return {ranges_.Check(m.DSCP), adapter_}; }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  ::engine::common::utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

Result<RulePtr> NewDSCP(std::string payload, std::string adapter);

}  // namespace engine::rules::common
