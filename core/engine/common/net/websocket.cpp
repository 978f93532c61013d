#include "core/engine/common/net/websocket.h"

#include <openssl/sha.h>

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

uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> b) {
  uint8_t* p = b.data();
  size_t n = b.size();
  if (n >= 8) {
    uint64_t k8 = uint64_t(key) | (uint64_t(key) << 32);
    // Word-wise over the bulk; key byte j lands on data byte j of each word on a
    // little-endian machine, which the key layout is defined for.
    auto words = [&](size_t block) {
      while (n >= block) {
        for (size_t i = 0; i < block; i += 8) {
          uint64_t v;
          std::memcpy(&v, p + i, 8);
          v ^= k8;
          std::memcpy(p + i, &v, 8);
        }
        p += block;
        n -= block;
      }
    };
    words(128);
    words(64);
    words(32);
    words(16);
    words(8);
  }
  if (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v ^= key;
    std::memcpy(p, &v, 4);
    p += 4;
    n -= 4;
  }
  for (size_t i = 0; i < n; i++) {
    p[i] ^= uint8_t(key);
    key = (key >> 8) | (key << 24);
  }
  return key;
}

}  // namespace engine::common::net
