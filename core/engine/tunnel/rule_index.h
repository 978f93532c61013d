#pragma once
// An index over runs of consecutive domain, suffix, keyword and destination-CIDR rules, so a
// connection finds the first rule of a run that matches it without asking every rule. The
// result is the walk's own: candidates are confirmed by the rule itself, the first
// resolve-capable CIDR rule still triggers the lazy lookup where the walk would, and the
// rules passed over are counted as misses in bulk.

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/constant/adapters.h"
#include "core/engine/rules/wrapper/wrapper.h"

namespace engine::tunnel::internal {

class RuleIndex final : public rules::wrapper::MissSource, public std::enable_shared_from_this<RuleIndex> {
 public:
  // Runs shorter than this are walked rule by rule.
  static constexpr size_t kMinRun = 8;

  // Attaches every wrapped rule inside a run to the new index; null when there is no run.
  static std::shared_ptr<const RuleIndex> Build(const std::vector<constant::RulePtr>& rules);

  struct Run;
  // The run holding position pos, or null.
  const Run* RunAt(size_t pos) const;
  size_t RunEnd(const Run& run) const;

  enum class Step { kMatched, kNone, kResolve };
  struct Outcome {
    Step step;
    size_t pos;  // the matching rule; the run's end; the CIDR rule that wants the lookup
  };
  // The first enabled rule at or after `from` inside the run that matches. A rule found is
  // counted as a hit; call Account for the rules passed over.
  Outcome Find(const Run& run, size_t from, constant::Metadata& m, const constant::RuleMatchHelper& h,
               bool resolved) const;
  // Counts a miss for every rule in [from, end) of the run.
  void Account(const Run& run, size_t from, size_t end) const;

  uint64_t Misses(size_t slot) const override;
  int64_t LastMissNs(size_t slot) const override;

  ~RuleIndex() override;

 private:
  std::vector<std::unique_ptr<Run>> runs_;
  std::vector<int32_t> run_of_;  // per rule position: its run, or -1
};

}  // namespace engine::tunnel::internal
