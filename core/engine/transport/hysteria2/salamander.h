#pragma once
// Salamander: every packet under QUIC is an 8-byte random salt and the packet XORed with
// BLAKE2b-256(key || salt), the 32 bytes repeating. Packets of 8 bytes or fewer are dropped.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"

namespace engine::transport::hysteria2 {

class SalamanderObfuscator final : public hysteria::obfs::Obfuscator {
 public:
  static constexpr size_t kSaltLen = 8;
  static constexpr size_t kMinKeyLen = 4;
  // rand fills the salt; empty: the secure random source.
  static Result<std::shared_ptr<SalamanderObfuscator>> New(std::vector<uint8_t> key,
                                                           std::function<void(std::span<uint8_t>)> rand = {});
  SalamanderObfuscator(std::vector<uint8_t> key, std::function<void(std::span<uint8_t>)> rand);
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  std::optional<size_t> Headroom() const override { return kSaltLen; }
  bool ObfuscateInPlace(uint8_t* p, size_t n) override;
  // Empty for 8 bytes or fewer.
  std::span<uint8_t> DeobfuscateInPlace(std::span<uint8_t> d) override;

 private:
  void Salt(std::span<uint8_t> salt);
  void Key(std::span<const uint8_t> salt, uint8_t out[32]) const;
  std::vector<uint8_t> key_;
  std::function<void(std::span<uint8_t>)> rand_;
  hysteria::obfs::SaltPool salts_;
};

}  // namespace engine::transport::hysteria2
