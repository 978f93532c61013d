// The AEADs taken from libraries: AES-GCM-SIV (RFC 8452) from libgcrypt, LEA in GCM mode
// from Crypto++, and Rabbit (RFC 4503, 8-byte IV) with Poly1305 in the RFC 8439 composition.
// Each keeps one keyed context per direction; a message only sets its nonce.

#include <cryptopp/gcm.h>
#include <cryptopp/lea.h>
#include <cryptopp/rabbit.h>
#include <gcrypt.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/wipe.h"

namespace engine::transport::shadowsocks::shadowaead {

namespace {

// Reports a library call that failed; a message that fails authentication goes through WipeAndFail
// instead.
const Error ErrLibraryCipher = NewError("crypto: cipher operation failed");

// GCM-SIV arrived in libgcrypt 1.10, hence the version test, which the library also requires
// before other calls. The static runs this once, even with several threads.
bool GcryptReady() {
  static const bool ready = [] {
    if (!gcry_check_version("1.10.0")) return false;
    // If another user of the library in this process has finished its setup, that setup is left
    // alone. Secure memory must be configured before initialization is marked finished.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  return ready;
}

class GcmSivAEAD final : public AEAD {
 public:
  // Either handle may still be null when Make gave up part way.
  ~GcmSivAEAD() override {
    if (enc_) gcry_cipher_close(enc_);
    if (dec_) gcry_cipher_close(dec_);
  }
  // Any size but 16 selects AES-256, so the caller must already have limited keys to 16 or 32
  // bytes.
  static Result<AEADPtr> Make(std::span<const uint8_t> key) {
    if (!GcryptReady()) return NewError("crypto: libgcrypt is too old for AES-GCM-SIV");
    auto a = std::unique_ptr<GcmSivAEAD>(new GcmSivAEAD());
    const int alg = key.size() == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256;
    for (auto* h : {&a->enc_, &a->dec_}) {
      if (gcry_cipher_open(h, alg, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) return ErrLibraryCipher;
    }
    if (auto r = a->Rekey(key); !r) return r.error();
    return AEADPtr(std::move(a));
  }
  size_t NonceSize() const override { return 12; }
  Result<void> Rekey(std::span<const uint8_t> key) override {
    // A size_ of 0 means no key yet. Afterwards the size is fixed, because the handles were opened
    // for one AES variant.
    if (size_ != 0 && key.size() != size_) return KeySizeError(size_);
    size_ = key.size();
    for (auto* h : {enc_, dec_}) {
      if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) return ErrLibraryCipher;
    }
    return Ok();
  }
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    // The reset clears the last message's state but keeps the key, so the costly key setup is not
    // repeated.
    if (gcry_cipher_reset(enc_) != 0 || gcry_cipher_setiv(enc_, nonce, 12) != 0) return ErrLibraryCipher;
    // GCM-SIV handles a message as a whole, so libgcrypt must be told that the next call carries
    // all of it.
    gcry_cipher_final(enc_);
    // A null input of length 0 tells libgcrypt to work in place.
    if (gcry_cipher_encrypt(enc_, buf, n, nullptr, 0) != 0) return ErrLibraryCipher;
    if (gcry_cipher_gettag(enc_, buf + n, kTagSize) != 0) return ErrLibraryCipher;
    return Ok();
  }
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return WipeAndFail(buf, n);
    const size_t m = n - kTagSize;
    if (gcry_cipher_reset(dec_) != 0 || gcry_cipher_setiv(dec_, nonce, 12) != 0) return ErrLibraryCipher;
    // In this mode the tag also seeds the counter for decryption, so it must be set before the
    // data is processed, not compared afterwards.
    if (gcry_cipher_set_decryption_tag(dec_, buf + m, kTagSize) != 0) return ErrLibraryCipher;
    gcry_cipher_final(dec_);
    if (gcry_cipher_decrypt(dec_, buf, m, nullptr, 0) != 0) return WipeAndFail(buf, n);
    return m;
  }

 private:
  GcmSivAEAD() = default;
  gcry_cipher_hd_t enc_ = nullptr, dec_ = nullptr;
  size_t size_ = 0;
};

// Encryption and decryption objects are both keyed up front, and each message passes its own
// 12-byte nonce.
class LeaGcmAEAD final : public AEAD {
 public:
  explicit LeaGcmAEAD(std::span<const uint8_t> key) : size_(key.size()) { SetKey(key); }
  size_t NonceSize() const override { return 12; }
  Result<void> Rekey(std::span<const uint8_t> key) override {
    // Rekey keeps the size given at construction: an object made with 24 bytes refuses 16 or 32.
    if (key.size() != size_) return KeySizeError(size_);
    SetKey(key);
    return Ok();
  }
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    // Input and output are the same buffer, and the tag is written directly behind the n bytes.
    enc_.EncryptAndAuthenticate(buf, buf + n, kTagSize, nonce, 12, nullptr, 0, buf, n);
    return Ok();
  }
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return WipeAndFail(buf, n);
    const size_t m = n - kTagSize;
    if (!dec_.DecryptAndVerify(buf, buf + m, kTagSize, nonce, 12, nullptr, 0, buf, m)) return WipeAndFail(buf, n);
    return m;
  }

 private:
  void SetKey(std::span<const uint8_t> key) {
    enc_.SetKeyWithIV(key.data(), key.size(), kZeroIV, 12);
    dec_.SetKeyWithIV(key.data(), key.size(), kZeroIV, 12);
  }
  // Crypto++ wants an IV at keying time; it protects no message, as each call resynchronizes with
  // the nonce it is given.
  static constexpr uint8_t kZeroIV[12] = {};
  size_t size_;
  CryptoPP::GCM<CryptoPP::LEA>::Encryption enc_;
  CryptoPP::GCM<CryptoPP::LEA>::Decryption dec_;
};

