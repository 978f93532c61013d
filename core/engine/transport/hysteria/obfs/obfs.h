#pragma once
// Packet obfuscators of the Hysteria carriers: the pass-through one and XPlus (a 16-byte
// random salt in front, the body XORed with SHA-256(key || salt) repeated).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/transport/hysteria/obfs/sha256.h"

namespace engine::transport::hysteria::obfs {

// out = in ^ the 32-byte key repeated, 64 bytes a round in 128- or 256-bit vectors (as the
// processor has); in and out are the same bytes or do not overlap.
void XorRepeatedKey(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]);

// Salts from a ChaCha20 stream keyed from the system's secure source, 4096 bytes at a time:
// each refill's first 32 bytes become the key of the next and the used key is gone (earlier
// salts cannot be found again from what is kept), and only the first refill and the first
// after a fork ask the system. Every byte is handed out once and wiped from the pool.
class SaltPool {
 public:
  ~SaltPool();
  void Fill(std::span<uint8_t> salt);

 private:
  void Refill(size_t atLeast);
  std::vector<uint8_t> pool_;
  size_t at_ = 0;
  std::array<uint8_t, 32> key_{};
  uint64_t forks_ = ~uint64_t(0);  // the fork count the key was drawn at; none yet
};

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Both write into out and return the bytes written; 0 means nothing usable.
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;

  // The forms a batch of packets uses, rewriting each where it lies, for obfuscators whose
  // packet is the plain one with a fixed number of bytes in front: that number, or nothing
  // when the obfuscator has no such form.
  virtual std::optional<size_t> Headroom() const { return std::nullopt; }
  // p holds Headroom() bytes of room and then the n-byte packet; the Headroom() + n bytes
  // become the obfuscated packet. false: nothing usable (send nothing).
  virtual bool ObfuscateInPlace(uint8_t* p, size_t n) {
    (void)p;
    (void)n;
    return false;
  }
  // The plain packet inside d, opened in place; empty when d is not one.
  virtual std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> d) {
    (void)d;
    return {};
  }
  // A whole batch in the in-place forms: count packets, the i-th at buf + i * (Headroom() +
  // segment), each of segment bytes behind its room but the last, which has `last`. The same
  // bytes as ObfuscateInPlace on each; false: nothing usable (send nothing).
  virtual bool ObfuscateBatchInPlace(uint8_t* buf, size_t segment, size_t count, size_t last);
  // DeobfuscateInPlace on each datagram, where it lies: each span becomes its plain packet,
  // empty for one that is not an obfuscated packet.
  virtual void DeobfuscateBatchInPlace(std::span<std::span<uint8_t>> ds);
};
using ObfuscatorPtr = std::shared_ptr<Obfuscator>;

// Copies the bytes as they are.
class DummyObfuscator final : public Obfuscator {
 public:
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  std::optional<size_t> Headroom() const override { return 0; }
  bool ObfuscateInPlace(uint8_t*, size_t) override { return true; }
  std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> d) override { return d; }
};

class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = SaltedSHA256::kSaltLen;
  // rand fills the salt; empty: the system's secure random source (tests inject a fixed one).
  explicit XPlusObfuscator(std::vector<uint8_t> key, std::function<void(std::span<uint8_t>)> rand = {});
  ~XPlusObfuscator() override;
  // out must hold in + 16 bytes (else 0).
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  // 0 for 16 bytes or fewer, or an out shorter than in - 16.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  std::optional<size_t> Headroom() const override { return kSaltLen; }
  bool ObfuscateInPlace(uint8_t* p, size_t n) override;
  // Empty for 16 bytes or fewer.
  std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> d) override;
  // The digests of a batch are taken side by side (SaltedSHA256).
  bool ObfuscateBatchInPlace(uint8_t* buf, size_t segment, size_t count, size_t last) override;
  void DeobfuscateBatchInPlace(std::span<std::span<uint8_t>> ds) override;
  const std::vector<uint8_t>& Key() const { return key_; }

 private:
  static constexpr size_t kLanes = 64;  // digests taken in one go
  bool Salt(std::span<uint8_t> salt);
  std::vector<uint8_t> key_;
  // SHA-256 with the key's whole blocks already taken in.
  SaltedSHA256 hash_;
  std::function<void(std::span<uint8_t>)> rand_;
  SaltPool salts_;
};

}  // namespace engine::transport::hysteria::obfs
