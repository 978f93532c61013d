/*
 * Parses, prints and creates UUIDs, random ones (version 4) and ones derived from a name (version
 * 5). UUIDMap joins the two sides: it takes a text that parses as an id unchanged and hashes
 * anything else into one, so it has a result for every text.
 */
#include "core/engine/common/utils/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include "core/engine/common/utils/strings.h"

namespace engine::common::utils {
namespace {

// Reads exactly 32 characters without checking the size, so callers must make sure of it.
std::optional<UUID> ParseHex32(std::string_view digits) {
  UUID u;
  for (size_t i = 0; i < 16; i++) {
    int hi = HexDigitValue(digits[2 * i]), lo = HexDigitValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::optional<UUID> ParseBare(std::string_view s) {
  if (s.size() == 32) return ParseHex32(s);
  if (s.size() != 36) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < 36; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a dash in the wrong place and for another character where a dash belongs;
    // four dashes out of 36 characters leave the 32 digits.
    if (dash != (s[i] == '-')) return std::nullopt;
    if (!dash) digits += s[i];
  }
  return ParseHex32(digits);
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

bool UUID::IsNil() const { return *this == kNilUUID; }

std::optional<UUID> ParseUUID(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The size test comes first because front and back are undefined on an empty view.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  } else if (s.substr(0, kUrn.size()) == kUrn) {
    s = s.substr(kUrn.size());
  }
  // Only one wrapping is removed, so a urn prefix inside braces is refused.
  return ParseBare(s);
}

UUID NewUUIDV4() {
  UUID u;
  (void)RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size()));
  // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  // The top two bits become 10, the standard variant: 0xFF becomes 0xBF.
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // The namespace must be hashed before the name, or the ids would differ from those of other
  // version 5 implementations.
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  UUID u;
  // SHA-1 gives 20 bytes, and the last four are dropped.
  for (size_t i = 0; i < 16; i++) u.bytes[i] = digest[i];
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x50;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = ParseUUID(text)) return *u;
  return NewUUIDV5(kNilUUID, text);
}

}  // namespace engine::common::utils
