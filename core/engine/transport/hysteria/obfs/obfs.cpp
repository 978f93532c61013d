#include "core/engine/transport/hysteria/obfs/obfs.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace engine::transport::hysteria::obfs {

void XorRepeatedKey(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]) {
  uint64_t kw[4];
  std::memcpy(kw, key, 32);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int w = 0; w < 4; w++) {
      uint64_t v;
      std::memcpy(&v, in + i + 8 * w, 8);
      v ^= kw[w];
      std::memcpy(out + i + 8 * w, &v, 8);
    }
  }
  for (; i < n; i++) out[i] = in[i] ^ key[i % 32];
}

namespace {
bool Overlap(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) { return a < b + bn && b < a + an; }
}  // namespace

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  if (n) std::memmove(out.data(), in.data(), n);
  return n;
}

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return 0;
  if (!in.empty()) std::memmove(out.data(), in.data(), in.size());
  return in.size();
}

static_assert(sizeof(crypto_hash_sha256_state) <= 256);

XPlusObfuscator::XPlusObfuscator(std::vector<uint8_t> key, std::function<void(std::span<uint8_t>)> rand)
    : key_(std::move(key)), rand_(std::move(rand)) {
  (void)sodium_init();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, key_.data(), key_.size());
  std::memcpy(keyed_.data(), &st, sizeof st);
  sodium_memzero(&st, sizeof st);
}

XPlusObfuscator::~XPlusObfuscator() { sodium_memzero(keyed_.data(), keyed_.size()); }

SaltPool::~SaltPool() {
  if (!pool_.empty()) sodium_memzero(pool_.data(), pool_.size());
}

void SaltPool::Fill(std::span<uint8_t> salt) {
  if (at_ + salt.size() > pool_.size()) {
    if (pool_.empty()) (void)sodium_init();
    pool_.resize(std::max<size_t>(4096, salt.size()));
    randombytes_buf(pool_.data(), pool_.size());
    at_ = 0;
  }
  std::memcpy(salt.data(), pool_.data() + at_, salt.size());
  sodium_memzero(pool_.data() + at_, salt.size());
  at_ += salt.size();
}

void XPlusObfuscator::Digest(std::span<const uint8_t> salt, uint8_t out[32]) {
  crypto_hash_sha256_state st;
  std::memcpy(&st, keyed_.data(), sizeof st);
  crypto_hash_sha256_update(&st, salt.data(), kSaltLen);
  crypto_hash_sha256_final(&st, out);
}

bool XPlusObfuscator::Salt(std::span<uint8_t> salt) {
  if (rand_) {
    rand_(salt);
  } else {
    salts_.Fill(salt);
  }
  return true;
}

bool XPlusObfuscator::ObfuscateInPlace(uint8_t* p, size_t n) {
  const std::span<uint8_t> salt(p, kSaltLen);
  if (!Salt(salt)) return false;
  uint8_t d[32];
  Digest(salt, d);
  XorRepeatedKey(p + kSaltLen, p + kSaltLen, n, d);
  return true;
}

std::span<uint8_t> XPlusObfuscator::DeobfuscateInPlace(std::span<uint8_t> d) {
  if (d.size() <= kSaltLen) return {};
  uint8_t k[32];
  Digest(d.first(kSaltLen), k);
  auto body = d.subspan(kSaltLen);
  XorRepeatedKey(body.data(), body.data(), body.size(), k);
  return body;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size() + kSaltLen) return 0;
  auto salt = out.first(kSaltLen);
  if (!Salt(salt)) return 0;
  uint8_t d[32];
  Digest(salt, d);
  if (Overlap(in.data(), in.size(), out.data() + kSaltLen, in.size())) {
    // in and out may overlap only when out starts before in; copy from the end backwards.
    for (size_t i = in.size(); i-- > 0;) out[kSaltLen + i] = in[i] ^ d[i % 32];
  } else {
    XorRepeatedKey(in.data(), out.data() + kSaltLen, in.size(), d);
  }
  return in.size() + kSaltLen;
}

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  uint8_t d[32];
  Digest(in.first(kSaltLen), d);
  const size_t n = in.size() - kSaltLen;
  if (Overlap(in.data() + kSaltLen, n, out.data(), n)) {
    for (size_t i = 0; i < n; i++) out[i] = in[kSaltLen + i] ^ d[i % 32];
  } else {
    XorRepeatedKey(in.data() + kSaltLen, out.data(), n, d);
  }
  return n;
}

}  // namespace engine::transport::hysteria::obfs
