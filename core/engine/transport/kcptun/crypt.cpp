/*
 * Seals and opens tunnel datagrams in place with a cipher chosen by name. MakeBlockCrypt picks the
 * implementation and the part of the key it gets; the base class's Seal writes nonce and checksum
 * and then calls the cipher's Encrypt, while Open calls Decrypt and then compares the checksum.
 * The GCM cipher replaces both steps and reports its own header and trailer sizes, which callers
 * need to lay out their buffers. Every datagram is processed from a fresh start, so loss or
 * reordering does not disturb the next one. The OpenSSL and Salsa20 objects are reused between
 * calls, so calls that share one must not overlap.
 */
#include "core/engine/transport/kcptun/crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <crypto++/blowfish.h>
#include <crypto++/cast.h>
#include <crypto++/modes.h>
#include <crypto++/salsa.h>
#include <crypto++/tea.h>
#include <crypto++/twofish.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "core/engine/transport/kcptun/fec.h"
#include "core/engine/transport/mux/wire.h"

namespace engine::transport::kcptun {

namespace {

// The fixed CFB initial vector of every block cipher (its first 8 bytes for 64-bit blocks).
constexpr std::array<uint8_t, 16> kInitialVector = {167, 115, 79, 156, 18, 172, 27, 1,
                                                    164, 21, 242, 193, 252, 120, 230, 107};
// Goes into the table of the "xor" cipher, so both ends must use the same value.
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";

// Leaves the bytes as they are, but the inherited Seal and Open still add and check nonce and
// checksum. That sets "none" apart from "null", which has no cipher object at all.
class NoneCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

// XORs each datagram with the table from its first entry on; XOR undoes itself, so Decrypt is
// Encrypt. Bytes beyond the table would stay unchanged, which is why MakeBlockCrypt derives
// kMtuLimit bytes.
class XorCrypt final : public BlockCrypt {
 public:
  explicit XorCrypt(std::vector<uint8_t> table) : table_(std::move(table)) {}
  void Encrypt(std::span<uint8_t> b) override {
    const size_t n = std::min(b.size(), table_.size());
    for (size_t i = 0; i < n; ++i) b[i] ^= table_[i];
  }
  void Decrypt(std::span<uint8_t> b) override { Encrypt(b); }

 private:
  std::vector<uint8_t> table_;
};

// CFB on OpenSSL: the context keeps its key schedule; only the vector is set per datagram.
class EvpCfb final : public BlockCrypt {
 public:
  // OpenSSL reads as many key bytes as the cipher needs and is not told the span's size, so the
  // caller must pass a key of the right length.
  EvpCfb(const EVP_CIPHER* cipher, std::span<const uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(enc_, cipher, nullptr, key.data(), kInitialVector.data());
    EVP_DecryptInit_ex(dec_, cipher, nullptr, key.data(), kInitialVector.data());
  }
  ~EvpCfb() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  void Encrypt(std::span<uint8_t> b) override { Run(enc_, true, b); }
  void Decrypt(std::span<uint8_t> b) override { Run(dec_, false, b); }

 private:
  // Null cipher and key arguments keep what the constructor set and only reset the vector. Without
  // the reset the feedback would carry on from the previous datagram, and one lost datagram would
  // spoil those after it. CFB output is as long as its input, so no final call is needed.
  static void Run(EVP_CIPHER_CTX* c, bool enc, std::span<uint8_t> b) {
    if (enc) {
      EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, kInitialVector.data());
    } else {
      EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, kInitialVector.data());
    }
    int out = 0;
    EVP_CipherUpdate(c, b.data(), &out, b.data(), int(b.size()));
  }
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// CFB with full-block feedback over a Crypto++ block cipher.
template <class Cipher>
class CryptoppCfb final : public BlockCrypt {
 public:
  // With rounds at 0 the cipher uses its own default; a positive value overrides it, as "tea" does
  // with 8.
  CryptoppCfb(std::span<const uint8_t> key, int rounds = 0) {
    if (rounds > 0) {
      cipher_.SetKeyWithRounds(key.data(), key.size(), rounds);
    } else {
      cipher_.SetKey(key.data(), key.size());
    }
  }
  void Encrypt(std::span<uint8_t> b) override { Run(true, b); }
  void Decrypt(std::span<uint8_t> b) override { Run(false, b); }

