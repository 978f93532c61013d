/*
 * Builds expression trees and statement lists from the lexer's tokens by recursive descent.
 * parse() splits the input at top-level pipes into deletions, assignments and filters, while
 * parseWhole() reads one expression, which is how a second parser handles the code inside a
 * string's \(...). Expressions run from comma-separated unions through pipelines and binary levels
 * down to parsePrimary, which calls back up for anything in brackets. The methods share cursor_,
 * which lookahead puts back after a trial read, and depth_, which enter and leave keep as a bound
 * on recursion. The first error ends the parse.
 */
#include "core/engine/adapter/provider/override/override_parser.h"

#include <charconv>

namespace engine::adapter::provider {

namespace {

using K = overrideTokenKind;

// Relies on the order of the enum: a kind inserted between these two ends would be taken for an
// assignment operator. The two tests below work the same way.
bool isAssignKind(K k) { return k >= K::overrideTokenAssign && k <= K::overrideTokenMulAssign; }
bool isComparisonKind(K k) { return k >= K::overrideTokenEqual && k <= K::overrideTokenGreaterEqual; }
bool isMultiplicativeKind(K k) { return k >= K::overrideTokenStar && k <= K::overrideTokenPercent; }

// A base-10 integer with an optional leading "-", the whole text.
bool parseOverrideDecimal(std::string_view s, int64_t* out) {
  if (s.empty() || s == "-") return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  // The end check refuses trailing text such as the ".5" of "1.5", and ec catches values beyond 64
  // bits.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Digits, an optional fraction, an optional exponent with at least one digit.
bool isOverrideDecimalReal(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') i++;
  if (digits() == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    digits();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

template <class T, class... A>
overrideNode makeNode(A&&... a) {
  return overrideNode(new T(std::forward<A>(a)...));
}

// Which table a name is in decides the node type parsePrimary builds, and a name in neither is
// refused at parse time. Argument counts are not checked there.
const char* const kStreamFunctions[] = {"map", "filter", "all_c", "any_c", "map_values", "to_entries", "from_entries",
                                        "with_entries"};
const char* const kPlainFunctions[] = {"has",    "not",   "sub",     "all",     "any",      "test",     "trim",    "type",
                                       "join",   "keys",  "sort",    "split",   "unique",   "upcase",   "length",  "select",
                                       "flatten", "reverse", "tonumber", "tostring", "contains", "downcase"};

}  // namespace

bool isOverrideStreamFunction(std::string_view name) {
  for (const char* n : kStreamFunctions) {
    if (name == n) return true;
  }
  return false;
}

bool isOverridePlainFunction(std::string_view name) {
  for (const char* n : kPlainFunctions) {
    if (name == n) return true;
  }
  return false;
}

// An index or iterate step at the start gets a dot of its own: [0] gives ".[0]", while a then [0]
// gives ".a[0]". Keys are written without quotes, so one key "a.b" reads the same as two keys.
std::string overridePath::String() const {
  std::string out;
  bool first = true;
  for (const auto& s : segments) {
    switch (s.kind) {
      case overridePathSegmentKind::overridePathSegmentKey:
        out += '.';
        out += s.key;
        break;
      case overridePathSegmentKind::overridePathSegmentIndex:
        if (first) out += '.';
        out += '[';
        out += std::to_string(s.index);
        out += ']';
        break;
      case overridePathSegmentKind::overridePathSegmentIterate:
        if (first) out += '.';
        out += "[]";
        break;
    }
    first = false;
  }
  return out.empty() ? "." : out;
}

Error overrideExprParser::errorf(const overrideToken& t, std::string message) const {
  return Errorf("column %d: %s", t.pos + 1, message);
}

// The token is taken even on a mismatch, so a caller that wants to try something else must put
// cursor_ back itself.
Result<overrideToken> overrideExprParser::expect(overrideTokenKind kind, std::string_view message) {
  overrideToken t = take();
  if (t.kind != kind) return errorf(t, std::string(message));
  return t;
}

Result<void> overrideExprParser::enter(const overrideToken& at) {
  // depth_ is raised before the test and not lowered on failure, because an error ends the whole
  // parse. Each success path after enter must call leave, or later siblings would start too deep.
  if (++depth_ > kOverrideMaxNesting) return errorf(at, "expression nested too deeply");
  return Ok();
}

Result<std::vector<overrideStatementPtr>> overrideExprParser::parse() {
  if (cur().kind == K::overrideTokenEOF) return NewError("expression is empty");
  std::vector<overrideStatementPtr> out;
  // Assignment values stop at a pipe, so ".a = 1 | .b = 2" comes out as two statements. A filter
  // reads pipes as part of its own expression, so it can only be the last statement.
  while (true) {
    auto st = parseStatement();
    if (!st) return st.error();
    out.push_back(std::move(*st));
    if (cur().kind == K::overrideTokenPipe) {
      consume();
      if (cur().kind == K::overrideTokenEOF) return errorf(cur(), "expected expression after pipe");
      continue;
    }
    if (cur().kind != K::overrideTokenEOF) return errorf(cur(), "unexpected " + Quote(cur().text));
    return out;
  }
}

Result<overrideNode> overrideExprParser::parseWhole() {
  auto node = parseUnionExpression();
  if (!node) return node;
  if (cur().kind != K::overrideTokenEOF) return errorf(cur(), "unexpected " + Quote(cur().text));
  return node;
}

Result<overrideStatementPtr> overrideExprParser::parseStatement() {
  if (isIdent("del")) {
    consume();
    auto del = std::make_unique<overrideDeleteStatement>();
    if (auto t = expect(K::overrideTokenLParen, "expected '(' after del"); !t) return t.error();
    while (true) {
      auto p = parsePath();
      if (!p) return p.error();
      del->paths.push_back(std::move(*p));
      if (cur().kind != K::overrideTokenComma) break;
      consume();
    }
    if (auto t = expect(K::overrideTokenRParen, "expected ')' after del arguments"); !t) return t.error();
    for (const auto& p : del->paths) {
      if (p.segments.empty()) return errorf(cur(), "del(.) cannot be represented by a mapping override");
    }
    return overrideStatementPtr(std::move(del));
  }
  if (startsAssignmentStatement()) {
    auto st = std::make_unique<overrideAssignStatement>();
    if (cur().kind == K::overrideTokenLParen) {
      auto target = parseAssignmentTarget();
      if (!target) return target.error();
      st->target = std::move(*target);
    } else {
      auto p = parsePath();
      if (!p) return p.error();
      st->path = std::move(*p);
    }
    const overrideToken& op = take();
    if (!isAssignKind(op.kind)) return errorf(op, "expected assignment operator after path");
    st->op = op.kind;
    // Pipes are off, so the next '|' is left for parse() to split on. A piped value needs
    // parentheses, as in ".a = (.b | length)".
    auto value = parseValueExpression(false);
    if (!value) return value.error();
    st->value = std::move(*value);
    return overrideStatementPtr(std::move(st));
  }
  auto expr = parseUnionExpression();
  if (!expr) return expr.error();
  auto st = std::make_unique<overrideFilterStatement>();
  st->expression = std::move(*expr);
  return overrideStatementPtr(std::move(st));
}

bool overrideExprParser::startsAssignmentStatement() {
  if (cur().kind == K::overrideTokenDot) {
    // A trial read: the cursor goes back whether or not it worked, and a malformed path counts as
    // no assignment and is reported when the expression parser reads it again. parsePath never
    // calls enter, so depth_ needs no restoring.
    size_t saved = cursor_;
    auto p = parsePath();
    bool yes = p && isAssignKind(cur().kind);
    cursor_ = saved;
    return yes;
  }
  if (cur().kind == K::overrideTokenLParen) {
    // Finds the ')' that matches the first '(' and looks at the token behind it. For "(.a |
    // select(.b)) = 1" the depth runs 1, 2, 1, 0 and the next token is '=', while "(.a) + 1" is
    // left to the expression parser.
    int depth = 0;
    for (size_t i = cursor_; i < tokens_.size(); i++) {
      if (tokens_[i].kind == K::overrideTokenLParen) depth++;
      if (tokens_[i].kind == K::overrideTokenRParen && --depth == 0) {
        return i + 1 < tokens_.size() && isAssignKind(tokens_[i + 1].kind);
      }
    }
  }
  return false;
}

Result<std::unique_ptr<overrideAssignmentTarget>> overrideExprParser::parseAssignmentTarget() {
  const overrideToken& open = take();
  if (auto r = enter(open); !r) return r.error();
  auto target = std::make_unique<overrideAssignmentTarget>();
  while (true) {
    // A stage holds either a condition or a path. "(.list[] | select(.on) | .port) = 1" gives
    // path, condition, path, in that order.
    overrideTargetStage stage;
    if (isIdent("select")) {
      consume();
      if (auto t = expect(K::overrideTokenLParen, "expected '(' after select"); !t) return t.error();
      auto cond = parseValueExpression(true);
      if (!cond) return cond.error();
      if (auto t = expect(K::overrideTokenRParen, "expected ')' after select condition"); !t) return t.error();
      stage.condition = std::move(*cond);
    } else {
      auto p = parsePath();
      if (!p) return p.error();
      stage.path = std::move(*p);
    }
    target->stages.push_back(std::move(stage));
    if (cur().kind != K::overrideTokenPipe) break;
    consume();
  }
  if (auto t = expect(K::overrideTokenRParen, "expected ')' after assignment path"); !t) return t.error();
  // select alone picks no place to write to, so at least one stage has to be a path; "." is
  // enough.
  bool any_path = false;
  for (const auto& s : target->stages) any_path = any_path || s.path.has_value();
  if (!any_path) return errorf(cur(), "conditional assignment must select a path");
  leave();
  return target;
}

std::string overrideExprParser::pathField(const overrideToken& t) const {
  return t.kind == K::overrideTokenString ? decodeOverrideString(t.text) : t.text;
}

// Reads steps until a token that cannot continue the path, and leaves that token for the caller.
// ".a["b"][-1][]" becomes key a, key b, index -1, iterate; a lone "." gives no segments. After a
// later dot a name must follow, so ".a.[0]" is refused.
Result<overridePath> overrideExprParser::parsePath() {
  if (auto t = expect(K::overrideTokenDot, "expected path starting with '.'"); !t) return t.error();
  overridePath path;
  auto keyStep = [&](const overrideToken& t) {
    path.segments.push_back({overridePathSegmentKind::overridePathSegmentKey, pathField(t), 0});
  };
  if (cur().kind == K::overrideTokenIdent || cur().kind == K::overrideTokenString) keyStep(take());
  while (true) {
    if (cur().kind == K::overrideTokenDot) {
      consume();
      if (cur().kind != K::overrideTokenIdent && cur().kind != K::overrideTokenString) {
        return errorf(cur(), "expected field name after '.'");
      }
      keyStep(take());
      continue;
    }
    if (cur().kind != K::overrideTokenLBracket) return path;
    consume();
    const overrideToken& at = cur();
    std::string index_text;
    switch (at.kind) {
      case K::overrideTokenRBracket:
        consume();
        path.segments.push_back({overridePathSegmentKind::overridePathSegmentIterate, "", 0});
        continue;
      // A bare word in brackets is a key, not an expression: .a[b] means the same as .a["b"].
      case K::overrideTokenIdent:
      case K::overrideTokenString:
        keyStep(take());
        if (auto t = expect(K::overrideTokenRBracket, "expected ']' after path index"); !t) return t.error();
        continue;
      case K::overrideTokenNumber:
        index_text = take().text;
        break;
      case K::overrideTokenMinus: {
        consume();
        auto n = expect(K::overrideTokenNumber, "expected array index after '-'");
        if (!n) return n.error();
        index_text = "-" + n->text;
        break;
      }
      default: {
        const overrideToken& bad = take();
        return errorf(bad, "expected field name or array index");
      }
    }
    int64_t index = 0;
    // The lexer's number token can also be "1.5" or "0x1"; both are refused here, as an index has
    // to be a decimal integer.
    if (!parseOverrideDecimal(index_text, &index)) return errorf(at, "invalid array index " + Quote(index_text));
    path.segments.push_back({overridePathSegmentKind::overridePathSegmentIndex, "", index});
    if (auto t = expect(K::overrideTokenRBracket, "expected ']' after path index"); !t) return t.error();
  }
}

// The comma binds looser than the pipe: ".a, .b | length" is .a beside (.b | length). A single
// value comes back without a union node around it.
Result<overrideNode> overrideExprParser::parseUnionExpression() {
  auto first = parseValueExpression(true);
  if (!first || cur().kind != K::overrideTokenComma) return first;
  auto u = std::make_unique<overrideUnionExpr>();
  u->values.push_back(std::move(*first));
  while (cur().kind == K::overrideTokenComma) {
    consume();
    auto next = parseValueExpression(true);
    if (!next) return next;
    u->values.push_back(std::move(*next));
  }
  return overrideNode(std::move(u));
}

// With pipes off the value is an update or an alternative, so a '|', "and" or "or" ends it: ".a =
// .b or .c" fails unless the right side is in parentheses. With pipes on, each stage may be an
// update or a full or-expression.
Result<overrideNode> overrideExprParser::parseValueExpression(bool pipes) {
  if (!pipes) {
    auto upd = parseValueUpdateExpression();
    if (!upd || *upd) return upd;
    return parseAlternative();
  }
  std::vector<overrideNode> stages;
  while (true) {
    auto upd = parseValueUpdateExpression();
    if (!upd) return upd;
    if (!*upd) {
      upd = parseOr();
      if (!upd) return upd;
    }
    stages.push_back(std::move(*upd));
    if (cur().kind != K::overrideTokenPipe) break;
    consume();
  }
  if (stages.size() == 1) return std::move(stages[0]);
  auto p = std::make_unique<overridePipelineExpr>();
  p->stages = std::move(stages);
  return overrideNode(std::move(p));
}

// Returns an empty node, with the cursor back at the dot, when the text is no update. A bad path
// gives the same result, and the error comes out when parsePrimary reads the path again.
Result<overrideNode> overrideExprParser::parseValueUpdateExpression() {
  if (cur().kind != K::overrideTokenDot) return overrideNode();
  size_t saved = cursor_;
  auto p = parsePath();
  if (!p || !isAssignKind(cur().kind)) {
    cursor_ = saved;
    return overrideNode();
  }
  const overrideToken& op = take();
  // The value may itself be an update, so ".a = .b = 1" groups as .a = (.b = 1), and each update
  // read here costs one nesting level.
  if (auto r = enter(op); !r) return r.error();
  auto value = parseValueExpression(false);
  if (!value) return value;
  leave();
  auto u = std::make_unique<overrideValueUpdateExpr>();
  u->path = std::move(*p);
  u->op = op.kind;
  u->value = std::move(*value);
  return overrideNode(std::move(u));
}

namespace {
// One left-associative binary level.
template <class Next, class Match>
Result<overrideNode> parseOverrideBinaryLevel(overrideExprParser* p, Next next, Match match,
                                              const std::function<const overrideToken&()>& take) {
  // Loops over the operators of one level, with the tree so far becoming the left child each time:
  // "8 - 3 - 2" becomes (8 - 3) - 2. A chain therefore adds nothing to depth_.
  auto left = next();
  if (!left) return left;
  while (match()) {
    std::string op = take().text;
    auto right = next();
    if (!right) return right;
    auto b = std::make_unique<overrideBinaryExpr>();
    b->op = std::move(op);
    b->left = std::move(*left);
    b->right = std::move(*right);
    *left = std::move(b);
  }
  (void)p;
  return left;
}
}  // namespace

#define OVERRIDE_BINARY_LEVEL(NAME, NEXT, MATCH)                                                      \
  Result<overrideNode> overrideExprParser::NAME() {                                                   \
    return parseOverrideBinaryLevel(                                                                  \
        this, [this] { return NEXT(); }, [this] { return MATCH; },                                    \
        [this]() -> const overrideToken& { return take(); });                                         \
  }

// Each level calls the next tighter one, so this order is the precedence, loosest first. "1 + 2 *
// 3 == 7 and true" groups as ((1 + (2 * 3)) == 7) and true. "or" and "and" are plain identifiers
// told apart by their text.
OVERRIDE_BINARY_LEVEL(parseOr, parseAnd, isIdent("or"))
OVERRIDE_BINARY_LEVEL(parseAnd, parseAlternative, isIdent("and"))
OVERRIDE_BINARY_LEVEL(parseAlternative, parseComparison, cur().kind == K::overrideTokenAlternative)
OVERRIDE_BINARY_LEVEL(parseComparison, parseAdditive, isComparisonKind(cur().kind))
OVERRIDE_BINARY_LEVEL(parseAdditive, parseMultiplicative,
                      cur().kind == K::overrideTokenPlus || cur().kind == K::overrideTokenMinus)
OVERRIDE_BINARY_LEVEL(parseMultiplicative, parseUnary, isMultiplicativeKind(cur().kind))
#undef OVERRIDE_BINARY_LEVEL

Result<overrideNode> overrideExprParser::parseUnary() {
  if (cur().kind != K::overrideTokenMinus) return parsePrimary();
  const overrideToken& minus = take();
  const overrideToken& t = take();
  if (t.kind != K::overrideTokenNumber) return errorf(minus, "unary '-' is only supported for number literals");
  // The sign joins the digits before conversion, so -9223372036854775808 fits, though its digits
  // alone would overflow.
  return parseNumber("-" + t.text, t);
}

Result<overrideNode> overrideExprParser::parsePrimary() {
  const overrideToken& t = take();
  switch (t.kind) {
    case K::overrideTokenDot: {
      cursor_--;
      auto p = parsePath();
      if (!p) return p.error();
      auto node = std::make_unique<overridePathExpr>();
      node->path = std::move(*p);
      return overrideNode(std::move(node));
    }
    case K::overrideTokenIdent: {
      if (t.text == "null" || t.text == "~" || t.text == "true" || t.text == "false") {
        auto lit = std::make_unique<overrideLiteralExpr>();
        if (t.text == "true" || t.text == "false") lit->value = Value(t.text == "true");
        return overrideNode(std::move(lit));
      }
      std::vector<overrideNode> args;
      // Parentheses are optional: "length" and "length()" build the same node. Both ',' and ';'
      // part arguments, so a union passed as one argument needs its own parentheses.
      if (cur().kind == K::overrideTokenLParen) {
        if (auto r = enter(cur()); !r) return r.error();
        consume();
        if (cur().kind == K::overrideTokenRParen) {
          consume();
        } else {
          while (true) {
            auto a = parseValueExpression(true);
            if (!a) return a;
            args.push_back(std::move(*a));
            if (cur().kind != K::overrideTokenComma && cur().kind != K::overrideTokenSemicolon) break;
            consume();
          }
          if (auto r = expect(K::overrideTokenRParen, "expected ')' after function arguments"); !r) return r.error();
        }
        leave();
      }
      if (isOverrideStreamFunction(t.text)) {
        auto f = std::make_unique<overrideStreamFunctionExpr>();
        f->name = t.text;
        f->args = std::move(args);
        return overrideNode(std::move(f));
      }
      if (isOverridePlainFunction(t.text)) {
        auto f = std::make_unique<overrideFunctionExpr>();
        f->name = t.text;
        f->args = std::move(args);
        return overrideNode(std::move(f));
      }
      return errorf(t, "unknown function " + Quote(t.text));
    }
    case K::overrideTokenString:
      return parseString(t);
    case K::overrideTokenNumber:
      return parseNumber(t.text, t);
    case K::overrideTokenLParen: {
      if (auto r = enter(t); !r) return r.error();
      auto inner = parseUnionExpression();
      if (!inner) return inner;
      if (auto r = expect(K::overrideTokenRParen, "expected ')'"); !r) return r.error();
      leave();
      return inner;
    }
    case K::overrideTokenLBracket: {
      if (auto r = enter(t); !r) return r.error();
      auto arr = std::make_unique<overrideArrayExpr>();
      if (cur().kind == K::overrideTokenRBracket) {
        consume();
      } else {
        while (true) {
          // Commas part the elements here, so a union is not read, and a trailing comma fails
          // because a value must follow it.
          auto v = parseValueExpression(true);
          if (!v) return v;
          arr->values.push_back(std::move(*v));
          if (cur().kind != K::overrideTokenComma) break;
          consume();
        }
        if (auto r = expect(K::overrideTokenRBracket, "expected ']' after array"); !r) return r.error();
      }
      leave();
      return overrideNode(std::move(arr));
    }
    case K::overrideTokenLBrace: {
      if (auto r = enter(t); !r) return r.error();
      auto map = std::make_unique<overrideMapExpr>();
      if (cur().kind == K::overrideTokenRBrace) {
        consume();
      } else {
        while (true) {
          const overrideToken& key = take();
          if (key.kind != K::overrideTokenString) return errorf(key, "expected quoted map key");
          if (auto r = expect(K::overrideTokenColon, "expected ':' after map key"); !r) return r.error();
          auto v = parseValueExpression(true);
          if (!v) return v;
          // Entries keep their written order, and duplicate keys are not checked here. The key is
          // only decoded, so a \(...) in it stays text.
          map->entries.push_back({decodeOverrideString(key.text), std::move(*v)});
          if (cur().kind != K::overrideTokenComma) break;
          consume();
        }
        if (auto r = expect(K::overrideTokenRBrace, "expected '}' after map"); !r) return r.error();
      }
      leave();
      return overrideNode(std::move(map));
    }
    default:
      return errorf(t, "expected value");
  }
}

Result<overrideNode> overrideExprParser::parseNumber(std::string_view text, const overrideToken& at) {
  auto lit = std::make_unique<overrideLiteralExpr>();
  auto invalid = [&] { return errorf(at, "invalid number " + Quote(text)); };
  // Tested before the search for 'e', which is also a hex digit: 0x1e is 30, not a real. A
  // negative such as "-0x10" does not match here and is refused further down.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view digits = text.substr(2);
    int64_t v = 0;
    if (digits.empty() || digits[0] == '-') return invalid();
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return invalid();
    lit->value = Value(v);
  } else if (text.find_first_of(".eE") == std::string_view::npos) {
    int64_t v = 0;
    // Integers outside int64 are refused rather than turned into a double: 9223372036854775808
    // fails, while 9223372036854775808.0 is accepted as a real.
    if (!parseOverrideDecimal(text, &v)) return invalid();
    lit->value = Value(v);
  } else {
    double v = 0;
    if (!isOverrideDecimalReal(text)) return invalid();
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return invalid();
    lit->value = Value(v);
  }
  return overrideNode(std::move(lit));
}

// from is the index just past "\(", and the result is that of the matching ')'. In \((1)) the scan
// starts at 2, the ')' at 4 closes the inner group and 5 is returned.
Result<size_t> findOverrideInterpolationEnd(std::string_view raw, size_t from) {
  int depth = 0;
  size_t i = from;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '"') {
      i++;
      while (i < raw.size() && raw[i] != '"') i += raw[i] == '\\' ? 2 : 1;
      if (i >= raw.size()) break;
      i++;
      continue;
    }
    if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (depth == 0) return i;
      depth--;
    } else if (c == '\\') {
      i += 2;
      continue;
    }
    i++;
  }
  return NewError("unterminated interpolation");
}

