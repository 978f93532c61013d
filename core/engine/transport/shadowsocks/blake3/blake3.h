#pragma once
// BLAKE3 hashing and key derivation, as the Shadowsocks 2022 methods use them.

#include <cstdint>
#include <span>
#include <string_view>

namespace engine::transport::shadowsocks::blake3 {

// The 32-byte hash of data into out (any length of out: the extendable output).
void Sum(std::span<const uint8_t> data, std::span<uint8_t> out);

// derive_key(context, material) with out.size() bytes of output.
void DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);
// The same over the concatenation a || b, without joining them first.
void DeriveKey2(std::string_view context, std::span<const uint8_t> a, std::span<const uint8_t> b,
                std::span<uint8_t> out);

}  // namespace engine::transport::shadowsocks::blake3
