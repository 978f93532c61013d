#pragma once
// ML-KEM-768, the module-lattice key encapsulation mechanism. The deterministic internal
// functions are exposed for known-answer checks and for the hybrid KEMs that derive keys
// from a seed.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::common::crypto::mlkem {

inline constexpr size_t kEncapsulationKeySize768 = 1184;
inline constexpr size_t kDecapsulationKeySize768 = 2400;
inline constexpr size_t kCiphertextSize768 = 1088;
inline constexpr size_t kSharedKeySize = 32;
inline constexpr size_t kSeedSize = 64;  // d || z

using SharedKey = std::array<uint8_t, kSharedKeySize>;

struct KeyPair768 {
  std::vector<uint8_t> ek;  // encapsulation key
  std::vector<uint8_t> dk;  // decapsulation key (dk_pke || ek || H(ek) || z)
};

KeyPair768 KeyGenInternal768(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z);
// From the 64-byte seed d || z.
KeyPair768 KeyFromSeed768(std::span<const uint8_t, kSeedSize> seed);
KeyPair768 GenerateKey768();

struct Encapsulation {
  SharedKey key;
  std::vector<uint8_t> ciphertext;
};
// Fails when ek is not a valid encapsulation key (length, coefficients not below q).
Result<Encapsulation> EncapsInternal768(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m);
Result<Encapsulation> Encaps768(std::span<const uint8_t> ek);
// A ciphertext that does not match gives the implicit-rejection key, not an error; only
// wrong sizes and a damaged key are errors.
Result<SharedKey> Decaps768(std::span<const uint8_t> dk, std::span<const uint8_t> ciphertext);

}  // namespace engine::common::crypto::mlkem
