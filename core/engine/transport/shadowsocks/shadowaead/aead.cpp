// The low-level SHA-1 keeps its state on the stack; an EVP digest context allocates on every
// init, and HKDF runs once per datagram.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/engine/transport/shadowsocks/shadowaead/chacha.h"

namespace engine::transport::shadowsocks::shadowaead {

// Turns a pre-shared key and a salt into a keyed AEAD and uses it to seal and open datagrams. The
// cipher factories check the key size and return a raduCipher that holds the key and a maker
// function. For a given salt it derives a subkey with HKDF-SHA1 and hands it to the maker, or to
// Rekey on an AEAD that already exists. Pack and Unpack obtain a new AEAD for each datagram, while
// PacketAEAD keeps one and rekeys it. All of these datagram paths use a zero nonce, so a salt must
// not repeat under one pre-shared key.
const Error ErrOpen = NewError("cipher: message authentication failed");

// The detail carries the size that was needed, not the size that was given, so a caller can read
// it without parsing the text.
Error KeySizeError(size_t need) { return WithDetail("key size error: need " + std::to_string(need) + " bytes", KeySize{need}); }

namespace {

// Reports a library call that refused to run, as opposed to ErrOpen, which reports data that did
// not authenticate.
const Error ErrCrypto = NewError("crypto: cipher operation failed");

// Lets the early error returns in Make release whichever contexts were already created.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-GCM, AES-CCM and ChaCha20-Poly1305 from OpenSSL, one context per direction, keyed
// once; each message only sets the nonce.
class EvpAEAD final : public AEAD {
 public:
  static Result<AEADPtr> Make(const EVP_CIPHER* alg, std::span<const uint8_t> key, bool ccm) {
    auto a = std::unique_ptr<EvpAEAD>(new EvpAEAD());
    a->ccm_ = ccm;
    a->enc_.reset(EVP_CIPHER_CTX_new());
    a->dec_.reset(EVP_CIPHER_CTX_new());
    // The order of the calls matters: the algorithm comes first, then the nonce length and, for
    // CCM, the tag length, and the key last. CCM builds both lengths into its first block, so they
    // must be fixed before a message starts. A 12-byte nonce leaves CCM 15 - 12 = 3 bytes for the
    // message length.
    for (auto* c : {a->enc_.get(), a->dec_.get()}) {
      bool enc = c == a->enc_.get();
      if (!c || EVP_CipherInit_ex(c, alg, nullptr, nullptr, nullptr, enc) != 1) return ErrCrypto;
      if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return ErrCrypto;
      if (ccm && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr) != 1) return ErrCrypto;
      if (EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nullptr, enc) != 1) return ErrCrypto;
    }
    // The copy fixes the size Rekey will accept and supplies the key that CCM needs for each
    // message. Both contexts are already keyed here, so the stale flags start out false.
    a->key_.assign(key.begin(), key.end());
    return AEADPtr(std::move(a));
  }
  ~EvpAEAD() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  size_t NonceSize() const override { return 12; }
  // A datagram is sealed or opened, seldom both: each context takes the new key at its next use.
  Result<void> Rekey(std::span<const uint8_t> key) override {
    // The algorithm was chosen by key size in the factory, so a key of another length cannot fit
    // the existing contexts.
    if (key.size() != key_.size()) return ErrCrypto;
    std::memcpy(key_.data(), key.data(), key.size());
    // CCM takes the key with each message's nonce.
    if (!ccm_) encStale_ = decStale_ = true;
    return Ok();
  }
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    auto* c = enc_.get();
    // The flag is cleared only after the context has taken the key, so a failed attempt is
    // repeated at the next call instead of sealing under the old key.
    if (encStale_) {
      if (EVP_CipherInit_ex(c, nullptr, nullptr, key_.data(), nullptr, 1) != 1) return ErrCrypto;
      encStale_ = false;
    }
    int len = 0;
    if (ccm_) {
      if (EVP_EncryptInit_ex(c, nullptr, nullptr, key_.data(), nonce) != 1) return ErrCrypto;
      // CCM authenticates the message length ahead of the data, so it is announced by an update
      // with neither input nor output.
      if (EVP_EncryptUpdate(c, nullptr, &len, nullptr, int(n)) != 1) return ErrCrypto;
    } else if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) {
      return ErrCrypto;
    }
    // An empty message needs no update in GCM or ChaCha20-Poly1305, but CCM computes its tag in
    // this call and must make it even for n = 0.
    if ((n > 0 || ccm_) && EVP_EncryptUpdate(c, buf, &len, buf, int(n)) != 1) return ErrCrypto;
    // These modes produce no bytes here, so nothing is written at buf + n before the tag goes
    // there.
    if (EVP_EncryptFinal_ex(c, buf + n, &len) != 1) return ErrCrypto;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, buf + n) != 1) return ErrCrypto;
    return Ok();
  }
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    // Without this check n - kTagSize would wrap around to a huge length.
    if (n < kTagSize) return ErrOpen;
    size_t m = n - kTagSize;
    auto* c = dec_.get();
    if (decStale_) {
      if (EVP_CipherInit_ex(c, nullptr, nullptr, key_.data(), nullptr, 0) != 1) return ErrCrypto;
      decStale_ = false;
    }
    int len = 0;
    if (ccm_) {
      // CCM checks the tag inside the data update, so the expected tag must be set before any data
      // is passed. That update's result is the verdict, and no final call follows.
      if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, buf + m) != 1) return ErrCrypto;
      if (EVP_DecryptInit_ex(c, nullptr, nullptr, key_.data(), nonce) != 1) return ErrCrypto;
      if (EVP_DecryptUpdate(c, nullptr, &len, nullptr, int(m)) != 1) return ErrCrypto;
      uint8_t dummy;
      if (EVP_DecryptUpdate(c, m ? buf : &dummy, &len, m ? buf : &dummy, int(m)) != 1) return ErrOpen;
      return m;
    }
    // Only the nonce is set; the key schedule already in the context is kept.
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return ErrCrypto;
    if (m > 0 && EVP_DecryptUpdate(c, buf, &len, buf, int(m)) != 1) return ErrOpen;
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, buf + m) != 1) return ErrCrypto;
    // The update above has already written decrypted bytes into buf, but only this call verifies
    // the tag. After ErrOpen the contents of buf must not be used.
    if (EVP_DecryptFinal_ex(c, buf + m, &len) != 1) return ErrOpen;
    return m;
  }

 private:
  EvpAEAD() = default;
  Ctx enc_, dec_;
  bool ccm_ = false;
  bool encStale_ = false, decStale_ = false;  // key_ is newer than the context's key
  std::vector<uint8_t> key_;
};

