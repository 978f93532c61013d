/*
 * Turns the REALITY option texts into fixed-size binary settings: base64 to a 32-byte key, hex to
 * a short id of up to 8 bytes. An empty key switches the mode off before anything else is checked.
 */
#include "core/engine/adapter/outbound/reality.h"

#include <openssl/evp.h>

#include "core/engine/common/encoding/base64/base64.h"

namespace engine::adapter::outbound {

Result<std::optional<RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::optional<RealityConfig>();
  auto key = common::encoding::base64::RawURLEncoding.DecodeString(PublicKey);
  if (!key || key->size() != 32) return NewError("invalid REALITY public key");
  // The key object serves only as a check that OpenSSL accepts the bytes, so it is freed at once
  // and the raw bytes are kept.
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key->data(), key->size());
  if (!pk) return Errorf("fail to create REALITY public key: %w", NewError("x25519 unavailable"));
  EVP_PKEY_free(pk);
  RealityConfig c;
  std::copy(key->begin(), key->end(), c.PublicKey.begin());
  if (ShortID.size() / 2 > 8) return NewError("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return NewError("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    auto hex = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    int hi = hex(ShortID[i]), lo = hex(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return NewError("invalid REALITY short ID");
    // "ab" gives 10 << 4 | 11 = 0xab; bytes beyond the given digits stay zero.
    c.ShortID[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  c.SupportX25519MLKEM768 = SupportX25519MLKEM768;
  return std::optional<RealityConfig>(c);
}

}  // namespace engine::adapter::outbound
