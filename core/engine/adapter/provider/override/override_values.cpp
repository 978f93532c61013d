/*
 * Applies binary operators to dynamic values and supplies the comparing, merging, splitting and
 * YAML writing around them. evaluateOverrideBinary picks a rule from the operator and the operand
 * kinds, tried in a fixed order, and hands plain arithmetic to evaluateOverrideNumbers. Operations
 * that build texts, lists or mappings draw on the caller's OverrideBudget and return
 * ErrOverrideLimit when a charge is refused. YAML text comes from a recursive writer that appends
 * to one string, with nested blocks deciding their own indentation. Apart from the constant
 * no-match marker and the constant limit error, no state is kept between calls.
 */
#include "core/engine/adapter/provider/override/override_values.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/utf8/utf8.h"

namespace engine::adapter::provider {

using common::structure::Kind;
using common::structure::Opaque;

namespace {

// The marker's identity is this object's address.
const int kNoMatchTag = 0;

// Signed, unsigned and real values all count as numbers. Callers test this before overrideNumber,
// whose result for other kinds carries no usable number.
bool isNumberKind(const Value& v) { return v.IsInt() || v.IsUint() || v.IsFloat(); }

// The nearest real of an integer operand taken back to a signed 64-bit integer. Reals beyond
// the range have no defined conversion in C++, so they saturate.
int64_t truncateOverrideInt(double d) {
  // evaluateOverrideNumbers converts both operands before it knows which result it needs, so NaN
  // and infinite reals do arrive here. NaN fails both range tests below and would otherwise reach
  // the undefined cast.
  if (std::isnan(d)) return 0;
  // The bound is 2^63, because the largest signed value, 2^63 - 1, has no exact double and rounds
  // up to it. The lower test is strict since -2^63 itself fits.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Equality of stored kinds, widths and contents, for values inside lists and mappings.
bool overrideStructEqual(const Value& a, const Value& b) {
  // Signed 1 and unsigned 1 differ here, as do 1 and 1.0. overrideEqual relaxes the signed and
  // unsigned case, but for top-level operands and not for items inside a container.
  if (a.GetKind() != b.GetKind()) return false;
  switch (a.GetKind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Kind::kUint:
      return a.AsUint() == b.AsUint();
    case Kind::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Kind::kText:
      return a.AsText() == b.AsText();
    case Kind::kList: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++) {
        if (!overrideStructEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const auto& x = a.AsMap();
      const auto& y = b.AsMap();
      // Equal sizes plus finding each key of one mapping in the other prove the key sets match, so
      // entry order plays no part.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* w = y.Find(k);
        if (!w || !overrideStructEqual(v, *w)) return false;
      }
      return true;
    }
    case Kind::kOpaque:
      return a.AsOpaque() == b.AsOpaque();
  }
  return false;
}

// Mapping keys in the YAML text form: runs of digits compare by their number value.
bool overrideYAMLKeyLess(std::string_view a, std::string_view b) {
  // Plain character tests keep the result independent of the locale and are defined for negative
  // char values, which the C library's digit test is not.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ie++;
      while (je < b.size() && digit(b[je])) je++;
      // Leading zeros are skipped, but the last digit of a run stays, so "00" is treated as "0".
      // Of two stripped runs the longer is the larger number, and equal lengths compare as text.
      // No integer is parsed, so long runs cannot overflow: "a2" sorts before "a10" because 1
      // digit is less than 2.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') is++;
      while (js + 1 < je && b[js] == '0') js++;
      if (ie - is != je - js) return ie - is < je - js;
      int c = a.substr(is, ie - is).compare(b.substr(js, je - js));
      if (c != 0) return c < 0;
      // Runs of equal value but different zero padding still need an order, or distinct keys would
      // tie. The shorter run goes first, so "1" comes before "01".
      if (ie - i != je - j) return ie - i < je - j;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    i++;
    j++;
  }
  // One key has run out, so the one with less left sorts first: "a" before "ab". Identical keys
  // give 0 < 0, which is false as a sort predicate requires.
  return a.size() - i < b.size() - j;
}

// Decides whether text can stand in YAML without quotes. It errs towards quoting, since a needless
// pair of quotes does not change the value while a missing pair can.
bool yamlPlainSafe(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // A colon or hash matters by its neighbour: "a: b" would read as a mapping and "a #b" as a
    // comment, whereas "a:b" and "a#b" pass these two tests.
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  if (!common::utf8::Valid(s)) return false;
  // The last test is a round trip. Text that the scalar resolver reads as some other kind, or as
  // different text, must be quoted to remain the same string.
  Value back = common::structure::ResolvePlainScalar(s);
  return back.IsText() && back.AsText() == s;
}

// Used for mapping keys as well as text values, so a key that would resolve to another kind is
// quoted too.
void appendYAMLText(std::string& out, std::string_view s) {
  if (yamlPlainSafe(s)) {
    out += s;
    return;
  }
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Remaining control bytes become two hex digits, high half first: byte 0x1b gives 1 and
        // 11, written as \x1b. Bytes from 0x80 up are copied as they are, which keeps multi-byte
        // characters whole.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Appends one value without a line break, which the caller adds. Collections get here only when
// empty, because the writers send the others through yamlBlock first, so the fixed "[]" and "{}"
// lose nothing.
Result<void> appendYAMLScalar(std::string& out, const Value& v) {
  switch (v.GetKind()) {
    case Kind::kNull:
      out += "null";
      return Ok();
    case Kind::kFloat: {
      double f = v.AsFloat();
      // NaN and the infinities have their own YAML spellings and must be handled before the
      // general real formatter.
      if (std::isnan(f)) {
        out += ".nan";
      } else if (std::isinf(f)) {
        out += f > 0 ? ".inf" : "-.inf";
      } else {
        out += formatOverrideReal(f);
      }
      return Ok();
    }
    case Kind::kText:
      appendYAMLText(out, v.AsText());
      return Ok();
    case Kind::kList:
      out += "[]";
      return Ok();
    case Kind::kMap:
      out += "{}";
      return Ok();
    case Kind::kOpaque:
      return Errorf("yaml: cannot marshal type: %s", v.AsOpaque().type_name);
    default:
      out += overrideDefaultText(v);
      return Ok();
  }
}

// Tells the writers whether a value takes lines of its own. Empty collections do not, and stay on
// the line of their key or dash.
bool yamlBlock(const Value& v) {
  return (v.IsMap() && !v.AsMap().empty()) || (v.IsList() && !v.AsList().empty());
}

Result<void> writeYAMLNode(std::string& out, const Value& v, size_t indent, bool inline_first);

// A collection whose first line may continue the current line (after "- ").
Result<void> writeYAMLMap(std::string& out, const Map& m, size_t indent, bool inline_first) {
  // Sorting pointers avoids copying the entries and leaves the mapping's own order untouched. They
  // point into m, which must stay unchanged until the loop ends.
  std::vector<const Map::Entry*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Map::Entry* a, const Map::Entry* b) { return overrideYAMLKeyLess(a->first, b->first); });
  bool first = true;
  for (const auto* e : entries) {
    // With inline_first the caller has already written "- " on this line, so the first key follows
    // it directly and only later keys are indented.
    if (!(first && inline_first)) out.append(indent, ' ');
    first = false;
    appendYAMLText(out, e->first);
    out += ':';
    if (yamlBlock(e->second)) {
      out += '\n';
      // A nested block starts on a new line four columns deeper, lists included: {a: [1]} becomes
      // "a:" and then "    - 1".
      if (auto r = writeYAMLNode(out, e->second, indent + 4, false); !r) return r;
    } else {
      out += ' ';
      if (auto r = appendYAMLScalar(out, e->second); !r) return r;
      out += '\n';
    }
  }
  return Ok();
}

