#pragma once
// SHA-256 of a fixed prefix (a key) followed by a 16-byte salt, many salts at once: the
// whole blocks of the prefix are hashed once, and the last block or two of each message are
// hashed side by side in vector lanes (8 with AVX2, else 4), which costs a few times one hash
// for a whole batch of packets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace engine::transport::hysteria::obfs {

class SaltedSHA256 {
 public:
  static constexpr size_t kSaltLen = 16;
  // kBest: the widest the processor has; kScalar hashes one message at a time; k8Rotate is
  // k8 with the rotations of AVX-512 in 256-bit registers.
  enum class Lanes { kBest, kScalar, k4, k8, k8Rotate };

  explicit SaltedSHA256(std::span<const uint8_t> prefix);
  ~SaltedSHA256();
  SaltedSHA256(const SaltedSHA256&) = delete;
  SaltedSHA256& operator=(const SaltedSHA256&) = delete;

  // SHA-256(prefix || salt[0, 16)).
  void Digest(const uint8_t* salt, uint8_t out[32]) const;
  // out[i] = SHA-256(prefix || salts[i][0, 16)) for every i. lanes other than kBest force a
  // width (one the processor lacks falls back to the next narrower), for tests.
  void Digests(std::span<const uint8_t* const> salts, std::span<std::array<uint8_t, 32>> out,
               Lanes lanes = Lanes::kBest) const;
  // The width kBest stands for on this processor.
  static Lanes Widest();

 private:
  std::array<uint32_t, 8> mid_{};  // the state after the prefix's whole blocks
  // The message's last one or two blocks with zeros where the salt goes: the prefix's rest,
  // the salt, the 0x80 byte, zeros and the length in bits.
  std::array<uint8_t, 128> tail_{};
  std::array<uint32_t, 32> words_{};  // tail_ as big-endian words
  size_t saltAt_ = 0;
  size_t blocks_ = 1;
};

}  // namespace engine::transport::hysteria::obfs
