#pragma once
// The pieces of HPKE (the hybrid public-key encryption of RFC 9180) that the engine uses:
// the base-mode key schedule with HKDF-SHA256 and its secret export, the ChaCha20-Poly1305
// and AES-GCM AEADs, the DHKEM(X25519, HKDF-SHA256) KEM and the MLKEM768-X25519 KEM (ML-KEM-768
// combined with X25519 under SHA3-256), plus the HKDF, X25519 and AEAD primitives they are
// built from.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::common::crypto::hpke {

using Bytes = std::vector<uint8_t>;
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- primitives ----
Bytes HKDFExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
inline constexpr size_t kMaxExportLength = 255 * 32;  // HKDF-SHA256's longest output
// Empty when `length` is above kMaxExportLength.
Bytes HKDFExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length);
Bytes HKDF(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info, size_t length);
Bytes HMACSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data);

using X25519Key = std::array<uint8_t, 32>;
// scalar · point; fails for a result of all zeros (a low-order point).
Result<X25519Key> X25519(std::span<const uint8_t, 32> scalar, std::span<const uint8_t, 32> point);
X25519Key X25519Public(std::span<const uint8_t, 32> scalar);

enum class AEAD : uint16_t { kAES128GCM = 1, kAES256GCM = 2, kChaCha20Poly1305 = 3 };
size_t KeySize(AEAD a);
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
Bytes Seal(AEAD a, std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
           std::span<const uint8_t> plaintext);
Result<Bytes> Open(AEAD a, std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                   std::span<const uint8_t> ciphertext);

// ---- KEM ----
inline constexpr uint16_t kKemMLKEM768X25519 = 0x647a;
inline constexpr uint16_t kKdfHKDFSHA256 = 0x0001;
inline constexpr size_t kMLKEM768X25519PublicKeySize = 1216;  // ML-KEM key, then X25519 key
inline constexpr size_t kMLKEM768X25519EncSize = 1120;        // ML-KEM ciphertext, then X25519 share

struct MLKEM768X25519Key {
  std::array<uint8_t, 32> seed;
  Bytes mlkem_dk;
  X25519Key x25519_sk;
  Bytes public_key;  // 1216 bytes
};
// Expands the 32-byte seed with SHAKE256 into the ML-KEM seed and the X25519 scalar.
MLKEM768X25519Key MLKEM768X25519FromSeed(std::span<const uint8_t, 32> seed);
struct Encapsulated {
  std::array<uint8_t, 32> shared_secret;
  Bytes enc;
};
Result<Encapsulated> MLKEM768X25519Encap(std::span<const uint8_t> public_key);
Result<std::array<uint8_t, 32>> MLKEM768X25519Decap(const MLKEM768X25519Key& key, std::span<const uint8_t> enc);

// ---- DHKEM(X25519, HKDF-SHA256) ----
inline constexpr uint16_t kKemX25519HKDFSHA256 = 0x0020;
struct X25519KeyPair {
  X25519Key private_key;
  X25519Key public_key;
};
X25519KeyPair X25519GenerateKeyPair();
// DeriveKeyPair of the KEM: the same input keying material gives the same pair.
X25519KeyPair X25519DeriveKeyPair(std::span<const uint8_t> ikm);
struct DHKEMEncapsulated {
  Bytes shared_secret;
  Bytes enc;  // the ephemeral public key
};
// Encap towards a 32-byte public key. `ikm_e`, when given, derives the ephemeral pair instead
// of drawing it, so published vectors repeat.
Result<DHKEMEncapsulated> X25519Encap(std::span<const uint8_t> public_key_r, std::span<const uint8_t> ikm_e = {});
Result<Bytes> X25519Decap(std::span<const uint8_t> enc, std::span<const uint8_t> private_key_r);

// ---- key schedule (base mode) ----
// One side's encryption context. Each Seal or Open uses the next nonce, so the two sides must
// call them in the same order; an Open that fails does not use one up.
class Context {
 public:
  Context(AEAD aead, Bytes key, Bytes base_nonce, Bytes exporter_secret = {},
          uint16_t kem_id = kKemX25519HKDFSHA256)
      : aead_(aead), kem_id_(kem_id), key_(std::move(key)), base_nonce_(std::move(base_nonce)),
        exporter_secret_(std::move(exporter_secret)) {}
  Bytes Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
  Result<Bytes> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);
  // The secret export interface: `length` bytes bound to `exporter_context`. Empty when
  // `length` is above kMaxExportLength or the context has no exporter secret.
  Bytes Export(std::span<const uint8_t> exporter_context, size_t length) const;

  AEAD aead() const { return aead_; }
  // The key schedule's outputs, for checks against published vectors.
  std::span<const uint8_t> Key() const { return key_; }
  std::span<const uint8_t> BaseNonce() const { return base_nonce_; }
  std::span<const uint8_t> ExporterSecret() const { return exporter_secret_; }
  uint64_t Sequence() const { return seq_; }

 private:
  Bytes Nonce() const;
  AEAD aead_;
  uint16_t kem_id_;  // part of the suite that the export is bound to
  Bytes key_, base_nonce_, exporter_secret_;
  uint64_t seq_ = 0;
};
// The base-mode key schedule for the suite (kem, HKDF-SHA256, aead) over a KEM's shared
// secret and the info text.
Context KeySchedule(uint16_t kem_id, AEAD aead, std::span<const uint8_t> shared_secret, std::span<const uint8_t> info);

// Base-mode setup over DHKEM(X25519, HKDF-SHA256) with HKDF-SHA256.
struct SenderContext {
  Bytes enc;  // sent to the receiver
  Context ctx;
};
Result<SenderContext> SetupBaseSX25519(AEAD aead, std::span<const uint8_t> public_key_r, std::span<const uint8_t> info,
                                       std::span<const uint8_t> ikm_e = {});
Result<Context> SetupBaseRX25519(AEAD aead, std::span<const uint8_t> enc, std::span<const uint8_t> private_key_r,
                                 std::span<const uint8_t> info);

// Single-shot forms over the hybrid KEM.
Result<std::pair<Bytes, Bytes>> SealMLKEM768X25519(std::span<const uint8_t> public_key, AEAD aead,
                                                   std::span<const uint8_t> info, std::span<const uint8_t> aad,
                                                   std::span<const uint8_t> plaintext);  // enc, ciphertext
Result<Bytes> OpenMLKEM768X25519(const MLKEM768X25519Key& key, AEAD aead, std::span<const uint8_t> enc,
                                 std::span<const uint8_t> info, std::span<const uint8_t> aad,
                                 std::span<const uint8_t> ciphertext);

}  // namespace engine::common::crypto::hpke