Result<void> writeYAMLList(std::string& out, const List& l, size_t indent, bool inline_first) {
  bool first = true;
  for (const auto& item : l) {
    if (!(first && inline_first)) out.append(indent, ' ');
    first = false;
    out += "- ";
    if (yamlBlock(item)) {
      // Two columns match the width of "- ", so later lines align with the first. A list holding
      // {a: 1, b: 2} gives "- a: 1" and then "  b: 2".
      if (auto r = writeYAMLNode(out, item, indent + 2, true); !r) return r;
    } else {
      if (auto r = appendYAMLScalar(out, item); !r) return r;
      out += '\n';
    }
  }
  return Ok();
}

Result<void> writeYAMLNode(std::string& out, const Value& v, size_t indent, bool inline_first) {
  if (v.IsMap() && !v.AsMap().empty()) return writeYAMLMap(out, v.AsMap(), indent, inline_first);
  if (v.IsList() && !v.AsList().empty()) return writeYAMLList(out, v.AsList(), indent, inline_first);
  if (auto r = appendYAMLScalar(out, v); !r) return r;
  out += '\n';
  return Ok();
}

// Repeats text for the "*" operator. The count is checked first, then the size, then the budget,
// and memory is reserved only after all three pass.
Result<Value> repeatOverrideText(const std::string& text, const Value& count, OverrideBudget& budget) {
  // Only an integer counts; a real such as 1.0 does not.
  int64_t n = -1;
  bool big = false;
  if (count.IsInt()) {
    n = count.AsInt();
  } else if (count.IsUint()) {
    // Tested before the cast, so a huge unsigned count cannot turn negative and be reported with
    // the wrong message.
    if (count.AsUint() > 10000000) {
      big = true;
    } else {
      n = static_cast<int64_t>(count.AsUint());
    }
  }
  if (big || n > 10000000) return NewError("string multiplier cannot exceed 10 million");
  // Also catches counts that are not integers, which leave n at its initial -1. Zero passes and
  // gives an empty text.
  if (n < 0) return NewError("string multiplier must be a non-negative integer");
  uint64_t bytes = static_cast<uint64_t>(text.size()) * static_cast<uint64_t>(n);
  // The count and the result have separate limits: 2,000,000 bytes repeated 5 times is exactly
  // 10,000,000 and passes, while 6 times fails.
  if (bytes > 10000000) return NewError("string multiplier result cannot exceed 10 million bytes");
  if (!budget.ChargeBytes(bytes)) return ErrOverrideLimit();
  std::string out;
  out.reserve(bytes);
  for (int64_t i = 0; i < n; i++) out += text;
  return Value(std::move(out));
}