// Rabbit's key stream gives the Poly1305 key (its first 32 bytes); the message is encrypted
// from the next 64-byte boundary on, and the tag covers the ciphertext, its zero padding to
// 16 bytes and the two little-endian lengths (no associated data here).
class RabbitPolyAEAD final : public AEAD {
 public:
  explicit RabbitPolyAEAD(std::span<const uint8_t> key) { SetKey(key); }
  size_t NonceSize() const override { return 8; }
  Result<void> Rekey(std::span<const uint8_t> key) override {
    if (key.size() != 16) return KeySizeError(16);
    SetKey(key);
    return Ok();
  }
  // Start must come first, as it rewinds the key stream and yields the Poly1305 key. The tag is
  // made after XorStream because it covers ciphertext.
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    uint8_t polyKey[32];
    Start(nonce, polyKey);
    XorStream(buf, n);
    Tag(polyKey, buf, n, buf + n);
    sodium_memzero(polyKey, sizeof polyKey);
    return Ok();
  }
  // Start has already moved the stream past its first block, so XorStream can follow the tag check
  // directly.
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return WipeAndFail(buf, n);
    const size_t m = n - kTagSize;
    uint8_t polyKey[32], tag[kTagSize];
    Start(nonce, polyKey);
    Tag(polyKey, buf, m, tag);
    sodium_memzero(polyKey, sizeof polyKey);
    // The tag is checked before anything is decrypted.
    if (sodium_memcmp(tag, buf + m, kTagSize) != 0) return WipeAndFail(buf, n);
    XorStream(buf, m);
    return m;
  }

 private:
  // Reads exactly 16 bytes; the factory and Rekey check the size beforehand.
  void SetKey(std::span<const uint8_t> key) {
    static const uint8_t zeroIV[8] = {};
    rabbit_.SetKeyWithIV(key.data(), 16, zeroIV, 8);
  }
  // The key's master state stays; each message only sets up its IV.
  void Start(const uint8_t* nonce, uint8_t polyKey[32]) {
    rabbit_.Resynchronize(nonce, 8);
    uint8_t block[64];
    // Draws a full 64 bytes though only 32 are kept, which leaves the stream at the offset where
    // message encryption begins. Drawing just 32 would shift the key stream and break agreement
    // with the peer.
    rabbit_.GenerateBlock(block, sizeof block);
    std::memcpy(polyKey, block, 32);
    sodium_memzero(block, sizeof block);
  }
  // The library's Rabbit gives zeros when asked to encrypt in place, so the key stream is
  // drawn into a small buffer and added here.
  void XorStream(uint8_t* buf, size_t n) {
    uint8_t ks[512];
    while (n > 0) {
      // The stream position carries on between rounds, so 1200 bytes use pieces of 512, 512 and
      // 176.
      const size_t take = std::min(n, sizeof ks);
      rabbit_.GenerateBlock(ks, take);
      size_t i = 0;
      for (; i + 8 <= take; i += 8) {
        uint64_t a, b;
        // memcpy keeps the eight-byte steps valid at any alignment of buf; a 13-byte piece takes
        // one such step and five single bytes.
        std::memcpy(&a, buf + i, 8);
        std::memcpy(&b, ks + i, 8);
        a ^= b;
        std::memcpy(buf + i, &a, 8);
      }
      for (; i < take; ++i) buf[i] ^= ks[i];
      buf += take;
      n -= take;
    }
    sodium_memzero(ks, sizeof ks);
  }
  static void Tag(const uint8_t polyKey[32], const uint8_t* ct, size_t n, uint8_t out[16]) {
    static const uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, polyKey);
    crypto_onetimeauth_poly1305_update(&st, ct, n);
    // For n = 20 this adds 12 zeros; for n = 32 it adds none.
    if (n % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - n % 16);
    uint8_t lens[16] = {};
    // The first eight bytes stay zero as the length of the absent associated data. For n = 300,
    // lens[8] is 0x2C and lens[9] is 0x01.
    for (int i = 0; i < 8; ++i) lens[8 + i] = uint8_t(uint64_t(n) >> (8 * i));
    crypto_onetimeauth_poly1305_update(&st, lens, 16);
    crypto_onetimeauth_poly1305_final(&st, out);
    sodium_memzero(&st, sizeof st);
  }
  // One cipher object serves both Seal and Open, since Start sets the stream anew each time; two
  // calls on one instance must therefore not overlap.
  CryptoPP::RabbitWithIV::Encryption rabbit_;
};

}  // namespace

Result<AEADPtr> NewAESGCMSIV(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) return NewError("crypto/aes: invalid key size " + std::to_string(key.size()));
  return GcmSivAEAD::Make(key);
}
Result<AEADPtr> NewLEAGCM(std::span<const uint8_t> key) {
  // LEA takes these three key sizes. The check is made here because the constructor has no Result
  // in which to report a bad one.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return NewError("lea: invalid key size " + std::to_string(key.size()));
  return AEADPtr(std::make_unique<LeaGcmAEAD>(key));
}
Result<AEADPtr> NewRabbit128Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 16) return KeySizeError(16);
  return AEADPtr(std::make_unique<RabbitPolyAEAD>(key));
}

}  // namespace engine::transport::shadowsocks::shadowaead
