#pragma once
// Bech32 (the original checksum, not bech32m) without the 90-character limit, as age keys
// use it. A text is all lower or all upper case; the human-readable part comes back lower.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::common::crypto::bech32 {

// hrp and 8-bit data; the text is lower case.
Result<std::string> Encode(std::string_view hrp, std::span<const uint8_t> data);
// The human-readable part (lower case) and the 8-bit data.
Result<std::pair<std::string, std::vector<uint8_t>>> Decode(std::string_view text);

}  // namespace engine::common::crypto::bech32