Result<Value> copyCharged(const Value& v, OverrideBudget& budget) {
  if (!budget.ChargeCopy(v)) return ErrOverrideLimit();
  return v;
}

}  // namespace

// The marker points at a static object, so its shared_ptr has a deleter that does nothing; the
// default one would try to free memory that was never allocated.
const Value& overrideNoMatch() {
  static const Value marker(Opaque{std::shared_ptr<const void>(&kNoMatchTag, [](const void*) {}), "!!nomatch"});
  return marker;
}

// Compares the address and not the type name, so another opaque value that is also named
// "!!nomatch" is not mistaken for the marker.
bool isOverrideNoMatch(const Value& v) {
  return v.IsOpaque() && v.AsOpaque().object.get() == static_cast<const void*>(&kNoMatchTag);
}

const Error& ErrOverrideLimit() {
  static const Error err = NewError("override-expr evaluation limit exceeded");
  return err;
}

// Charges a value by its size, walking nested containers. A container pays for itself plus one per
// item, so only nested containers and texts need a further charge: [1, "abc", [2]] charges 4, then
// 3 bytes, then 2. It stops at the first refusal.
bool OverrideBudget::ChargeCopy(const Value& v) {
  switch (v.GetKind()) {
    case Kind::kText:
      return ChargeBytes(v.AsText().size());
    case Kind::kList:
      if (!Charge(v.AsList().size() + 1)) return false;
      for (const auto& e : v.AsList()) {
        if ((e.IsList() || e.IsMap() || e.IsText()) && !ChargeCopy(e)) return false;
      }
      return true;
    case Kind::kMap:
      if (!Charge(v.AsMap().size() + 1)) return false;
      for (const auto& [k, e] : v.AsMap()) {
        if ((e.IsList() || e.IsMap() || e.IsText()) && !ChargeCopy(e)) return false;
      }
      return true;
    default:
      return Charge(1);
  }
}

