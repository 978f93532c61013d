// AEGIS-128L (16-byte key and nonce) and AEGIS-256 (32-byte key and nonce) with 16-byte
// tags. The AES round comes from the processor's instructions where it has them, else from
// a portable round that looks nothing up by secret index (slow, but constant in time).

#include <sodium.h>

#include <cstring>

#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/aegis_impl.h"
#include "core/engine/transport/shadowsocks/shadowaead/aes_soft.h"
#include "core/engine/transport/shadowsocks/shadowaead/wipe.h"

namespace engine::transport::shadowsocks::shadowaead {

namespace aegis {

using aesround::SoftBlock;

// Puts AEGIS-128L and AEGIS-256 behind the AEAD interface. Chosen picks a table of seal and open
// functions, either NiImpl's or the portable one built here, and AegisAEAD takes from it the pair
// that matches its key size. Each message then goes through those pointers with the stored key.
const Impl& PortableImpl() {
  static const Impl impl{SealMessage<State128L<SoftBlock>>, OpenMessage<State128L<SoftBlock>>,
                         SealMessage<State256<SoftBlock>>, OpenMessage<State256<SoftBlock>>};
  return impl;
}

// The processor is asked once and the answer kept; portable overrides it for a single AEAD.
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
  // No associated data is passed, and the tag goes directly behind the text.
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    seal_(key_, nonce, nullptr, 0, buf, n, buf + n, nullptr);
    return Ok();
  }
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return WipeAndFail(buf, n);
    const size_t m = n - kTagSize;
    uint8_t tag[kTagSize];
    // This call decrypts in place and computes the tag together, so buf holds unverified plaintext
    // until the comparison. That is why a mismatch hands the whole buffer to WipeAndFail.
    open_(key_, nonce, nullptr, 0, buf, m, tag, nullptr);
    const bool ok = sodium_memcmp(tag, buf + m, kTagSize) == 0;
    sodium_memzero(tag, sizeof tag);
    if (!ok) return WipeAndFail(buf, n);
    return m;
  }

 private:
  // Sized for the wide variant; AEGIS-128L fills and uses the first 16 bytes.
  uint8_t key_[32];
  size_t size_;
  const aegis::Impl& impl_;
  aegis::CryptFn seal_, open_;
};

}  // namespace

// The constructor copies without checking, so the size must be verified here.
Result<AEADPtr> NewAEGIS128L(std::span<const uint8_t> key, bool portable) {
  if (key.size() != 16) return KeySizeError(16);
  return AEADPtr(std::make_unique<AegisAEAD>(key, false, portable));
}
Result<AEADPtr> NewAEGIS256(std::span<const uint8_t> key, bool portable) {
  if (key.size() != 32) return KeySizeError(32);
  return AEADPtr(std::make_unique<AegisAEAD>(key, true, portable));
}

}  // namespace engine::transport::shadowsocks::shadowaead
