#pragma once
// Rule providers: each entry of the configuration's "rule-providers" mapping becomes a named
// provider whose content (domain patterns, IP prefixes or rule lines) comes from a local
// file, an HTTP download or an inline list, and is refreshed by a fetcher. The RULE-SET rule
// refers to a provider by name through the tunnel's current provider map.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/fetcher.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/adapter/provider/provider.h"
#include "core/engine/rules/provider/strategy.h"

namespace engine::rules::provider {

namespace P = adapter::provider;

// Gives the bundle source of a member path; none for the empty path.
using BundleOpener = std::function<P::BundleFile(const std::string& path_in_bundle)>;

// The tunnel the RULE-SET rule and the update callbacks use; set before providers are parsed.
void SetTunnel(P::TunnelPtr tunnel);
P::TunnelPtr GetTunnel();

class baseProvider {
 public:
  baseProvider(RuleBehavior behavior, RuleStrategyPtr strategy) : behavior_(behavior), strategy_(std::move(strategy)) {}
  RuleBehavior behavior() const { return behavior_; }
  RuleStrategyPtr strategy() const { return strategy_.load(); }
  // Replaced as one unit: a matcher sees the old or the new strategy, each complete.
  void setStrategy(RuleStrategyPtr s) { strategy_.store(std::move(s)); }
  int64_t count() const;
  bool match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const;

 private:
  const RuleBehavior behavior_;
  std::atomic<RuleStrategyPtr> strategy_;
};

// A provider over a file or HTTP vehicle. Releasing the last reference (or Close) stops its
// fetcher's refresh loop and file watcher.
class RuleSetProvider final : public P::RuleProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  using RuleFetcher = P::Fetcher<RuleStrategyPtr>;
  RuleSetProvider(RuleBehavior behavior, RuleFormat format, RuleStrategyPtr strategy)
      : base_(behavior, std::move(strategy)), format_(format) {}
  ~RuleSetProvider() override;

  awaitable<Result<void>> Initial() override;
  std::string Name() const override { return fetcher_->Name(); }
  P::ProviderType Type() const override { return P::ProviderType::Rule; }
  awaitable<Result<void>> Update() override;
  P::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  RuleBehavior Behavior() const override { return base_.behavior(); }
  int64_t Count() const override { return base_.count(); }
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override {
    return base_.match(metadata, helper);
  }
  std::shared_ptr<const void> Strategy() const override { return base_.strategy(); }
  std::string MarshalJSON() const override;
  Result<void> Close();

  RuleFormat Format() const { return format_; }
  const std::shared_ptr<RuleFetcher>& Fetcher() const { return fetcher_; }

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string, RuleBehavior, RuleFormat, Duration,
                                                              P::VehiclePtr, P::BundleFile, ParseRuleFunc,
                                                              std::vector<std::string>);
  baseProvider base_;
  const RuleFormat format_;
  std::shared_ptr<RuleFetcher> fetcher_;
};

class InlineProvider final : public P::RuleProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload, ParseRuleFunc parse);

  awaitable<Result<void>> Initial() override { co_return Ok(); }
  std::string Name() const override { return name_; }
  P::ProviderType Type() const override { return P::ProviderType::Rule; }
  awaitable<Result<void>> Update() override;
  P::VehicleType VehicleType() const override { return P::VehicleType::Inline; }
  RuleBehavior Behavior() const override { return base_.behavior(); }
  int64_t Count() const override { return base_.count(); }
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override {
    return base_.match(metadata, helper);
  }
  std::shared_ptr<const void> Strategy() const override { return base_.strategy(); }
  std::string MarshalJSON() const override;

 private:
  baseProvider base_;
  const std::string name_;
  std::atomic<SystemTime> updateAt_;
  const std::vector<std::string> payload_;
};

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    Duration interval, P::VehiclePtr vehicle, P::BundleFile bundle,
                                                    ParseRuleFunc parse, std::vector<std::string> payload);
std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, ParseRuleFunc parse);

// Builds the provider of one "rule-providers" entry.
Result<P::RuleProviderPtr> ParseRuleProvider(const std::string& name, const engine::common::structure::Value& mapping,
                                             ParseRuleFunc parse, BundleOpener bundle_opener);

}  // namespace engine::rules::provider
