// The built-in functions of the override expression language.

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/engine/adapter/provider/override/override_parser.h"
#include "core/engine/common/structure/literal.h"
#include "core/engine/common/utf8/utf8.h"

namespace engine::adapter::provider {

// Remembers the last compiled pattern of one function node. Copies of an expression share their
// nodes, and eval is const, so the mutex guards the cache against concurrent runs.
struct overrideRegexCache {
  std::mutex mu;
  std::string pattern;
  std::shared_ptr<const re2::RE2> re;
};

// Constructor and destructor are defined here because the unique pointer needs the complete cache
// type for both.
overrideFunctionExpr::overrideFunctionExpr() : regex(std::make_unique<overrideRegexCache>()) {}
overrideFunctionExpr::~overrideFunctionExpr() = default;

namespace {

struct overrideArity {
  std::string_view name;
  std::vector<size_t> counts;
};

// Gives the allowed argument counts, or null for an unknown name. A new function needs a row here
// as well as a branch in eval, or it is refused as unsupported.
const std::vector<size_t>* overrideFunctionCounts(std::string_view name) {
  static const overrideArity table[] = {
      {"has", {1}},     {"not", {0}},      {"all", {0}},      {"any", {0}},      {"select", {1}},   {"type", {0}},
      {"length", {0}},  {"keys", {0}},     {"sort", {0}},     {"unique", {0}},   {"flatten", {0, 1}}, {"reverse", {0}},
      {"join", {1}},    {"split", {1}},    {"test", {1, 2}},  {"sub", {2}},      {"upcase", {0}},   {"downcase", {0}},
      {"trim", {0}},    {"tonumber", {0}}, {"tostring", {0}}, {"contains", {1}},
  };
  for (const auto& a : table) {
    if (a.name == name) return &a.counts;
  }
  return nullptr;
}

bool isNumber(const Value& v) { return v.IsInt() || v.IsUint() || v.IsFloat(); }

// Covers spaces beyond ASCII, such as U+00A0 and U+3000, but not the zero-width space U+200B.
bool isOverrideUnicodeSpace(uint32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Simple case mapping per code point; a byte that is not UTF-8 becomes U+FFFD.
std::string mapOverrideCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(upper ? (c >= 'a' && c <= 'z' ? c - 32 : c) : (c >= 'A' && c <= 'Z' ? c + 32 : c));
      i++;
      continue;
    }
    uint32_t r = 0;
    size_t n = common::utf8::DecodeRune(s, i, &r);
    // Zero means no valid sequence starts here. Consuming one byte keeps the loop moving and gives
    // one replacement character per bad byte.
    if (n == 0) {
      r = common::utf8::kRuneError;
      n = 1;
    } else {
      // The mapping is one code point to one, so "ß" stays "ß" in upper case and does not become
      // "SS".
      r = static_cast<uint32_t>(upper ? u_toupper(static_cast<UChar32>(r)) : u_tolower(static_cast<UChar32>(r)));
    }
    common::utf8::AppendRune(out, r);
    i += n;
  }
  return out;
}

std::string trimOverrideText(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t r = 0;
    size_t n = common::utf8::DecodeRune(s, start, &r);
    // A byte that cannot be decoded counts as text and ends the trimming, here as well as at the
    // end.
    if (n == 0 || !isOverrideUnicodeSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back over one UTF-8 sequence.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) b--;
    uint32_t r = 0;
    size_t n = common::utf8::DecodeRune(s, b, &r);
    // The sequence found by stepping back must fill the bytes up to end exactly; a stray
    // continuation byte fails this test and stays in the text.
    if (n != end - b || !isOverrideUnicodeSpace(r)) break;
    end = b;
  }
  return std::string(s.substr(start, end - start));
}