// Holds just the raw key and no context, so Rekey is a plain copy. The constructor reads 32 bytes
// unconditionally and relies on NewXChacha20Poly1305 to have checked the size.
class XChachaAEAD final : public AEAD {
 public:
  explicit XChachaAEAD(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  ~XChachaAEAD() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 24; }
  Result<void> Rekey(std::span<const uint8_t> key) override {
    if (key.size() != sizeof key_) return KeySizeError(sizeof key_);
    std::memcpy(key_, key.data(), sizeof key_);
    return Ok();
  }
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    // The detached form takes separate places for ciphertext and tag, which puts the tag directly
    // behind the text at buf + n.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buf, buf + n, nullptr, buf, n, nullptr, 0, nullptr, nonce, key_);
    return Ok();
  }
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return ErrOpen;
    size_t m = n - kTagSize;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(buf, nullptr, buf, m, buf + m, nullptr, 0, nonce, key_) != 0)
      return ErrOpen;
    return m;
  }

 private:
  uint8_t key_[32];
};

// The RFC 8439 construction over ChaCha with 8 rounds.
class Chacha8AEAD final : public AEAD {
 public:
  Chacha8AEAD(std::span<const uint8_t> key, int rounds) : rounds_(rounds) { std::memcpy(key_, key.data(), 32); }
  ~Chacha8AEAD() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 12; }
  Result<void> Rekey(std::span<const uint8_t> key) override {
    if (key.size() != sizeof key_) return KeySizeError(sizeof key_);
    std::memcpy(key_, key.data(), sizeof key_);
    return Ok();
  }
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    chacha::Stream s(std::span<const uint8_t, 32>(key_, 32), std::span(nonce, 12), rounds_);
    uint8_t block[64];
    // RFC 8439 takes the one-time Poly1305 key from the first 32 bytes of keystream block 0 and
    // starts the text at block 1. Block must therefore run before XOR, here and in Open.
    s.Block(block);
    s.XOR(buf, buf, n);
    // The tag covers the ciphertext, so it is computed after the XOR.
    Tag(block, buf, n, buf + n);
    sodium_memzero(block, sizeof block);
    return Ok();
  }
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) override {
    if (n < kTagSize) return ErrOpen;
    size_t m = n - kTagSize;
    chacha::Stream s(std::span<const uint8_t, 32>(key_, 32), std::span(nonce, 12), rounds_);
    uint8_t block[64], tag[16];
    s.Block(block);
    Tag(block, buf, m, tag);
    sodium_memzero(block, sizeof block);
    // The comparison takes constant time and comes before decryption, so a forged message leaves
    // buf as it arrived.
    if (sodium_memcmp(tag, buf + m, 16) != 0) return ErrOpen;
    s.XOR(buf, buf, m);
    return m;
  }

 private:
  // Computes the tag for a message without associated data: ciphertext, zero padding to 16 bytes,
  // then two 64-bit little-endian lengths, the first of which stays zero. For n = 300 the padding
  // is 16 - 300 % 16 = 4 bytes, and lens[8] and lens[9] become 0x2c and 0x01.
  static void Tag(const uint8_t polykey[32], const uint8_t* ct, size_t n, uint8_t out[16]) {
    static const uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, polykey);
    crypto_onetimeauth_poly1305_update(&st, ct, n);
    if (n % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - n % 16);
    uint8_t lens[16] = {};
    for (int i = 0; i < 8; ++i) lens[8 + i] = uint8_t(uint64_t(n) >> (8 * i));
    crypto_onetimeauth_poly1305_update(&st, lens, 16);
    crypto_onetimeauth_poly1305_final(&st, out);
  }
  uint8_t key_[32];
  int rounds_;
};

