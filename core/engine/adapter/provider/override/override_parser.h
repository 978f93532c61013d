#pragma once
// The tree of an override expression and the recursive-descent parser that builds it. The tree
// is never changed after parsing; evaluation (override_eval.cpp, override_funcs.cpp) reads it
// from any number of tasks at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/provider/override/override_lexer.h"
#include "core/engine/adapter/provider/override/override_values.h"

namespace engine::adapter::provider {

using OverrideStream = std::vector<Value>;

enum class overridePathSegmentKind : uint8_t { overridePathSegmentKey, overridePathSegmentIndex, overridePathSegmentIterate };

struct overridePathSegment {
  overridePathSegmentKind kind = overridePathSegmentKind::overridePathSegmentKey;
  std::string key;
  int64_t index = 0;
};

struct overridePath {
  std::vector<overridePathSegment> segments;
  // ".a[-1].b", ".[0]", "." for the empty path; keys raw.
  std::string String() const;
};

// Every value node. Nodes that yield streams override evalAll; eval is then the single-value
// form of that stream.
class overrideValueExpr {
 public:
  virtual ~overrideValueExpr() = default;
  // One value, or overrideNoMatch().
  virtual Result<Value> eval(const Value& input, OverrideBudget& budget) const;
  virtual bool streams() const { return false; }
  // Appends the node's results to out.
  virtual Result<void> evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const;
  virtual bool batches() const { return false; }
  virtual Result<void> evalAllInputs(const OverrideStream& inputs, OverrideStream& out, OverrideBudget& budget) const;
};
using overrideNode = std::unique_ptr<overrideValueExpr>;

struct overridePathExpr final : overrideValueExpr {
  overridePath path;
  bool streams() const override { return true; }
  Result<void> evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const override;
};

struct overrideLiteralExpr final : overrideValueExpr {
  Value value;
  Result<Value> eval(const Value& input, OverrideBudget& budget) const override;
};

struct overrideStringPart {
  std::string literal;
  overrideNode expression;  // none for a literal piece
};

struct overrideStringExpr final : overrideValueExpr {
  std::vector<overrideStringPart> parts;
  Result<Value> eval(const Value& input, OverrideBudget& budget) const override;
};

struct overrideArrayExpr final : overrideValueExpr {
  std::vector<overrideNode> values;
  Result<Value> eval(const Value& input, OverrideBudget& budget) const override;
};

struct overrideMapEntry {
  std::string key;
  overrideNode value;
};

struct overrideMapExpr final : overrideValueExpr {
  std::vector<overrideMapEntry> entries;
  Result<Value> eval(const Value& input, OverrideBudget& budget) const override;
};

struct overrideBinaryExpr final : overrideValueExpr {
  std::string op;
  overrideNode left, right;
  bool streams() const override { return true; }
  Result<void> evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const override;
};

struct overridePipelineExpr final : overrideValueExpr {
  std::vector<overrideNode> stages;
  bool streams() const override { return true; }
  Result<void> evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const override;
};

struct overrideUnionExpr final : overrideValueExpr {
  std::vector<overrideNode> values;
  bool streams() const override { return true; }
  Result<void> evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const override;
  bool batches() const override { return true; }
  Result<void> evalAllInputs(const OverrideStream& inputs, OverrideStream& out, OverrideBudget& budget) const override;
};

struct overrideValueUpdateExpr final : overrideValueExpr {
  overridePath path;
  overrideTokenKind op = overrideTokenKind::overrideTokenAssign;
  overrideNode value;
  Result<Value> eval(const Value& input, OverrideBudget& budget) const override;
};

struct overrideRegexCache;

struct overrideFunctionExpr final : overrideValueExpr {
  overrideFunctionExpr();
  ~overrideFunctionExpr() override;
  std::string name;
  std::vector<overrideNode> args;
  Result<Value> eval(const Value& input, OverrideBudget& budget) const override;
  // The last pattern compiled by test or sub; patterns are nearly always literals.
  std::unique_ptr<overrideRegexCache> regex;
};

struct overrideStreamFunctionExpr final : overrideValueExpr {
  std::string name;
  std::vector<overrideNode> args;
  bool streams() const override { return true; }
  Result<void> evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const override;
};

// Statements rewrite one proxy mapping in place.
class overrideStatement {
 public:
  virtual ~overrideStatement() = default;
  virtual Result<void> apply(Map& proxy, OverrideBudget& budget) const = 0;
};
using overrideStatementPtr = std::unique_ptr<overrideStatement>;

struct overrideTargetStage {
  std::optional<overridePath> path;
  overrideNode condition;  // exactly one of the two is set
};

// A place a target resolved to. The value is read from the root, which does not change while
// a target resolves; none stands for null (a place that does not exist yet).
struct overrideTargetSelection {
  const Value* value = nullptr;
  std::vector<overridePathSegment> path;
};

struct overrideAssignmentTarget {
  std::vector<overrideTargetStage> stages;
  Result<std::vector<overrideTargetSelection>> resolve(const Value& root, OverrideBudget& budget) const;
};

struct overrideAssignStatement final : overrideStatement {
  overridePath path;
  std::unique_ptr<overrideAssignmentTarget> target;
  overrideTokenKind op = overrideTokenKind::overrideTokenAssign;
  overrideNode value;
  Result<void> apply(Map& proxy, OverrideBudget& budget) const override;
};

struct overrideFilterStatement final : overrideStatement {
  overrideNode expression;
  Result<void> apply(Map& proxy, OverrideBudget& budget) const override;
};

struct overrideDeleteStatement final : overrideStatement {
  std::vector<overridePath> paths;
  Result<void> apply(Map& proxy, OverrideBudget& budget) const override;
};

// Parentheses, brackets, braces, calls, interpolations and chained updates together; the
// expressions come from configuration and the parser and evaluator recurse on them.
inline constexpr int kOverrideMaxNesting = 100;

class overrideExprParser {
 public:
  overrideExprParser(std::vector<overrideToken> tokens, int depth = 0) : tokens_(std::move(tokens)), depth_(depth) {}

