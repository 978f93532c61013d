#pragma once
// A top-level rule with an on/off switch and hit and miss counters. Every field is its own
// atomic, so matching, the control API's reads and its toggles take no lock.

#include <atomic>
#include <chrono>
#include <string>

#include "core/engine/constant/adapters.h"

namespace engine::rules::wrapper {

using constant::MatchResult;
using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;

// A point in time as nanoseconds since the Unix epoch; 0 reads as the epoch itself.
class atomicTime {
 public:
  SystemTime Load() const;
  void Store(SystemTime t);
  SystemTime Swap(SystemTime t);
  // RFC 3339 with nanoseconds (trailing zeros dropped) in the local time zone.
  Result<std::string> MarshalText() const;
  // Strict RFC 3339; on error the stored value is unchanged.
  Result<void> UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> ns_{0};
};

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(RulePtr rule) : rule_(std::move(rule)) {}
  std::string Adapter() const override { return rule_->Adapter(); }
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) override;
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  SystemTime HitAt() const override { return hit_at_.Load(); }
  uint64_t HitCount() const override { return hit_count_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(); }
  SystemTime MissAt() const override { return miss_at_.Load(); }
  uint64_t MissCount() const override { return miss_count_.load(std::memory_order_relaxed); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled); }
  RulePtr Unwrap() const override { return rule_; }
  void Hit();
  void Miss();

 private:
  RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hit_count_{0};
  atomicTime hit_at_;
  std::atomic<uint64_t> miss_count_{0};
  atomicTime miss_at_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(RulePtr rule);

// Text forms of a point in time, shared with the control API.
Result<std::string> FormatRFC3339Nano(SystemTime t);
Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace engine::rules::wrapper
