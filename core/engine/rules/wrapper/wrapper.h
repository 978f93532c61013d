#pragma once
// A top-level rule with an on/off switch and hit and miss counters. Every field is its own
// atomic, so matching, the control API's reads and its toggles take no lock.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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

// Misses counted in bulk elsewhere: an index over the rule list that skips rules without asking
// them still owes each skipped rule its miss. Figures are per slot, as totals since the source
// was made; LastMissNs is 0 when there is none.
class MissSource {
 public:
  virtual ~MissSource() = default;
  virtual uint64_t Misses(size_t slot) const = 0;
  virtual int64_t LastMissNs(size_t slot) const = 0;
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
  SystemTime MissAt() const override;
  uint64_t MissCount() const override;
  void SetDisabled(bool disabled) override;
  RulePtr Unwrap() const override { return rule_; }
  void Hit();
  void Miss();
  // From now on misses are also counted by `source` in `slot`; figures of an earlier source
  // are kept. A null source detaches.
  void AttachMissSource(std::shared_ptr<const MissSource> source, size_t slot);

 private:
  // The source's misses since it was attached or the rule last switched on; 0 while disabled.
  // Callers hold mu_.
  uint64_t ExternalMissesLocked() const;
  int64_t ExternalMissNsLocked() const;
  void FoldLocked();

  RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hit_count_{0};
  atomicTime hit_at_;
  std::atomic<uint64_t> miss_count_{0};
  atomicTime miss_at_;

  mutable std::mutex mu_;  // the external source and its offsets
  std::shared_ptr<const MissSource> source_;
  size_t slot_ = 0;
  uint64_t offset_ = 0;        // the source's count when counting (re)started
  int64_t counting_since_ = 0;  // and the time, in ns since the epoch
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(RulePtr rule);

// Text forms of a point in time, shared with the control API.
Result<std::string> FormatRFC3339Nano(SystemTime t);
Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace engine::rules::wrapper
