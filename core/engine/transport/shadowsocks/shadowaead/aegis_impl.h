/*
 * Authenticated encryption as a template over the block type, so one source serves both the
 * AES-instruction and the portable build. SealMessage and OpenMessage drive a state object through
 * Init, Absorb, Crypt and Final in that order. Each step mixes its input into the state the next
 * one reads, so both tags depend on key, nonce, associated data, message and both lengths. Callers
 * reach the instantiations through the function pointers in Impl.
 */
#pragma once
// AEGIS-128L and AEGIS-256 over a 16-byte block type B that gives the AES round:
//   B::Load(p), B::Store(p, b), Xor(a, b), And(a, b), B::Round(in, key)
// (Round is SubBytes, ShiftRows and MixColumns of in, then key added). aegis_ni.cpp
// instantiates it on AES instructions, aegis.cpp on a table-free portable round.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine::transport::shadowsocks::shadowaead::aegis {

inline constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                    0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
inline constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                    0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// The lengths block of the finalisation: both lengths in bits, little-endian.
inline void LengthBlock(uint8_t out[16], uint64_t adBytes, uint64_t msgBytes) {
  // For example, a 300-byte message is 2400 bits, 0x960, so out[8] is 0x60, out[9] is 0x09 and the
  // rest of that half is zero.
  const uint64_t a = adBytes * 8, m = msgBytes * 8;
  for (int i = 0; i < 8; ++i) {
    out[i] = uint8_t(a >> (8 * i));
    out[8 + i] = uint8_t(m >> (8 * i));
  }
}

// Eight blocks of state that take in 32 bytes per Update.
template <class B>
struct State128L {
  B s[8];

  void Update(B m0, B m1) {
    // The old s[7] feeds s[0] at the end but is overwritten first, hence the copy. Going from high
    // index to low lets each Round read its lower neighbour before that one changes.
    B t = s[7];
    s[7] = B::Round(s[6], s[7]);
    s[6] = B::Round(s[5], s[6]);
    s[5] = B::Round(s[4], s[5]);
    s[4] = B::Round(s[3], Xor(s[4], m1));
    s[3] = B::Round(s[2], s[3]);
    s[2] = B::Round(s[1], s[2]);
    s[1] = B::Round(s[0], s[1]);
    s[0] = B::Round(t, Xor(s[0], m0));
  }

  void Init(const uint8_t* key, const uint8_t* nonce) {
    const B k = B::Load(key), n = B::Load(nonce), c0 = B::Load(kC0), c1 = B::Load(kC1);
    s[0] = Xor(k, n);
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = Xor(k, n);
    s[5] = Xor(k, c0);
    s[6] = Xor(k, c1);
    s[7] = Xor(k, c0);
    for (int i = 0; i < 10; ++i) Update(n, k);
  }

  void Absorb(const uint8_t* ad, size_t n) {
    // 40 bytes make one full Update and a second of 8 bytes plus 24 zeros. The padding alone can't
    // tell trailing zeros from a shorter input; the lengths mixed in by Final do.
    for (; n >= 32; ad += 32, n -= 32) Update(B::Load(ad), B::Load(ad + 16));
    if (n == 0) return;
    uint8_t pad[32] = {};
    std::memcpy(pad, ad, n);
    Update(B::Load(pad), B::Load(pad + 16));
  }

  void Z(B& z0, B& z1) const {
    // Key stream for the next 32 bytes, read from the state without changing it, so it must be
    // taken before the Update that absorbs those bytes.
    z0 = Xor(Xor(s[6], s[1]), And(s[2], s[3]));
    z1 = Xor(Xor(s[2], s[5]), And(s[6], s[7]));
  }

  // In place; the message (plaintext) is absorbed.
  void Crypt(uint8_t* buf, size_t n, bool encrypt) {
    B z0, z1;
    for (; n >= 32; buf += 32, n -= 32) {
      Z(z0, z1);
      // Both blocks are loaded before the stores, since buf is overwritten in place and encryption
      // still needs the plaintext for Update.
      const B i0 = B::Load(buf), i1 = B::Load(buf + 16);
      const B o0 = Xor(i0, z0), o1 = Xor(i1, z1);
      B::Store(buf, o0);
      B::Store(buf + 16, o1);
      if (encrypt) {
        Update(i0, i1);
      } else {
        Update(o0, o1);
      }
    }
    if (n == 0) return;
    uint8_t pad[32] = {};
    std::memcpy(pad, buf, n);
    Z(z0, z1);
    B o0 = Xor(B::Load(pad), z0), o1 = Xor(B::Load(pad + 16), z1);
    uint8_t out[32];
    B::Store(out, o0);
    B::Store(out + 16, o1);
    std::memcpy(buf, out, n);
    // Past n, out holds bare key stream. Copying just n bytes over pad keeps its zero tail, so the
    // state matches the one the sealing side reached.
    if (!encrypt) std::memcpy(pad, out, n);  // the plaintext, zero padded
    Update(B::Load(pad), B::Load(pad + 16));
    std::memset(out, 0, sizeof out);
    std::memset(pad, 0, sizeof pad);
  }

