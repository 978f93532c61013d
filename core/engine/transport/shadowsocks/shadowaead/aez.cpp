// AEZ-384 for Shadowsocks: AEZ v5 with a 48-byte key taken as I ‖ J ‖ L as it stands (no
// extraction hash), a 12-byte nonce and τ = 16, so the ciphertext is 16 bytes longer than
// the message. Shadowsocks has no associated data; the hashed vector still carries one empty
// associated-data string, as an AEAD call with empty associated data does in the designers'
// interface. The AES rounds come from the processor where it has them.

#include <sodium.h>

#include <cstring>

#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/aes_soft.h"
#include "core/engine/transport/shadowsocks/shadowaead/aez_impl.h"
#include "core/engine/transport/shadowsocks/shadowaead/wipe.h"

namespace engine::transport::shadowsocks::shadowaead {

namespace aez {

const Impl& PortableImpl() {
  static const Impl impl{HashWith<aesround::SoftBlock>, PrfWith<aesround::SoftBlock>,
                         EncipherWith<aesround::SoftBlock>};
  return impl;
}

const Impl& Chosen(bool portable) {
  static const bool ni = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
  return ni && !portable ? NiImpl() : PortableImpl();
}

}  // namespace aez

namespace {

constexpr size_t kAezNonce = 12;

class AezAEAD final : public AEAD {
 public:
  AezAEAD(std::span<const uint8_t> key, bool portable) : impl_(aez::Chosen(portable)) {
    aez::Expand(key.data(), schedule_);
  }
  ~AezAEAD() override { sodium_memzero(&schedule_, sizeof schedule_); }
  size_t NonceSize() const override { return kAezNonce; }
  Result<void> Rekey(std::span<const uint8_t> key) override {
    if (key.size() != aez::kKeySize) return KeySizeError(aez::kKeySize);
    aez::Expand(key.data(), schedule_);
    return Ok();
  }
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    aez::Encrypt(impl_, schedule_, {nonce, kAezNonce}, &kNoAD, 1, kTagSize, buf, n);
    return Ok();
  }
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return WipeAndFail(buf, n);
    if (!aez::Decrypt(impl_, schedule_, {nonce, kAezNonce}, &kNoAD, 1, kTagSize, buf, n)) return WipeAndFail(buf, n);
    return n - kTagSize;
  }

 private:
  static constexpr aez::Bytes kNoAD{nullptr, 0};
  const aez::Impl& impl_;
  aez::KeySchedule schedule_;
};

}  // namespace

Result<AEADPtr> NewAEZ384(std::span<const uint8_t> key, bool portable) {
  if (key.size() != aez::kKeySize) return KeySizeError(aez::kKeySize);
  return AEADPtr(std::make_unique<AezAEAD>(key, portable));
}

Result<CipherPtr> AEZ384(std::span<const uint8_t> psk) {
  if (psk.size() != aez::kKeySize) return KeySizeError(aez::kKeySize);
  return CipherPtr(std::make_shared<raduCipher>(std::vector<uint8_t>(psk.begin(), psk.end()),
                                                [](std::span<const uint8_t> k) { return NewAEZ384(k); }));
}

}  // namespace engine::transport::shadowsocks::shadowaead
