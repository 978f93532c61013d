#include "core/engine/transport/hysteria2/gecko.h"

#include <sodium.h>

#include <cstring>

namespace engine::transport::hysteria2 {

Result<std::pair<size_t, size_t>> GeckoRange(int minSize, int maxSize) {
  // Defaults go in before the range check, so a lone maximum of 300 fails against the default
  // minimum of 512.
  if (minSize == 0) minSize = int(GeckoObfuscator::kDefaultMin);
  if (maxSize == 0) maxSize = int(GeckoObfuscator::kDefaultMax);
  if (minSize < 1 || maxSize < minSize || maxSize > int(GeckoObfuscator::kLimit))
    return NewError("gecko: invalid packet size range");
  return std::pair<size_t, size_t>{size_t(minSize), size_t(maxSize)};
}

Result<std::shared_ptr<GeckoObfuscator>> GeckoObfuscator::New(std::vector<uint8_t> password, int minSize, int maxSize,
                                                              std::function<void(std::span<uint8_t>)> rand) {
  auto range = GeckoRange(minSize, maxSize);
  if (!range) return range.error();
  if (password.empty()) return NewError("gecko: empty password");
  if (sodium_init() < 0) return NewError("gecko: libsodium could not start");
  uint8_t key[32];
  crypto_generichash(key, sizeof key, password.data(), password.size(), nullptr, 0);
  return std::make_shared<GeckoObfuscator>(key, range->first, range->second, std::move(rand));
}

GeckoObfuscator::GeckoObfuscator(std::span<const uint8_t> key, size_t minSize, size_t maxSize,
                                 std::function<void(std::span<uint8_t>)> rand)
    : min_(minSize), max_(maxSize), rand_(std::move(rand)) {
  std::memcpy(key_, key.data(), sizeof key_);
}

void GeckoObfuscator::Random(std::span<uint8_t> b) const {
  if (rand_) {
    rand_(b);
  } else {
    randombytes_buf(b.data(), b.size());
  }
}

size_t GeckoObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() > 0xffff) return 0;
  uint8_t draw[kSaltLen + 2];
  Random(draw);
  size_t total = in.size() + kOverhead;
  if (total < max_) {
    // With the range 512 to 1200, draw bytes 01 00 give 256 % 689 = 256, so want is 768; a
    // 100-byte packet then gets 658 bytes of padding.
    const size_t want = min_ + (size_t(draw[kSaltLen]) << 8 | draw[kSaltLen + 1]) % (max_ - min_ + 1);
    total = std::max(total, want);
  }
  if (out.size() < total) return 0;
  std::memcpy(out.data(), draw, kSaltLen);
  uint8_t* body = out.data() + kSaltLen;
  body[0] = uint8_t(in.size() >> 8);
  body[1] = uint8_t(in.size());
  std::memmove(body + 2, in.data(), in.size());
  std::memset(body + 2 + in.size(), 0, total - kOverhead - in.size());
  crypto_stream_chacha20_xor(body, body, total - kSaltLen, out.data(), key_);
  return total;
}

size_t GeckoObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() < kOverhead) return 0;
  uint8_t len[2];
  // Only the length is decrypted first, so a bad one is refused before out is touched.
  crypto_stream_chacha20_xor(len, in.data() + kSaltLen, 2, in.data(), key_);
  const size_t n = size_t(len[0]) << 8 | len[1];
  if (n == 0 || n > in.size() - kOverhead || out.size() < n) return 0;
  // The packet starts 2 bytes into the stream: its first keystream block is block 0 at
  // offset 2, so the whole prefix is decrypted into out and moved.
  if (out.size() >= n + 2) {
    crypto_stream_chacha20_xor(out.data(), in.data() + kSaltLen, n + 2, in.data(), key_);
    std::memmove(out.data(), out.data() + 2, n);
    return n;
  }
  std::vector<uint8_t> tmp(n + 2);
  crypto_stream_chacha20_xor(tmp.data(), in.data() + kSaltLen, n + 2, in.data(), key_);
  std::memcpy(out.data(), tmp.data() + 2, n);
  return n;
}

}  // namespace engine::transport::hysteria2
