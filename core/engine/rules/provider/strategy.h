#pragma once
// Strategies hold one rule provider's content in a structure that fits its behaviour: domain
// patterns in a succinct set, IP prefixes in merged ranges, or whole rule lines. A load always
// fills a fresh strategy completely before the provider takes it, so matchers never see a
// half-filled one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/component/cidr/cidr.h"
#include "core/engine/component/trie/domain_set.h"
#include "core/engine/rules/common/parse.h"

namespace engine::rules::provider {

using adapter::provider::RuleBehavior;
using adapter::provider::RuleFormat;
using rules::common::ParseRuleFunc;

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  virtual void Reset() = 0;
  // One entry; problems are logged and the entry skipped.
  virtual void Insert(const std::string& line) = 0;
  virtual void FinishInsert() = 0;
  virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

// Strategies that read the binary rule-set body.
class MrsRuleStrategy {
 public:
  virtual ~MrsRuleStrategy() = default;
  virtual Result<void> FromMrs(component::trie::BinReader& r, int64_t count) = 0;
};

class DomainStrategy final : public RuleStrategy, public MrsRuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& line) override;
  void FinishInsert() override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  Result<void> FromMrs(component::trie::BinReader& r, int64_t count) override;
  // None when the strategy holds no pattern.
  const component::trie::DomainSetPtr& DomainSet() const { return domainSet_; }

 private:
  int64_t count_ = 0;
  component::trie::DomainSetBuilder domainSetBuilder_;
  component::trie::DomainSetPtr domainSet_;
};

class IPCidrStrategy final : public RuleStrategy, public MrsRuleStrategy {
 public:
  IPCidrStrategy() : cidrSet_(std::make_shared<component::cidr::IpCidrSet>()) {}
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& line) override;
  void FinishInsert() override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  Result<void> FromMrs(component::trie::BinReader& r, int64_t count) override;
  // The merged set, for the configuration layer.
  std::shared_ptr<const component::cidr::IpCidrSet> ToIpCidr() const { return cidrSet_; }

 private:
  int64_t count_ = 0;
  std::shared_ptr<component::cidr::IpCidrSet> cidrSet_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& line) override;
  void FinishInsert() override {}
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  const std::vector<constant::RulePtr>& Rules() const { return rules_; }

 private:
  std::vector<constant::RulePtr> rules_;
  int64_t count_ = 0;
  ParseRuleFunc parse_;
};

std::shared_ptr<DomainStrategy> NewDomainStrategy();
std::shared_ptr<IPCidrStrategy> NewIPCidrStrategy();
std::shared_ptr<ClassicalStrategy> NewClassicalStrategy(ParseRuleFunc parse);
// A fresh strategy for the behaviour; none for a behaviour outside the three.
RuleStrategyPtr NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse);

// Fills the strategy from a file's or download's bytes in the given format.
Result<RuleStrategyPtr> rulesParse(std::string_view bytes, RuleStrategyPtr strategy, RuleFormat format);
// Fills the strategy from an inline list; elements are taken as they are (not trimmed).
RuleStrategyPtr rulesParseInline(const std::vector<std::string>& entries, RuleStrategyPtr strategy);
// The binary form: a Zstandard stream holding the header and the behaviour's body.
Result<RuleStrategyPtr> rulesMrsParse(std::string_view bytes, RuleStrategyPtr strategy);
// The IP body of the binary form; ranges must be valid, ascending and disjoint.
Result<std::shared_ptr<component::cidr::IpCidrSet>> ReadIpCidrSet(component::trie::BinReader& r);

}  // namespace engine::rules::provider
