#pragma once
// Packet obfuscators of the Hysteria carriers: the pass-through one and XPlus (a 16-byte
// random salt in front, the body XORed with SHA-256(key || salt) repeated).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace engine::transport::hysteria::obfs {

// out = in ^ the 32-byte key repeated, eight bytes at a time; in and out do not overlap.
void XorRepeatedKey(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]);

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Both write into out and return the bytes written; 0 means nothing usable.
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
};
using ObfuscatorPtr = std::shared_ptr<Obfuscator>;

// Copies the bytes as they are.
class DummyObfuscator final : public Obfuscator {
 public:
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
};

class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 16;
  // rand fills the salt; empty: the system's secure random source (tests inject a fixed one).
  explicit XPlusObfuscator(std::vector<uint8_t> key, std::function<void(std::span<uint8_t>)> rand = {});
  // out must hold in + 16 bytes (else 0).
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  // 0 for 16 bytes or fewer, or an out shorter than in - 16.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  const std::vector<uint8_t>& Key() const { return key_; }

 private:
  void Digest(std::span<const uint8_t> salt, uint8_t out[32]);
  std::vector<uint8_t> key_;
  std::vector<uint8_t> scratch_;  // key || salt, reused for every packet
  std::function<void(std::span<uint8_t>)> rand_;
};

}  // namespace engine::transport::hysteria::obfs
