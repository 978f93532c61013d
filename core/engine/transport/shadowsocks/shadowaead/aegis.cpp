// AEGIS-128L (16-byte key and nonce) and AEGIS-256 (32-byte key and nonce) with 16-byte
// tags. The AES round comes from the processor's instructions where it has them, else from
// a portable round that looks nothing up by secret index (slow, but constant in time).

#include <sodium.h>

#include <cstring>

#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/aegis_impl.h"
#include "core/engine/transport/shadowsocks/shadowaead/wipe.h"

namespace engine::transport::shadowsocks::shadowaead {

namespace aegis {

namespace {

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
inline uint8_t Xtime(uint8_t a) { return uint8_t((a << 1) ^ (0x1b & -(a >> 7))); }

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
      out.b[4 * c] = uint8_t(a0 ^ all ^ Xtime(a0 ^ a1) ^ key.b[4 * c]);
      out.b[4 * c + 1] = uint8_t(a1 ^ all ^ Xtime(a1 ^ a2) ^ key.b[4 * c + 1]);
      out.b[4 * c + 2] = uint8_t(a2 ^ all ^ Xtime(a2 ^ a3) ^ key.b[4 * c + 2]);
      out.b[4 * c + 3] = uint8_t(a3 ^ all ^ Xtime(a3 ^ a0) ^ key.b[4 * c + 3]);
    }
    return out;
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

}  // namespace

const Impl& PortableImpl() {
  static const Impl impl{SealMessage<State128L<SoftBlock>>, OpenMessage<State128L<SoftBlock>>,
                         SealMessage<State256<SoftBlock>>, OpenMessage<State256<SoftBlock>>};
  return impl;
}

const Impl& Chosen(bool portable) {
  static const bool ni = __builtin_cpu_supports("aes");
  return ni && !portable ? NiImpl() : PortableImpl();
}

}  // namespace aegis

namespace {

class AegisAEAD final : public AEAD {
 public:
  AegisAEAD(std::span<const uint8_t> key, bool wide, bool portable)
      : size_(wide ? 32 : 16), impl_(aegis::Chosen(portable)) {
    std::memcpy(key_, key.data(), size_);
    seal_ = wide ? impl_.seal256 : impl_.seal128L;
    open_ = wide ? impl_.open256 : impl_.open128L;
  }
  ~AegisAEAD() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return size_; }
  Result<void> Rekey(std::span<const uint8_t> key) override {
    if (key.size() != size_) return KeySizeError(size_);
    std::memcpy(key_, key.data(), size_);
    return Ok();
  }
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    seal_(key_, nonce, nullptr, 0, buf, n, buf + n, nullptr);
    return Ok();
  }
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return WipeAndFail(buf, n);
    const size_t m = n - kTagSize;
    uint8_t tag[kTagSize];
    open_(key_, nonce, nullptr, 0, buf, m, tag, nullptr);
    const bool ok = sodium_memcmp(tag, buf + m, kTagSize) == 0;
    sodium_memzero(tag, sizeof tag);
    if (!ok) return WipeAndFail(buf, n);
    return m;
  }

 private:
  uint8_t key_[32];
  size_t size_;
  const aegis::Impl& impl_;
  aegis::CryptFn seal_, open_;
};

}  // namespace

Result<AEADPtr> NewAEGIS128L(std::span<const uint8_t> key, bool portable) {
  if (key.size() != 16) return KeySizeError(16);
  return AEADPtr(std::make_unique<AegisAEAD>(key, false, portable));
}
Result<AEADPtr> NewAEGIS256(std::span<const uint8_t> key, bool portable) {
  if (key.size() != 32) return KeySizeError(32);
  return AEADPtr(std::make_unique<AegisAEAD>(key, true, portable));
}

}  // namespace engine::transport::shadowsocks::shadowaead