// Cuts the raw text into literal parts and parsed expressions. For hk-\(.id)! the backslash is at
// 3, the matching ')' at 8, and the parts are "hk-", the tree of .id and "!". A string with no
// interpolation becomes a plain literal.
Result<overrideNode> overrideExprParser::parseString(const overrideToken& t) {
  const std::string& raw = t.text;
  auto str = std::make_unique<overrideStringExpr>();
  size_t seg = 0, i = 0;
  bool interpolated = false;
  while (i < raw.size()) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      i++;
      continue;
    }
    if (raw[i + 1] != '(') {
      // Skips the escaped pair as one, so that "\\(" is an escaped backslash before a parenthesis
      // and not an interpolation.
      i += 2;
      continue;
    }
    std::string lit = decodeOverrideString(std::string_view(raw).substr(seg, i - seg));
    if (!lit.empty()) str->parts.push_back({std::move(lit), nullptr});
    auto end = findOverrideInterpolationEnd(raw, i + 2);
    if (!end) return errorf(t, "unterminated interpolation");
    std::string inner;
    for (size_t k = i + 2; k < *end; k++) {
      // Quotes in the embedded code are escaped in the outer string; only that backslash is
      // dropped, so \(.a + \"x\") is parsed as .a + "x".
      if (raw[k] == '\\' && k + 1 < *end && raw[k + 1] == '"') continue;
      inner += raw[k];
    }
    if (auto r = enter(t); !r) return r.error();
    // Passing depth_ on lets the second parser keep counting, so strings nested in strings share
    // one bound.
    auto node = parseOverrideValueExpr(inner, depth_);
    leave();
    // The inner message's column counts from the start of the embedded code, while the outer one
    // is the string's.
    if (!node) return errorf(t, "invalid interpolation: " + node.error().Message());
    str->parts.push_back({"", std::move(*node)});
    interpolated = true;
    i = *end + 1;
    seg = i;
  }
  if (!interpolated) {
    auto lit = std::make_unique<overrideLiteralExpr>();
    lit->value = Value(decodeOverrideString(raw));
    return overrideNode(std::move(lit));
  }
  std::string tail = decodeOverrideString(std::string_view(raw).substr(seg));
  // Empty text is left out, so a string that is just one \(...) has a single part.
  if (!tail.empty()) str->parts.push_back({std::move(tail), nullptr});
  return overrideNode(std::move(str));
}

Result<overrideNode> parseOverrideValueExpr(std::string_view text, int depth) {
  auto tokens = lexOverrideExpr(text);
  if (!tokens) return tokens.error();
  overrideExprParser p(std::move(*tokens), depth);
  return p.parseWhole();
}

}  // namespace engine::adapter::provider
