// Ascon-128 and Ascon-128a, version 1.2 of the design: a 320-bit state of five 64-bit words
// read big-endian, a 16-byte key, nonce and tag. Ascon-128 absorbs 8 bytes per block with 6
// rounds between blocks, Ascon-128a 16 bytes with 8.

#include <sodium.h>

#include <cstring>

#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/wipe.h"

namespace engine::transport::shadowsocks::shadowaead {

namespace ascon {
namespace {

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}
// The first n (< 8) bytes of p as the high bytes of a word.
inline uint64_t LoadPartial(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (56 - 8 * i);
  return v;
}
inline void StorePartial(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
// The padding byte right behind n bytes of a word.
inline uint64_t Pad(size_t n) { return uint64_t{0x80} << (56 - 8 * n); }
inline uint64_t Ror(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

struct State {
  uint64_t x[5];

  // The last `rounds` of the twelve round constants.
  void Permute(int rounds) {
    uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
    for (int r = 12 - rounds; r < 12; ++r) {
      x2 ^= uint64_t((0xf - r) << 4 | r);
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      x0 ^= Ror(x0, 19) ^ Ror(x0, 28);
      x1 ^= Ror(x1, 61) ^ Ror(x1, 39);
      x2 ^= Ror(x2, 1) ^ Ror(x2, 6);
      x3 ^= Ror(x3, 10) ^ Ror(x3, 17);
      x4 ^= Ror(x4, 7) ^ Ror(x4, 41);
    }
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4;
  }
};

}  // namespace
}  // namespace ascon

namespace {

using namespace ascon;

class AsconAEAD final : public AEAD {
 public:
  AsconAEAD(std::span<const uint8_t> key, bool wide) : wide_(wide) { SetKey(key); }
  ~AsconAEAD() override { sodium_memzero(k_, sizeof k_); }
  size_t NonceSize() const override { return 16; }
  Result<void> Rekey(std::span<const uint8_t> key) override {
    if (key.size() != 16) return KeySizeError(16);
    SetKey(key);
    return Ok();
  }
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    State s = Start(nonce);
    Crypt(s, buf, n, true);
    Finish(s, buf + n);
    sodium_memzero(&s, sizeof s);
    return Ok();
  }
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return WipeAndFail(buf, n);
    const size_t m = n - kTagSize;
    State s = Start(nonce);
    Crypt(s, buf, m, false);
    uint8_t tag[kTagSize];
    Finish(s, tag);
    sodium_memzero(&s, sizeof s);
    if (sodium_memcmp(tag, buf + m, kTagSize) != 0) return WipeAndFail(buf, n);
    return m;
  }

 private:
  void SetKey(std::span<const uint8_t> key) {
    k_[0] = Load64(key.data());
    k_[1] = Load64(key.data() + 8);
  }
  int Rate() const { return wide_ ? 16 : 8; }
  int InnerRounds() const { return wide_ ? 8 : 6; }

  State Start(const uint8_t* nonce) const {
    ascon::State s{{wide_ ? 0x80800c0800000000ull : 0x80400c0600000000ull, k_[0], k_[1], Load64(nonce), Load64(nonce + 8)}};
    s.Permute(12);
    s.x[3] ^= k_[0];
    s.x[4] ^= k_[1];
    // No associated data: only the domain separation bit.
    s.x[4] ^= 1;
    return s;
  }

  // Encrypts (or decrypts) buf[0, n) in place, absorbing the ciphertext.
  void Crypt(State& s, uint8_t* buf, size_t n, bool encrypt) const {
    const size_t rate = size_t(Rate());
    const int rounds = InnerRounds();
    while (n >= rate) {
      for (size_t w = 0; w < rate / 8; ++w) {
        uint64_t in = Load64(buf + 8 * w);
        uint64_t out = s.x[w] ^ in;
        Store64(buf + 8 * w, out);
        s.x[w] = encrypt ? out : in;
      }
      s.Permute(rounds);
      buf += rate;
      n -= rate;
    }
    // The last, partial block (possibly empty) and its padding.
    size_t w = 0;
    if (n >= 8) {  // only Ascon-128a's 16-byte rate gets here
      uint64_t in = Load64(buf);
      uint64_t out = s.x[0] ^ in;
      Store64(buf, out);
      s.x[0] = encrypt ? out : in;
      buf += 8;
      n -= 8;
      w = 1;
    }
    uint64_t in = LoadPartial(buf, n);
    uint64_t out = s.x[w] ^ in;
    StorePartial(buf, out, n);
    if (encrypt) {
      s.x[w] = out;
    } else {
      // The key stream bytes past the message stay; the ciphertext replaces the rest.
      const uint64_t mask = n == 0 ? 0 : ~uint64_t{0} << (64 - 8 * n);
      s.x[w] = (s.x[w] & ~mask) | in;
    }
    s.x[w] ^= Pad(n);
  }

  void Finish(State& s, uint8_t tag[kTagSize]) const {
    const int w = wide_ ? 2 : 1;
    s.x[w] ^= k_[0];
    s.x[w + 1] ^= k_[1];
    s.Permute(12);
    Store64(tag, s.x[3] ^ k_[0]);
    Store64(tag + 8, s.x[4] ^ k_[1]);
  }

  uint64_t k_[2];
  bool wide_;
};

}  // namespace

Result<AEADPtr> NewAscon128(std::span<const uint8_t> key) {
  if (key.size() != 16) return KeySizeError(16);
  return AEADPtr(std::make_unique<AsconAEAD>(key, false));
}
Result<AEADPtr> NewAscon128a(std::span<const uint8_t> key) {
  if (key.size() != 16) return KeySizeError(16);
  return AEADPtr(std::make_unique<AsconAEAD>(key, true));
}

}  // namespace engine::transport::shadowsocks::shadowaead
