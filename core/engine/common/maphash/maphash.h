#pragma once
// Seeded 64-bit hashing of map keys. A seed is drawn per table (or per process), so
// hashes are stable while the seed lives and differ between runs.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace engine::common::maphash {

// A random seed from the system's entropy source; never 0.
uint64_t MakeSeed();

// XXH3 of the bytes with the seed mixed in.
uint64_t Bytes(uint64_t seed, const void* data, size_t len);

// Two multiply-fold rounds of an integer with the seed; cheap and well spread in all bits.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}
inline uint64_t Uint64(uint64_t seed, uint64_t x) {
  x ^= seed;
  x = Fold(x, 0x2d358dccaa6c78a5ULL);
  x = Fold(x, 0x8bb84b93962eacc9ULL);
  return x;
}

template <class K>
concept HasHashMethod = requires(const K& k) {
  { k.Hash() } -> std::convertible_to<uint64_t>;
};
template <class K>
concept StdHashable = requires(const K& k) {
  { std::hash<K>{}(k) } -> std::convertible_to<size_t>;
};

// The seeded hash of any comparable key; it agrees with the key's equality.
template <class K>
uint64_t Comparable(uint64_t seed, const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    std::string_view s(key);
    return Bytes(seed, s.data(), s.size());
  } else if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
    return Uint64(seed, static_cast<uint64_t>(key));
  } else if constexpr (std::has_unique_object_representations_v<K>) {
    return Bytes(seed, &key, sizeof(K));
  } else if constexpr (HasHashMethod<K>) {
    return Uint64(seed, static_cast<uint64_t>(key.Hash()));
  } else if constexpr (StdHashable<K>) {
    return Uint64(seed, static_cast<uint64_t>(std::hash<K>{}(key)));
  } else {
    static_assert(sizeof(K) == 0, "key type cannot be hashed");
  }
}

}  // namespace engine::common::maphash
