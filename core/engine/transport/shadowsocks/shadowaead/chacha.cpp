/*
 * Generates ChaCha key stream with a round count picked by the caller and XORs it over data. The
 * constructor lays out the sixteen state words, Next turns them into one 64-byte block, and XOR
 * and Block hand that block out. They share used_, the number of bytes already spent, where 64
 * means a new block is due. HChaCha20 stands apart and goes straight to libsodium.
 */
#include "core/engine/transport/shadowsocks/shadowaead/chacha.h"

#include <sodium.h>

#include <cstring>

namespace engine::transport::shadowsocks::chacha {
namespace {

inline uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
#define QR(a, b, c, d)                     \
  a += b, d ^= a, d = Rotl(d, 16);         \
  c += d, b ^= c, b = Rotl(b, 12);         \
  a += b, d ^= a, d = Rotl(d, 8);          \
  c += d, b ^= c, b = Rotl(b, 7)

void Rounds(uint32_t x[16], int rounds) {
  // One pass is a column round and a diagonal round, so i steps by two: 8 rounds make four passes.
  for (int i = 0; i < rounds; i += 2) {
    QR(x[0], x[4], x[8], x[12]);
    QR(x[1], x[5], x[9], x[13]);
    QR(x[2], x[6], x[10], x[14]);
    QR(x[3], x[7], x[11], x[15]);
    QR(x[0], x[5], x[10], x[15]);
    QR(x[1], x[6], x[11], x[12]);
    QR(x[2], x[7], x[8], x[13]);
    QR(x[3], x[4], x[9], x[14]);
  }
}

}  // namespace

Stream::Stream(std::span<const uint8_t, 32> key, std::span<const uint8_t> nonce, int rounds, uint64_t counter) : rounds_(rounds) {
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state_[4 + i] = Load32(key.data() + 4 * i);
  // A 12-byte nonce leaves room for only the low 32 bits of counter. Any other length is read as 8
  // bytes.
  if (nonce.size() == 12) {
    state_[12] = uint32_t(counter);
    for (int i = 0; i < 3; ++i) state_[13 + i] = Load32(nonce.data() + 4 * i);
  } else {
    state_[12] = uint32_t(counter);
    state_[13] = uint32_t(counter >> 32);
    state_[14] = Load32(nonce.data());
    state_[15] = Load32(nonce.data() + 4);
  }
}

void Stream::Next() {
  uint32_t x[16];
  std::memcpy(x, state_, sizeof x);
  Rounds(x, rounds_);
  // The untouched state is added back in, so this must come before the counter steps.
  for (int i = 0; i < 16; ++i) Store32(ks_ + 4 * i, x[i] + state_[i]);
  // The counter carries on into the next word instead of wrapping.
  if (++state_[12] == 0) ++state_[13];
  used_ = 0;
}

void Stream::XOR(uint8_t* dst, const uint8_t* src, size_t n) {
  while (n > 0) {
    // With used_ at 60 and n at 10, four bytes come from this block and six from the next.
    if (used_ == 64) Next();
    size_t take = std::min(n, size_t(64) - used_);
    const uint8_t* k = ks_ + used_;
    for (size_t i = 0; i < take; ++i) dst[i] = src[i] ^ k[i];
    used_ += take;
    dst += take;
    src += take;
    n -= take;
  }
}

void Stream::Block(uint8_t out[64]) {
  Next();
  std::memcpy(out, ks_, 64);
  // The block left whole, so the next XOR must start on a new one.
  used_ = 64;
}

void HChaCha20(uint8_t out[32], std::span<const uint8_t, 32> key, const uint8_t in[16]) {
  crypto_core_hchacha20(out, in, key.data(), nullptr);
}

}  // namespace engine::transport::shadowsocks::chacha
