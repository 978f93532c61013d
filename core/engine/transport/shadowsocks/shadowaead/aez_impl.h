#pragma once
// AEZ v5 over a block type B as in aegis_impl.h (Load, Store, Round as one AES round with its
// round key added last, Xor). The 48-byte key is I ‖ J ‖ L as it stands. E(j, i) is the
// tweakable block cipher of the design: for j = -1 ten AES rounds (round keys I, J, L, I, J,
// L, I, J, L, I) on X ⊕ iL; otherwise four (round keys J, I, L, 0) on
// X ⊕ jJ ⊕ 2^⌈i/8⌉ I ⊕ (i mod 8) L. Multiples are in GF(2^128), blocks big-endian.
// AEZ-hash gives Δ from τ, the nonce and the associated-data strings; a message shorter than
// 32 bytes (with its τ zero bytes) goes through AEZ-tiny, a longer one through AEZ-core; an
// empty message is sealed as AEZ-prf's τ bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine::transport::shadowsocks::shadowaead::aez {

inline constexpr size_t kKeySize = 48;

// Doubling in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1, byte 0 most significant; the
// feedback is masked in, not branched on.
inline void Double(uint8_t b[16]) {
  const uint8_t carry = uint8_t(-(b[0] >> 7));
  for (int i = 0; i < 15; ++i) b[i] = uint8_t((b[i] << 1) | (b[i + 1] >> 7));
  b[15] = uint8_t((b[15] << 1) ^ (carry & 0x87));
}
inline void XorInto(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}
// k·x for a small integer k.
inline void Multiply(unsigned k, const uint8_t x[16], uint8_t out[16]) {
  uint8_t t[16], r[16] = {};
  std::memcpy(t, x, 16);
  for (; k != 0; k >>= 1) {
    if (k & 1) XorInto(r, t, 16);
    Double(t);
  }
  std::memcpy(out, r, 16);
  std::memset(t, 0, sizeof t);
  std::memset(r, 0, sizeof r);
}

// The key's parts and the multiples the mode takes of them, computed once per key.
struct KeySchedule {
  uint8_t I[16], I2[16];                 // I, 2I
  uint8_t J[16], J2[16], J3[16], J4[16]; // J, 2J, 3J, 4J
  uint8_t L[8][16];                      // 0, L, 2L, ..., 7L
};

inline void Expand(const uint8_t key[kKeySize], KeySchedule& out) {
  std::memcpy(out.I, key, 16);
  std::memcpy(out.J, key + 16, 16);
  std::memset(out.L[0], 0, 16);
  std::memcpy(out.L[1], key + 32, 16);
  Multiply(2, out.I, out.I2);
  Multiply(2, out.J, out.J2);
  Multiply(3, out.J, out.J3);
  Multiply(4, out.J, out.J4);
  for (unsigned i = 2; i < 8; ++i) Multiply(i, out.L[1], out.L[i]);
}

// One string of the hashed vector (the nonce, an associated-data string).
struct Bytes {
  const uint8_t* p;
  size_t n;
};

template <class B>
struct Mode {
  const KeySchedule& k;
  B I, J, L, zero, I2;

  explicit Mode(const KeySchedule& ks)
      : k(ks), I(B::Load(ks.I)), J(B::Load(ks.J)), L(B::Load(ks.L[1])), zero(Zero()), I2(B::Load(ks.I2)) {}

  static B Zero() {
    const uint8_t z[16] = {};
    return B::Load(z);
  }
  B Aes4(B x) const { return B::Round(B::Round(B::Round(B::Round(x, J), I), L), zero); }
  B Aes10(B x) const {
    for (int r = 0; r < 3; ++r) x = B::Round(B::Round(B::Round(x, I), J), L);
    return B::Round(x, I);
  }
  B Lm(int i) const { return B::Load(k.L[i]); }
  // E(0, i) for i in 1..7, E(0, 0) and E(-1, i).
  B E0(int i, B x) const { return Aes4(Xor(x, Xor(I2, Lm(i)))); }
  B E00(B x) const { return Aes4(Xor(x, I)); }
  B Em1(int i, B x) const { return Aes10(Xor(x, Lm(i))); }