std::string overrideType(const Value& v) {
  switch (v.GetKind()) {
    case Kind::kNull: return "!!null";
    case Kind::kBool: return "!!bool";
    case Kind::kInt:
    case Kind::kUint: return "!!int";
    case Kind::kFloat: return "!!float";
    case Kind::kText: return "!!str";
    case Kind::kList: return "!!seq";
    case Kind::kMap: return "!!map";
    case Kind::kOpaque: return v.AsOpaque().type_name;
  }
  return "";
}

OverrideNumberInfo overrideNumber(const Value& v) {
  if (v.IsInt()) return {true, true, static_cast<double>(v.AsInt())};
  if (v.IsUint()) return {true, true, static_cast<double>(v.AsUint())};
  if (v.IsFloat()) return {false, true, v.AsFloat()};
  return {};
}

std::string formatOverrideReal(double f) { return Sprintf("%v", f); }

// Text form used for joining and for loose equality. Containers give their type tag and not their
// contents, and null gives "<nil>", so callers here deal with null beforehand.
std::string overrideDefaultText(const Value& v) {
  switch (v.GetKind()) {
    case Kind::kBool: return v.AsBool() ? "true" : "false";
    case Kind::kInt: return std::to_string(v.AsInt());
    case Kind::kUint: return std::to_string(v.AsUint());
    case Kind::kFloat: return formatOverrideReal(v.AsFloat());
    case Kind::kText: return v.AsText();
    case Kind::kNull: return "<nil>";
    default: return overrideType(v);
  }
}

// Even a lone scalar ends with a newline, so 5 becomes "5\n". If an opaque value is met, the
// partial text is dropped and the error returned.
Result<std::string> overrideYAMLText(const Value& v) {
  std::string out;
  if (auto r = writeYAMLNode(out, v, 0, false); !r) return r.error();
  return out;
}

// Deep merge behind "*": mappings present on both sides merge recursively, and anything else is
// replaced from the right, lists included. {a: {x: 1}, b: [1]} with {a: {y: 2}, b: [2]} gives {a:
// {x: 1, y: 2}, b: [2]}.
Map mergeOverrideMaps(const Map& left, const Map& right) {
  Map out = left;
  for (const auto& [k, rv] : right) {
    Value* lv = out.Find(k);
    if (lv && lv->IsMap() && rv.IsMap()) {
      *lv = Value(mergeOverrideMaps(lv->AsMap(), rv.AsMap()));
    } else {
      out.Set(k, rv);
    }
  }
  return out;
}

// Strict equality, used for list subtraction and containment. Signed and unsigned integers match
// by value, but an integer never equals a real, so 1 and 1.0 differ.
bool overrideEqual(const Value& a, const Value& b) {
  if (isNumberKind(a)) {
    if (!isNumberKind(b)) return false;
    auto x = overrideNumber(a);
    auto y = overrideNumber(b);
    return x.is_int == y.is_int && x.value == y.value;
  }
  return overrideStructEqual(a, b);
}

// Looser equality behind "==" and "!=". Containers and opaque values are never equal, even to
// themselves, so "!=" on two identical lists is true. Null equals only null.
bool overrideYQEqual(const Value& a, const Value& b) {
  auto container = [](const Value& v) { return v.IsList() || v.IsMap() || v.IsOpaque(); };
  if (container(a) || container(b)) return false;
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (isNumberKind(a) && isNumberKind(b)) {
    auto x = overrideNumber(a);
    auto y = overrideNumber(b);
    return x.is_int == y.is_int && x.value == y.value;
  }
  // Other scalars compare by their text, so the number 1 equals "1" and true equals "true".
  return overrideDefaultText(a) == overrideDefaultText(b);
}

