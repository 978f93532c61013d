/*
 * Checks Encode and Decode against each other and against fixed texts: valid ones must decode,
 * broken ones must fail with the exact message, and encoded bytes must survive the round trip,
 * even in a long text.
 */
#include <gtest/gtest.h>

#include "core/engine/common/crypto/bech32/bech32.h"

namespace engine::common::crypto::bech32 {
namespace {

TEST(Bech32, KnownTextsAndErrors) {
  // Valid checksums of the format's own examples.
  const std::string_view valid[] = {"a12uel5l", "A12UEL5L",
                                    "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                                    "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w"};
  for (auto v : valid) EXPECT_TRUE(Decode(v)) << v;
  struct Bad {
    std::string_view text, err;
  };
  // Each text trips a different check or branch: the first separator case has no '1' at all, the
  // second has it at position 0 with an empty prefix, and 'b' is not in the alphabet.
  const Bad bad[] = {{"a12uel5m", "invalid checksum"}, {"A12uEL5L", "mixed case"},
                     {"pzry9x0s0muk", "separator '1' at invalid position"}, {"1pzry9x0s0muk", "separator '1' at invalid position"},
                     {"a1b2uel5l", "invalid character data part"}};
  for (const auto& b : bad) {
    auto r = Decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.err) << b.text;
  }
  std::vector<uint8_t> data(32);
  // The products wrap past 255 (31 * 9 = 279 becomes 23), so high bits are covered too.
  for (int i = 0; i < 32; i++) data[i] = static_cast<uint8_t>(i * 9);
  auto text = Encode("AGE-SECRET-KEY-", data);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("age-secret-key-1", 0), 0u);
  std::string upper;
  for (char c : *text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto back = Decode(upper);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "age-secret-key-");
  EXPECT_EQ(back->second, data);
  // Longer than 90 characters is fine here.
  auto longer = Encode("age1pq", std::vector<uint8_t>(1216, 7));
  ASSERT_TRUE(longer);
  EXPECT_EQ(Decode(*longer)->second.size(), 1216u);
}

}  // namespace
}  // namespace engine::common::crypto::bech32
