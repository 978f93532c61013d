/*
 * Compares the printf-style formatter, the duration formatter and the RFC 3339 formatter with
 * exact strings. Two of the tests are tables walked by one loop, so a new case is one more row,
 * while the RFC 3339 test checks fixed instants directly.
 */
#include "core/engine/common/errors/gofmt.h"

#include <gtest/gtest.h>

#include "core/engine/common/errors/errors.h"

namespace engine {
namespace {

// The two methods return different texts, so a row shows which one a verb picked: %v must give
// named and %#v must give Named{}.
struct Named {
  std::string String() const { return "named"; }
  std::string GoString() const { return "Named{}"; }
};

TEST(GoFormat, Verbs) {
  using namespace std::chrono_literals;
  std::vector<uint8_t> bytes{0xde, 0xad, 0x01};
  std::vector<std::string> list{"a", "b"};
  struct Case {
    std::string got, want;
  };
  // Sprintf runs while the table is built, so the loop only compares strings. Argument mismatches
  // show up in the text: each verb without an argument leaves its own MISSING marker, and a
  // surplus argument is appended as EXTRA with its type and value.
  const Case cases[] = {
      {Sprintf("%s|%v|%d", "x", 5, -3), "x|5|-3"},
      {Sprintf("%q", "a\"b\n\x01é"), "\"a\\\"b\\n\\x01é\""},
      {Sprintf("%x %X %#x %#X", 255, 255, 255, 3054), "ff FF 0xff 0XBEE"},
      {Sprintf("%x|% x|%X", bytes, bytes, std::string("hi")), "dead01|de ad 01|6869"},
      {Sprintf("%v", bytes), "[222 173 1]"},
      {Sprintf("%05d|%-4d|%4s|%+d", 42, 7, "ab", 3), "00042|7   |  ab|+3"},
      {Sprintf("%.2f|%v|%v|%v|%v", 3.14159, 2.5, 100000000.0, 123456.0, 0.0001), "3.14|2.5|1e+08|123456|0.0001"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v|%s", 1500ms, 300ms), "1.5s|300ms"},
      {Sprintf("%v|%#v", Named{}, Named{}), "named|Named{}"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%w", ErrEOF), "EOF"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("%c|%q|%U", 65, 'x', 0x1F600), "A|'x'|U+1F600"},
      {Sprintf("%o|%b|%#o", 8, 5, 8), "10|101|010"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%T", 3), "int"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFormat, Durations) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string_view want;
  };
  // Zero units below the largest one are kept, so 3600s is 1h0m0s, and hours are not turned into
  // days, so 100 hours stay 100h.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {hours(100) + minutes(2) + seconds(3) + milliseconds(4), "100h2m3.004s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(GoFormat, RFC3339) {
  using namespace std::chrono;
  // 123450000 ns is the fraction .12345 once its trailing zeros are dropped.
  SystemTime t = SystemTime(seconds(1700000000)) + nanoseconds(123450000);
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2023-11-14T22:13:20.12345Z");
  EXPECT_EQ(FormatRFC3339(t, true), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(SystemTime(seconds(1700000000)), true), "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace engine
