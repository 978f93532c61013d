#pragma once
// The primitives VMess is made of: SHAKE128 as a length mask stream, FNV-1a, the nested
// HMAC-SHA256 key derivation, AES-128-GCM and ChaCha20-Poly1305 sealing in place, the
// AES-128-CFB stream and the digests the header needs.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace engine::transport::vmessproto {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;

// SHAKE128 read two bytes at a time: the chunk length masks and padding lengths.
class Shake128 {
 public:
  explicit Shake128(std::span<const uint8_t> seed);
  uint16_t Next();

 private:
  void Permute();
  uint64_t st_[25] = {};
  uint8_t out_[168] = {};
  size_t pos_ = 168;
};

uint32_t Fnv1a32(std::span<const uint8_t> b);
uint32_t Crc32(std::span<const uint8_t> b);

// The VMess AEAD key derivation: an HMAC-SHA256 keyed "VMess AEAD KDF", each path element
// keying a further HMAC whose hash is the previous one, applied to key.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);
std::array<uint8_t, 16> KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);
inline std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::array<uint8_t, 16> MD5(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
std::array<uint8_t, 32> SHA256(std::span<const uint8_t> b);
std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> msg);
// One AES-128 block in ECB mode.
Result<void> AES128Block(std::span<const uint8_t, 16> key, std::span<uint8_t, 16> block, bool encrypt);

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree>;

// An AEAD with a 12-byte nonce and a 16-byte tag, keyed once; every message sets its nonce.
// Seal and Open work in place. Not safe for concurrent use.
class Aead {
 public:
  enum class Kind { kAES128GCM, kChacha20Poly1305 };
  // AES-128-GCM takes a 16-byte key, ChaCha20-Poly1305 a 32-byte one.
  static Result<Aead> New(Kind kind, std::span<const uint8_t> key);
  // buf holds n bytes of plaintext and room for the tag after them.
  Result<void> Seal(const uint8_t* nonce, uint8_t* buf, size_t n, std::span<const uint8_t> aad = {});
  // buf holds n bytes: ciphertext then tag; gives the plaintext length.
  Result<size_t> Open(const uint8_t* nonce, uint8_t* buf, size_t n, std::span<const uint8_t> aad = {});

 private:
  EvpCtx enc_, dec_;
};

// The VMess ChaCha20-Poly1305 key: MD5 of the 16-byte key, then MD5 of that.
std::array<uint8_t, 32> ChachaKey(std::span<const uint8_t, 16> key);

// AES-128-CFB over a whole direction, its state carried from call to call.
class CfbStream {
 public:
  static Result<CfbStream> New(std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv, bool encrypt);
  void XorInPlace(uint8_t* b, size_t n);

 private:
  EvpCtx ctx_;
};

// The labels of the AEAD header's key derivation, for both halves.
inline constexpr std::string_view kAuthIDKey = "AES Auth ID Encryption";
inline constexpr std::string_view kHeaderLenKey = "VMess Header AEAD Key_Length";
inline constexpr std::string_view kHeaderLenIV = "VMess Header AEAD Nonce_Length";
inline constexpr std::string_view kHeaderKey = "VMess Header AEAD Key";
inline constexpr std::string_view kHeaderIV = "VMess Header AEAD Nonce";
inline constexpr std::string_view kRespLenKey = "AEAD Resp Header Len Key";
inline constexpr std::string_view kRespLenIV = "AEAD Resp Header Len IV";
inline constexpr std::string_view kRespKey = "AEAD Resp Header Key";
inline constexpr std::string_view kRespIV = "AEAD Resp Header IV";

// "vmess: message authentication failed"
extern const Error ErrAuth;

}  // namespace engine::transport::vmessproto
