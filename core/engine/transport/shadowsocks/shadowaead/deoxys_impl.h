#pragma once
// Deoxys-II-256-128 (Deoxys v1.43): the tweakable block cipher Deoxys-BC-384 (a 128-bit tweak
// and a 256-bit key as its tweakey, 16 AES rounds) in the two-pass Deoxys-II mode with a
// 15-byte nonce and a 16-byte tag. Over a block type B as in aegis_impl.h, plus
// B::Shuffle(b, h), the byte permutation of the tweak schedule.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine::transport::shadowsocks::shadowaead::deoxys {

inline constexpr int kRounds = 16;
// Where each byte of the next round's tweak comes from.
inline constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
inline constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                               0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// The key's part of every round's subtweakey (its two tweakey words and the round constant).
struct KeySchedule {
  uint8_t ks[kRounds + 1][16];
};

inline void Expand(const uint8_t key[32], KeySchedule& out) {
  uint8_t tk2[16], tk3[16], t[16];
  // The key's second half is the second tweakey word, its first half the third.
  std::memcpy(tk2, key + 16, 16);
  std::memcpy(tk3, key, 16);
  for (int r = 0; r <= kRounds; ++r) {
    for (int i = 0; i < 16; ++i) out.ks[r][i] = tk2[i] ^ tk3[i];
    const uint8_t rc[8] = {1, 2, 4, 8, kRcon[r], kRcon[r], kRcon[r], kRcon[r]};
    for (int i = 0; i < 8; ++i) out.ks[r][i] ^= rc[i];
    for (int i = 0; i < 16; ++i) {
      const uint8_t x = tk2[i];
      t[i] = uint8_t((x << 1) | (((x >> 7) ^ (x >> 5)) & 1));
    }
    for (int i = 0; i < 16; ++i) tk2[i] = t[kH[i]];
    for (int i = 0; i < 16; ++i) {
      const uint8_t x = tk3[i];
      t[i] = uint8_t((x >> 1) | (((x << 7) ^ (x << 1)) & 0x80));
    }
    for (int i = 0; i < 16; ++i) tk3[i] = t[kH[i]];
  }
  std::memset(tk2, 0, sizeof tk2);
  std::memset(tk3, 0, sizeof tk3);
  std::memset(t, 0, sizeof t);
}

template <class B>
struct Cipher {
  B ks[kRounds + 1];

  explicit Cipher(const KeySchedule& k) {
    for (int r = 0; r <= kRounds; ++r) ks[r] = B::Load(k.ks[r]);
  }

  B Encrypt(B tweak, B block) const {
    B s = Xor(block, Xor(ks[0], tweak));
    for (int r = 1; r <= kRounds; ++r) {
      tweak = B::Shuffle(tweak, kH);
      s = B::Round(s, Xor(ks[r], tweak));
    }
    return s;
  }

  static B Tweak(uint8_t prefix, uint64_t block) {
    uint8_t t[16] = {};
    t[0] = prefix;
    for (int i = 0; i < 8; ++i) t[15 - i] = uint8_t(block >> (8 * i));
    return B::Load(t);
  }

  // The tag pass over the associated data and the message.
  B Auth(const uint8_t* ad, size_t adn, const uint8_t* msg, size_t n, const uint8_t nonce[15]) const {
    uint8_t zero[16] = {};
    B auth = B::Load(zero);
    uint64_t i = 0;
    for (; adn >= 16; ad += 16, adn -= 16, ++i) auth = Xor(auth, Encrypt(Tweak(0x20, i), B::Load(ad)));
    if (adn > 0) {
      uint8_t pad[16] = {};
      std::memcpy(pad, ad, adn);
      pad[adn] = 0x80;
      auth = Xor(auth, Encrypt(Tweak(0x60, i), B::Load(pad)));
    }
    uint64_t j = 0;
    for (; n >= 16; msg += 16, n -= 16, ++j) auth = Xor(auth, Encrypt(Tweak(0x00, j), B::Load(msg)));
    if (n > 0) {
      uint8_t pad[16] = {};
      std::memcpy(pad, msg, n);
      pad[n] = 0x80;
      auth = Xor(auth, Encrypt(Tweak(0x40, j), B::Load(pad)));
      std::memset(pad, 0, sizeof pad);
    }
    uint8_t t[16];
    t[0] = 0x10;
    std::memcpy(t + 1, nonce, 15);
    return Encrypt(B::Load(t), auth);
  }

  // The counter pass: buf[0, n) XORed with the key stream the tag and nonce give.
  void Stream(const uint8_t tag[16], const uint8_t nonce[15], uint8_t* buf, size_t n) const {
    uint8_t base[16], blk[16] = {};
    std::memcpy(base, tag, 16);
    base[0] |= 0x80;
    std::memcpy(blk + 1, nonce, 15);
    const B block = B::Load(blk);
    for (uint64_t j = 0; n > 0; ++j) {
      uint8_t tw[16];
      std::memcpy(tw, base, 16);
      for (int i = 0; i < 8; ++i) tw[15 - i] ^= uint8_t(j >> (8 * i));
      uint8_t ks[16];
      B::Store(ks, Encrypt(B::Load(tw), block));
      const size_t take = n < 16 ? n : 16;
      for (size_t i = 0; i < take; ++i) buf[i] ^= ks[i];
      buf += take;
      n -= take;
    }
  }
};

// key: its schedule; one message each way, in place. Open writes the tag it computes over the
// decrypted message into tag_out for the caller to compare.
using SealFn = void (*)(const KeySchedule& key, const uint8_t* nonce, const uint8_t* ad, size_t adn, uint8_t* buf,
                        size_t n, uint8_t tag[16]);
using OpenFn = void (*)(const KeySchedule& key, const uint8_t* nonce, const uint8_t* ad, size_t adn, uint8_t* buf,
                        size_t n, const uint8_t tag[16], uint8_t tag_out[16]);

template <class B>
void Seal(const KeySchedule& key, const uint8_t* nonce, const uint8_t* ad, size_t adn, uint8_t* buf, size_t n,
          uint8_t tag[16]) {
  const Cipher<B> c(key);
  B::Store(tag, c.Auth(ad, adn, buf, n, nonce));
  c.Stream(tag, nonce, buf, n);
}
template <class B>
void Open(const KeySchedule& key, const uint8_t* nonce, const uint8_t* ad, size_t adn, uint8_t* buf, size_t n,
          const uint8_t tag[16], uint8_t tag_out[16]) {
  const Cipher<B> c(key);
  c.Stream(tag, nonce, buf, n);
  B::Store(tag_out, c.Auth(ad, adn, buf, n, nonce));
}

struct Impl {
  SealFn seal;
  OpenFn open;
};
const Impl& NiImpl();
const Impl& PortableImpl();

}  // namespace engine::transport::shadowsocks::shadowaead::deoxys
