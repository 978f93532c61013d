#pragma once
// A portable AES round for the ciphers built on it (AEGIS, Deoxys): the S-box is computed as
// x^254 and the affine map on eight byte lanes of a word, so nothing is looked up by a secret
// index. It is slow and serves only where the processor has no AES instructions. The block
// type has the interface aegis_impl.h and deoxys_impl.h expect.

#include <cstdint>
#include <cstring>

namespace engine::transport::shadowsocks::shadowaead::aesround {

// Eight bytes at a time in the lanes of a word: doubling in GF(2^8) modulo x^8+x^4+x^3+x+1.
inline uint64_t Xtime8(uint64_t a) {
  const uint64_t high = (a >> 7) & 0x0101010101010101ull;
  return ((a & 0x7f7f7f7f7f7f7f7full) << 1) ^ (high * 0x1b);
}
inline uint64_t Mul8(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t bit = (b >> i) & 0x0101010101010101ull;
    r ^= a & (bit * 0xff);
    a = Xtime8(a);
  }
  return r;
}
inline uint64_t Rotl8(uint64_t x, int n) {  // rotates each byte lane left by n
  const uint64_t stay = (0xffull >> n) * 0x0101010101010101ull, wrap = ((1ull << n) - 1) * 0x0101010101010101ull;
  return ((x & stay) << n) | ((x >> (8 - n)) & wrap);
}
// The S-box on eight lanes: the inverse as x^254 (0 stays 0), then the affine map.
inline uint64_t SubBytes8(uint64_t x) {
  const uint64_t x2 = Mul8(x, x), x3 = Mul8(x2, x), x6 = Mul8(x3, x3), x12 = Mul8(x6, x6);
  const uint64_t x15 = Mul8(x12, x3), x30 = Mul8(x15, x15), x60 = Mul8(x30, x30), x120 = Mul8(x60, x60);
  const uint64_t x240 = Mul8(x120, x120), x252 = Mul8(x240, x12), inv = Mul8(x252, x2);
  return inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ 0x6363636363636363ull;
}
inline uint8_t Xtime1(uint8_t a) { return uint8_t((a << 1) ^ (0x1b & -(a >> 7))); }

struct SoftBlock {
  uint8_t b[16];
  static SoftBlock Load(const uint8_t* p) {
    SoftBlock r;
    std::memcpy(r.b, p, 16);
    return r;
  }
  static void Store(uint8_t* p, const SoftBlock& s) { std::memcpy(p, s.b, 16); }
  static SoftBlock Round(const SoftBlock& in, const SoftBlock& key) {
    uint64_t w[2];
    std::memcpy(w, in.b, 16);
    w[0] = SubBytes8(w[0]);
    w[1] = SubBytes8(w[1]);
    uint8_t s[16];
    std::memcpy(s, w, 16);
    // Byte r + 4c is row r of column c; ShiftRows moves row r left by r columns.
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[r + 4 * c] = s[r + 4 * ((c + r) & 3)];
    SoftBlock out;
    for (int c = 0; c < 4; ++c) {
      const uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
      const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
      out.b[4 * c] = uint8_t(a0 ^ all ^ Xtime1(a0 ^ a1) ^ key.b[4 * c]);
      out.b[4 * c + 1] = uint8_t(a1 ^ all ^ Xtime1(a1 ^ a2) ^ key.b[4 * c + 1]);
      out.b[4 * c + 2] = uint8_t(a2 ^ all ^ Xtime1(a2 ^ a3) ^ key.b[4 * c + 2]);
      out.b[4 * c + 3] = uint8_t(a3 ^ all ^ Xtime1(a3 ^ a0) ^ key.b[4 * c + 3]);
    }
    return out;
  }
  static SoftBlock Shuffle(const SoftBlock& b, const uint8_t (&from)[16]) {
    SoftBlock r;
    for (int i = 0; i < 16; ++i) r.b[i] = b.b[from[i]];
    return r;
  }
  friend SoftBlock Xor(const SoftBlock& a, const SoftBlock& b) {
    SoftBlock r;
    for (int i = 0; i < 16; ++i) r.b[i] = a.b[i] ^ b.b[i];
    return r;
  }
  friend SoftBlock And(const SoftBlock& a, const SoftBlock& b) {
    SoftBlock r;
    for (int i = 0; i < 16; ++i) r.b[i] = a.b[i] & b.b[i];
    return r;
  }
};


}  // namespace engine::transport::shadowsocks::shadowaead::aesround
