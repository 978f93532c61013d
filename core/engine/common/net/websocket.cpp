#include "core/engine/common/net/websocket.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/websocket_mask_width.h"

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

// XORs n bytes of src with the repeating 8-byte key k8 into dst, W bytes a step and four
// steps a round; the count done (a multiple of W). dst is src, lies below it or does not
// overlap it: every step loads before it stores and the steps go upwards, so a store never
// reaches bytes not yet loaded.
// Inlined into each caller, so the target attribute of the caller picks the registers.
template <size_t W>
struct WsLanes;
template <>
struct WsLanes<32> {
  typedef uint64_t type __attribute__((vector_size(32)));
};
template <>
struct WsLanes<64> {
  typedef uint64_t type __attribute__((vector_size(64)));
};

template <size_t W>
__attribute__((always_inline)) inline size_t WsMaskLanes(uint64_t k8, uint8_t* dst, const uint8_t* src,
                                                         size_t n) {
  using Lanes = typename WsLanes<W>::type;
  const Lanes k = Lanes{} ^ k8;
  size_t i = 0;
  for (; i + 4 * W <= n; i += 4 * W) {
    Lanes v0, v1, v2, v3;
    std::memcpy(&v0, src + i, W);
    std::memcpy(&v1, src + i + W, W);
    std::memcpy(&v2, src + i + 2 * W, W);
    std::memcpy(&v3, src + i + 3 * W, W);
    v0 ^= k;
    v1 ^= k;
    v2 ^= k;
    v3 ^= k;
    std::memcpy(dst + i, &v0, W);
    std::memcpy(dst + i + W, &v1, W);
    std::memcpy(dst + i + 2 * W, &v2, W);
    std::memcpy(dst + i + 3 * W, &v3, W);
  }
  for (; i + W <= n; i += W) {
    Lanes v;
    std::memcpy(&v, src + i, W);
    v ^= k;
    std::memcpy(dst + i, &v, W);
  }
  return i;
}

inline size_t WsMaskWide(uint64_t k8, uint8_t* dst, const uint8_t* src, size_t n) {
  return WsMaskLanes<32>(k8, dst, src, n);
}

#if defined(__x86_64__) && !defined(__AVX2__)
// The same loop in 256-bit registers where the processor has them (the baseline build
// splits each step into two 128-bit halves), and 64 bytes a step in 512-bit registers.
__attribute__((target("avx2"))) size_t WsMaskWideAVX2(uint64_t k8, uint8_t* dst, const uint8_t* src, size_t n) {
  return WsMaskLanes<32>(k8, dst, src, n);
}
__attribute__((target("avx512f"))) size_t WsMaskWideAVX512(uint64_t k8, uint8_t* dst, const uint8_t* src, size_t n) {
  return WsMaskLanes<64>(k8, dst, src, n);
}

enum class WsWidth { k128, k256, k512 };
// Set once at start; only the mask's tests change it (relaxed loads cost a plain load).
std::atomic<WsWidth> gWsWidth = [] {
  __builtin_cpu_init();  // static initialisers may run before the library's own
  // The first processors with AVX-512 (Skylake server and its Cascade Lake and Cooper Lake
  // steppings) lower the core's clock while 512-bit registers are in use, and the system
  // calls between two masked frames then run slower too: the 256-bit steps win there.
  const bool wide_slows = __builtin_cpu_is("skylake-avx512") || __builtin_cpu_is("cascadelake") ||
                          __builtin_cpu_is("cooperlake");
  if (__builtin_cpu_supports("avx512f") && !wide_slows) return WsWidth::k512;
  return __builtin_cpu_supports("avx2") ? WsWidth::k256 : WsWidth::k128;
}();
#endif

// dst <= src or no overlap, as for the steps above; the narrower tails keep that order too.
uint32_t WsMask(uint32_t key, uint8_t* dst, const uint8_t* src, size_t n) {
  // Key byte j lands on data byte j of each word on a little-endian machine, which the key
  // layout is defined for.
  const uint64_t k8 = uint64_t(key) | (uint64_t(key) << 32);
  size_t i = 0;
  if (n >= 32) {
#if defined(__x86_64__) && !defined(__AVX2__)
    const WsWidth width = gWsWidth.load(std::memory_order_relaxed);
    if (width == WsWidth::k512 && n >= 64) i = WsMaskWideAVX512(k8, dst, src, n);
    // The rest (under 64 bytes) or the whole in the narrower steps; key positions repeat
    // every 8 bytes, so any multiple of 8 done keeps them in place.
    if (width != WsWidth::k128) i += WsMaskWideAVX2(k8, dst + i, src + i, n - i);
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

#if defined(__x86_64__) && !defined(__AVX2__)
int WebSocketMaskWidth() {
  switch (gWsWidth.load(std::memory_order_relaxed)) {
    case WsWidth::k512: return 512;
    case WsWidth::k256: return 256;
    case WsWidth::k128: break;
  }
  return 128;
}

bool SetWebSocketMaskWidth(int bits) {
  if (bits == 512 && __builtin_cpu_supports("avx512f")) gWsWidth = WsWidth::k512;
  else if (bits == 256 && __builtin_cpu_supports("avx2")) gWsWidth = WsWidth::k256;
  else if (bits == 128) gWsWidth = WsWidth::k128;
  else return false;
  return true;
}
#else
// One width, the build's own.
#if defined(__AVX2__)
constexpr int kBuildMaskWidth = 256;
#else
constexpr int kBuildMaskWidth = 128;
#endif
int WebSocketMaskWidth() { return kBuildMaskWidth; }
bool SetWebSocketMaskWidth(int bits) { return bits == kBuildMaskWidth; }
#endif

uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> b) { return WsMask(key, b.data(), b.data(), b.size()); }

uint32_t MaskWebSocketCopy(uint32_t key, std::span<uint8_t> dst, std::span<const uint8_t> src) {
  return WsMask(key, dst.data(), src.data(), std::min(dst.size(), src.size()));
}

uint32_t MaskWebSocketMove(uint32_t key, uint8_t* dst, const uint8_t* src, size_t n) {
  return WsMask(key, dst, src, n);
}

}  // namespace engine::common::net