// strconv.ParseInt with a fixed base: an optional sign, then digits only.
bool parseOverrideInt(std::string_view s, int base, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused, so "+-5" is not a number, and neither is a sign alone.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // Demands that all characters were used: "12a" stops after 12 and is refused.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (neg) {
    // Negative numbers reach one further than positive ones: a magnitude of 2^63 is allowed and
    // gives the smallest int64. The negation is done on the unsigned value, where it cannot
    // overflow.
    if (mag > uint64_t{1} << 63) return false;
    *out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

// Numbers pass unchanged. Text is tried as an integer first and as a real second, so "42" stays an
// integer and digits beyond the int64 range can still become a float.
Result<Value> overrideToNumber(const Value& in) {
  if (isNumber(in)) return in;
  if (!in.IsText()) return NewError("tonumber requires string or number input");
  std::string_view s = in.AsText();
  int64_t i = 0;
  // Binary notation skips both attempts and ends in the conversion error.
  bool binary = s.starts_with("0b") || s.starts_with("0B");
  if (!binary) {
    bool ok = false;
    // The prefix is cut off before parsing: "0x1F" gives 31 and "0o17" gives 15. A plain leading
    // zero has no meaning, so "010" gives 10.
    if (s.starts_with("0x") || s.starts_with("0X")) {
      ok = parseOverrideInt(s.substr(2), 16, &i);
    } else if (s.starts_with("0o")) {
      ok = parseOverrideInt(s.substr(2), 8, &i);
    } else {
      ok = parseOverrideInt(s, 10, &i);
    }
    if (ok) return Value(i);
    double f = 0;
    if (common::structure::internal::ParseReal(s, 64, &f) == common::structure::internal::LiteralStatus::kOk) {
      return Value(f);
    }
  }
  return Errorf("cannot convert %q to number", s);
}

// The input type decides what the argument may be; a container argument on a scalar input is an
// error, not false.
Result<bool> overrideFunctionContains(const Value& in, const Value& arg) {
  if (in.IsMap()) {
    if (!arg.IsMap()) return Errorf("%s cannot check contained in !!map", overrideType(arg));
    return overrideContains(in, arg);
  }
  if (in.IsList()) {
    if (!arg.IsList()) return Errorf("%s cannot check contained in !!seq", overrideType(arg));
    return overrideContains(in, arg);
  }
  if (in.IsText()) {
    if (!arg.IsText()) return Errorf("%s argument %d must be a string", "contains", 1);
    // A plain substring search, so an empty argument is found in any text.
    return in.AsText().find(arg.AsText()) != std::string::npos;
  }
  if (arg.IsList() || arg.IsMap() || arg.IsOpaque()) {
    return Errorf("%s cannot check contained in %s", overrideType(arg), overrideType(in));
  }
  // Scalars of different types count as not contained, without an attempt to convert them.
  if (overrideType(in) != overrideType(arg)) return false;
  return overrideEqual(in, arg);
}

// A replacement template's references: $1, ${1}, $name (as long as possible), ${name}, $$; a group that does
// not exist or did not take part gives nothing, a malformed reference stays as written.
void expandOverrideTemplate(std::string& out, std::string_view tmpl, const re2::RE2& re, const re2::StringPiece* groups,
                            int ngroups) {
  auto word = [](char c) { return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) {
      out += tmpl;
      return;
    }
    out += tmpl.substr(0, d);
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    bool brace = !tmpl.empty() && tmpl[0] == '{';
    size_t i = brace ? 1 : 0;
    size_t from = i;
    while (i < tmpl.size() && word(tmpl[i])) i++;
    std::string_view name = tmpl.substr(from, i - from);
    // Writes the "$" and goes on right after it, so the rest of a malformed reference is copied as
    // ordinary text.
    if (name.empty() || (brace && (i >= tmpl.size() || tmpl[i] != '}'))) {
      out += '$';
      continue;
    }
    tmpl.remove_prefix(brace ? i + 1 : i);
    int num = 0;
    // Reads the name as a group number. Anything but digits makes it a name, and the bound on num
    // keeps the multiplication within int.
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "0" alone is the whole match, but "01" is looked up as a name. As names run as far as they
    // can, "$1x" asks for a group named "1x", while "${1}x" gives group 1 followed by "x".
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it == named.end()) continue;
      num = it->second;
    }
    // A null data pointer marks a group that took no part in the match, as opposed to one that
    // matched empty text.
    if (num < ngroups && groups[num].data() != nullptr) out.append(groups[num].data(), groups[num].size());
  }
}

}  // namespace

