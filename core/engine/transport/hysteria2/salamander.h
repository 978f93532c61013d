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

 private:
  void Key(std::span<const uint8_t> salt, uint8_t out[32]) const;
  std::vector<uint8_t> key_;
  std::function<void(std::span<uint8_t>)> rand_;
  std::vector<uint8_t> pool_;  // secure random bytes for salts, each used once
  size_t poolAt_ = 0;
};

}  // namespace engine::transport::hysteria2
