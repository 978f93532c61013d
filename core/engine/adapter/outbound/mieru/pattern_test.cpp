// The traffic-pattern decoder: Base64 text to a protocol-buffer record whose top-level fields
// are walked, with the record bytes written by hand.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/mieru/pattern.h"
#include "core/engine/common/encoding/base64/base64.h"

namespace engine::adapter::outbound::mieru {
namespace {

using Field = TrafficPattern::Field;

// Takes two digits at a time: "0896" gives 0x08 and 0x96. A last odd digit would be dropped, and
// std::stoi throws on text that is not hex.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(MieruPattern, WalksRecords) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    std::vector<Field> want;
  };
  // A key is the field number shifted left by three, plus the wire type: 0x08 is field 1 as a
  // varint, 0x12 is field 2 as bytes. The bytes fields start at offset 2, after one byte of key
  // and one of length. In the nested record the inner 08 01 stays unread, and the walk goes on at
  // 0x10, field 2.
  const Case cases[] = {
      {"empty record", "", {}},
      {"varint 150 in field 1", "089601", {{1, 0, 150, 0}}},
      {"bytes abc in field 2", "1203616263", {{2, 2, 2, 3}}},
      {"fixed32 in field 3, little-endian", "1d01020304", {{3, 5, 0x04030201, 0}}},
      {"fixed64 in field 4", "210102030405060708", {{4, 1, 0x0807060504030201ull, 0}}},
      {"nested record kept as bytes", "0a0208011002", {{1, 2, 2, 2}, {2, 0, 2, 0}}},
      {"largest field number", "f8ffffff0f01", {{(1u << 29) - 1, 0, 1, 0}}},
      {"ten-byte varint of the largest value", "08ffffffffffffffffff01", {{1, 0, ~0ull, 0}}},
      {"empty bytes field", "1200", {{2, 2, 2, 0}}},
  };
  for (const auto& c : cases) {
    // The record is a temporary, gone after this statement; the fields can outlive it because they
    // hold offsets, not pointers.
    auto r = WalkRecord(Hex(c.hex));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(MieruPattern, RefusesBrokenRecords) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    std::string_view error;
  };
  // The key 80 80 80 80 10 is 2^32, and shifted right by three it gives 2^29 = 536870912, one past
  // the limit. In the eleven-byte varint the tenth byte is already refused. In the last case the
  // good first field does not save the record: the walk returns the error and no partial list.
  const Case cases[] = {
      {"varint cut off", "0896", "invalid varint in protocol-buffer record"},
      {"key cut off", "80", "invalid varint in protocol-buffer record"},
      {"varint past 64 bits", "08ffffffffffffffffff02", "invalid varint in protocol-buffer record"},
      {"eleven-byte varint", "08ffffffffffffffffffff01", "invalid varint in protocol-buffer record"},
      {"field number 0", "0001", "invalid field number 0"},
      {"field number past 2^29-1", "808080801001", "invalid field number 536870912"},
      {"start group", "0b", "unsupported wire type 3 of field 1"},
      {"end group", "0c", "unsupported wire type 4 of field 1"},
      {"wire type 6", "0e", "unsupported wire type 6 of field 1"},
      {"bytes longer than the record", "120561", "truncated protocol-buffer record"},
      {"fixed32 cut off", "1d0102", "truncated protocol-buffer record"},
      {"fixed64 cut off", "21010203040506", "truncated protocol-buffer record"},
      {"good field then garbage", "08011d", "truncated protocol-buffer record"},
  };
  for (const auto& c : cases) {
    auto r = WalkRecord(Hex(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

TEST(MieruPattern, DecodesText) {
  auto p = DecodeTrafficPattern("EgNhYmM=");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->Fields.size(), 1u);
  auto bytes = p->Bytes(p->Fields[0]);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");

  // An empty text is a valid, empty pattern, not an error.
  auto empty = DecodeTrafficPattern("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Raw.empty() && empty->Fields.empty());

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The first four texts fail in the Base64 decoder, the last two in WalkRecord, and either error
  // must come back unchanged. A trailing line break is refused like any other stray byte.
  const Case bad[] = {
      {"CJYB!", "illegal base64 data at input byte 4"},
      {"CJYB\n", "illegal base64 data at input byte 4"},
      {"CJY", "illegal base64 data at input byte 0"},  // the standard form is padded
      {"-_8=", "illegal base64 data at input byte 0"},  // URL alphabet
      {"CJY=", "invalid varint in protocol-buffer record"},
      {"Cw==", "unsupported wire type 3 of field 1"},
  };
  for (const auto& c : bad) {
    auto r = DecodeTrafficPattern(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace engine::adapter::outbound::mieru
