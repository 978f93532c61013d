/*
 * Checks the encoder and the decoder against tables of code points and their bytes. The decoder's
 * table is used twice, first for DecodeRune and then for Valid, so a new row tests both.
 */
#include "core/engine/common/utf8/utf8.h"

#include <gtest/gtest.h>

namespace engine::common::utf8 {
namespace {

// The rows sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
// 0x10000. Surrogates and 0x110000 must come out as the bytes of U+FFFD.
TEST(Utf8, EncodesEachLengthAndReplacesWhatIsNoCodePoint) {
  struct Case {
    uint32_t r;
    std::string want;
  };
  const Case cases[] = {
      {0, std::string(1, '\0')}, {'a', "a"},          {0x7F, "\x7f"},         {0x80, "\xc2\x80"},
      {0xE9, "\xc3\xa9"},       {0x7FF, "\xdf\xbf"}, {0x800, "\xe0\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"}, {0x1F600, "\xf0\x9f\x98\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"}, {0xDFFF, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The leading x shows that AppendRune adds to the text and keeps what was there.
    std::string out = "x";
    AppendRune(out, c.r);
    EXPECT_EQ(out, "x" + c.want) << std::hex << c.r;
  }
}

TEST(Utf8, DecodesValidSequencesAndRejectsTheRest) {
  struct Case {
    std::string in;
    size_t len;  // 0: invalid
    uint32_t r;
  };
  const Case cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9z", 2, 0xE9},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xc0\xaf", 0, 0},          // overlong '/'
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte form
      {"\xed\xa0\x80", 0, 0},      // surrogate U+D800
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\xff", 0, 0},
      {"\xe2\x82", 0, 0},          // truncated
      {"\xc3z", 0, 0},             // continuation missing
  };
  for (const auto& c : cases) {
    uint32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &r), c.len) << testing::PrintToString(c.in);
    // For a refused sequence only the length 0 is checked, not what r holds.
    if (c.len) {
      EXPECT_EQ(r, c.r) << testing::PrintToString(c.in);
    }
  }
  uint32_t r = 0;
  EXPECT_EQ(DecodeRune("ab\xc3\xa9", 2, &r), 2u) << "decoding starts at the given offset";
  EXPECT_EQ(r, 0xE9u);
  for (const auto& c : cases) {
    // The prefix moves each sequence to offset 2, so Valid must get past good text before it meets
    // a bad one.
    EXPECT_EQ(Valid("ok" + c.in), c.len != 0) << testing::PrintToString(c.in);
  }
  EXPECT_TRUE(Valid(""));
}

}  // namespace
}  // namespace engine::common::utf8