// Evaluates the arguments on the same input, checks their number, then picks the function by name.
// Argument errors therefore come before errors about the name or the count.
Result<Value> overrideFunctionExpr::eval(const Value& input, OverrideBudget& budget) const {
  if (isOverrideNoMatch(input)) return overrideNoMatch();
  std::vector<Value> a;
  a.reserve(args.size());
  for (const auto& arg : args) {
    // Each argument may give at most one result. None is stored as the no-match marker, which
    // select tests for itself.
    auto v = evalOverrideSingle(*arg, input, budget);
    if (!v) return v.error();
    a.push_back(std::move(*v));
  }
  const auto* counts = overrideFunctionCounts(name);
  if (!counts) return Errorf("unsupported function %q", name);
  // The message lists the allowed counts: flatten with two arguments gives "flatten expects [0 1]
  // arguments, got 2".
  if (std::find(counts->begin(), counts->end(), a.size()) == counts->end()) {
    std::string list = "[";
    for (size_t i = 0; i < counts->size(); i++) {
      if (i) list += ' ';
      list += std::to_string((*counts)[i]);
    }
    list += ']';
    return Errorf("%s expects %s arguments, got %d", name, list, a.size());
  }
  // The returned pointer leads into the argument list of this call and is valid until eval
  // returns.
  auto textArg = [&](size_t i) -> Result<const std::string*> {
    if (!a[i].IsText()) return Errorf("%s argument %d must be a string", name, i + 1);
    return &a[i].AsText();
  };
  auto needText = [&]() -> Result<void> {
    if (!input.IsText()) return Errorf("%s requires string input", name);
    return Ok();
  };
  auto copied = [&](Value v) -> Result<Value> {
    if (!budget.ChargeCopy(v)) return ErrOverrideLimit();
    return v;
  };
  auto compile = [&](const std::string& pattern) -> Result<std::shared_ptr<const re2::RE2>> {
    // Held during compilation too, so concurrent calls with the same pattern compile it once. The
    // caller gets shared ownership and can match outside the lock, even if another pattern
    // replaces the cached one meanwhile.
    std::lock_guard lock(regex->mu);
    if (regex->re && regex->pattern == pattern) return regex->re;
    re2::RE2::Options opts;
    // A bad pattern is reported through the returned error, so RE2 need not log it as well.
    opts.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pattern, opts);
    if (!re->ok()) return Errorf("invalid regular expression: %w", NewError(re->error()));
    regex->pattern = pattern;
    regex->re = re;
    return re;
  };

  if (name == "has") {
    if (input.IsMap()) {
      auto k = textArg(0);
      if (!k) return k.error();
      return Value(input.AsMap().Contains(**k));
    }
    if (input.IsList()) {
      if (!a[0].IsInt() && !a[0].IsUint()) return Value(false);
      auto n = static_cast<int64_t>(input.AsList().size());
      // Compared as unsigned, since a value above the int64 range would turn negative after a cast
      // and could pass as an index from the end.
      if (a[0].IsUint()) return Value(a[0].AsUint() < static_cast<uint64_t>(n));
      int64_t i = a[0].AsInt();
      // Negative indexes count from the end: with 3 elements, -3 becomes 0 and exists, while -4
      // becomes -1 and does not.
      if (i < 0) i += n;
      return Value(i >= 0 && i < n);
    }
    return Value(false);
  }
  if (name == "not") return Value(!overrideTruthy(input));
  if (name == "all" || name == "any") {
    if (!input.IsList()) return Errorf("%s only supports arrays, got %s", name, overrideType(input));
    bool want = name == "any";
    for (const auto& e : input.AsList()) {
      // The first deciding element ends the loop: a truthy one for "any", a falsy one for "all".
      // An empty list gives false for "any" and true for "all".
      if (overrideTruthy(e) == want) return Value(want);
    }
    return Value(!want);
  }
  if (name == "select") {
    // A condition without a result counts as false. The marker returned here makes the input
    // vanish from the stream instead of becoming null or false.
    if (isOverrideNoMatch(a[0]) || !overrideTruthy(a[0])) return overrideNoMatch();
    return copied(input);
  }
  if (name == "type") return Value(overrideType(input));
  if (name == "length") {
    if (input.IsNull()) return Value(int64_t{0});
    if (input.IsMap()) return Value(static_cast<int64_t>(input.AsMap().size()));
    if (input.IsList()) return Value(static_cast<int64_t>(input.AsList().size()));
    // Counts bytes, not characters: "é" in UTF-8 has length 2.
    if (input.IsText()) return Value(static_cast<int64_t>(input.AsText().size()));
    if (input.IsBool() || isNumber(input)) return Value(static_cast<int64_t>(overrideDefaultText(input).size()));
    return Errorf("length cannot be used with %s", overrideType(input));
  }
  if (name == "keys") {
    List out;
    if (input.IsMap()) {
      if (!budget.Charge(input.AsMap().size())) return ErrOverrideLimit();
      for (const auto* e : sortedOverrideEntries(input.AsMap())) out.emplace_back(e->first);
    } else if (input.IsList()) {
      if (!budget.Charge(input.AsList().size())) return ErrOverrideLimit();
      for (size_t i = 0; i < input.AsList().size(); i++) out.emplace_back(static_cast<int64_t>(i));
    } else {
      return Errorf("%s cannot be used with %s", name, overrideType(input));
    }
    return Value(std::move(out));
  }
  if (name == "sort") {
    if (!input.IsList()) return Errorf("sort only supports arrays in override-expr, got %s", overrideType(input));
    if (!budget.ChargeCopy(input)) return ErrOverrideLimit();
    List out = input.AsList();
    Error first;
    // Stable, so elements that compare equal keep their order.
    std::stable_sort(out.begin(), out.end(), [&](const Value& x, const Value& y) {
      auto c = compareOverrideSortValues(x, y);
      if (!c) {
        // The comparator cannot return an error, so the first one is remembered and the pair
        // counts as equal. The sorted list is then thrown away below.
        if (!first) first = c.error();
        return false;
      }
      return *c < 0;
    });
    if (first) return first;
    return Value(std::move(out));
  }
  if (name == "unique") {
    if (!input.IsList()) return Errorf("unique only supports arrays, got %s", overrideType(input));
    if (!budget.ChargeCopy(input)) return ErrOverrideLimit();
    List out;
    std::vector<std::string> seen;
    for (const auto& e : input.AsList()) {
      auto k = overrideUniqueKey(e);
      if (!k) return k.error();
      // The first element with a given key stays, and the order is kept.
      if (std::find(seen.begin(), seen.end(), *k) != seen.end()) continue;
      seen.push_back(std::move(*k));
      out.push_back(e);
    }
    return Value(std::move(out));
  }
  if (name == "flatten") {
    if (!input.IsList()) return Errorf("flatten only supports arrays, got %s", overrideType(input));
    // Stands for a call without a depth. An argument cannot produce it, since negative depths are
    // refused below.
    int64_t depth = -1;
    if (a.size() == 1) {
      if (a[0].IsInt() && a[0].AsInt() >= 0) {
        depth = a[0].AsInt();
      } else if (a[0].IsUint()) {
        // Capped at the int64 maximum, as a larger unsigned value would become negative in the
        // cast and could be taken for the default.
        depth = static_cast<int64_t>(std::min<uint64_t>(a[0].AsUint(), INT64_MAX));
      } else {
        return NewError("flatten depth must be a non-negative integer");
      }
    }
    if (!budget.ChargeCopy(input)) return ErrOverrideLimit();
    return Value(flattenOverrideArray(input.AsList(), depth));
  }
  if (name == "reverse") {
    if (!input.IsList()) return Errorf("reverse only supports arrays, got %s", overrideType(input));
    if (!budget.ChargeCopy(input)) return ErrOverrideLimit();
    List out(input.AsList().rbegin(), input.AsList().rend());
    return Value(std::move(out));
  }
  if (name == "join") {
    if (!input.IsList()) return NewError("join requires array input");
    auto sep = textArg(0);
    if (!sep) return sep.error();
    std::string out;
    bool first = true;
    for (const auto& e : input.AsList()) {
      // The separator is written before the element is looked at, so null, lists and mappings
      // leave an empty field: ["a", null, "b"] joined with "-" gives "a--b".
      if (!first) out += **sep;
      first = false;
      if (e.IsText()) {
        out += e.AsText();
      } else if (!e.IsNull() && !e.IsList() && !e.IsMap()) {
        out += overrideDefaultText(e);
      }
      // Charges the whole text so far in each round: joining ["a", "b", "c"] with "-" charges 1, 3
      // and 5 bytes.
      if (!budget.ChargeBytes(out.size())) return ErrOverrideLimit();
    }
    return Value(std::move(out));
  }
  if (name == "split") {
    // Null yields no result, so it drops out of the stream, while other types that are not text
    // are an error.
    if (input.IsNull()) return overrideNoMatch();
    if (!input.IsText()) return NewError("split requires string input");
    auto sep = textArg(0);
    if (!sep) return sep.error();
    // Charged before the split builds its parts, at twice the size of the text.
    if (!budget.ChargeBytes(input.AsText().size() * 2)) return ErrOverrideLimit();
    return Value(splitOverrideText(input.AsText(), **sep));
  }
  if (name == "test") {
    if (a.size() == 2) {
      if (!a[1].IsText()) return Errorf("%s argument %d must be a string", name, 2);
      // Only the letter "g" is accepted, in any number, and it changes nothing. "gi" leaves "i"
      // after the stripping and is refused.
      std::string_view opt = a[1].AsText();
      while (!opt.empty() && opt.front() == 'g') opt.remove_prefix(1);
      while (!opt.empty() && opt.back() == 'g') opt.remove_suffix(1);
      if (!opt.empty()) return Errorf("unsupported test options %q", a[1].AsText());
    }
    if (auto r = needText(); !r) return r.error();
    auto pattern = textArg(0);
    if (!pattern) return pattern.error();
    auto re = compile(**pattern);
    if (!re) return re.error();
    // Succeeds on a match anywhere in the text; a pattern needs its own anchors to cover all of
    // it.
    return Value(re2::RE2::PartialMatch(input.AsText(), **re));
  }
  // Replaces each match, not just the first, and copies the text between matches unchanged.
  if (name == "sub") {
    if (auto r = needText(); !r) return r.error();
    auto pattern = textArg(0);
    if (!pattern) return pattern.error();
    auto re = compile(**pattern);
    if (!re) return re.error();
    auto repl = textArg(1);
    if (!repl) return repl.error();
    const re2::RE2& rx = **re;
    const std::string& src = input.AsText();
    // One more than the pattern's groups, because index 0 holds the whole match.
    int ngroups = rx.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
    std::string out;
    size_t last_end = 0, pos = 0;
    // The position may equal the size, so that an empty match at the very end is still found.
    while (pos <= src.size()) {
      // Passes the whole text with a start offset, not a cut-off tail, so that "^" does not match
      // again in the middle.
      if (!rx.Match(src, pos, src.size(), re2::RE2::UNANCHORED, groups.data(), ngroups)) break;
      size_t a0 = static_cast<size_t>(groups[0].data() - src.data());
      size_t a1 = a0 + groups[0].size();
      out.append(src, last_end, a0 - last_end);
      // An empty match right after the previous match is skipped.
      if (a1 > last_end || a0 == 0) expandOverrideTemplate(out, **repl, rx, groups.data(), ngroups);
      last_end = a1;
      size_t width = 1;
      if (pos < src.size()) {
        uint32_t r = 0;
        width = common::utf8::DecodeRune(src, pos, &r);
        if (width == 0) width = 1;
      }
      // Moves past the match, but at least one character, so that empty matches cannot loop
      // forever. Replacing "x*" by "-" in "abc" tries positions 0 to 3 and gives "-a-b-c-". After
      // a match from 1 to 3 found at position 0, the search goes on at 3.
      if (pos + width > a1) {
        pos += width;
      } else if (pos + 1 > a1) {
        pos++;
      } else {
        pos = a1;
      }
      if (!budget.ChargeBytes(out.size())) return ErrOverrideLimit();
    }
    // Adds the text after the last match; without a match last_end is still 0 and the source comes
    // back unchanged.
    out.append(src, last_end, std::string::npos);
    return Value(std::move(out));
  }
  if (name == "upcase" || name == "downcase") {
    if (auto r = needText(); !r) return r.error();
    if (!budget.ChargeBytes(input.AsText().size())) return ErrOverrideLimit();
    return Value(mapOverrideCase(input.AsText(), name == "upcase"));
  }
  if (name == "trim") {
    if (auto r = needText(); !r) return r.error();
    return Value(trimOverrideText(input.AsText()));
  }
  if (name == "tonumber") return overrideToNumber(input);
  if (name == "tostring") {
    if (input.IsText()) return copied(input);
    // Values other than text become their YAML form, without its final newline.
    auto y = overrideYAMLText(input);
    if (!y) return y.error();
    if (!y->empty() && y->back() == '\n') y->pop_back();
    if (!budget.ChargeBytes(y->size())) return ErrOverrideLimit();
    return Value(std::move(*y));
  }
  if (name == "contains") {
    auto r = overrideFunctionContains(input, a[0]);
    if (!r) return r.error();
    return Value(*r);
  }
  // Reached only if a name has a row in the count table but no branch above.
  return Errorf("unsupported function %q", name);
}