  static B Padded(const uint8_t* p, size_t n) {  // p[0, n) ‖ 10*, n < 16
    uint8_t b[16] = {};
    if (n) std::memcpy(b, p, n);
    b[n] = 0x80;
    return B::Load(b);
  }

  // The sum of E(j, 1..) over one string's whole blocks, and E(j, 0) of its padded tail
  // (an empty string is one padded block); jJ is given.
  B HashString(const uint8_t jJ[16], const uint8_t* p, size_t n) const {
    const B jb = B::Load(jJ);
    B sum = zero;
    const bool empty = n == 0;
    uint8_t ii[16];
    std::memcpy(ii, k.I2, 16);
    B off = Xor(jb, B::Load(ii));
    for (unsigned i = 1; n >= 16; ++i, p += 16, n -= 16) {
      sum = Xor(sum, Aes4(Xor(B::Load(p), Xor(off, Lm(i % 8)))));
      if (i % 8 == 0) {
        Double(ii);
        off = Xor(jb, B::Load(ii));
      }
    }
    if (n > 0 || empty) sum = Xor(sum, Aes4(Xor(Padded(p, n), Xor(jb, I))));
    std::memset(ii, 0, sizeof ii);
    return sum;
  }

  void Hash(unsigned tauBits, Bytes nonce, const Bytes* ad, size_t adCount, uint8_t delta[16]) const {
    uint8_t t[16] = {};
    for (int i = 0; i < 4; ++i) t[15 - i] = uint8_t(tauBits >> (8 * i));
    // τ is the first string (j = 3, one whole block), the nonce the second (j = 4), the
    // associated-data strings the rest (j = 5, 6, ...).
    B sum = Aes4(Xor(B::Load(t), Xor(B::Load(k.J3), Xor(I2, L))));
    sum = Xor(sum, HashString(k.J4, nonce.p, nonce.n));
    uint8_t jJ[16];
    for (size_t a = 0; a < adCount; ++a) {
      Multiply(unsigned(5 + a), k.J, jJ);
      sum = Xor(sum, HashString(jJ, ad[a].p, ad[a].n));
    }
    std::memset(jJ, 0, sizeof jJ);
    B::Store(delta, sum);
  }

  // E(-1, 3) over Δ ⊕ [0], Δ ⊕ [1], ... (128-bit big-endian counter), out[0, n).
  void Prf(const uint8_t delta[16], uint8_t* out, size_t n) const {
    uint8_t ctr[16] = {}, blk[16];
    const B d = B::Load(delta);
    while (n > 0) {
      B::Store(blk, Em1(3, Xor(d, B::Load(ctr))));
      const size_t take = n < 16 ? n : 16;
      std::memcpy(out, blk, take);
      out += take;
      n -= take;
      for (int i = 15; i >= 0 && ++ctr[i] == 0; --i) {
      }
    }
    std::memset(blk, 0, sizeof blk);
  }