// A null result means the size is not an AES key size; the factories use it as their size check.
const EVP_CIPHER* AESAlg(size_t n, bool ccm) {
  switch (n) {
    case 16: return ccm ? EVP_aes_128_ccm() : EVP_aes_128_gcm();
    case 24: return ccm ? EVP_aes_192_ccm() : EVP_aes_192_gcm();
    case 32: return ccm ? EVP_aes_256_ccm() : EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// Names the size that was given, whereas KeySizeError names the one that is needed.
Error AESKeySizeError(size_t n) { return NewError("crypto/aes: invalid key size " + std::to_string(n)); }

// Copies the key, so the caller's buffer may go away once the cipher exists. The size must have
// been checked by the calling factory.
Result<CipherPtr> Radu(std::span<const uint8_t> psk, MakeAEAD make) {
  return CipherPtr(std::make_shared<raduCipher>(std::vector<uint8_t>(psk.begin(), psk.end()), std::move(make)));
}

}  // namespace

Result<AEADPtr> NewAESGCM(std::span<const uint8_t> key) {
  auto* alg = AESAlg(key.size(), false);
  if (!alg) return AESKeySizeError(key.size());
  return EvpAEAD::Make(alg, key, false);
}
Result<AEADPtr> NewAESCCM(std::span<const uint8_t> key) {
  auto* alg = AESAlg(key.size(), true);
  if (!alg) return AESKeySizeError(key.size());
  return EvpAEAD::Make(alg, key, true);
}
Result<AEADPtr> NewChacha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return KeySizeError(32);
  return EvpAEAD::Make(EVP_chacha20_poly1305(), key, false);
}
Result<AEADPtr> NewXChacha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) return KeySizeError(32);
  return AEADPtr(std::make_unique<XChachaAEAD>(key));
}
Result<AEADPtr> NewChacha8Poly1305(std::span<const uint8_t> key) { return NewChachaPoly1305Rounds(key, 8); }
Result<AEADPtr> NewChachaPoly1305Rounds(std::span<const uint8_t> key, int rounds) {
  if (key.size() != 32) return KeySizeError(32);
  return AEADPtr(std::make_unique<Chacha8AEAD>(key, rounds));
}