// A mapping contains another if each key of the other is present with an equal or containing
// value, so an empty mapping is always contained in a mapping.
bool overrideContains(const Value& a, const Value& b) {
  if (a.IsMap()) {
    if (!b.IsMap()) return false;
    for (const auto& [k, bv] : b.AsMap()) {
      const Value* av = a.AsMap().Find(k);
      if (!av || !(overrideEqual(*av, bv) || overrideContains(*av, bv))) return false;
    }
    return true;
  }
  if (a.IsList()) {
    auto has = [&](const Value& want) {
      for (const auto& e : a.AsList()) {
        // Items may match by containment too, so ["foobar"] contains "bar". One item can satisfy
        // several wanted values, as nothing is used up.
        if (overrideEqual(e, want) || overrideContains(e, want)) return true;
      }
      return false;
    };
    if (b.IsList()) {
      for (const auto& want : b.AsList()) {
        if (!has(want)) return false;
      }
      return true;
    }
    return has(b);
  }
  if (a.IsText()) return b.IsText() && a.AsText().find(b.AsText()) != std::string::npos;
  // Numbers, booleans and nulls contain nothing, not even an equal value, which is why the nested
  // checks above try overrideEqual first.
  return false;
}

Result<int> compareOverrideValues(const Value& a, const Value& b) {
  if (isNumberKind(a)) {
    if (!isNumberKind(b)) return Errorf("cannot compare number and %s", overrideType(b));
    double x = overrideNumber(a).value, y = overrideNumber(b).value;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.IsText() && b.IsText()) {
    int c = a.AsText().compare(b.AsText());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return Errorf("cannot compare %s and %s", overrideType(a), overrideType(b));
}

// Orders mixed kinds for sorting: null, false, true, numbers, texts, then the rest. Differing
// ranks settle it without an error, so a list against a number is accepted while two lists are
// refused.
Result<int> compareOverrideSortValues(const Value& a, const Value& b) {
  auto rank = [](const Value& v) {
    if (v.IsNull()) return 0;
    if (v.IsBool()) return 1;
    if (isNumberKind(v)) return 2;
    if (v.IsText()) return 3;
    return 4;
  };
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: return a.AsBool() == b.AsBool() ? 0 : a.AsBool() ? 1 : -1;
    case 2:
    case 3: return compareOverrideValues(a, b);
    default: return NewError("sort only supports scalar array values in override-expr");
  }
}

// Null is answered here because the default text would be "<nil>". Values written as YAML have
// their keys sorted, so mappings that differ only in entry order share one key.
Result<std::string> overrideUniqueKey(const Value& v) {
  if (v.IsNull()) return std::string("null");
  if (isOverrideScalar(v)) return overrideDefaultText(v);
  return overrideYAMLText(v);
}

List flattenOverrideArray(const List& l, int64_t depth) {
  List out;
  for (const auto& e : l) {
    if (e.IsList() && depth != 0) {
      // A positive depth counts down to 0, where lists are kept as items, and a negative one stays
      // at -1 and flattens fully. With depth 1, [1, [2, [3]]] becomes [1, 2, [3]].
      List inner = flattenOverrideArray(e.AsList(), depth > 0 ? depth - 1 : -1);
      for (auto& x : inner) out.push_back(std::move(x));
    } else {
      out.push_back(e);
    }
  }
  return out;
}

List splitOverrideText(std::string_view s, std::string_view sep) {
  List out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      uint32_t r;
      size_t n = common::utf8::DecodeRune(s, i, &r);
      // A decoder result of 0 would leave i in place and loop forever, so at least one byte is
      // taken.
      if (n == 0) n = 1;
      out.emplace_back(std::string(s.substr(i, n)));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(std::string(s.substr(start, at - start)));
    start = at + sep.size();
  }
  // The remainder is added even when empty, so "a,b," split on "," gives "a", "b" and "".
  out.emplace_back(std::string(s.substr(start)));
  return out;
}

// Plain byte order, unlike the YAML writer's: "a10" comes before "a2" here. The pointers are valid
// only while the mapping lives and is not modified.
std::vector<const Map::Entry*> sortedOverrideEntries(const Map& m) {
  std::vector<const Map::Entry*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
  return out;
}

