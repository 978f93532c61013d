#pragma once
// The release signature check shared by the updater and the client: an Ed25519 signature
// over the 32 bytes of a package's SHA-256 digest, under the Base64 release public key.
// Both programs must accept exactly the same texts, so both call this one code.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace zup::updater {

// Fails closed on every doubt: an empty or malformed key, a signature text that is not
// strict Base64 of 64 bytes, a key that is no curve point, a signature that does not check.
// The error reads as the log shows it ("signature b64: Invalid padding", ...).
engine::Result<void> verify_digest_signature(const std::array<uint8_t, 32>& digest, std::string_view signature,
                                             std::string_view release_key);

// Standard Base64 with canonical "=" padding and nothing else: no line breaks, no blanks.
engine::Result<std::vector<uint8_t>> DecodeBase64Strict(std::string_view text);
std::string TrimSpace(std::string_view text);

}  // namespace zup::updater