 private:
  // tbl holds the block to XOR next: first the enciphered initial vector, then the enciphered
  // previous ciphertext block. Both directions run the block cipher forwards, so only its
  // Encryption form is needed. With 8-byte blocks, 20 bytes make two full blocks and a tail of 4.
  void Run(bool enc, std::span<uint8_t> b) {
    constexpr size_t bs = Cipher::BLOCKSIZE;
    uint8_t tbl[bs];
    cipher_.ProcessBlock(kInitialVector.data(), tbl);
    size_t i = 0;
    for (; i + bs <= b.size(); i += bs) {
      uint8_t* p = b.data() + i;
      if (enc) {
        for (size_t k = 0; k < bs; ++k) p[k] ^= tbl[k];
        // p already holds ciphertext here, which is what the feedback takes.
        cipher_.ProcessBlock(p, tbl);
      } else {
        uint8_t c[bs];
        // Deciphering in place overwrites the ciphertext, but the next tbl is computed from it, so
        // it is saved first.
        std::memcpy(c, p, bs);
        for (size_t k = 0; k < bs; ++k) p[k] ^= tbl[k];
        cipher_.ProcessBlock(c, tbl);
      }
    }
    // A tail shorter than a block uses just the first bytes of tbl, so the length does not change.
    for (size_t k = 0; i + k < b.size(); ++k) b[i + k] ^= tbl[k];
  }
  typename Cipher::Encryption cipher_;
};

class Salsa20Crypt final : public BlockCrypt {
 public:
  explicit Salsa20Crypt(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  void Encrypt(std::span<uint8_t> b) override { Run(b); }
  void Decrypt(std::span<uint8_t> b) override { Run(b); }

 private:
  void Run(std::span<uint8_t> b) {
    // The first 8 bytes serve as the nonce and stay in clear, so a datagram this short has nothing
    // to encipher.
    if (b.size() <= 8) return;
    // Setting the key and nonce again restarts the keystream, so each datagram can be deciphered
    // on its own.
    c_.SetKeyWithIV(key_, 32, b.data(), 8);
    c_.ProcessData(b.data() + 8, b.data() + 8, b.size() - 8);
  }
  uint8_t key_[32];
  CryptoPP::Salsa20::Encryption c_;
};

// One generator per thread lets Seal draw nonces without a lock.
std::mt19937_64& NonceSource() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// AES-128-GCM: the nonce must never repeat under one key, so it comes from the system's
// random source rather than the fast generator of the CFB nonces.
class GcmCrypt final : public BlockCrypt {
 public:
  static constexpr size_t kNonce = 12, kTag = 16;
  explicit GcmCrypt(std::span<const uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    // Only cipher and key are set here; the vector follows per datagram. GCM's default vector
    // length is 12 bytes, which matches kNonce.
    EVP_EncryptInit_ex(enc_, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec_, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  }
  ~GcmCrypt() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  // Whole datagrams only: the nonce and tag belong to the sealing.
  void Encrypt(std::span<uint8_t> b) override { Seal(b); }
  void Decrypt(std::span<uint8_t>) override {}
  size_t Header() const override { return kNonce; }
  size_t Trailer() const override { return kTag; }
  // For a payload of 100 bytes b must be 128 long: nonce at 0, payload at 12, tag at 112. A buffer
  // too small for nonce and tag is left untouched.
  void Seal(std::span<uint8_t> b) override {
    if (b.size() < kNonce + kTag) return;
    RAND_bytes(b.data(), int(kNonce));
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, b.data());
    int out = 0;
    const size_t n = b.size() - kNonce - kTag;
    EVP_EncryptUpdate(enc_, b.data() + kNonce, &out, b.data() + kNonce, int(n));
    // Writes no bytes in GCM but completes the tag, so it has to come before the tag is fetched.
    EVP_EncryptFinal_ex(enc_, b.data() + kNonce + n, &out);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, int(kTag), b.data() + kNonce + n);
  }
  std::span<uint8_t> Open(std::span<uint8_t> b) override {
    if (b.size() < kNonce + kTag) return {};
    const size_t n = b.size() - kNonce - kTag;
    EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, b.data());
    int out = 0;
    EVP_DecryptUpdate(dec_, b.data() + kNonce, &out, b.data() + kNonce, int(n));
    // The expected tag must be set before the final call, which does the comparison.
    EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, int(kTag), b.data() + kNonce + n);
    // The text has been deciphered in place by now, so after a mismatch b no longer holds the
    // received datagram. An empty payload also yields an empty span and looks the same as a
    // failure.
    if (EVP_DecryptFinal_ex(dec_, b.data() + kNonce + n, &out) != 1) return {};
    return b.subspan(kNonce, n);
  }

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

}  // namespace

