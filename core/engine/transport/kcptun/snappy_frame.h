#pragma once
// Snappy's framing format: a stream identifier chunk (ff 06 00 00 "sNaPpY") first, then chunks
// of a type byte and a 24-bit little-endian length, compressed (0x00) or stored (0x01) data
// carrying the masked CRC-32C of their uncompressed bytes (at most 65536) in front; padding
// (0xfe) and reserved skippable chunks (0x80-0xfd) are skipped, reserved unskippable ones
// (0x02-0x7f) are an error.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::transport::kcptun {

inline constexpr size_t kSnappyMaxBlock = 65536;

uint32_t Crc32c(std::span<const uint8_t> b);
uint32_t MaskedCrc32c(std::span<const uint8_t> b);

// Appends the framing of `data` to out: the stream identifier first when `first`, then one
// chunk per 64 KiB, stored when compression saves less than an eighth.
void AppendSnappyFrames(std::vector<uint8_t>& out, std::span<const uint8_t> data, bool first);

// Reads chunks from a byte stream pushed in pieces.
class SnappyFrameReader {
 public:
  // Takes what the stream delivered; decoded bytes collect in Output().
  Result<void> Feed(std::span<const uint8_t> in);
  // How many more bytes the current chunk needs (at least 1).
  size_t Want() const;
  std::vector<uint8_t>& Output() { return out_; }

 private:
  Result<void> Chunk(uint8_t type, std::span<const uint8_t> body);
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> out_;
  std::string scratch_;
  bool seen_ident_ = false;
};

}  // namespace engine::transport::kcptun