  Result<std::vector<overrideStatementPtr>> parse();
  // One union expression that must use every token (interpolations).
  Result<overrideNode> parseWhole();

 private:
  friend struct overrideParserAccess;
  const overrideToken& cur() const { return tokens_[cursor_]; }
  const overrideToken& peek(size_t ahead) const {
    return tokens_[std::min(cursor_ + ahead, tokens_.size() - 1)];
  }
  void consume() {
    if (cur().kind != overrideTokenKind::overrideTokenEOF) cursor_++;
  }
  const overrideToken& take() {
    const overrideToken& t = cur();
    consume();
    return t;
  }
  bool isIdent(std::string_view text) const {
    return cur().kind == overrideTokenKind::overrideTokenIdent && cur().text == text;
  }
  Error errorf(const overrideToken& t, std::string message) const;
  Result<overrideToken> expect(overrideTokenKind kind, std::string_view message);
  Result<void> enter(const overrideToken& at);
  void leave() { depth_--; }

  Result<overrideStatementPtr> parseStatement();
  bool startsAssignmentStatement();
  Result<std::unique_ptr<overrideAssignmentTarget>> parseAssignmentTarget();
  Result<overridePath> parsePath();
  std::string pathField(const overrideToken& t) const;
  Result<overrideNode> parseUnionExpression();
  Result<overrideNode> parseValueExpression(bool pipes);
  // An update when one starts at the cursor; null otherwise (cursor restored).
  Result<overrideNode> parseValueUpdateExpression();
  Result<overrideNode> parseOr();
  Result<overrideNode> parseAnd();
  Result<overrideNode> parseAlternative();
  Result<overrideNode> parseComparison();
  Result<overrideNode> parseAdditive();
  Result<overrideNode> parseMultiplicative();
  Result<overrideNode> parseUnary();
  Result<overrideNode> parsePrimary();
  Result<overrideNode> parseNumber(std::string_view text, const overrideToken& at);
  Result<overrideNode> parseString(const overrideToken& t);

  std::vector<overrideToken> tokens_;
  size_t cursor_ = 0;
  int depth_ = 0;
};

// Lexes and parses one interpolation text; nesting counts on from depth.
Result<overrideNode> parseOverrideValueExpr(std::string_view text, int depth = 0);
// The offset of the ")" that ends an interpolation starting at `from`, or an error.
Result<size_t> findOverrideInterpolationEnd(std::string_view raw, size_t from);

// Evaluation helpers shared by the statements and the functions.
Result<void> evalOverrideStream(const overrideValueExpr& node, const Value& input, OverrideStream& out, OverrideBudget& budget);
Result<Value> evalOverrideSingle(const overrideValueExpr& node, const Value& input, OverrideBudget& budget);
Result<void> evalOverrideStreamInputs(const overrideValueExpr& node, const OverrideStream& inputs, OverrideStream& out,
                                      OverrideBudget& budget);
Result<void> evalOverrideExpressionList(const std::vector<overrideNode>& nodes, const Value& input, OverrideStream& out,
                                        OverrideBudget& budget);
Result<void> lookupOverridePathStream(const Value& input, const overridePathSegment* seg, const overridePathSegment* end,
                                      OverrideStream& out, OverrideBudget& budget);
// The update walk changes the value in place: it creates the mappings and lists on the way,
// and stores the update function's result at every place the steps name.
using overrideUpdateFunc = std::function<Result<Value>(const Value& old)>;
Result<void> updateOverridePath(Value& value, const overridePathSegment* seg, const overridePathSegment* end,
                                const overrideUpdateFunc& update, OverrideBudget& budget, size_t depth = 0);
Result<void> expandOverrideTargetPath(const Value* value, std::vector<overridePathSegment> prefix,
                                      const overridePathSegment* seg, const overridePathSegment* end,
                                      std::vector<overrideTargetSelection>& out, OverrideBudget& budget);
struct overridePathRef {
  const overridePathSegment* seg;
  const overridePathSegment* end;
};
// Deletes every path at once, indexes counting in the lists as they were.
void deleteOverridePaths(Value& value, const std::vector<overridePathRef>& paths);
void replaceOverrideMapping(Map& proxy, const Map& next);

// The 30 function names the parser accepts.
bool isOverrideStreamFunction(std::string_view name);
bool isOverridePlainFunction(std::string_view name);

}  // namespace engine::adapter::provider