  // AEZ-tiny for n in 1..31: a Feistel network on the two halves (of 4n bits each, so an odd
  // length splits its middle byte), then for n < 16 the first bit carries a further E(0, 3)
  // of the rest so that short messages still depend on every bit.
  void Tiny(B delta, uint8_t* buf, size_t n, bool decrypt) const {
    const int rounds = n == 1 ? 24 : n == 2 ? 16 : n < 16 ? 10 : 8;
    const int li = n < 16 ? 7 : 6;
    const size_t half = n / 2, halfUp = (n + 1) / 2;
    const bool odd = n & 1;
    const uint8_t mask = odd ? 0xf0 : 0x00, pad = odd ? 0x08 : 0x80;
    const B off = Xor(I2, Lm(li));
    uint8_t l[16] = {}, r[16] = {}, t[16];
    std::memcpy(l, buf, halfUp);
    std::memcpy(r, buf + half, halfUp);
    if (odd) {  // R starts at the middle byte's low nibble: shift it up by four bits
      for (size_t i = 0; i < half; ++i) r[i] = uint8_t((r[i] << 4) | (r[i + 1] >> 4));
      r[half] = uint8_t(r[half] << 4);
    }
    auto firstBit = [&](const uint8_t* c) {  // the top bit of E(0, 3)(Δ ⊕ (c ‖ 0*) with its first bit set)
      uint8_t b[16] = {};
      std::memcpy(b, c, n);
      b[0] |= 0x80;
      B::Store(b, E0(3, Xor(delta, B::Load(b))));
      const uint8_t bit = b[0] & 0x80;
      std::memset(b, 0, sizeof b);
      return bit;
    };
    if (decrypt && n < 16) l[0] ^= firstBit(buf);
    // One half as the round function's input: its 4n bits, 10*, Δ, the round number.
    auto half_block = [&](const uint8_t* h, int j) {
      std::memset(t, 0, 16);
      std::memcpy(t, h, halfUp);
      t[half] = uint8_t((t[half] & mask) | pad);
      t[15] ^= uint8_t(j);
      return Xor(delta, B::Load(t));
    };
    int j = decrypt ? rounds - 1 : 0;
    const int step = decrypt ? -1 : 1;
    for (int k2 = 0; k2 < rounds / 2; ++k2, j += 2 * step) {
      B::Store(t, Aes4(Xor(half_block(r, j), off)));
      XorInto(l, t, 16);
      B::Store(t, Aes4(Xor(half_block(l, j + step), off)));
      XorInto(r, t, 16);
    }
    // The output is R ‖ L.
    uint8_t out[32] = {};
    std::memcpy(out, r, half);
    std::memcpy(out + half, l, halfUp);
    if (odd) {
      for (size_t i = n - 1; i > half; --i) out[i] = uint8_t((out[i] >> 4) | (out[i - 1] << 4));
      out[half] = uint8_t((l[0] >> 4) | (r[half] & 0xf0));
    }
    std::memcpy(buf, out, n);
    if (!decrypt && n < 16) buf[0] ^= firstBit(buf);
    std::memset(l, 0, sizeof l);
    std::memset(r, 0, sizeof r);
    std::memset(t, 0, sizeof t);
    std::memset(out, 0, sizeof out);
  }

  // The per-pair offsets E(1, i) and E(2, i) add beyond 2^⌈i/8⌉ I, for i = 8g+1 .. 8g+8.
  struct PairOffsets {
    B j1[8], j2[8];
  };
  PairOffsets Offsets() const {
    PairOffsets o;
    const B j2 = B::Load(k.J2);
    for (int i = 0; i < 8; ++i) {
      o.j1[i] = Xor(J, Lm((i + 1) % 8));
      o.j2[i] = Xor(j2, Lm((i + 1) % 8));
    }
    return o;
  }

