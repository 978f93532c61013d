/*
 * Converts loosely typed configuration values into bool, integer, real, text and byte targets, and
 * looks up map entries by field name. DecoderSettings steers it: WeakTyping allows conversions
 * between kinds, YAMLRules allows a smaller set and exact key matches only. Each scalar function
 * tries the accepted kinds in turn and ends in Unconvertible, and it writes its target only on
 * success. Numbers given as text go to the literal parsers, whose status is turned into an error
 * carrying the field path.
 */
#include "core/engine/common/structure/structure.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/literal.h"
#include "core/engine/common/utf8/utf8.h"

namespace engine::common::structure {

std::string UnderscoreToDash(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

namespace {
// Weak typing is on for each of the settings built here; they differ in the tag and in whether
// underscores in keys are turned into dashes.
DecoderSettings Make(std::string tag, bool rewrite) {
  DecoderSettings s;
  s.Tag = std::move(tag);
  s.WeakTyping = true;
  if (rewrite) s.Rewriter = UnderscoreToDash;
  return s;
}
}  // namespace

const DecoderSettings& ProxySettings() {
  static const DecoderSettings s = Make("proxy", true);
  return s;
}
const DecoderSettings& GroupSettings() {
  static const DecoderSettings s = Make("group", false);
  return s;
}
const DecoderSettings& ProviderSettings() {
  static const DecoderSettings s = Make("provider", false);
  return s;
}
const DecoderSettings& InboundSettings() {
  static const DecoderSettings s = Make("inbound", true);
  return s;
}
const DecoderSettings& ObfsSettings() {
  static const DecoderSettings s = Make("obfs", false);
  return s;
}

namespace internal {
namespace {

// Simple case folding through the C library's Unicode tables: lower(upper(r)) also folds the
// letters whose case pairs are not one-to-one (the Kelvin sign, long s). The dotted and
// dotless I have only Turkic foldings, so they stay themselves.
locale_t FoldLocale() {
  // Created once on first use and kept for the life of the process. If the locale cannot be made,
  // Fold leaves non-ASCII letters unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

uint32_t Fold(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r == 0x130 || r == 0x131) return r;
  locale_t loc = FoldLocale();
  if (loc == static_cast<locale_t>(0)) return r;
  // The Kelvin sign U+212A has no other upper form and lowers to "k"; long s U+017F goes to "S"
  // and then to "s".
  return static_cast<uint32_t>(towlower_l(towupper_l(static_cast<wint_t>(r), loc), loc));
}

bool IsWeakScalar(const Value& in) { return in.IsInt() || in.IsUint() || in.IsFloat(); }

std::string ShortestReal(double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

// A number as text for a text target; none when the settings do not allow it.
std::optional<std::string> NumberText(const DecoderSettings& s, const Value& in) {
  if (in.IsInt()) return std::to_string(in.AsInt());
  if (in.IsUint()) return std::to_string(in.AsUint());
  // With weak typing 1.5 becomes "1.5E+00", otherwise "1.5".
  if (in.IsFloat()) return s.WeakTyping ? FormatRealE(in.AsFloat(), 64) : ShortestReal(in.AsFloat());
  return std::nullopt;
}

Error OutOfRange(const std::string& path) { return Errorf("cannot parse '%s' as int: value out of range", path); }

// Whether some bit pattern of the width holds v.
bool FitsSigned(int64_t v, int bits) {
  if (bits >= 64) return true;
  // The range joins the signed and unsigned ones: for 8 bits it is -128 to 255. Widths of 64
  // return earlier, as the shift would be undefined.
  return v >= -(int64_t{1} << (bits - 1)) && v <= static_cast<int64_t>((uint64_t{1} << bits) - 1);
}
bool FitsUnsigned(uint64_t v, int bits) { return bits >= 64 || v <= (uint64_t{1} << bits) - 1; }

}  // namespace

bool HasTagKey(std::string_view keys, std::string_view tag) {
  while (true) {
    size_t comma = keys.find(',');
    // With no comma left, substr(0, npos) is the whole rest, so the last name is compared too.
    // Names are compared exactly, blanks included.
    if (keys.substr(0, comma) == tag) return true;
    if (comma == std::string_view::npos) return false;
    keys.remove_prefix(comma + 1);
  }
}

Error Joined(const std::vector<std::string>& texts) {
  std::string all;
  // Texts are joined by a bare comma; an empty list gives an empty message.
  for (size_t i = 0; i < texts.size(); i++) all += (i ? "," : "") + texts[i];
  return NewError(std::move(all));
}

std::string FieldPath(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}
std::string ElementPath(const std::string& parent, size_t i) { return Sprintf("%s[%d]", parent, i); }
std::string EntryPath(const std::string& parent, const std::string& key) { return Sprintf("%s[%s]", parent, key); }

Error Unconvertible(const std::string& path, std::string_view target, const Value& in) {
  return Errorf("'%s' expected type '%s', got unconvertible type '%s'", path, std::string(target), in.TypeName());
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // Compares decoded characters, not bytes, because equal letters can differ in length: the Kelvin
  // sign takes three bytes and "k" one.
  while (i < a.size() && j < b.size()) {
    uint32_t ra = 0, rb = 0;
    size_t na = utf8::DecodeRune(a, i, &ra), nb = utf8::DecodeRune(b, j, &rb);
    // A byte that does not decode counts as kRuneError with length 1, so the loop still advances
    // and two different bad bytes compare equal.
    if (na == 0) ra = utf8::kRuneError, na = 1;
    if (nb == 0) rb = utf8::kRuneError, nb = 1;
    if (ra != rb && Fold(ra) != Fold(rb)) return false;
    i += na;
    j += nb;
  }
  // Both texts must be used up, or "ab" would match "abc".
  return i == a.size() && j == b.size();
}

Result<void> DecodeBool(const Decoder& d, const std::string& path, const Value& in, bool& out) {
  if (in.IsBool()) {
    out = in.AsBool();
    return Ok();
  }
  // Only integers convert to bool under weak typing, any nonzero one giving true; reals and text
  // are refused.
  if (d.Settings().WeakTyping && in.IsInt()) {
    out = in.AsInt() != 0;
    return Ok();
  }
  if (d.Settings().WeakTyping && in.IsUint()) {
    out = in.AsUint() != 0;
    return Ok();
  }
  return Unconvertible(path, "bool", in);
}

Result<void> DecodeSigned(const Decoder& d, const std::string& path, const Value& in, int bits, std::string_view type,
                          int64_t* out) {
  bool weak = d.Settings().WeakTyping;
  if (in.IsInt()) {
    if (!FitsSigned(in.AsInt(), bits)) return OutOfRange(path);
    *out = in.AsInt();
    return Ok();
  }
  // An unsigned value above the int64 range keeps its bits: at 64 bits, 18446744073709551615 is
  // stored as -1.
  if (in.IsUint() && (weak || d.Settings().YAMLRules)) {
    if (!FitsUnsigned(in.AsUint(), bits)) return OutOfRange(path);
    *out = static_cast<int64_t>(in.AsUint());
    return Ok();
  }
  if (in.IsFloat() && weak) {
    double t = std::trunc(in.AsFloat());
    // The fraction is already cut off, so 3.9 counts as 3. NaN, infinities and values outside
    // -2^63 up to but not including 2^64 must stop here, because converting them to an integer is
    // undefined.
    if (!std::isfinite(t) || t < -0x1p63 || t >= 0x1p64) return OutOfRange(path);
    // From 2^63 up the value no longer fits int64, so it goes through uint64 and keeps the bit
    // pattern.
    if (t >= 0x1p63) {
      uint64_t u = static_cast<uint64_t>(t);
      if (!FitsUnsigned(u, bits)) return OutOfRange(path);
      *out = static_cast<int64_t>(u);
      return Ok();
    }
    int64_t v = static_cast<int64_t>(t);
    if (!FitsSigned(v, bits)) return OutOfRange(path);
    *out = v;
    return Ok();
  }
  if (in.IsText() && weak) {
    int64_t v = 0;
    // Text is held to the signed range of the width: for 8 bits the text "200" is refused, while
    // the integer 200 passes FitsSigned above.
    auto st = ParseSigned(in.AsText(), bits, true, &v);
    if (st != LiteralStatus::kOk)
      return Errorf("cannot parse '%s' as int: %s", path, LiteralError("ParseInt", in.AsText(), st));
    *out = v;
    return Ok();
  }
  return Unconvertible(path, type, in);
}

Result<void> DecodeUnsigned(const Decoder& d, const std::string& path, const Value& in, int bits,
                            std::string_view type, uint64_t* out) {
  bool weak = d.Settings().WeakTyping;
  if (in.IsUint()) {
    if (!FitsUnsigned(in.AsUint(), bits)) return OutOfRange(path);
    *out = in.AsUint();
    return Ok();
  }
  // A YAML integer is signed whenever it can be; one that is not negative is an unsigned
  // value too.
  if (in.IsInt() && (weak || in.AsInt() >= 0)) {
    // Under weak typing a negative integer may pass: -1 fits 8 bits and is stored as
    // 18446744073709551615, its sign-extended form.
    if (!FitsSigned(in.AsInt(), bits)) return OutOfRange(path);
    *out = static_cast<uint64_t>(in.AsInt());
    return Ok();
  }
  if (in.IsFloat() && weak) {
    double t = std::trunc(in.AsFloat());
    if (!std::isfinite(t) || t < -0x1p63 || t >= 0x1p64) return OutOfRange(path);
    // A negative real goes through int64 first, since converting it straight to unsigned is
    // undefined; -1.5 becomes -1 and then wraps. The width check below follows the same split at
    // 2^63.
    uint64_t u = t >= 0x1p63 ? static_cast<uint64_t>(t) : static_cast<uint64_t>(static_cast<int64_t>(t));
    if (t < 0x1p63 ? !FitsSigned(static_cast<int64_t>(t), bits) : !FitsUnsigned(u, bits)) return OutOfRange(path);
    *out = u;
    return Ok();
  }
  if (in.IsText() && weak) {
    uint64_t v = 0;
    auto st = ParseUnsigned(in.AsText(), bits, true, &v);
    if (st != LiteralStatus::kOk)
      return Errorf("cannot parse '%s' as int: %s", path, LiteralError("ParseUint", in.AsText(), st));
    *out = v;
    return Ok();
  }
  return Unconvertible(path, type, in);
}

Result<void> DecodeReal(const Decoder& d, const std::string& path, const Value& in, int bits, std::string_view type,
                        double* out) {
  bool weak = d.Settings().WeakTyping;
  if (in.IsFloat()) {
    *out = in.AsFloat();
    return Ok();
  }
  // Unsigned values are taken under any settings, whereas signed ones below need WeakTyping or
  // YAMLRules.
  if (in.IsUint()) {
    *out = static_cast<double>(in.AsUint());
    return Ok();
  }
  if (in.IsInt() && (weak || d.Settings().YAMLRules)) {
    *out = static_cast<double>(in.AsInt());
    return Ok();
  }
  if (in.IsText() && weak) {
    double v = 0;
    // The width matters only for text; the other kinds are passed on as doubles without a range
    // check.
    auto st = ParseReal(in.AsText(), bits, &v);
    if (st != LiteralStatus::kOk)
      return Errorf("cannot parse '%s' as int: %s", path, LiteralError("ParseFloat", in.AsText(), st));
    *out = v;
    return Ok();
  }
  return Unconvertible(path, type, in);
}

Result<void> DecodeText(const Decoder& d, const std::string& path, const Value& in, std::string& out) {
  if (in.IsText()) {
    out = in.AsText();
    return Ok();
  }
  const auto& s = d.Settings();
  if ((s.WeakTyping || s.YAMLRules) && IsWeakScalar(in)) {
    // The dereference relies on IsWeakScalar admitting exactly the kinds for which NumberText
    // returns text.
    out = *NumberText(s, in);
    return Ok();
  }
  // WeakTyping alone does not turn a bool into text; it ends in the error below.
  if (s.YAMLRules && in.IsBool()) {
    out = in.AsBool() ? "true" : "false";
    return Ok();
  }
  return Unconvertible(path, "string", in);
}

// Accepts the same kinds as DecodeText but answers nullopt instead of an error, so a change to one
// set of rules belongs in both.
std::optional<std::string> HookText(const Decoder& d, const Value& in) {
  if (in.IsText()) return in.AsText();
  const auto& s = d.Settings();
  if ((s.WeakTyping || s.YAMLRules) && IsWeakScalar(in)) return NumberText(s, in);
  if (s.YAMLRules && in.IsBool()) return std::string(in.AsBool() ? "true" : "false");
  return std::nullopt;
}

Result<void> DecodeBytes(const std::string& path, const std::string& text, std::vector<uint8_t>& out) {
  auto bytes = encoding::base64::StdEncoding.DecodeString(text);
  if (!bytes) return Errorf("try decode '%s' by base64 error: %w", path, bytes.error());
  out = std::move(*bytes);
  return Ok();
}

}  // namespace internal

// The exact key wins over any folded match. Otherwise both sides are rewritten and compared
// without case, so with the dash rewriter a field "skip-cert" finds the entry "Skip_Cert"; among
// several matches the first in map order is taken. path_key is set only once this second search
// starts, even if it finds nothing, so the caller must give it a value beforehand if it is read
// after an exact match.
const Map::Entry* Decoder::FindKey(const Map& in, const std::string& key, std::string* path_key) const {
  if (const Map::Entry* e = in.FindEntry(key)) return e;
  if (s_->YAMLRules) return nullptr;
  std::string want = s_->Rewriter ? s_->Rewriter(key) : key;
  *path_key = want;
  for (const auto& e : in) {
    // The result points into the map passed in and is valid only while that entry stays in place.
    if (internal::EqualFold(s_->Rewriter ? s_->Rewriter(e.first) : e.first, want)) return &e;
  }
  return nullptr;
}

}  // namespace engine::common::structure
