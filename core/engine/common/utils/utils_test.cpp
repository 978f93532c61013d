/*
 * Tests range lists, UUIDs, bandwidth texts, value-to-text lists, digests, the seeded hash and the
 * string helpers. The larger tests walk a table of inputs with the expected value or error, and
 * print the input when a check fails. Error messages are compared as whole texts, so rewording one
 * in the code breaks its row here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/utils/bps.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/common/utils/slice.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/common/structure/yaml.h"

namespace engine::common::utils {
namespace {

// Join(1, 3, "/") gives "1/2/3"; the parse test uses it to build lists just below, at and above
// the 28-item limit.
std::string Join(int from, int to, const char* sep) {
  std::string s;
  for (int i = from; i <= to; i++) s += (i > from ? sep : "") + std::to_string(i);
  return s;
}

// Each row runs through the full path from text to ranges at 16 bits, and the checks after the
// table cover other widths and the list entry point.
TEST(IntRanges, Parse) {
  using R = Range<uint16_t>;
  struct Case {
    std::string text;
    std::vector<R> want;
    std::string err;  // empty when the parse succeeds; "count" checks only the size
    size_t count = 0;
  };
  // "80//443" drops its empty item, but the blank in "80, ,443" is not empty, so it reaches
  // ParseRangeItem and becomes 0-0. 70000 - 65536 = 4464 is what 16 bits keep. 28 numbers joined
  // by commas plus a final "/" are 29 items, over the limit. "80, x " shows that the error quotes
  // the trimmed item, and the 20-digit number is 2^64, one more than 64 bits hold.
  const Case cases[] = {
      {"", {}, ""},
      {"   ", {}, ""},
      {"*", {}, ""},
      {"443", {{443, 443}}, ""},
      {"  [1000 - 2000]  ", {{1000, 2000}}, ""},
      {"2000-1000", {{1000, 2000}}, ""},
      {"80,443/8080", {{80, 80}, {443, 443}, {8080, 8080}}, ""},
      {"80//443", {{80, 80}, {443, 443}}, ""},
      {"80, ,443", {{80, 80}, {0, 0}, {443, 443}}, ""},
      {"70000", {{4464, 4464}}, ""},  // cut to 16 bits
      {"007", {{7, 7}}, ""},
      {Join(1, 28, "/"), {}, "count", 28},
      {Join(1, 27, "/") + "/", {}, "count", 27},
      {Join(1, 29, "/"), {}, "intRanges error, too many ranges to use, maximum support 28 ranges"},
      {Join(1, 28, ",") + "/", {}, "intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"1-2-3", {}, "invalid range: 1-2-3"},
      {"a", {}, "invalid range: a"},
      {"-5", {}, "invalid range: -5"},
      {"5-", {}, "invalid range: 5-"},
      {"1.5", {}, "invalid range: 1.5"},
      {"80, x ", {}, "invalid range: x"},
      {"18446744073709551616", {}, "invalid range: 18446744073709551616"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    // These rows have too many ranges to spell out, so only their number is compared.
    if (c.err == "count") {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->size(), c.count) << c.text;
      continue;
    }
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
      // The limit error must match ErrIntRanges, and the errors about a single item must not.
      EXPECT_EQ(Is(r.error(), ErrIntRanges), c.err.starts_with("intRanges")) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    // Copied into a plain vector so that both sides of the comparison have the same type.
    EXPECT_EQ(std::vector<R>(r->begin(), r->end()), c.want) << c.text;
  }
  // Cut before ordering: in 8 bits, 300 is 44.
  auto r8 = NewUnsignedRanges<uint8_t>("300-10");
  ASSERT_TRUE(r8.has_value());
  // 300 - 256 = 44, so the bounds arrive as 44 and 10 and are swapped.
  EXPECT_EQ((*r8)[0], (Range<uint8_t>(10, 44)));
  auto list = NewUnsignedRangesFromList<uint16_t>(std::vector<std::string>{"80", "", "1000-1002"});
  ASSERT_TRUE(list.has_value());
  // The empty entry is skipped rather than read as 0-0.
  EXPECT_EQ(list->String(), "80/1000-1002");
  auto one = NewUnsignedRange<uint64_t>("3000-1000");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (Range<uint64_t>(1000, 3000)));
}

// Covers membership, printing and walking of parsed lists, including the unrestricted one.
TEST(IntRanges, CheckStringAndWalk) {
  auto any = NewUnsignedRanges<uint16_t>("*");
  EXPECT_TRUE(any->Check(0));
  EXPECT_TRUE(any->Check(65535));
  // "*" parses to an empty list, which accepts both ends of the type and prints as "*" again.
  EXPECT_EQ(any->String(), "*");

  auto r = NewUnsignedRanges<uint16_t>("80, 443,1000-2000");
  // Printing joins with "/" whatever separators and spaces were written, so the original spelling
  // is not kept.
  EXPECT_EQ(r->String(), "80/443/1000-2000");
  EXPECT_TRUE(r->Check(443));
  EXPECT_TRUE(r->Check(1500));
  EXPECT_FALSE(r->Check(81));

  struct Walk {
    std::string text;
    int limit;  // stop after this many values
    std::vector<uint16_t> want;
  };
  // The first two rows end at the largest 16-bit value, where a walk that stepped before comparing
  // would wrap to 0; the limit of 100 would still end it. In the last row the refusal comes inside
  // 1-3 and must stop the whole walk, not just that range, so 7 is not visited.
  const Walk walks[] = {
      {"65535", 100, {65535}},
      {"65530-65535", 100, {65530, 65531, 65532, 65533, 65534, 65535}},
      {"1-3/7", 100, {1, 2, 3, 7}},
      {"1-3/7", 2, {1, 2}},
  };
  for (const auto& w : walks) {
    std::vector<uint16_t> got;
    NewUnsignedRanges<uint16_t>(w.text)->Range([&](uint16_t v) {
      got.push_back(v);
      // The value is stored before the answer, so the one that reaches the limit is still
      // recorded.
      return static_cast<int>(got.size()) < w.limit;
    });
    EXPECT_EQ(got, w.want) << w.text;
  }
}

TEST(UUID, V4AndV5) {
  UUID a = NewUUIDV4(), b = NewUUIDV4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Version(), 4);
  // The top two bits of byte 8 must be 10, whatever the random bits were.
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
  auto dns = ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns.has_value());
  // A version 5 id depends only on the namespace and the name, so an exact value can be expected.
  EXPECT_EQ(NewUUIDV5(*dns, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(UUID, MapAcceptedForms) {
  const std::string want = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
  // Upper case, no dashes, braces with and without dashes, and the urn prefix must all lead to the
  // same id.
  const char* same[] = {
      "886313E1-3B8A-5372-9B90-0C9AEE199E5D",
      "886313e13b8a53729b900c9aee199e5d",
      "{886313e1-3b8a-5372-9b90-0c9aee199e5d}",
      "{886313e13b8a53729b900c9aee199e5d}",
      "urn:uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d",
  };
  for (const char* s : same) EXPECT_EQ(UUIDMap(s).String(), want) << s;
  // Anything else is a name under the nil namespace.
  EXPECT_EQ(UUIDMap("alice").String(), "ec61d669-fc85-586b-a097-822a49b51e7e");
  // Near misses must become names and not errors: one digit short, an underscore for a dash, a
  // missing closing brace, and the empty text.
  const char* names[] = {"886313e1-3b8a-5372-9b90-0c9aee199e5", "886313e1_3b8a-5372-9b90-0c9aee199e5d",
                         "{886313e1-3b8a-5372-9b90-0c9aee199e5d", ""};
  for (const char* s : names) EXPECT_EQ(UUIDMap(s), NewUUIDV5(kNilUUID, s)) << s;
}

TEST(StringToBps, Table) {
  // A bare number is megabits: 100 * 1000000 / 8 = 12500000. A small b counts bits and a capital B
  // bytes, and bits are divided by 8 rounding down, so 9bps gives 1 and 5 bps gives 0. Signs other
  // than plus, fractions, lower-case prefixes and leading spaces give 0. A number too large for 64
  // bits is taken as UINT64_MAX.
  const std::pair<const char*, uint64_t> cases[] = {
      {"", 0},
      {"100", 12500000},
      {"+100", 12500000},
      {"100 Mbps", 12500000},
      {"-100", 0},
      {"0", 0},
      {"10Kbps", 1250},
      {"1 GBps", 1000000000},
      {"1 Tbps", 125000000000},
      {"5 bps", 0},
      {"9bps", 1},
      {"1.5 Mbps", 0},
      {"100 mbps", 0},
      {"100 Mb/s", 0},
      {" 100 Mbps", 0},
      {"100\tMBps", 100000000},
      {"20000000 TBps", 20000000ULL * 1000000000000ULL},  // wraps modulo 2^64
      {"99999999999999999999Bps", UINT64_MAX},
  };
  for (auto [text, want] : cases) EXPECT_EQ(StringToBps(text), want) << text;
}

TEST(ToStringSlice, Values) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
    bool ok;
  };
  // The quoted '007' stays text while 0x10 is read as the number 16. On its own, 123 is a number
  // and fails, but '123' is text and passes.
  const Case cases[] = {
      {"[1, a, true]", {"1", "a", "true"}, true},
      {"[0x10, '007', False, 1.50]", {"16", "007", "false", "1.5"}, true},
      {"dns.example", {"dns.example"}, true},
      {"'123'", {"123"}, true},
      {"[[a, b], {k: v}]", {"[a b]", "map[k:v]"}, true},
      {"~", {}, false},
      {"123", {}, false},
      {"{a: b}", {}, false},
  };
  for (const auto& c : cases) {
    auto r = ToStringSlice(*structure::LoadYAML(c.yaml));
    ASSERT_EQ(r.has_value(), c.ok) << c.yaml;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.yaml;
    } else {
      EXPECT_EQ(r.error().Message(), "value format error, must be string or array") << c.yaml;
    }
  }
}

// Takes one known digest through its text and binary forms, then checks that bad input is refused.
TEST(HashType, Forms) {
  HashType h = MakeHash(std::string_view("hello"));
  EXPECT_EQ(h.String(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType{}.IsValid());
  EXPECT_EQ(HashType::Len(), 16);

  HashType back;
  // Parsing accepts upper case although String writes lower case.
  ASSERT_TRUE(back.UnmarshalText("5D41402ABC4B2A76B9719D911017C592").has_value());
  EXPECT_TRUE(back.Equal(h));
  auto bin = h.MarshalBinary();
  HashType b2;
  ASSERT_TRUE(b2.UnmarshalBinary(*bin).has_value());
  EXPECT_EQ(b2, h);

  // 31 / 2 = 15 and 34 / 2 = 17 fail the length check, while 33 / 2 = 16 passes it and meets the
  // odd-length error.
  const std::pair<std::string, std::string> bad[] = {
      {std::string(31, 'a'), "invalid hash length"},
      {std::string(34, 'a'), "invalid hash length"},
      {std::string(31, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(33, 'a'), "encoding/hex: odd length hex string"},
  };
  for (const auto& [text, err] : bad) {
    // Starting from a real digest shows that a failed parse leaves the old value in place.
    HashType keep = h;
    auto r = keep.UnmarshalText(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Message(), err) << text;
    EXPECT_EQ(keep, h) << text;
  }
  std::vector<uint8_t> fifteen(15);
  EXPECT_EQ(HashType{}.UnmarshalBinary(fifteen).error().Message(), "invalid hash length");
}

// The seed differs between runs, so no fixed hash can be expected; values are compared only with
// others from the same process.
TEST(MapHash, StableWithinProcess) {
  EXPECT_EQ(MapHash("1.2.3.4:5"), MapHash("1.2.3.4:5"));
  EXPECT_NE(MapHash("1.2.3.4:5"), MapHash("1.2.3.4:6"));
  auto id = GlobalID("1.2.3.4:5");
  uint64_t h = MapHash("1.2.3.4:5");
  EXPECT_EQ(id[0], h & 0xff);
  EXPECT_EQ(id[7], h >> 56);
}

TEST(Strings, ReverseAndHelpers) {
  EXPECT_EQ(Reverse("abc"), "cba");
  EXPECT_EQ(Reverse("a\xc3\xa9z"), "z\xc3\xa9" "a");  // é stays one code point
  EXPECT_EQ(Reverse("a\xff"), "\xef\xbf\xbd" "a");     // an invalid byte becomes U+FFFD
  std::vector<int> v{1, 2, 3, 4};
  EXPECT_EQ(Filter(v, [](int x) { return x % 2 == 0; }), (std::vector<int>{2, 4}));
  EXPECT_EQ(Map(v, [](int x) { return std::to_string(x); }), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(MustOK(5, true), 5);
  // The death test runs the call in a child process and looks for this text on its standard error,
  // so the abort does not end the test run.
  EXPECT_DEATH(MustOK(5, false), "not ok");
}

}  // namespace
}  // namespace engine::common::utils
