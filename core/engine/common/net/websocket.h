#pragma once
// The WebSocket computations the carriers and the control API need.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace engine::common::net {

// The Sec-WebSocket-Accept value for a key: Base64 of SHA-1 over the key's first 24 bytes
// (zero-padded when shorter) and the fixed GUID.
std::string GetWebSocketSecAccept(std::string_view key);

// Masks (or unmasks) b in place. Key byte j is bits 8j..8j+7 of key, so the key is the
// little-endian reading of the four mask bytes; the result is the key rotated for the bytes
// that follow, so masking may continue over a split payload.
uint32_t MaskWebSocket(uint32_t key, std::span<uint8_t> b);
// The same over min(|dst|, |src|) bytes of src, written to dst: unmasking while moving a
// payload out of a read buffer costs one pass instead of a copy and a mask. dst and src
// do not overlap.
uint32_t MaskWebSocketCopy(uint32_t key, std::span<uint8_t> dst, std::span<const uint8_t> src);
// The same over n bytes from src down to dst inside one buffer (dst <= src; they may overlap):
// a frame payload unmasked while it closes the gap a frame head left before it.
uint32_t MaskWebSocketMove(uint32_t key, uint8_t* dst, const uint8_t* src, size_t n);

}  // namespace engine::common::net
