#pragma once
// Gecko: this engine's own size-shaping packet obfuscation. Each packet under QUIC becomes an
// 8-byte random salt and a ChaCha20 stream (key BLAKE2b-256 of the password, nonce the salt)
// over a 2-byte length, the packet, and zero padding that brings the datagram to a size drawn
// in [min, max] (a packet that does not fit goes unpadded). Only our own halves speak it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"

namespace engine::transport::hysteria2 {

class GeckoObfuscator final : public hysteria::obfs::Obfuscator {
 public:
  static constexpr size_t kSaltLen = 8;
  static constexpr size_t kOverhead = kSaltLen + 2;
  static constexpr size_t kDefaultMin = 512, kDefaultMax = 1200, kLimit = 2048;
  // Sizes of 0 take the defaults; a minimum below 1 or a maximum below it or above 2048 fails
  // with "gecko: invalid packet size range". rand fills salts and draws sizes; empty: the
  // secure random source.
  static Result<std::shared_ptr<GeckoObfuscator>> New(std::vector<uint8_t> password, int minSize, int maxSize,
                                                      std::function<void(std::span<uint8_t>)> rand = {});
  GeckoObfuscator(std::span<const uint8_t> key, size_t minSize, size_t maxSize,
                  std::function<void(std::span<uint8_t>)> rand);
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t MinSize() const { return min_; }
  size_t MaxSize() const { return max_; }

 private:
  void Random(std::span<uint8_t> b) const;
  uint8_t key_[32];
  size_t min_, max_;
  std::function<void(std::span<uint8_t>)> rand_;
};

// The range rule on its own: the sizes after defaults, or the error.
Result<std::pair<size_t, size_t>> GeckoRange(int minSize, int maxSize);

}  // namespace engine::transport::hysteria2
