/*
 * Hides packets by XORing them with a key derived from the password and a fresh salt, which
 * travels in front of the packet. Sending draws a salt, derives the key and XORs; receiving takes
 * the salt from the first 8 bytes and does the same XOR again. Both directions exist as a copy
 * between buffers and as an in-place form.
 */
#include "core/engine/transport/hysteria2/salamander.h"

#include <sodium.h>

#include <cstring>

namespace engine::transport::hysteria2 {

Result<std::shared_ptr<SalamanderObfuscator>> SalamanderObfuscator::New(std::vector<uint8_t> key,
                                                                        std::function<void(std::span<uint8_t>)> rand) {
  // The length check and the start of libsodium happen here and not in the constructor, so objects
  // should be made through New.
  if (key.size() < kMinKeyLen) return NewError("salamander: password too short (at least 4 bytes)");
  if (sodium_init() < 0) return NewError("salamander: libsodium could not start");
  return std::make_shared<SalamanderObfuscator>(std::move(key), std::move(rand));
}

namespace {

// The ranges are half-open: two that merely touch do not overlap.
bool Overlap(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) { return a < b + bn && b < a + an; }

}  // namespace

SalamanderObfuscator::SalamanderObfuscator(std::vector<uint8_t> key, std::function<void(std::span<uint8_t>)> rand)
    : key_(std::move(key)), rand_(std::move(rand)) {}

void SalamanderObfuscator::Key(std::span<const uint8_t> salt, uint8_t out[32]) const {
  crypto_generichash_state st;
  // No key goes to BLAKE2b itself; the password is hashed as the first part of the message, with
  // the salt after it.
  crypto_generichash_init(&st, nullptr, 0, 32);
  crypto_generichash_update(&st, key_.data(), key_.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, out, 32);
}

void SalamanderObfuscator::Salt(std::span<uint8_t> salt) {
  if (rand_) {
    rand_(salt);
  } else {
    salts_.Fill(salt);
  }
}

// The packet must already lie at p + 8, and p needs n + 8 bytes. The salt is written first because
// the key is derived from it.
bool SalamanderObfuscator::ObfuscateInPlace(uint8_t* p, size_t n) {
  const std::span<uint8_t> salt(p, kSaltLen);
  Salt(salt);
  uint8_t k[32];
  Key(salt, k);
  hysteria::obfs::XorRepeatedKey(p + kSaltLen, p + kSaltLen, n, k);
  return true;
}

std::span<uint8_t> SalamanderObfuscator::DeobfuscateInPlace(std::span<uint8_t> d) {
  if (d.size() <= kSaltLen) return {};
  uint8_t k[32];
  Key(d.first(kSaltLen), k);
  auto body = d.subspan(kSaltLen);
  hysteria::obfs::XorRepeatedKey(body.data(), body.data(), body.size(), k);
  return body;
}

size_t SalamanderObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // Returns 0 and writes nothing when out cannot take the packet and its salt.
  if (out.size() < in.size() + kSaltLen) return 0;
  auto salt = out.first(kSaltLen);
  Salt(salt);
  uint8_t k[32];
  Key(salt, k);
  if (Overlap(in.data(), in.size(), out.data() + kSaltLen, in.size())) {
    for (size_t i = in.size(); i-- > 0;) out[kSaltLen + i] = in[i] ^ k[i % 32];
  } else {
    hysteria::obfs::XorRepeatedKey(in.data(), out.data() + kSaltLen, in.size(), k);
  }
  return in.size() + kSaltLen;
}

size_t SalamanderObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  uint8_t k[32];
  Key(in.first(kSaltLen), k);
  const size_t n = in.size() - kSaltLen;
  if (Overlap(in.data() + kSaltLen, n, out.data(), n)) {
    // When in and out start at the same place, byte i is written 8 positions below where it was
    // read, so going forward overwrites only bytes already used. The salt may go too, as k is
    // already computed.
    for (size_t i = 0; i < n; i++) out[i] = in[kSaltLen + i] ^ k[i % 32];
  } else {
    hysteria::obfs::XorRepeatedKey(in.data() + kSaltLen, out.data(), n, k);
  }
  return n;
}

}  // namespace engine::transport::hysteria2