namespace {

// Returns copies of the members, which the caller charges for beforehand. Mapping members come in
// the order of sortedOverrideEntries, and their keys are lost.
Result<List> overrideCollectionValues(const Value& v) {
  if (v.IsMap()) {
    List out;
    for (const auto* e : sortedOverrideEntries(v.AsMap())) out.push_back(e->second);
    return out;
  }
  if (v.IsList()) return v.AsList();
  return Errorf("expected array or mapping, got %s", overrideType(v));
}

Result<std::optional<List>> toOverrideEntries(const Value& v) {
  // The empty optional means "no result": to_entries on null yields nothing, where an empty list
  // would be a value.
  if (v.IsNull()) return std::optional<List>();
  List out;
  if (v.IsMap()) {
    for (const auto* e : sortedOverrideEntries(v.AsMap())) out.emplace_back(Map{{"key", e->first}, {"value", e->second}});
  } else if (v.IsList()) {
    const auto& l = v.AsList();
    // List positions serve as integer keys. fromOverrideEntries takes text keys only, so the
    // entries of a list cannot be turned back without changing their keys.
    for (size_t i = 0; i < l.size(); i++) out.emplace_back(Map{{"key", static_cast<int64_t>(i)}, {"value", l[i]}});
  } else {
    return Errorf("%s has no keys", overrideType(v));
  }
  return std::optional<List>(std::move(out));
}

// Stops at the first bad entry and names its position, counted from 0. Fields other than "key" and
// "value" are ignored.
Result<Map> fromOverrideEntries(const Value& v) {
  if (!v.IsList()) return NewError("from_entries only supports arrays");
  Map out;
  const auto& l = v.AsList();
  for (size_t i = 0; i < l.size(); i++) {
    if (!l[i].IsMap()) return Errorf("entry %d must be a mapping", i);
    const Value* k = l[i].AsMap().Find("key");
    if (!k) return Errorf("entry %d has no key", i);
    const Value* val = l[i].AsMap().Find("value");
    if (!val) return Errorf("entry %d has no value", i);
    if (!k->IsText()) return Errorf("entry %d key must be a string in override-expr", i);
    out.Set(k->AsText(), *val);
  }
  return out;
}

}  // namespace

