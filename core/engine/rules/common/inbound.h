/*
 * Holds the values a connection's arrival data is compared with, together with the adapter to
 * report. The constructors store what they get without checking it, so rules should be made
 * through the New functions, which parse the text and can return an error. After construction the
 * members do not change. Match reads the connection and leaves the helper unused, so these kinds
 * ask for no address resolution.
 */
#pragma once
// Kinds that look at how the connection arrived: network, inbound name, type and user, and the
// name a Rematch outbound gave it.

#include <string>
#include <vector>

#include "core/engine/rules/common/base.h"

namespace engine::rules::common {

class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override { return {m.NetWork == network_, adapter_}; }
  // Made from the enum value and not from the configured text, so the original spelling is not
  // kept.
  std::string Payload() const override { return std::string(constant::ToString(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

Result<RulePtr> NewNetworkType(std::string_view network, std::string adapter);

// InName, InUser and RematchName: the connection's field equals one of the names.
class NameList final : public Base {
 public:
  // Selects which Metadata field is compared and which rule type is reported, so one class can
  // serve three kinds.
  enum Field { kInName, kInUser, kRematchName };
  NameList(Field field, std::vector<std::string> names, std::string adapter, std::string payload)
      : field_(field), names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override;

 private:
  Field field_;
  std::vector<std::string> names_;
  std::string adapter_;
  // The text as configured, kept beside the split names so that Payload() need not join them
  // again.
  std::string payload_;
};

Result<RulePtr> NewInName(std::string payload, std::string adapter);
Result<RulePtr> NewInUser(std::string payload, std::string adapter);
Result<RulePtr> NewRematchName(std::string payload, std::string adapter);

class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper&) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  // May hold a type twice, for example when both "socks" and "socks5" are listed; the search stops
  // at the first hit, so the result is the same.
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};

Result<RulePtr> NewInType(std::string payload, std::string adapter);

}  // namespace engine::rules::common
