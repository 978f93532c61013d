#pragma once
// Override expressions: small programs that rewrite a proxy mapping before it becomes a proxy.
//
//   auto expr = OverrideExpression::Parse(".udp = true | .name |= upcase | del(.tfo)");
//   if (!expr) return expr.error();          // "column 7: expected value", ...
//   if (auto r = expr->Apply(proxy); !r) ... // the first failing statement's error
//
// Parsing is bounded in nesting; applying is bounded in the work one expression may do on one
// mapping (ErrOverrideLimit), because the mappings come from remote subscription content.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/provider/override/override_parser.h"

namespace engine::adapter::provider {

class OverrideExpression {
 public:
  // Lexes and parses the text; lexer errors and "expression is empty" come without a column.
  static Result<OverrideExpression> Parse(std::string_view source);

  // Runs the statements in order on the mapping; a failing statement ends it, and changes of
  // the statements before it stay.
  Result<void> Apply(Map& proxy) const;
  Result<void> Apply(Map& proxy, OverrideBudget& budget) const;

  const std::string& String() const { return source_; }

 private:
  std::string source_;
  std::shared_ptr<const std::vector<overrideStatementPtr>> statements_;
};

}  // namespace engine::adapter::provider