size_t overrideValueDepth(const Value& v, size_t limit) {
  // The limit bounds the recursion, so the result is at most limit + 1. A caller can pass its
  // maximum depth and test for a larger result without walking the whole value.
  if (limit == 0) return 1;
  size_t deepest = 0;
  if (v.IsList()) {
    for (const auto& e : v.AsList()) {
      if (e.IsList() || e.IsMap()) deepest = std::max(deepest, overrideValueDepth(e, limit - 1));
    }
    return deepest + 1;
  }
  if (v.IsMap()) {
    for (const auto& [k, e] : v.AsMap()) {
      if (e.IsList() || e.IsMap()) deepest = std::max(deepest, overrideValueDepth(e, limit - 1));
    }
    return deepest + 1;
  }
  return 0;
}

Result<Value> evaluateOverrideNumbers(std::string_view op, const Value& left, const Value& right) {
  if (!isNumberKind(left) || !isNumberKind(right)) {
    return Errorf("operator %s cannot be used with %s and %s", op, overrideType(left), overrideType(right));
  }
  auto l = overrideNumber(left);
  auto r = overrideNumber(right);
  bool ints = l.is_int && r.is_int;
  // Wrap-around through unsigned arithmetic: signed overflow is undefined in C++.
  auto li = static_cast<uint64_t>(truncateOverrideInt(l.value));
  auto ri = static_cast<uint64_t>(truncateOverrideInt(r.value));
  // Two integers give a signed integer that wraps: 3 - 5 is 2^64 - 2 unsigned, which is -2 when
  // cast back. One real operand makes the result real.
  if (op == "+") return ints ? Value(static_cast<int64_t>(li + ri)) : Value(l.value + r.value);
  if (op == "-") return ints ? Value(static_cast<int64_t>(li - ri)) : Value(l.value - r.value);
  if (op == "*") return ints ? Value(static_cast<int64_t>(li * ri)) : Value(l.value * r.value);
  // Division yields a real even for two integers, so 7 / 2 is 3.5.
  if (op == "/") return Value(l.value / r.value);
  if (op == "%") {
    if (!ints) return Value(std::fmod(l.value, r.value));
    auto a = static_cast<int64_t>(li), b = static_cast<int64_t>(ri);
    if (b == 0) return NewError("cannot modulo by zero");
    // Any integer modulo -1 is 0, but computing it for the lowest 64-bit value overflows, so the
    // answer is given directly. Otherwise the sign follows the left operand: -7 % 3 is -1.
    if (b == -1) return Value(int64_t{0});
    return Value(a % b);
  }
  return Errorf("unsupported numeric operator %q", op);
}

