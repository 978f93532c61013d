// Deoxys-II-256-128: a 32-byte key, a 15-byte nonce, a 16-byte tag; the key schedule is
// expanded once per key and the AES rounds come from the processor where it has them.

#include <sodium.h>

#include <cstring>

#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/aes_soft.h"
#include "core/engine/transport/shadowsocks/shadowaead/deoxys_impl.h"
#include "core/engine/transport/shadowsocks/shadowaead/wipe.h"

namespace engine::transport::shadowsocks::shadowaead {

namespace deoxys {

const Impl& PortableImpl() {
  static const Impl impl{Seal<aesround::SoftBlock>, Open<aesround::SoftBlock>};
  return impl;
}

// The processor is asked once and the answer kept; portable forces the software rounds even where
// AES instructions exist.
const Impl& Chosen(bool portable) {
  static const bool ni = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
  return ni && !portable ? NiImpl() : PortableImpl();
}

}  // namespace deoxys

namespace {

// Holds the expanded schedule, not the key, so messages skip the expansion and Rekey only
// overwrites the schedule in place.
class DeoxysAEAD final : public AEAD {
 public:
  DeoxysAEAD(std::span<const uint8_t> key, bool portable) : impl_(deoxys::Chosen(portable)) {
    deoxys::Expand(key.data(), schedule_);
  }
  ~DeoxysAEAD() override { sodium_memzero(&schedule_, sizeof schedule_); }
  size_t NonceSize() const override { return 15; }
  Result<void> Rekey(std::span<const uint8_t> key) override {
    if (key.size() != 32) return KeySizeError(32);
    deoxys::Expand(key.data(), schedule_);
    return Ok();
  }
  // The tag lands right behind the message, so buf must hold n + 16 bytes.
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    impl_.seal(schedule_, nonce, nullptr, 0, buf, n, buf + n);
    return Ok();
  }
  // The tag covers the plaintext, so decryption has to come first and a mismatch is known only
  // afterwards; the buffer then goes to WipeAndFail. An input of 18 bytes gives a 2-byte message,
  // and one of 16 an empty one.
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return WipeAndFail(buf, n);
    const size_t m = n - kTagSize;
    uint8_t tag[kTagSize];
    impl_.open(schedule_, nonce, nullptr, 0, buf, m, buf + m, tag);
    // sodium_memcmp takes the same time wherever the tags differ.
    const bool ok = sodium_memcmp(tag, buf + m, kTagSize) == 0;
    sodium_memzero(tag, sizeof tag);
    if (!ok) return WipeAndFail(buf, n);
    return m;
  }

 private:
  const deoxys::Impl& impl_;
  deoxys::KeySchedule schedule_;
};

}  // namespace

// Expand reads 32 bytes without a length, so the size is checked before the constructor runs.
Result<AEADPtr> NewDeoxysII256(std::span<const uint8_t> key, bool portable) {
  if (key.size() != 32) return KeySizeError(32);
  return AEADPtr(std::make_unique<DeoxysAEAD>(key, portable));
}

// Checks the pre-shared key at once; the lambda checks the size again for each key it is given.
Result<CipherPtr> DeoxysII256(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return KeySizeError(32);
  return CipherPtr(std::make_shared<raduCipher>(std::vector<uint8_t>(psk.begin(), psk.end()),
                                                [](std::span<const uint8_t> k) { return NewDeoxysII256(k); }));
}

}  // namespace engine::transport::shadowsocks::shadowaead