  // tag16 and, when given, the 32-byte tag of the same state.
  void Final(uint64_t adBytes, uint64_t msgBytes, uint8_t* tag16, uint8_t* tag32) {
    uint8_t lens[16];
    LengthBlock(lens, adBytes, msgBytes);
    // Taken once from s[2] before the loop; all seven updates use this same value, though s[2]
    // itself moves on.
    const B t = Xor(s[2], B::Load(lens));
    for (int i = 0; i < 7; ++i) Update(t, t);
    if (tag16) {
      B::Store(tag16, Xor(Xor(Xor(s[0], s[1]), Xor(s[2], s[3])), Xor(Xor(s[4], s[5]), s[6])));
    }
    // Here s[7] is included, which the 16-byte tag leaves out. Either tag pointer may be null.
    if (tag32) {
      B::Store(tag32, Xor(Xor(s[0], s[1]), Xor(s[2], s[3])));
      B::Store(tag32 + 16, Xor(Xor(s[4], s[5]), Xor(s[6], s[7])));
    }
  }
};

// Six blocks of state taking in 16 bytes per Update, with the same call order as State128L.
template <class B>
struct State256 {
  B s[6];

  void Update(B m) {
    B t = s[5];
    s[5] = B::Round(s[4], s[5]);
    s[4] = B::Round(s[3], s[4]);
    s[3] = B::Round(s[2], s[3]);
    s[2] = B::Round(s[1], s[2]);
    s[1] = B::Round(s[0], s[1]);
    s[0] = B::Round(t, Xor(s[0], m));
  }

  void Init(const uint8_t* key, const uint8_t* nonce) {
    const B k0 = B::Load(key), k1 = B::Load(key + 16), n0 = B::Load(nonce), n1 = B::Load(nonce + 16);
    const B c0 = B::Load(kC0), c1 = B::Load(kC1);
    s[0] = Xor(k0, n0);
    s[1] = Xor(k1, n1);
    s[2] = c1;
    s[3] = c0;
    s[4] = Xor(k0, c0);
    s[5] = Xor(k1, c1);
    const B kn0 = Xor(k0, n0), kn1 = Xor(k1, n1);
    // Sixteen updates in all, cycling through both key halves and then both key-nonce sums.
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(kn0);
      Update(kn1);
    }
  }

  void Absorb(const uint8_t* ad, size_t n) {
    for (; n >= 16; ad += 16, n -= 16) Update(B::Load(ad));
    if (n == 0) return;
    uint8_t pad[16] = {};
    std::memcpy(pad, ad, n);
    Update(B::Load(pad));
  }

  B Z() const { return Xor(Xor(s[1], s[4]), Xor(s[5], And(s[2], s[3]))); }

  void Crypt(uint8_t* buf, size_t n, bool encrypt) {
    for (; n >= 16; buf += 16, n -= 16) {
      const B in = B::Load(buf);
      const B out = Xor(in, Z());
      B::Store(buf, out);
      // The plaintext is absorbed either way: it is the input when sealing and the output when
      // opening.
      Update(encrypt ? in : out);
    }
    if (n == 0) return;
    uint8_t pad[16] = {};
    std::memcpy(pad, buf, n);
    uint8_t out[16];
    B::Store(out, Xor(B::Load(pad), Z()));
    std::memcpy(buf, out, n);
    if (!encrypt) std::memcpy(pad, out, n);
    Update(B::Load(pad));
    std::memset(out, 0, sizeof out);
    std::memset(pad, 0, sizeof pad);
  }

  void Final(uint64_t adBytes, uint64_t msgBytes, uint8_t* tag16, uint8_t* tag32) {
    uint8_t lens[16];
    LengthBlock(lens, adBytes, msgBytes);
    const B t = Xor(s[3], B::Load(lens));
    for (int i = 0; i < 7; ++i) Update(t);
    if (tag16) B::Store(tag16, Xor(Xor(Xor(s[0], s[1]), Xor(s[2], s[3])), Xor(s[4], s[5])));
    // The two halves XORed together give the 16-byte tag.
    if (tag32) {
      B::Store(tag32, Xor(Xor(s[0], s[1]), s[2]));
      B::Store(tag32 + 16, Xor(Xor(s[3], s[4]), s[5]));
    }
  }
};

// One whole message each way (associated data ad[0, adn)). Open leaves the computed tags for
// the caller to compare.
template <class St>
void SealMessage(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adn, uint8_t* buf, size_t n,
                 uint8_t* tag16, uint8_t* tag32) {
  St st;
  st.Init(key, nonce);
  st.Absorb(ad, adn);
  st.Crypt(buf, n, true);
  st.Final(adn, n, tag16, tag32);
  std::memset(static_cast<void*>(&st), 0, sizeof st);
}
// By the time this returns, buf already holds the decrypted bytes, so the caller must not use them
// until a tag has matched.
template <class St>
void OpenMessage(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adn, uint8_t* buf, size_t n,
                 uint8_t* tag16, uint8_t* tag32) {
  St st;
  st.Init(key, nonce);
  st.Absorb(ad, adn);
  st.Crypt(buf, n, false);
  st.Final(adn, n, tag16, tag32);
  std::memset(static_cast<void*>(&st), 0, sizeof st);
}

// Entry points of each instantiation (key and nonce 16 bytes for 128L, 32 for 256).
using CryptFn = void (*)(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adn, uint8_t* buf,
                         size_t n, uint8_t* tag16, uint8_t* tag32);
// All four members share one type, so an initialiser in the wrong order would still compile; keep
// to seal128L, open128L, seal256, open256.
struct Impl {
  CryptFn seal128L, open128L, seal256, open256;
};
// The AES-instruction build; only valid where the processor has them.
const Impl& NiImpl();
const Impl& PortableImpl();

}  // namespace engine::transport::shadowsocks::shadowaead::aegis
