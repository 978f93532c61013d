/*
 * Checks the encoder and decoder over both alphabets, with and without padding, mostly from tables
 * of cases. Round trips compare both directions and the length functions, a sweep over lengths
 * writes straight into caller-sized buffers, and malformed texts pin the byte position in the
 * error message. The lenient cases show which refusals are lifted and which stay. The decoder's
 * order of checks decides the reported positions, so reordering it can break the table even when
 * the same texts are refused.
 */
#include "core/engine/common/encoding/base64/base64.h"

#include <gtest/gtest.h>

namespace engine::common::encoding::base64 {
namespace {

struct Form {
  const char* name;
  Encoding enc;
};

// The order must match the text columns of the round-trip cases, which are looked up by the same
// index.
const Form kForms[] = {
    {"std", StdEncoding},
    {"url", URLEncoding},
    {"raw std", RawStdEncoding},
    {"raw url", RawURLEncoding},
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The RFC 4648 vectors and bytes that fall on the two alphabet-specific values, in each form.
TEST(Base64, RoundTrip) {
  struct Case {
    std::string plain;
    const char* text[4];  // std, url, raw std, raw url
  };
  // The bytes fb ff bf split into 62, 63, 62, 63, the two values where the alphabets differ. With
  // only fb ff the last character gets two zero bits and becomes 60, "8".
  const Case cases[] = {
      {"", {"", "", "", ""}},
      {"f", {"Zg==", "Zg==", "Zg", "Zg"}},
      {"fo", {"Zm8=", "Zm8=", "Zm8", "Zm8"}},
      {"foo", {"Zm9v", "Zm9v", "Zm9v", "Zm9v"}},
      {"foob", {"Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"}},
      {"fooba", {"Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"}},
      {"foobar", {"Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"}},
      {"\xfb\xff\xbf", {"+/+/", "-_-_", "+/+/", "-_-_"}},
      {"\xfb\xff", {"+/8=", "-_8=", "+/8", "-_8"}},
      {std::string("\0\0\0\0", 4), {"AAAAAA==", "AAAAAA==", "AAAAAA", "AAAAAA"}},
  };
  for (const auto& c : cases) {
    for (size_t f = 0; f < 4; ++f) {
      const auto& enc = kForms[f].enc;
      std::string_view want = c.text[f];
      SCOPED_TRACE(std::string(kForms[f].name) + " " + std::string(want));
      EXPECT_EQ(enc.EncodedLen(c.plain.size()), want.size());
      EXPECT_EQ(enc.EncodeToString(c.plain), want);
      // The same content through the byte-span overload; the line above took the string_view one.
      const auto bytes = Bytes(c.plain);
      EXPECT_EQ(enc.EncodeToString(bytes), want);
      auto got = enc.DecodeString(want);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, Bytes(c.plain));
      // Padding makes the bound loose: "Zg==" allows 3 bytes and holds 1.
      EXPECT_LE(got->size(), enc.DecodedLen(want.size()));
    }
  }
}

// Every length up to a few quanta, through the buffer interface, so the tail handling of
// each remainder is covered.
TEST(Base64, AllLengths) {
  std::vector<uint8_t> data;
  // The data grows at the end of each pass, so lengths 0 to 39 are tried.
  for (int i = 0; i < 40; ++i) {
    for (const auto& f : kForms) {
      std::string text(f.enc.EncodedLen(data.size()), '?');
      f.enc.Encode(text.data(), data);
      // The spare byte gives a non-null buffer even for empty text, and the 0xEE filler would show
      // if Decode counted a byte it had not written.
      std::vector<uint8_t> back(f.enc.DecodedLen(text.size()) + 1, 0xEE);
      auto n = f.enc.Decode(back.data(), text);
      ASSERT_TRUE(n) << f.name << " " << text << ": " << n.error().Message();
      back.resize(*n);
      EXPECT_EQ(back, data) << f.name << " " << text;
    }
    // The cast wraps modulo 256: 250, then 31, then 68.
    data.push_back(uint8_t(i * 37 + 250));
  }
}

TEST(Base64, Malformed) {
  struct Case {
    const char* what;
    Encoding enc;
    // A view carries its own length, so the case with a NUL is not cut short there.
    std::string_view text;
    const char* error;
  };
  // Positions count from zero. A bad character is named where it stands, an unfinished quantum at
  // its start, so "Zm9vY" gives 4. Errors for trailing bits count back from the characters read:
  // "Zh==" gives 4 - 2 = 2, but "Zh" gives 2 - 2 = 0. The h is 33, binary 100001, and its low four
  // bits belong to no byte.
  const Case cases[] = {
      {"char outside the alphabet", StdEncoding, "Zm9v*mFy", "illegal base64 data at input byte 4"},
      {"url character in std", StdEncoding, "-_8=", "illegal base64 data at input byte 0"},
      {"std character in url", URLEncoding, "+/8=", "illegal base64 data at input byte 0"},
      {"std character in raw url", RawURLEncoding, "Zm/v", "illegal base64 data at input byte 2"},
      {"blank", StdEncoding, "Zm9v YmFy", "illegal base64 data at input byte 4"},
      {"line break", StdEncoding, "Zm9v\nYmFy", "illegal base64 data at input byte 4"},
      {"NUL", RawStdEncoding, std::string_view("Zm\0v", 4), "illegal base64 data at input byte 2"},
      {"high byte", RawStdEncoding, "Zm9\xff", "illegal base64 data at input byte 3"},
      {"padding in a raw form", RawStdEncoding, "Zg==", "illegal base64 data at input byte 2"},
      {"padding in raw url", RawURLEncoding, "Zm8=", "illegal base64 data at input byte 3"},
      {"missing padding", StdEncoding, "Zg", "illegal base64 data at input byte 0"},
      {"half the padding", StdEncoding, "Zg=", "illegal base64 data at input byte 3"},
      {"padding then a character", StdEncoding, "Zg=A", "illegal base64 data at input byte 2"},
      {"three padding characters", StdEncoding, "Z===", "illegal base64 data at input byte 1"},
      {"only padding", StdEncoding, "====", "illegal base64 data at input byte 0"},
      {"text after the padding", StdEncoding, "Zg==Zm9v", "illegal base64 data at input byte 4"},
      {"extra padding", StdEncoding, "Zm8==", "illegal base64 data at input byte 4"},
      {"padding in the middle", URLEncoding, "Zm9v=mFy", "illegal base64 data at input byte 4"},
      {"length % 4 == 1, raw", RawStdEncoding, "Zm9vY", "illegal base64 data at input byte 4"},
      {"length % 4 == 1, padded", StdEncoding, "Zm9vY", "illegal base64 data at input byte 4"},
      {"single character", RawURLEncoding, "Z", "illegal base64 data at input byte 0"},
      {"length % 4 == 3, padded", StdEncoding, "Zm9", "illegal base64 data at input byte 0"},
      {"trailing bits, one byte", StdEncoding, "Zh==", "illegal base64 data at input byte 2"},
      {"trailing bits, two bytes", StdEncoding, "Zm9=", "illegal base64 data at input byte 3"},
      {"trailing bits, raw one byte", RawStdEncoding, "Zh", "illegal base64 data at input byte 0"},
      {"trailing bits, raw two bytes", RawURLEncoding, "Zm9vZm9", "illegal base64 data at input byte 6"},
  };
  for (const auto& c : cases) {
    auto got = c.enc.DecodeString(c.text);
    // Stops here if decoding succeeded, as there is no error to read then.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.error) << c.what;
  }
}

// The lenient form drops non-zero unused bits and refuses the rest as the strict one does.
TEST(Base64, Lenient) {
  struct Case {
    Encoding enc;
    std::string_view text;
    bool ok;
    std::vector<uint8_t> want;
  };
  // In "Zh==" the leftover bits 0001 are dropped, giving "f". Missing padding, text after the
  // padding, foreign characters and a lone character still fail.
  const Case cases[] = {
      {StdEncoding.Lenient(), "Zh==", true, {'f'}},
      {StdEncoding.Lenient(), "Zm9=", true, {'f', 'o'}},
      {RawURLEncoding.Lenient(), "Zh", true, {'f'}},
      {StdEncoding.Lenient(), "Zm9vYmFy", true, Bytes("foobar")},
      {StdEncoding.Lenient(), "Zh", false, {}},
      {StdEncoding.Lenient(), "Zh==Zg==", false, {}},
      {StdEncoding.Lenient(), "Zm9*", false, {}},
      {RawStdEncoding.Lenient(), "Z", false, {}},
  };
  for (const auto& c : cases) {
    auto got = c.enc.DecodeString(c.text);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace engine::common::encoding::base64
