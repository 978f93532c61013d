/*
 * Turns expression text into a shared, read-only statement list and runs it on a proxy mapping.
 * Parse lexes, then parses, and returns the first error; Apply runs the statements in order under
 * one budget.
 */
#include "core/engine/adapter/provider/override/override.h"

namespace engine::adapter::provider {

Result<OverrideExpression> OverrideExpression::Parse(std::string_view source) {
  auto tokens = lexOverrideExpr(source);
  if (!tokens) return tokens.error();
  overrideExprParser parser(std::move(*tokens));
  auto statements = parser.parse();
  if (!statements) return statements.error();
  OverrideExpression e;
  e.source_ = std::string(source);
  e.statements_ = std::make_shared<const std::vector<overrideStatementPtr>>(std::move(*statements));
  return e;
}

Result<void> OverrideExpression::Apply(Map& proxy) const {
  OverrideBudget budget;
  return Apply(proxy, budget);
}

Result<void> OverrideExpression::Apply(Map& proxy, OverrideBudget& budget) const {
  // A default-constructed expression has no statement list and leaves the mapping unchanged.
  if (!statements_) return Ok();
  for (const auto& st : *statements_) {
    if (auto r = st->apply(proxy, budget); !r) return r;
  }
  return Ok();
}

}  // namespace engine::adapter::provider
