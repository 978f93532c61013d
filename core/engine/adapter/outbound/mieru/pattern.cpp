/*
 * Turns a traffic-pattern text into record bytes and a flat list of their top-level fields.
 * DecodeTrafficPattern decodes the Base64, has WalkRecord check and index the bytes, and keeps
 * both only if the walk succeeds. A length-delimited field is stored as an offset and a size, so
 * it has meaning only beside the bytes it was read from.
 */
#include "core/engine/adapter/outbound/mieru/pattern.h"

#include "core/engine/common/encoding/base64/base64.h"

namespace engine::adapter::outbound::mieru {

namespace {

// A varint of at most ten bytes whose last byte adds no bit beyond the 64th.
bool ReadVarint(std::span<const uint8_t> b, size_t& at, uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; i++) {
    if (at >= b.size()) return false;
    const uint8_t c = b[at++];
    // Nine bytes fill bits 0 to 62, so the tenth may add only bit 63; a larger value would
    // overflow or ask for an eleventh byte.
    if (i == 9 && c > 1) return false;
    // The low seven bits come first: 0x96 0x01 gives 22 + (1 << 7) = 150.
    out |= uint64_t(c & 0x7F) << (7 * i);
    if (!(c & 0x80)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<TrafficPattern::Field>> WalkRecord(std::span<const uint8_t> b) {
  static const Error kTruncated = NewError("truncated protocol-buffer record");
  static const Error kBadVarint = NewError("invalid varint in protocol-buffer record");
  std::vector<TrafficPattern::Field> fields;
  size_t at = 0;
  while (at < b.size()) {
    uint64_t key = 0;
    if (!ReadVarint(b, at, key)) return kBadVarint;
    const uint64_t number = key >> 3;
    if (number == 0 || number > (uint64_t(1) << 29) - 1) return Errorf("invalid field number %d", number);
    TrafficPattern::Field f;
    f.Number = uint32_t(number);
    f.WireType = uint8_t(key & 7);
    switch (f.WireType) {
      case 0:
        if (!ReadVarint(b, at, f.Value)) return kBadVarint;
        break;
      case 1:
      case 5: {
        const size_t n = f.WireType == 1 ? 8 : 4;
        if (b.size() - at < n) return kTruncated;
        for (size_t i = 0; i < n; i++) f.Value |= uint64_t(b[at + i]) << (8 * i);
        at += n;
        break;
      }
      case 2: {
        uint64_t n = 0;
        if (!ReadVarint(b, at, n)) return kBadVarint;
        // The length is compared with what is left, because at + n could wrap around for a huge n.
        if (n > b.size() - at) return kTruncated;
        f.Value = at;
        f.Size = size_t(n);
        at += size_t(n);
        break;
      }
      default:
        return Errorf("unsupported wire type %d of field %d", int(f.WireType), number);
    }
    fields.push_back(f);
  }
  return fields;
}

Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  TrafficPattern p;
  if (text.empty()) return p;
  auto raw = common::encoding::base64::StdEncoding.DecodeString(text);
  if (!raw) return raw.error();
  auto fields = WalkRecord(*raw);
  if (!fields) return fields.error();
  p.Raw = std::move(*raw);
  p.Fields = std::move(*fields);
  return p;
}

}  // namespace engine::adapter::outbound::mieru