std::vector<uint8_t> Pbkdf2Sha1(std::span<const uint8_t> password, std::string_view salt, int iterations, size_t len) {
  std::vector<uint8_t> out(len);
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()), int(password.size()),
                         reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), iterations, int(len),
                         out.data());
  return out;
}

BlockCryptPtr MakeBlockCrypt(std::string& name, std::span<const uint8_t, 32> key, std::vector<uint8_t>* derived) {
  // Takes the leading n of the 32 key bytes and notes them in derived when the caller asked for
  // that.
  auto first = [&](size_t n) {
    std::span<const uint8_t> k(key.data(), n);
    if (derived) derived->assign(k.begin(), k.end());
    return k;
  };
  if (name == "null") return nullptr;
  if (name == "none") return std::make_shared<NoneCrypt>();
  if (name == "tea") return std::make_shared<CryptoppCfb<CryptoPP::TEA>>(first(16), 8);
  if (name == "xtea") return std::make_shared<CryptoppCfb<CryptoPP::XTEA>>(first(16));
  if (name == "xor") {
    // Stretches all 32 key bytes into a table as long as the largest datagram.
    auto table = Pbkdf2Sha1(key, kXorSalt, 32, kMtuLimit);
    if (derived) *derived = table;
    return std::make_shared<XorCrypt>(std::move(table));
  }
  if (name == "aes-128") return std::make_shared<EvpCfb>(EVP_aes_128_cfb128(), first(16));
  if (name == "aes-128-gcm") return std::make_shared<GcmCrypt>(first(16));
  if (name == "aes-192") return std::make_shared<EvpCfb>(EVP_aes_192_cfb128(), first(24));
  if (name == "blowfish") return std::make_shared<CryptoppCfb<CryptoPP::Blowfish>>(first(32));
  if (name == "twofish") return std::make_shared<CryptoppCfb<CryptoPP::Twofish>>(first(32));
  if (name == "cast5") return std::make_shared<CryptoppCfb<CryptoPP::CAST128>>(first(16));
  // Triple DES takes three 8-byte keys, hence 24 bytes.
  if (name == "3des") return std::make_shared<EvpCfb>(EVP_des_ede3_cfb64(), first(24));
  if (name == "salsa20") return std::make_shared<Salsa20Crypt>(first(32));
  // Written back so that the caller can tell which cipher is really in use after an unknown name.
  name = "aes";
  return std::make_shared<EvpCfb>(EVP_aes_256_cfb128(), first(32));
}

// b must hold at least kCryptHeaderSize bytes, with the payload already behind them. For 100
// payload bytes b is 120 long: the nonce fills bytes 0 to 15, and the checksum of bytes 20 to 119
// goes to offset 16. It is taken before Encrypt, so it covers the plaintext.
void BlockCrypt::Seal(std::span<uint8_t> b) {
  auto& rng = NonceSource();
  const uint64_t a = rng(), c = rng();
  std::memcpy(b.data(), &a, 8);
  std::memcpy(b.data() + 8, &c, 8);
  const uint32_t sum = uint32_t(crc32(0, b.data() + kCryptHeaderSize, uInt(b.size() - kCryptHeaderSize)));
  mux::wire::PutU32LE(b.data() + kNonceSize, sum);
  Encrypt(b);
}

// Undoes Seal in reverse order; a damaged datagram or a wrong key shows up as a checksum mismatch.
// b is overwritten even then.
std::span<uint8_t> BlockCrypt::Open(std::span<uint8_t> b) {
  if (b.size() < kCryptHeaderSize) return {};
  Decrypt(b);
  const uint32_t sum = uint32_t(crc32(0, b.data() + kCryptHeaderSize, uInt(b.size() - kCryptHeaderSize)));
  if (sum != mux::wire::GetU32LE(b.data() + kNonceSize)) return {};
  return b.subspan(kCryptHeaderSize);
}

}  // namespace engine::transport::kcptun