  // Pass one over pairs p[0, cnt) of one group: W = M ⊕ E(1, i)(M'), X_i = M' ⊕ E(0, 0)(W);
  // W and X_i replace the pair and X collects the X_i.
  template <int N>
  void Pass1(uint8_t* p, const B* j1, B ig, B& x) const {
    B a[N], w[N];
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) a[q] = Aes4(Xor(B::Load(p + 32 * q + 16), Xor(j1[q], ig)));
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) {
      w[q] = Xor(B::Load(p + 32 * q), a[q]);
      B::Store(p + 32 * q, w[q]);
      a[q] = E00(w[q]);
    }
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) {
      const B xi = Xor(B::Load(p + 32 * q + 16), a[q]);
      B::Store(p + 32 * q + 16, xi);
      x = Xor(x, xi);
    }
  }
  // Pass two: S' = E(2, i)(S), Y_i = W ⊕ S', Z = X_i ⊕ S', C' = Y_i ⊕ E(0, 0)(Z),
  // C = Z ⊕ E(1, i)(C'); the pair becomes C ‖ C' and Y collects the Y_i.
  template <int N>
  void Pass2(uint8_t* p, const B* j1, const B* j2, B ig, B s, B& y) const {
    B sp[N], z[N], c1[N];
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) sp[q] = Aes4(Xor(s, Xor(j2[q], ig)));
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) {
      const B yi = Xor(B::Load(p + 32 * q), sp[q]);
      y = Xor(y, yi);
      z[q] = Xor(B::Load(p + 32 * q + 16), sp[q]);
      c1[q] = Xor(yi, E00(z[q]));
    }
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) {
      B::Store(p + 32 * q + 16, c1[q]);
      B::Store(p + 32 * q, Xor(z[q], Aes4(Xor(c1[q], Xor(j1[q], ig)))));
    }
  }

  // Runs pass one or two over all pairs, eight at a time where it can, doubling the I part
  // of the offset after every eighth pair.
  template <bool Second>
  void Pairs(uint8_t* p, size_t pairs, const PairOffsets& o, B s, B& acc) const {
    uint8_t ig[16];
    std::memcpy(ig, k.I2, 16);
    for (size_t done = 0; done < pairs; done += 8, p += 256) {
      const B igb = B::Load(ig);
      const size_t cnt = pairs - done < 8 ? pairs - done : 8;
      if (cnt == 8) {
        if constexpr (Second) {
          Pass2<8>(p, o.j1, o.j2, igb, s, acc);
        } else {
          Pass1<8>(p, o.j1, igb, acc);
        }
      } else {
        for (size_t q = 0; q < cnt; ++q) {
          if constexpr (Second) {
            Pass2<1>(p + 32 * q, o.j1 + q, o.j2 + q, igb, s, acc);
          } else {
            Pass1<1>(p + 32 * q, o.j1 + q, igb, acc);
          }
        }
      }
      Double(ig);
    }
    std::memset(ig, 0, sizeof ig);
  }

  // AEZ-core for n >= 32: the pairs, a fragment of n mod 32 bytes, and the last 32 bytes
  // (X and Y of the design's notation are the two passes' sums).
  void Core(B delta, uint8_t* buf, size_t n, bool decrypt) const {
    const int d = decrypt ? 1 : 0;
    const size_t frag = n % 32, pairs = (n - frag - 32) / 32;
    uint8_t* f = buf + 32 * pairs;
    uint8_t* xy = f + frag;
    const PairOffsets o = Offsets();
    B x = zero;
    Pairs<false>(buf, pairs, o, zero, x);
    if (frag >= 16) {
      x = Xor(x, Xor(E0(4, B::Load(f)), E0(5, Padded(f + 16, frag - 16))));
    } else if (frag > 0) {
      x = Xor(x, E0(4, Padded(f, frag)));
    }
    const B mx = B::Load(xy), my = B::Load(xy + 16);
    const B sx = Xor(Xor(mx, delta), Xor(x, E0(1 + d, my)));
    const B sy = Xor(my, Em1(1 + d, sx));
    const B s = Xor(sx, sy);
    B y = zero;
    Pairs<true>(buf, pairs, o, s, y);
    uint8_t t[16];
    // Fragment bytes: the key stream E(-1, 4)(S) then E(-1, 5)(S) added in, Y collecting
    // the result the way X collected the input.
    auto part = [&](uint8_t* p, size_t len, int i) {
      B::Store(t, Em1(i, s));
      for (size_t q = 0; q < len && q < 16; ++q) {
        t[q] ^= p[q];
        p[q] = t[q];
      }
      if (len == 16) {
        y = Xor(y, E0(i, B::Load(t)));
      } else {
        y = Xor(y, E0(i, Padded(t, len)));
      }
    };
    if (frag >= 16) {
      part(f, 16, 4);
      part(f + 16, frag - 16, 5);
    } else if (frag > 0) {
      part(f, frag, 4);
    }
    std::memset(t, 0, sizeof t);
    const B cy = Xor(sx, Em1(2 - d, sy));
    const B cx = Xor(Xor(sy, delta), Xor(y, E0(2 - d, cy)));
    B::Store(xy, cx);
    B::Store(xy + 16, cy);
  }

  void Encipher(const uint8_t delta[16], uint8_t* buf, size_t n, bool decrypt) const {
    if (n == 0) return;
    if (n < 32) {
      Tiny(B::Load(delta), buf, n, decrypt);
    } else {
      Core(B::Load(delta), buf, n, decrypt);
    }
  }
};

