#pragma once
// The Shadowsocks AEAD ciphers: a pre-shared key, a per-direction salt, an HKDF-SHA1 subkey
// ("ss-subkey") and an AEAD with a 16-byte tag made from it. Sealing and opening work in
// place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::transport::shadowsocks::shadowaead {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxNonceSize = 32;

// One direction's authenticated cipher. Not safe for concurrent use.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kTagSize; }
  // Seals buf[0, n) in place and appends the tag: buf must hold n + 16 bytes.
  virtual Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n) = 0;
  // Opens buf (ciphertext followed by the tag) in place; returns the plaintext length.
  virtual Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n) = 0;
  // Keys both directions again with a key of the size it was made with, reusing its contexts:
  // nothing is allocated (the datagram paths key one AEAD per datagram this way).
  virtual Result<void> Rekey(std::span<const uint8_t> key) = 0;
};
using AEADPtr = std::unique_ptr<AEAD>;

// The authentication failure of Open.
extern const Error ErrOpen;  // "cipher: message authentication failed"

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<AEADPtr> Decrypter(std::span<const uint8_t> salt) const = 0;
  virtual Result<AEADPtr> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
  // Keys an AEAD this cipher made for salt, as Decrypter and Encrypter would, without
  // allocating.
  virtual Result<void> Rekey(AEAD& aead, std::span<const uint8_t> salt) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "key size error: need 32 bytes"; carries the size as its detail.
struct KeySize {
  size_t need;
};
Error KeySizeError(size_t need);

using MakeAEAD = std::function<Result<AEADPtr>(std::span<const uint8_t> subkey)>;

class raduCipher final : public Cipher {
 public:
  raduCipher(std::vector<uint8_t> psk, MakeAEAD make) : psk(std::move(psk)), makeAEAD(std::move(make)) {}
  Result<AEADPtr> Decrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
  Result<AEADPtr> Encrypter(std::span<const uint8_t> salt) const override { return Make(salt); }
  size_t KeySize() const override { return psk.size(); }
  size_t SaltSize() const override { return psk.size() < 16 ? 16 : psk.size(); }
  Result<void> Rekey(AEAD& aead, std::span<const uint8_t> salt) const override;

  std::vector<uint8_t> psk;
  MakeAEAD makeAEAD;

 private:
  Result<AEADPtr> Make(std::span<const uint8_t> salt) const;
};

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk);    // 16 or 32 bytes, 12-byte nonce
Result<CipherPtr> LEAGCM(std::span<const uint8_t> psk);       // 16, 24 or 32 bytes, 12-byte nonce
Result<CipherPtr> Rabbit128Poly1305(std::span<const uint8_t> psk);  // 16 bytes, 8-byte nonce
Result<CipherPtr> AEGIS128L(std::span<const uint8_t> psk);    // 16 bytes, 16-byte nonce
Result<CipherPtr> AEGIS256(std::span<const uint8_t> psk);     // 32 bytes, 32-byte nonce
Result<CipherPtr> Ascon128(std::span<const uint8_t> psk);     // 16 bytes, 16-byte nonce
Result<CipherPtr> Ascon128a(std::span<const uint8_t> psk);    // 16 bytes, 16-byte nonce
Result<CipherPtr> DeoxysII256(std::span<const uint8_t> psk);  // 32 bytes, 15-byte nonce
Result<CipherPtr> AEZ384(std::span<const uint8_t> psk);       // 48 bytes, 12-byte nonce

// The AEADs themselves, keyed directly (for tests and other protocols).
Result<AEADPtr> NewAESGCM(std::span<const uint8_t> key);
Result<AEADPtr> NewAESCCM(std::span<const uint8_t> key);
Result<AEADPtr> NewChacha20Poly1305(std::span<const uint8_t> key);
Result<AEADPtr> NewXChacha20Poly1305(std::span<const uint8_t> key);
Result<AEADPtr> NewChacha8Poly1305(std::span<const uint8_t> key);
// The RFC 8439 construction over ChaCha with the given round count.
Result<AEADPtr> NewChachaPoly1305Rounds(std::span<const uint8_t> key, int rounds);
Result<AEADPtr> NewAESGCMSIV(std::span<const uint8_t> key);
Result<AEADPtr> NewLEAGCM(std::span<const uint8_t> key);
Result<AEADPtr> NewRabbit128Poly1305(std::span<const uint8_t> key);
// portable: the table-free AES round even where the processor has AES instructions.
Result<AEADPtr> NewAEGIS128L(std::span<const uint8_t> key, bool portable = false);
Result<AEADPtr> NewAEGIS256(std::span<const uint8_t> key, bool portable = false);
Result<AEADPtr> NewAscon128(std::span<const uint8_t> key);
Result<AEADPtr> NewAscon128a(std::span<const uint8_t> key);
Result<AEADPtr> NewDeoxysII256(std::span<const uint8_t> key, bool portable = false);
Result<AEADPtr> NewAEZ384(std::span<const uint8_t> key, bool portable = false);

// HKDF-SHA1 (RFC 5869) into out (at most 255 * 20 bytes). Nothing is allocated.
void HKDFSHA1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::span<const uint8_t> info,
              std::span<uint8_t> out);

// Adds one to a little-endian counter.
inline void Increment(uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (++b[i] != 0) return;
  }
}

// One datagram: salt, then the plaintext sealed with a zero nonce. Returns the filled part of dst.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& c);
// The plaintext, inside dst. dst may be the packet itself shifted by the salt size.
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& c);

// The datagram form with one AEAD made at the first use and keyed again for each datagram's
// salt, so a datagram allocates nothing. Not safe for concurrent use; one for sealing and one
// for opening where both run.
class PacketAEAD {
 public:
  explicit PacketAEAD(CipherPtr c) : cipher_(std::move(c)) {}
  const Cipher& cipher() const { return *cipher_; }
  // Seals pkt[salt, salt + n) in place behind a fresh salt at pkt[0, salt); pkt must hold the
  // tag behind. Returns the datagram, pkt's first salt + n + 16 bytes.
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> pkt, size_t n);
  // Opens a datagram in place; the plaintext lies behind the salt.
  Result<std::span<uint8_t>> Open(std::span<uint8_t> pkt);

 private:
  Result<AEAD*> Keyed(std::span<const uint8_t> salt);
  CipherPtr cipher_;
  AEADPtr aead_;
};

}  // namespace engine::transport::shadowsocks::shadowaead
