#pragma once
// Backtracking regular expressions (look-around, back-references) for rule payloads, compiled
// case-insensitive. Matching is bounded: an expression that runs into the match or depth limit
// counts as not matching, so a hostile pattern cannot stall the tunnel.

#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace engine::rules::common {

class Regex {
 public:
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  // True when the expression finds a match anywhere in text; engine errors count as false.
  // Safe to call from many threads at once.
  bool MatchString(std::string_view text) const;
  const std::string& String() const { return source_; }

 private:
  Regex() = default;
  std::string source_;
  void* code_ = nullptr;
  void* match_ctx_ = nullptr;
};
using RegexPtr = std::shared_ptr<const Regex>;

}  // namespace engine::rules::common
