#pragma once
// Control-packet protection with a pre-shared static key: tls-auth (an HMAC), tls-crypt (an
// HMAC and AES-256-CTR over the body) and tls-crypt-v2 (tls-crypt with a per-client key whose
// server-wrapped copy rides on the client's first packet). The 9-byte header (opcode byte and
// sender session) always travels in the clear so that the mux can route by the first byte.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/transport/openvpn/packet.h"

typedef struct evp_md_st EVP_MD;

namespace engine::transport::openvpn {

inline constexpr size_t kStaticKeySize = 256;

struct Unwrapped {
  Bytes header;
  uint32_t packet_id = 0;
  uint32_t packet_time = 0;
  Bytes body;
};

class ControlCryptor {
 public:
  virtual ~ControlCryptor() = default;
  virtual Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t packet_id, uint32_t packet_time,
                             std::span<const uint8_t> body) const = 0;
  virtual Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) const = 0;
  // The wrapped client key of tls-crypt-v2 (empty for the others).
  virtual std::span<const uint8_t> WrappedClientKey() const { return {}; }
};
using ControlCryptorPtr = std::shared_ptr<const ControlCryptor>;

struct DigestInfo {
  const EVP_MD* md = nullptr;
  size_t size = 0;
};
// "MD5", "SHA1", "SHA256", "SHA384", "SHA512" (upper case, exact); else
// "unsupported openvpn auth %q".
Result<DigestInfo> newDataChannelAuth(std::string_view name);
// Trimmed and upper-cased; empty means "SHA256", "SHA-1" means "SHA1".
std::string normalizeAuth(std::string_view name);

// HMAC of the concatenated parts into out (the digest's size), for every HMAC of the package.
void HMACParts(const EVP_MD* md, std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
               uint8_t* out);

class TLSAuth final : public ControlCryptor {
 public:
  Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t packet_id, uint32_t packet_time,
                     std::span<const uint8_t> body) const override;
  Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) const override;
  size_t TagSize() const { return tag_size_; }
  std::span<const uint8_t> EncryptHMACKey() const { return encrypt_hmac_key_; }
  std::span<const uint8_t> DecryptHMACKey() const { return decrypt_hmac_key_; }

 private:
  friend Result<std::shared_ptr<TLSAuth>> NewTLSAuth(std::span<const uint8_t>, std::string_view, std::string_view);
  const EVP_MD* md_ = nullptr;
  size_t tag_size_ = 0;
  Bytes encrypt_hmac_key_, decrypt_hmac_key_;
};

class TLSCrypt : public ControlCryptor {
 public:
  Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t packet_id, uint32_t packet_time,
                     std::span<const uint8_t> body) const override;
  Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) const override;

  std::array<uint8_t, 32> encrypt_cipher_key{}, encrypt_hmac_key{}, decrypt_cipher_key{}, decrypt_hmac_key{};
};

class TLSCryptV2 final : public TLSCrypt {
 public:
  std::span<const uint8_t> WrappedClientKey() const override { return wrapped_client_key_; }

 private:
  friend Result<std::shared_ptr<TLSCryptV2>> NewTLSCryptV2(std::span<const uint8_t>, std::span<const uint8_t>);
  Bytes wrapped_client_key_;
};

// key_direction: "", "0" or "1".
Result<std::shared_ptr<TLSAuth>> NewTLSAuth(std::span<const uint8_t> static_key, std::string_view key_direction,
                                            std::string_view auth);
// The client's halves when client, the server's otherwise.
Result<std::shared_ptr<TLSCrypt>> NewTLSCrypt(std::span<const uint8_t> static_key, bool client);
Result<std::shared_ptr<TLSCryptV2>> NewTLSCryptV2(std::span<const uint8_t> client_key,
                                                  std::span<const uint8_t> wrapped_client_key);

struct TLSCryptV2ClientKey {
  Bytes kc, wkc;
};
// A PEM block "OpenVPN tls-crypt-v2 client key": the 256-byte client key, then the wrapped key.
Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::span<const uint8_t> contents);

}  // namespace engine::transport::openvpn