namespace {

constexpr size_t kSHA1Block = 64, kSHA1Size = 20;

// HMAC-SHA1 over the concatenation of parts (RFC 2104); keys longer than a block are hashed.
void HMACSHA1(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
              uint8_t out[kSHA1Size]) {
  // The zero fill is the padding HMAC requires: an 80-byte key is reduced to a 20-byte digest and
  // the remaining 44 bytes stay zero.
  uint8_t k[kSHA1Block] = {};
  if (key.size() > kSHA1Block) {
    SHA1(key.data(), key.size(), k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kSHA1Block];
  SHA_CTX c;
  for (size_t i = 0; i < kSHA1Block; ++i) pad[i] = k[i] ^ 0x36;
  SHA1_Init(&c);
  SHA1_Update(&c, pad, kSHA1Block);
  for (auto p : parts) SHA1_Update(&c, p.data(), p.size());
  uint8_t inner[kSHA1Size];
  SHA1_Final(inner, &c);
  for (size_t i = 0; i < kSHA1Block; ++i) pad[i] = k[i] ^ 0x5c;
  SHA1_Init(&c);
  SHA1_Update(&c, pad, kSHA1Block);
  SHA1_Update(&c, inner, kSHA1Size);
  SHA1_Final(out, &c);
  // The padded blocks are the key XORed with a constant, and the hash state derives from them, so
  // they are wiped along with the key itself.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(&c, sizeof c);
}

}  // namespace

void HKDFSHA1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::span<const uint8_t> info,
              std::span<uint8_t> out) {
  // Extract: the pseudorandom key is the HMAC of the secret keyed by the salt.
  uint8_t prk[kSHA1Size];
  HMACSHA1(salt, {secret}, prk);
  // Expand: T(i) = HMAC(prk, T(i-1) | info | i).
  uint8_t t[kSHA1Size];
  size_t tlen = 0, done = 0;
  // The counter is one byte, so it wraps to 0 after 255 blocks and ends the loop at the RFC 5869
  // limit of 255 * 20 = 5100 bytes.
  for (uint8_t i = 1; done < out.size() && i != 0; ++i) {
    const uint8_t counter[1] = {i};
    // t is both input and output. That works because HMACSHA1 has absorbed all parts into the
    // inner hash before it writes out. In the first round tlen is 0, so the uninitialised t is not
    // read.
    HMACSHA1(prk, {std::span<const uint8_t>(t, tlen), info, std::span<const uint8_t>(counter, 1)}, t);
    tlen = kSHA1Size;
    // The last block is cut to fit: a 32-byte output takes 20 bytes from the first block and 12
    // from the second.
    const size_t n = std::min(kSHA1Size, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
}

// The subkey is as long as the pre-shared key, which must fit the 64-byte buffer. Both directions
// come through here, so equal salts give equal subkeys.
Result<AEADPtr> raduCipher::Make(std::span<const uint8_t> salt) const {
  uint8_t subkey[64];
  static const uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  HKDFSHA1(psk, salt, info, std::span(subkey, psk.size()));
  auto r = makeAEAD(std::span(subkey, psk.size()));
  // The buffer is wiped before returning, so an AEAD must have taken its own copy of the key by
  // then.
  OPENSSL_cleanse(subkey, sizeof subkey);
  return r;
}

// Must derive exactly what Make derives, or an AEAD that was rekeyed would disagree with a peer's
// newly made one.
Result<void> raduCipher::Rekey(AEAD& aead, std::span<const uint8_t> salt) const {
  uint8_t subkey[64];
  static const uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  HKDFSHA1(psk, salt, info, std::span(subkey, psk.size()));
  auto r = aead.Rekey(std::span(subkey, psk.size()));
  OPENSSL_cleanse(subkey, sizeof subkey);
  return r;
}

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) {
  // Checking here reports a bad key when the cipher is built, not when the first salt arrives.
  if (!AESAlg(psk.size(), false)) return AESKeySizeError(psk.size());
  return Radu(psk, NewAESGCM);
}
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk) {
  if (!AESAlg(psk.size(), true)) return AESKeySizeError(psk.size());
  return Radu(psk, NewAESCCM);
}
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return KeySizeError(32);
  return Radu(psk, NewChacha20Poly1305);
}
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return KeySizeError(32);
  return Radu(psk, NewXChacha20Poly1305);
}
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return KeySizeError(32);
  return Radu(psk, NewChacha8Poly1305);
}
// The X form of ChaCha8 keeps the full 20 rounds, as deployed peers do.
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return KeySizeError(32);
  return Radu(psk, NewXChacha20Poly1305);
}

Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk) {
  // There is no 24-byte form, since AES-GCM-SIV is defined for 128-bit and 256-bit keys only.
  if (psk.size() != 16 && psk.size() != 32) return AESKeySizeError(psk.size());
  return Radu(psk, NewAESGCMSIV);
}
Result<CipherPtr> LEAGCM(std::span<const uint8_t> psk) {
  if (psk.size() != 16 && psk.size() != 24 && psk.size() != 32) return KeySizeError(psk.size() < 24 ? 16 : 32);
  return Radu(psk, NewLEAGCM);
}
Result<CipherPtr> Rabbit128Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 16) return KeySizeError(16);
  return Radu(psk, NewRabbit128Poly1305);
}
Result<CipherPtr> AEGIS128L(std::span<const uint8_t> psk) {
  if (psk.size() != 16) return KeySizeError(16);
  // The lambda supplies the default for the portable parameter, which a plain function pointer
  // would lose.
  return Radu(psk, [](std::span<const uint8_t> k) { return NewAEGIS128L(k); });
}
Result<CipherPtr> AEGIS256(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return KeySizeError(32);
  return Radu(psk, [](std::span<const uint8_t> k) { return NewAEGIS256(k); });
}
Result<CipherPtr> Ascon128(std::span<const uint8_t> psk) {
  if (psk.size() != 16) return KeySizeError(16);
  return Radu(psk, NewAscon128);
}
Result<CipherPtr> Ascon128a(std::span<const uint8_t> psk) {
  if (psk.size() != 16) return KeySizeError(16);
  return Radu(psk, NewAscon128a);
}

