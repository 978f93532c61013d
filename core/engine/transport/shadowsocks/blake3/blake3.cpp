/*
 * Hashes and derives keys through the BLAKE3 C library, with the output length set by the size of
 * the caller's span.
 */
#include "core/engine/transport/shadowsocks/blake3/blake3.h"

#include <blake3.h>

#include <string>

namespace engine::transport::shadowsocks::blake3 {

void Sum(std::span<const uint8_t> data, std::span<uint8_t> out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

void DeriveKey2(std::string_view context, std::span<const uint8_t> a, std::span<const uint8_t> b,
                std::span<uint8_t> out) {
  blake3_hasher h;
  // The raw variant takes a length, so the string_view need not end in a NUL.
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  blake3_hasher_update(&h, a.data(), a.size());
  blake3_hasher_update(&h, b.data(), b.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

void DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  // An empty second part adds no bytes.
  DeriveKey2(context, material, {}, out);
}

}  // namespace engine::transport::shadowsocks::blake3