Result<void> overrideStreamFunctionExpr::evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const {
  auto charge = [&](const Value& v) -> Result<void> {
    if (!budget.ChargeCopy(v)) return ErrOverrideLimit();
    return Ok();
  };
  // Both take lists and mappings but produce one list, even for a mapping.
  if (name == "map" || name == "filter") {
    if (args.empty()) return Errorf("%s expects an expression", name);
    if (auto r = charge(input); !r) return r;
    auto members = overrideCollectionValues(input);
    if (!members) return Errorf("%s: %w", name, members.error());
    List result;
    if (name == "map") {
      for (const auto& arg : args) {
        // The first expression runs over all members before the second starts, so members 1, 2
        // under "A, B" come out as A(1), A(2), B(1), B(2). A member may add several results or
        // none.
        if (auto r = evalOverrideStreamInputs(*arg, *members, result, budget); !r) return r;
      }
    } else {
      for (auto& m : *members) {
        bool keep = false;
        for (const auto& arg : args) {
          OverrideStream s;
          if (auto r = evalOverrideStream(*arg, m, s, budget); !r) return r;
          // One truthy result from one expression keeps the member, and the expressions after it
          // are not evaluated.
          if (std::any_of(s.begin(), s.end(), [](const Value& x) { return overrideTruthy(x); })) {
            keep = true;
            break;
          }
        }
        if (keep) result.push_back(std::move(m));
      }
    }
    out.emplace_back(std::move(result));
    return Ok();
  }
  if (name == "all_c" || name == "any_c") {
    if (args.empty()) return Errorf("%s expects a condition", name);
    if (!input.IsList()) return Errorf("%s only supports arrays, got %s", name, overrideType(input));
    bool any = name == "any_c";
    for (const auto& e : input.AsList()) {
      OverrideStream s;
      if (auto r = evalOverrideExpressionList(args, e, s, budget); !r) return r;
      // An element without results has no say in the outcome. Otherwise the first result across
      // the arguments decides for that element.
      if (s.empty()) continue;
      if (overrideTruthy(s.front()) == any) {
        out.emplace_back(any);
        return Ok();
      }
    }
    // No element settled the question, so an empty list gives true for all_c and false for any_c.
    out.emplace_back(!any);
    return Ok();
  }
  if (name == "map_values") {
    if (args.empty()) return NewError("map_values expects an expression");
    if (!input.IsList() && !input.IsMap()) {
      return Errorf("map_values only supports arrays and mappings, got %s", overrideType(input));
    }
    if (auto r = charge(input); !r) return r;
    Value result = input;
    auto replace = [&](Value& member) -> Result<void> {
      OverrideStream s;
      if (auto r = evalOverrideExpressionList(args, member, s, budget); !r) return r;
      // The first result replaces the member. Without results the old value stays, so a condition
      // that fails does not remove anything.
      if (!s.empty()) member = std::move(s.front());
      return Ok();
    };
    if (result.IsList()) {
      for (auto& e : result.AsList()) {
        if (auto r = replace(e); !r) return r;
      }
    } else {
      Map& m = result.AsMap();
      for (size_t i = 0; i < m.size(); i++) {
        if (auto r = replace(*m.Find(m[i].first)); !r) return r;
      }
    }
    // The expressions may wrap members in new containers, so the finished value is measured before
    // it goes out.
    if (overrideValueDepth(result, OverrideBudget::kMaxDepth + 1) > OverrideBudget::kMaxDepth) return ErrOverrideLimit();
    out.push_back(std::move(result));
    return Ok();
  }
  if (name == "to_entries" || name == "from_entries") {
    if (!args.empty()) return Errorf("%s expects no arguments", name);
    if (auto r = charge(input); !r) return r;
    if (name == "to_entries") {
      auto e = toOverrideEntries(input);
      if (!e) return e.error();
      if (*e) out.emplace_back(std::move(**e));
      return Ok();
    }
    auto m = fromOverrideEntries(input);
    if (!m) return m.error();
    out.emplace_back(std::move(*m));
    return Ok();
  }
  if (name == "with_entries") {
    if (args.empty()) return NewError("with_entries expects an expression");
    // As the input is a mapping, toOverrideEntries cannot return its empty optional, and the loop
    // below may read the list without a test.
    if (!input.IsMap()) return Errorf("with_entries only supports mappings, got %s", overrideType(input));
    if (auto r = charge(input); !r) return r;
    auto entries = toOverrideEntries(input);
    if (!entries) return entries.error();
    List produced;
    for (const auto& e : **entries) {
      // Results of all entries are gathered before the mapping is rebuilt: an entry without
      // results disappears, and one with several adds several. Error positions refer to this
      // gathered list, not to the input.
      if (auto r = evalOverrideExpressionList(args, e, produced, budget); !r) return r;
    }
    auto m = fromOverrideEntries(Value(std::move(produced)));
    if (!m) return m.error();
    out.emplace_back(std::move(*m));
    return Ok();
  }
  return Errorf("unsupported stream function %q", name);
}

}  // namespace engine::adapter::provider
