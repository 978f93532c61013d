#pragma once
// Unsigned integer ranges and range lists in the configuration's range syntax
// ("80/443/1000-2000", "200-299", "*"): port rules, expected status codes, DSCP values.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::common::utils {

// Every range-list error wraps this value, so callers can test for it with Is.
extern const Error ErrIntRanges;  // "intRanges error"

template <class T>
class Range {
  static_assert(std::is_unsigned_v<T>);

 public:
  constexpr Range() = default;
  constexpr Range(T start, T end) : start_(start), end_(end) {}
  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }
  constexpr bool Contains(T v) const { return start_ <= v && v <= end_; }
  std::string String() const {
    if (start_ == end_) return std::to_string(start_);
    return std::to_string(start_) + "-" + std::to_string(end_);
  }
  friend constexpr bool operator==(const Range&, const Range&) = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

template <class T>
constexpr Range<T> NewRange(T a, T b) {
  return a <= b ? Range<T>(a, b) : Range<T>(b, a);
}

// In written order; neither sorted nor merged. Empty means no restriction.
template <class T>
class IntRanges : public std::vector<utils::Range<T>> {
 public:
  using std::vector<utils::Range<T>>::vector;

  bool Check(T v) const {
    if (this->empty()) return true;
    for (const auto& r : *this) {
      if (r.Contains(v)) return true;
    }
    return false;
  }

  // Calls visit for every value, range by range, until it returns false.
  template <class F>
  void Range(F&& visit) const {
    for (const auto& r : *this) {
      for (T v = r.Start();; v++) {
        if (!visit(v)) return;
        if (v == r.End()) break;  // no wrap-around past the largest value
      }
    }
  }

  std::string String() const {
    if (this->empty()) return "*";
    std::string out;
    for (const auto& r : *this) {
      if (!out.empty()) out += '/';
      out += r.String();
    }
    return out;
  }
};

namespace internal {
// The written items of a range list; empty items are kept. Fails past 28 items.
Result<std::vector<std::string_view>> SplitRangeItems(std::string_view text);
// One item as its two bounds in 64 bits (equal for a single number); a blank item is 0-0.
Result<std::pair<uint64_t, uint64_t>> ParseRangeItem(std::string_view item);
}  // namespace internal

template <class T>
Result<utils::Range<T>> NewUnsignedRange(std::string_view text) {
  auto r = internal::ParseRangeItem(text);
  if (!r) return r.error();
  // Numbers are cut to the width of T, keeping the low bits.
  return NewRange(static_cast<T>(r->first), static_cast<T>(r->second));
}

template <class T, class List>
Result<IntRanges<T>> NewUnsignedRangesFromList(const List& items) {
  IntRanges<T> out;
  for (const auto& item : items) {
    std::string_view s(item);
    if (s.empty()) continue;
    auto r = NewUnsignedRange<T>(s);
    if (!r) return r.error();
    out.push_back(*r);
  }
  return out;
}

template <class T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto items = internal::SplitRangeItems(text);
  if (!items) return items.error();
  return NewUnsignedRangesFromList<T>(*items);
}

}  // namespace engine::common::utils
