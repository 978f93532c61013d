#pragma once
// Backtracking regular expressions (PCRE2, default options: case-sensitive, UTF-8) for the
// provider's name filters and renaming rules, and for groups' filters. Matching is bounded:
// a pattern that runs into the match or depth limit counts as not matching, because the names
// it is matched against come from remote subscription content.

#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace engine::adapter::provider {

class Regexp {
 public:
  // The compiler's message and offset on failure ("missing closing parenthesis at offset 3").
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern);
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // A match anywhere in text; a limit hit or another engine error counts as no match. Safe
  // from many threads at once.
  bool MatchString(std::string_view text) const;
  // Every match, scanning from the start, replaced by the template ($1, ${1}, ${name}, $$);
  // a limit hit or a bad template is an error.
  Result<std::string> ReplaceAllString(std::string_view text, std::string_view replacement) const;
  const std::string& String() const { return source_; }

 private:
  Regexp() = default;
  std::string source_;
  void* code_ = nullptr;
  void* match_ctx_ = nullptr;
};
using RegexpPtr = std::shared_ptr<const Regexp>;

}  // namespace engine::adapter::provider