Result<Value> evaluateOverrideBinary(std::string_view op, const Value& left, const Value& right, OverrideBudget& budget) {
  if (op == "+") {
    if (left.IsNull()) return copyCharged(right, budget);
    if (left.IsText()) {
      if (right.IsNull()) return left;
      if (right.IsText() || right.IsBool() || isNumberKind(right)) {
        std::string out = left.AsText() + overrideDefaultText(right);
        if (!budget.ChargeBytes(out.size())) return ErrOverrideLimit();
        return Value(std::move(out));
      }
      return Errorf("cannot add string and %s", overrideType(right));
    }
    if (left.IsList()) {
      if (!budget.ChargeCopy(left) || !budget.ChargeCopy(right)) return ErrOverrideLimit();
      List out = left.AsList();
      // A list on the right is joined item by item, while any other non-null value, a mapping
      // included, is appended as one item.
      if (right.IsList()) {
        out.insert(out.end(), right.AsList().begin(), right.AsList().end());
      } else if (!right.IsNull()) {
        out.push_back(right);
      }
      return Value(std::move(out));
    }
    if (left.IsMap()) {
      if (!right.IsMap()) return Errorf("cannot add mapping and %s", overrideType(right));
      if (!budget.ChargeCopy(left) || !budget.ChargeCopy(right)) return ErrOverrideLimit();
      Map out = left.AsMap();
      // A shallow merge, unlike "*": a key on the right replaces the whole value on the left, so
      // {a: {x: 1}} + {a: {y: 2}} gives {a: {y: 2}}.
      for (const auto& [k, v] : right.AsMap()) out.Set(k, v);
      return Value(std::move(out));
    }
    if ((left.IsBool() || isNumberKind(left)) && right.IsText()) {
      std::string out = overrideDefaultText(left) + right.AsText();
      if (!budget.ChargeBytes(out.size())) return ErrOverrideLimit();
      return Value(std::move(out));
    }
    return evaluateOverrideNumbers(op, left, right);
  }
  if (op == "-") {
    if (left.IsNull()) return copyCharged(right, budget);
    if (left.IsList()) {
      if (!right.IsList()) return Errorf("%s cannot be subtracted from !!seq", overrideType(right));
      if (!budget.ChargeCopy(left) || !budget.Charge(right.AsList().size())) return ErrOverrideLimit();
      List out;
      for (const auto& e : left.AsList()) {
        bool drop = false;
        for (const auto& r : right.AsList()) {
          // Drops each item that equals something on the right, repeats included: [1, 2, 1] - [1]
          // gives [2]. The order of the kept items is unchanged.
          if (overrideEqual(e, r)) {
            drop = true;
            break;
          }
        }
        if (!drop) out.push_back(e);
      }
      return Value(std::move(out));
    }
    return evaluateOverrideNumbers(op, left, right);
  }
  if (op == "*") {
    if (right.IsNull()) return copyCharged(left, budget);
    if (left.IsNull() && (right.IsMap() || right.IsList())) return copyCharged(right, budget);
    if (left.IsMap()) {
      if (!right.IsMap()) return Errorf("cannot multiply mapping and %s", overrideType(right));
      if (!budget.ChargeCopy(left) || !budget.ChargeCopy(right)) return ErrOverrideLimit();
      return Value(mergeOverrideMaps(left.AsMap(), right.AsMap()));
    }
    // Lists are not merged by "*"; the right one replaces the left.
    if (left.IsList() && right.IsList()) return copyCharged(right, budget);
    if (left.IsText()) return repeatOverrideText(left.AsText(), right, budget);
    if (right.IsText()) return repeatOverrideText(right.AsText(), left, budget);
    return evaluateOverrideNumbers(op, left, right);
  }
  if (op == "/") {
    if (left.IsText()) {
      if (!right.IsText()) return Errorf("operator / cannot be used with !!str and %s", overrideType(right));
      // Without this case a non-empty separator would turn empty text into a list holding one
      // empty string.
      if (left.AsText().empty()) return Value(List{});
      if (!budget.ChargeBytes(left.AsText().size() * 2)) return ErrOverrideLimit();
      return Value(splitOverrideText(left.AsText(), right.AsText()));
    }
    return evaluateOverrideNumbers(op, left, right);
  }
  if (op == "%") return evaluateOverrideNumbers(op, left, right);
  if (op == "==") return Value(overrideYQEqual(left, right));
  if (op == "!=") return Value(!overrideYQEqual(left, right));
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    if (!isOverrideScalar(left) || !isOverrideScalar(right)) {
      return Errorf("cannot compare %s and %s", overrideType(left), overrideType(right));
    }
    // Null has no order against other scalars and gives false, not an error. Two nulls count as
    // equal, so only "<=" and ">=" are true for them.
    if (left.IsNull() || right.IsNull()) {
      bool both = left.IsNull() && right.IsNull();
      return Value(both && (op == "<=" || op == ">="));
    }
    auto c = compareOverrideValues(left, right);
    if (!c) return c.error();
    if (op == "<") return Value(*c < 0);
    if (op == "<=") return Value(*c <= 0);
    if (op == ">") return Value(*c > 0);
    return Value(*c >= 0);
  }
  // Both operands arrive already evaluated, so there is no short-circuit at the expression level.
  // "and" and "or" give a boolean, whereas "//" gives back one of the operands itself.
  if (op == "and") return Value(overrideTruthy(left) && overrideTruthy(right));
  if (op == "or") return Value(overrideTruthy(left) || overrideTruthy(right));
  if (op == "//") return overrideTruthy(left) ? left : right;
  return Errorf("unsupported operator %q", op);
}

}  // namespace engine::adapter::provider
