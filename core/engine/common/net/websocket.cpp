#include "core/engine/common/net/websocket.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"

namespace engine::common::net {

namespace {
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}

std::string GetWebSocketSecAccept(std::string_view key) {
  uint8_t input[60] = {};
  std::memcpy(input, key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(input + 24, kAcceptGUID.data(), kAcceptGUID.size());
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(input, sizeof input, digest);
  return encoding::base64::StdEncoding.EncodeToString(digest);
}

namespace {

// XORs n bytes of src with the repeating 8-byte key k8 into dst (dst is src or does not
// overlap it), 32 bytes a step; the count done (a multiple of 32).
using WsMaskLanes = uint64_t __attribute__((vector_size(32)));

inline size_t WsMaskWide(uint64_t k8, uint8_t* dst, const uint8_t* src, size_t n) {
  const WsMaskLanes k = {k8, k8, k8, k8};
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    WsMaskLanes v0, v1, v2, v3;
    std::memcpy(&v0, src + i, 32);
    std::memcpy(&v1, src + i + 32, 32);
    std::memcpy(&v2, src + i + 64, 32);
    std::memcpy(&v3, src + i + 96, 32);
    v0 ^= k;
    v1 ^= k;
    v2 ^= k;
    v3 ^= k;
    std::memcpy(dst + i, &v0, 32);
    std::memcpy(dst + i + 32, &v1, 32);
    std::memcpy(dst + i + 64, &v2, 32);
    std::memcpy(dst + i + 96, &v3, 32);
  }
  for (; i + 32 <= n; i += 32) {
    WsMaskLanes v;
    std::memcpy(&v, src + i, 32);
    v ^= k;
    std::memcpy(dst + i, &v, 32);
  }
  return i;
}

#if defined(__x86_64__) && !defined(__AVX2__)
// The same loop in 256-bit registers where the processor has them (the baseline build
// splits each step into two 128-bit halves).
__attribute__((target("avx2"))) size_t WsMaskWideAVX2(uint64_t k8, uint8_t* dst, const uint8_t* src, size_t n) {
  return WsMaskWide(k8, dst, src, n);
}

// 64 bytes a step in 512-bit registers, 256 per round; the count done (a multiple of 64).
using WsMaskLanes512 = uint64_t __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) size_t WsMaskWideAVX512(uint64_t k8, uint8_t* dst, const uint8_t* src, size_t n) {
  const WsMaskLanes512 k = {k8, k8, k8, k8, k8, k8, k8, k8};
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    WsMaskLanes512 v0, v1, v2, v3;
    std::memcpy(&v0, src + i, 64);
    std::memcpy(&v1, src + i + 64, 64);
    std::memcpy(&v2, src + i + 128, 64);
    std::memcpy(&v3, src + i + 192, 64);
    v0 ^= k;
    v1 ^= k;
    v2 ^= k;
    v3 ^= k;
    std::memcpy(dst + i, &v0, 64);
    std::memcpy(dst + i + 64, &v1, 64);
    std::memcpy(dst + i + 128, &v2, 64);
    std::memcpy(dst + i + 192, &v3, 64);
  }
  for (; i + 64 <= n; i += 64) {
    WsMaskLanes512 v;
    std::memcpy(&v, src + i, 64);
    v ^= k;
    std::memcpy(dst + i, &v, 64);
  }
  return i;
}

enum class WsWidth { k128, k256, k512 };
const WsWidth kWsWidth = [] {
  __builtin_cpu_init();  // static initialisers may run before the library's own
  if (__builtin_cpu_supports("avx512f")) return WsWidth::k512;
  return __builtin_cpu_supports("avx2") ? WsWidth::k256 : WsWidth::k128;
}();
#endif

uint32_t WsMask(uint32_t key, uint8_t* dst, const uint8_t* src, size_t n) {
  // Key byte j lands on data byte j of each word on a little-endian machine, which the key
  // layout is defined for.
  const uint64_t k8 = uint64_t(key) | (uint64_t(key) << 32);
  size_t i = 0;
  if (n >= 32) {
#if defined(__x86_64__) && !defined(__AVX2__)
    if (kWsWidth == WsWidth::k512 && n >= 64) i = WsMaskWideAVX512(k8, dst, src, n);
    // The rest (under 64 bytes) or the whole in the narrower steps; key positions repeat
    // every 8 bytes, so any multiple of 8 done keeps them in place.
    if (kWsWidth != WsWidth::k128) i += WsMaskWideAVX2(k8, dst + i, src + i, n - i);
    else i = WsMaskWide(k8, dst, src, n);
#else
    i = WsMaskWide(k8, dst, src, n);
#endif
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k8;
    std::memcpy(dst + i, &v, 8);
  }
  if (i + 4 <= n) {
    uint32_t v;
    std::memcpy(&v, src + i, 4);
    v ^= key;
    std::memcpy(dst + i, &v, 4);
    i += 4;
  }
  for (; i < n; i++) {
    dst[i] = src[i] ^ uint8_t(key);
    key = (key >> 8) | (key << 24);
  }
  return key;
}

}  // namespace

uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> b) { return WsMask(key, b.data(), b.data(), b.size()); }

uint32_t MaskWebSocketCopy(uint32_t key, std::span<uint8_t> dst, std::span<const uint8_t> src) {
  return WsMask(key, dst.data(), src.data(), std::min(dst.size(), src.size()));
}

}  // namespace engine::common::net