using HashFn = void (*)(const KeySchedule& k, unsigned tauBits, Bytes nonce, const Bytes* ad, size_t adCount,
                        uint8_t delta[16]);
using PrfFn = void (*)(const KeySchedule& k, const uint8_t delta[16], uint8_t* out, size_t n);
// Enciphers buf[0, n) in place (deciphers where decrypt is set).
using EncipherFn = void (*)(const KeySchedule& k, const uint8_t delta[16], uint8_t* buf, size_t n, bool decrypt);

template <class B>
void HashWith(const KeySchedule& k, unsigned tauBits, Bytes nonce, const Bytes* ad, size_t adCount,
              uint8_t delta[16]) {
  Mode<B>(k).Hash(tauBits, nonce, ad, adCount, delta);
}
template <class B>
void PrfWith(const KeySchedule& k, const uint8_t delta[16], uint8_t* out, size_t n) {
  Mode<B>(k).Prf(delta, out, n);
}
template <class B>
void EncipherWith(const KeySchedule& k, const uint8_t delta[16], uint8_t* buf, size_t n, bool decrypt) {
  Mode<B>(k).Encipher(delta, buf, n, decrypt);
}

struct Impl {
  HashFn hash;
  PrfFn prf;
  EncipherFn encipher;
};
const Impl& NiImpl();
const Impl& PortableImpl();

// AEZ encryption with τ tag bytes: buf holds n + tau bytes and becomes the ciphertext (the
// message followed by τ zero bytes, enciphered; AEZ-prf's τ bytes for an empty message).
inline void Encrypt(const Impl& impl, const KeySchedule& k, Bytes nonce, const Bytes* ad, size_t adCount, size_t tau,
                    uint8_t* buf, size_t n) {
  uint8_t delta[16];
  impl.hash(k, unsigned(8 * tau), nonce, ad, adCount, delta);
  if (n == 0) {
    impl.prf(k, delta, buf, tau);
  } else {
    std::memset(buf + n, 0, tau);
    impl.encipher(k, delta, buf, n + tau, false);
  }
  std::memset(delta, 0, sizeof delta);
}

// Deciphers buf[0, n) (n >= tau, tau at most 16) in place; true when it is authentic, the
// message then being buf[0, n - tau). The buffer holds unauthenticated bytes when it returns
// false. The comparisons take the same time wherever the bytes differ.
inline bool Decrypt(const Impl& impl, const KeySchedule& k, Bytes nonce, const Bytes* ad, size_t adCount, size_t tau,
                    uint8_t* buf, size_t n) {
  uint8_t delta[16];
  impl.hash(k, unsigned(8 * tau), nonce, ad, adCount, delta);
  uint8_t diff = 0;
  if (n == tau) {
    uint8_t want[16];
    impl.prf(k, delta, want, tau);
    for (size_t i = 0; i < tau; ++i) diff |= uint8_t(want[i] ^ buf[i]);
    std::memset(want, 0, sizeof want);
  } else {
    impl.encipher(k, delta, buf, n, true);
    for (size_t i = n - tau; i < n; ++i) diff |= buf[i];
  }
  std::memset(delta, 0, sizeof delta);
  return diff == 0;
}

}  // namespace engine::transport::shadowsocks::shadowaead::aez
