// Collection helpers the screens and state use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace zup::common {

// With n > 0, removes the oldest (first) items so that at most the last n remain.
template <class T>
void truncate(std::vector<T>& list, std::size_t n) {
  if (n == 0 || list.size() <= n) return;
  list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(n));
}

template <class T>
T safeLast(const std::vector<T>& list, T fallback) {
  return list.empty() ? std::move(fallback) : list.back();
}

// Consecutive slices of `size` items, the last one shorter; none for an empty list.
template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& list, std::size_t size) {
  std::vector<std::vector<T>> out;
  if (size == 0) return out;
  for (std::size_t i = 0; i < list.size(); i += size) {
    out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(i),
                     list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), i + size)));
  }
  return out;
}

// Slices of 100 items.
template <class T>
std::vector<std::vector<T>> batch(const std::vector<T>& list) {
  return chunks(list, 100);
}

// The items with the separator between each two neighbours.
template <class T>
std::vector<T> separated(const std::vector<T>& list, const T& separator) {
  std::vector<T> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.push_back(list[i]);
  }
  return out;
}

// The first `count` items; missing positions i are made by filler(i).
template <class T, class Filler>
std::vector<T> fill(const std::vector<T>& list, std::size_t count, Filler filler) {
  std::vector<T> out(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size())));
  for (std::size_t i = out.size(); i < count; ++i) out.push_back(filler(i));
  return out;
}

// Stores compute() when the key is absent or holds none; returns the stored value.
template <class K, class V, class C, class Compute>
V& updateCacheValue(std::map<K, std::optional<V>, C>& map, const K& key, Compute compute) {
  auto& slot = map[key];
  if (!slot) slot = compute();
  return *slot;
}

// A copy of the map with the key set to the value, or removed when the value is none.
template <class K, class V, class C>
std::map<K, V, C> copyWitUpdate(const std::map<K, V, C>& map, const K& key, const std::optional<V>& value) {
  std::map<K, V, C> out = map;
  if (value) {
    out[key] = *value;
  } else {
    out.erase(key);
  }
  return out;
}

// Removes the value when present, adds it otherwise.
template <class T, class C>
void addOrRemove(std::set<T, C>& set, const T& value) {
  if (!set.erase(value)) set.insert(value);
}

// For an ascending list: -1 when empty or x lies below the first value; the last index
// when x is at least the last value; otherwise i with list[i] <= x < list[i+1].
inline int findInterval(const std::vector<double>& list, double x) {
  if (list.empty() || x < list.front()) return -1;
  if (x >= list.back()) return static_cast<int>(list.size()) - 1;
  auto it = std::upper_bound(list.begin(), list.end(), x);
  return static_cast<int>(it - list.begin()) - 1;
}

}  // namespace zup::common
