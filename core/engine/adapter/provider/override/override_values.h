#pragma once
// The values override expressions compute with, and every operation on single values that the
// evaluator, the built-in functions and the statements share. Values are the configuration
// model's (common::structure::Value); the no-match marker is an opaque value of its own.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/value.h"

namespace engine::adapter::provider {

using common::structure::List;
using common::structure::Map;
using common::structure::Value;

// Marks the absence of a value: what a single-value evaluation returns for an empty stream.
const Value& overrideNoMatch();
bool isOverrideNoMatch(const Value& v);

// Raised when an applied expression outgrows its evaluation budget or builds values deeper
// than the configuration loader accepts. Expressions run on every mapping of remote
// subscription content, so nothing they build may grow without limit.
const Error& ErrOverrideLimit();

// The work one applied expression may do: stream values produced, elements and bytes built.
class OverrideBudget {
 public:
  static constexpr uint64_t kDefaultUnits = uint64_t{1} << 22;
  static constexpr size_t kMaxDepth = 2000;
  explicit OverrideBudget(uint64_t units = kDefaultUnits) : left_(units) {}

  // One unit per value or element, one per 16 bytes of text.
  bool Charge(uint64_t units) {
    if (units > left_) {
      left_ = 0;
      return false;
    }
    left_ -= units;
    return true;
  }
  bool ChargeBytes(uint64_t bytes) { return Charge(bytes / 16 + 1); }
  // The nodes and bytes of a value about to be copied.
  bool ChargeCopy(const Value& v);

 private:
  uint64_t left_;
};

std::string overrideType(const Value& v);
struct OverrideNumberInfo {
  bool is_int = false;
  bool is_number = false;
  double value = 0;
};
OverrideNumberInfo overrideNumber(const Value& v);
inline bool overrideTruthy(const Value& v) { return !(v.IsNull() || (v.IsBool() && !v.AsBool())); }
inline bool isOverrideScalar(const Value& v) {
  auto k = v.GetKind();
  using K = common::structure::Kind;
  return k == K::kNull || k == K::kBool || k == K::kInt || k == K::kUint || k == K::kFloat || k == K::kText;
}

// The %v form of a double: shortest digits, exponent form below 1e-4 and from 1e+06.
std::string formatOverrideReal(double f);
// The default text form (join, length, "+" with texts, "==", unique keys, interpolation).
std::string overrideDefaultText(const Value& v);
// The YAML text form: one block-style document ending in a line break.
Result<std::string> overrideYAMLText(const Value& v);

// Values copy deeply; kept as a named step where the language asks for an independent copy.
inline Value cloneOverrideValue(const Value& v) { return v; }
Map mergeOverrideMaps(const Map& left, const Map& right);
bool overrideEqual(const Value& a, const Value& b);
bool overrideYQEqual(const Value& a, const Value& b);
bool overrideContains(const Value& container, const Value& wanted);
Result<int> compareOverrideValues(const Value& a, const Value& b);
Result<int> compareOverrideSortValues(const Value& a, const Value& b);
Result<std::string> overrideUniqueKey(const Value& v);
List flattenOverrideArray(const List& l, int64_t depth);
Result<Value> evaluateOverrideBinary(std::string_view op, const Value& left, const Value& right, OverrideBudget& budget);
Result<Value> evaluateOverrideNumbers(std::string_view op, const Value& left, const Value& right);

// Splits a text at each occurrence of sep; an empty sep splits into UTF-8 sequences.
List splitOverrideText(std::string_view s, std::string_view sep);
// The keys of a mapping in ascending byte order.
std::vector<const Map::Entry*> sortedOverrideEntries(const Map& m);
// Depth of nested lists and mappings (a scalar is 0).
size_t overrideValueDepth(const Value& v, size_t limit);

}  // namespace engine::adapter::provider