// Lays out salt, ciphertext and tag: with a 32-byte salt, 100 bytes of plaintext become 32 + 100 +
// 16 = 148.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& c) {
  size_t salt = c.SaltSize();
  if (dst.size() < salt) return ErrShortBuffer;
  if (RAND_bytes(dst.data(), int(salt)) != 1) return NewError("crypto/rand: random source failed");
  auto aead = c.Encrypter(dst.first(salt));
  if (!aead) return aead.error();
  if (dst.size() < salt + plaintext.size() + kTagSize) return ErrShortBuffer;
  // A fixed nonce is acceptable because the fresh random salt gives each datagram its own subkey.
  // The array has the largest nonce size, so each AEAD reads as many zeros as it needs.
  uint8_t nonce[kMaxNonceSize] = {};
  // memmove lets plaintext overlap dst, but not its first salt bytes, which were overwritten
  // above.
  if (!plaintext.empty()) std::memmove(dst.data() + salt, plaintext.data(), plaintext.size());
  if (auto r = (*aead)->Seal(nonce, dst.data() + salt, plaintext.size()); !r) return r.error();
  return dst.first(salt + plaintext.size() + kTagSize);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& c) {
  static const Error short_packet = NewError("short packet");
  size_t salt = c.SaltSize();
  // The salt must be present in full before a key can be derived from it.
  if (pkt.size() < salt) return short_packet;
  auto aead = c.Decrypter(pkt.first(salt));
  if (!aead) return aead.error();
  if (pkt.size() < salt + kTagSize) return short_packet;
  if (salt + dst.size() + kTagSize < pkt.size()) return ErrShortBuffer;
  size_t n = pkt.size() - salt;
  std::memmove(dst.data(), pkt.data() + salt, n);
  uint8_t nonce[kMaxNonceSize] = {};
  auto m = (*aead)->Open(nonce, dst.data(), n);
  if (!m) return m.error();
  return dst.first(*m);
}

// Returns the AEAD keyed for salt; the object stays owned by aead_. If the first creation fails,
// aead_ remains null and the next call tries again.
Result<AEAD*> PacketAEAD::Keyed(std::span<const uint8_t> salt) {
  if (!aead_) {
    auto a = cipher_->Decrypter(salt);
    if (!a) return a.error();
    aead_ = std::move(*a);
    return aead_.get();
  }
  if (auto r = cipher_->Rekey(*aead_, salt); !r) return r.error();
  return aead_.get();
}

Result<std::span<uint8_t>> PacketAEAD::Seal(std::span<uint8_t> pkt, size_t n) {
  const size_t salt = cipher_->SaltSize();
  // Checked before anything is written, so a buffer that is too small is left unchanged.
  if (pkt.size() < salt + n + kTagSize) return ErrShortBuffer;
  if (RAND_bytes(pkt.data(), int(salt)) != 1) return NewError("crypto/rand: random source failed");
  // The key depends on the salt bytes, so they must be in place first.
  auto a = Keyed(pkt.first(salt));
  if (!a) return a.error();
  uint8_t nonce[kMaxNonceSize] = {};
  if (auto r = (*a)->Seal(nonce, pkt.data() + salt, n); !r) return r.error();
  return pkt.first(salt + n + kTagSize);
}

Result<std::span<uint8_t>> PacketAEAD::Open(std::span<uint8_t> pkt) {
  static const Error short_packet = NewError("short packet");
  const size_t salt = cipher_->SaltSize();
  // Short datagrams are rejected before the key derivation is spent on them.
  if (pkt.size() < salt + kTagSize) return short_packet;
  auto a = Keyed(pkt.first(salt));
  if (!a) return a.error();
  uint8_t nonce[kMaxNonceSize] = {};
  auto m = (*a)->Open(nonce, pkt.data() + salt, pkt.size() - salt);
  if (!m) return m.error();
  // The result is a view into pkt and lives only as long as that buffer.
  return pkt.subspan(salt, *m);
}

}  // namespace engine::transport::shadowsocks::shadowaead
