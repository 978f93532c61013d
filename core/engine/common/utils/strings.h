#pragma once
// Small generic helpers used inline across the engine.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::common::utils {

// The text without its leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// The text with ASCII letters upper-cased; other bytes stay.
std::string ToUpperASCII(std::string_view s);

// The text with its Unicode code points in reverse order; an invalid UTF-8 byte counts
// as one U+FFFD.
std::string Reverse(std::string_view s);

template <class T, class Pred>
std::vector<T> Filter(const std::vector<T>& list, Pred&& keep) {
  std::vector<T> out;
  for (const auto& v : list) {
    if (keep(v)) out.push_back(v);
  }
  return out;
}

template <class T, class F>
auto Map(const std::vector<T>& list, F&& f) {
  std::vector<std::decay_t<decltype(f(list.front()))>> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(f(v));
  return out;
}

// A false flag is a broken invariant of the caller.
template <class T>
T MustOK(T value, bool ok) {
  if (!ok) {
    std::fputs("MustOK: value is not ok\n", stderr);
    std::abort();
  }
  return value;
}

// The same memory seen as bytes or as text; neither side may change afterwards.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace engine::common::utils
