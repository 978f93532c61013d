#pragma once
// A mieru traffic pattern as configurations carry it: the standard Base64 text of one
// protocol-buffer record. We decode the text and walk the record's wire format, so a text
// that is not such a record is refused when the configuration is read; what the fields mean
// is the library's to judge.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::adapter::outbound::mieru {

struct TrafficPattern {
  // One top-level field: its number, wire type (0 varint, 1 fixed 64-bit, 2 length-delimited,
  // 5 fixed 32-bit) and value; for type 2 the value is the offset of its bytes in Raw and
  // Size their count.
  struct Field {
    uint32_t Number = 0;
    uint8_t WireType = 0;
    uint64_t Value = 0;
    size_t Size = 0;
    friend bool operator==(const Field&, const Field&) = default;
  };
  std::vector<uint8_t> Raw;
  std::vector<Field> Fields;

  std::span<const uint8_t> Bytes(const Field& f) const { return std::span(Raw).subspan(f.Value, f.Size); }
  friend bool operator==(const TrafficPattern&, const TrafficPattern&) = default;
};

// Walks a protocol-buffer record: every field key has a number from 1 to 2^29-1 and a wire
// type of 0, 1, 2 or 5 (groups are refused), varints are at most ten bytes, and no value runs
// past the end.
Result<std::vector<TrafficPattern::Field>> WalkRecord(std::span<const uint8_t> record);

// The standard Base64 text of a record (padded, strict); an empty text gives an empty pattern.
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);

}  // namespace engine::adapter::outbound::mieru
