/*
 * Pins down the behaviour of the shared text, address, number, collection and colour helpers by
 * example. Most tests run a table of inputs and expected results through one function, and the
 * message after a check names the failing input where one is given. Random identifiers are tested
 * by shape and by not repeating, since their exact text cannot be foreseen.
 */
#include "client/common/utils.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "client/common/collections.h"
#include "client/common/color.h"
#include "client/common/format.h"
#include "client/testing/fake_clock.h"

namespace zup::common {
namespace {

TEST(Utils, OverwriteLabel) {
  // Covers counting up with a carry, a bare "(7)" without a name, dropped leading zeros, and
  // labels whose brackets are empty, hold no number or are not at the end, which get a new "(1)".
  const std::pair<const char*, const char*> cases[] = {
      {"A", "A(1)"},          {"A(1)", "A(2)"},        {"A(9)", "A(10)"},         {"A(100)", "A(101)"},
      {"(7)", "(8)"},         {"A (x)", "A (x)(1)"},   {"Home(99)", "Home(100)"}, {"A()", "A()(1)"},
      {"A(007)", "A(8)"},     {"A(2)x", "A(2)x(1)"},   {"", "(1)"},
      // Counters beyond 64 bits still count up instead of failing.
      {"A(99999999999999999999)", "A(100000000000000000000)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils().getOverwriteLabel(in), want) << in;
}

TEST(Utils, FileNameForDisposition) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> want;
  };
  // The extended name wins over the plain one, whatever the case of the parameter name or their
  // order. It gives way when it lacks the '' separator or holds a malformed escape. %FF%FE is
  // well-formed but not UTF-8, and with no plain name to fall back on the result is none. Escapes
  // in a plain name are kept as they are.
  const Case cases[] = {
      {"attachment; filename*=UTF-8''my%20profile.yaml", "my profile.yaml"},
      {"attachment; filename=\"plain name.yaml\"", "plain name.yaml"},
      {"attachment; filename=plain%20kept.yaml", "plain%20kept.yaml"},
      {"attachment; FileName*=UTF-8''%E4%B8%AD.yaml; filename=fallback.yaml", "\xE4\xB8\xAD.yaml"},
      {"attachment; filename*=noseparator; filename=b.yaml", "b.yaml"},
      {"attachment; filename*=UTF-8''bad%zz; filename=b.yaml", "b.yaml"},
      {"attachment; filename*=UTF-8''%FF%FE", std::nullopt},
      {"attachment; filename=\"a\\\"b.yaml\"", "a\"b.yaml"},
      {"attachment; filename=\"unterminated", std::nullopt},
      {"attachment", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils().getFileNameForDisposition(c.header), c.want) << c.header.value_or("<none>");
  }
}

TEST(Utils, LocaleForString) {
  EXPECT_EQ(utils().getLocaleForString("zh_CN"), LocaleTag({.languageCode = "zh", .countryCode = "CN"}));
  EXPECT_EQ(utils().getLocaleForString("zh_Hans_CN"),
            LocaleTag({.languageCode = "zh", .scriptCode = "Hans", .countryCode = "CN"}));
  EXPECT_EQ(utils().getLocaleForString("en"), LocaleTag({.languageCode = "en"}));
  // Four parts fit no combination of language, script and country, so the result is none.
  EXPECT_EQ(utils().getLocaleForString("a_b_c_d"), std::nullopt);
  EXPECT_EQ(utils().getLocaleForString(std::nullopt), std::nullopt);
}

TEST(Utils, UuidV4Bits) {
  // 8-4-4-4-12 lower-case hex digits; version nibble 4, variant bits 10.
  auto shaped = [](const std::string& id) {
    for (std::size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
    }
    // Index 14 is the first digit of the third group and carries the version; index 19 starts the
    // fourth group and carries the variant.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = utils().uuidV4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(shaped(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated UUID would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Utils, IdIsMicrosecondsAndEightLetters) {
  testing::ScopedFakeClock clock;
  std::string id = utils().id();
  // The clock is read after the id was made and must give the same microseconds, so the test
  // relies on the fake clock standing still in between.
  std::string micros = std::to_string(clock->now().microsecondsSinceEpoch());
  ASSERT_EQ(id.size(), micros.size() + 8);
  EXPECT_EQ(id.substr(0, micros.size()), micros);
  for (char c : id.substr(micros.size())) EXPECT_TRUE(c >= 'a' && c <= 'z') << id;
  // With the clock unchanged the two ids can differ just in their letters, which have 26 to the
  // 8th, about 209 billion, combinations.
  EXPECT_NE(utils().id(), id);
}

TEST(Utils, LocalIpChoice) {
  using I = NetworkInterfaceInfo;
  struct Case {
    std::vector<I> interfaces;
    std::string want;
  };
  // The Wi-Fi case shows both sorts at work: the interface moves ahead of Ethernet, then its IPv4
  // address ahead of fe80::1. In the eth0 case the name ranks first but has no address, so "WLAN
  // 2" is used, and its IPv6 address beats the IPv4 one of an interface that is not Wi-Fi-like.
  const Case cases[] = {
      {{}, ""},
      {{{"Ethernet", {"10.0.0.2"}}, {"Wi-Fi", {"fe80::1", "192.168.1.5"}}}, "192.168.1.5"},
      {{{"docker0", {"::1234"}}, {"enp3s0", {"10.1.1.1"}}}, "10.1.1.1"},
      {{{"eth0", {}}, {"WLAN 2", {"2001:db8::1"}}, {"other", {"172.16.0.1"}}}, "2001:db8::1"},
      {{{"vpn", {"2001:db8::2", "100.64.0.1"}}}, "100.64.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::chooseLocalIpAddress(c.interfaces), c.want);
  EXPECT_TRUE(isWifi({"Wi-FI 3", {}}));
  EXPECT_TRUE(isWifi({"eth0", {}}));
  // "eth0" has to match as a whole name, so "Ethernet" does not count.
  EXPECT_FALSE(isWifi({"Ethernet", {}}));
}

TEST(Utils, Texts) {
  EXPECT_EQ(toMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(isUrl("https://a.b"));
  EXPECT_TRUE(isUrl("ftp://x"));
  EXPECT_FALSE(isUrl("HTTP://a.b"));
  EXPECT_FALSE(isUrl("file:///x"));
  EXPECT_TRUE(isSvg("a.svg"));
  EXPECT_FALSE(isSvg("a.SVG"));
  // Decoding stops at the line break; "rest" would otherwise become part of the Base64 text.
  EXPECT_EQ(getBase64("data:image/png;base64,aGVsbG8=\nrest"), "hello");
  EXPECT_EQ(getBase64("data:image/png;base64,"), std::nullopt);
  EXPECT_EQ(getBase64("data:image/png;base64,@@@"), std::nullopt);
  EXPECT_EQ(getBase64("no marker"), std::nullopt);
  EXPECT_EQ(splitByMultipleSeparators("a, b;;c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitByMultipleSeparators(" ;, ").empty());
  EXPECT_EQ(uaWithBuild({.version = "1.2.3"}, "45"), "Zup/v1.2.3+45 Platform/windows");
}

TEST(Format, NumbersAndPrices) {
  // One decimal is kept, halves round away from zero and a trailing ".0" is dropped: 1023.96
  // rounds to 1024.0 and prints "1024", and -1.25 prints "-1.3".
  const std::pair<double, const char*> fixed_cases[] = {
      {1.5, "1.5"}, {2.0, "2"}, {0.04, "0"}, {0.05, "0.1"}, {0.25, "0.3"}, {1023.96, "1024"}, {-1.25, "-1.3"},
  };
  for (const auto& [v, want] : fixed_cases) EXPECT_EQ(fixed(v), want) << v;
  EXPECT_EQ(cenToYuanStr(2000), "20");
  EXPECT_EQ(cenToYuanStr(1999), "19.99");
  EXPECT_EQ(cenToYuanStr(1990), "19.9");
  // The panel's reals: whole cents first, half away from zero.
  const std::pair<double, const char*> real_cases[] = {
      {12345.0, "123.45"}, {10000.0, "100"}, {12340.0, "123.4"}, {1234.5, "12.35"}, {0.0, "0"},
      {-150.0, "-1.5"},    {99.4, "0.99"},   {std::nan(""), "0"},  {INFINITY, "0"},
  };
  for (const auto& [v, want] : real_cases) EXPECT_EQ(cenToYuanStr(v), want) << v;
  EXPECT_EQ(cenToYuanStr(std::int64_t{1999}), "19.99");
  EXPECT_EQ(priceFormat(19.9), "19.9");
  EXPECT_EQ(priceFormat(20.0), "20");
  EXPECT_EQ(toStringAsFixed(2.5, 0), "3");
  EXPECT_DOUBLE_EQ(ap(10, 2.0), 15);
  EXPECT_DOUBLE_EQ(getWidgetHeight(0), 0);
  // Half of the scale's excess over 1 counts: a scale of 2 would give 176 * 1.5 = 264. Reading the
  // factor here keeps the test independent of its current value.
  EXPECT_DOUBLE_EQ(getWidgetHeight(2), 176 * ((textScaleFactor() - 1) * 0.5 + 1));
}

TEST(Collections, Helpers) {
  std::vector<int> v{1, 2, 3, 4, 5};
  // A limit of 0 leaves the list alone; a positive limit keeps the newest entries at the end, not
  // the first ones.
  truncate(v, 0);
  EXPECT_EQ(v.size(), 5u);
  truncate(v, 2);
  EXPECT_EQ(v, (std::vector<int>{4, 5}));
  EXPECT_EQ(safeLast(std::vector<int>{}, 9), 9);
  std::vector<int> many(250);
  auto slices = batch(many);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[2].size(), 50u);
  EXPECT_TRUE(chunks(std::vector<int>{}, 3).empty());
  EXPECT_EQ(separated(std::vector<int>{1, 2, 3}, 0), (std::vector<int>{1, 0, 2, 0, 3}));
  // The callback gets the index of the slot to fill, so the existing 7 stays and indexes 1 and 2
  // give 10 and 20.
  EXPECT_EQ(fill(std::vector<int>{7}, 3, [](std::size_t i) { return static_cast<int>(i) * 10; }),
            (std::vector<int>{7, 10, 20}));
  std::map<std::string, std::optional<int>> cache;
  int computed = 0;
  updateCacheValue(cache, std::string("k"), [&] { return ++computed; });
  updateCacheValue(cache, std::string("k"), [&] { return ++computed; });
  // The second call finds the key and must not run the callback again.
  EXPECT_EQ(computed, 1);
  std::map<std::string, int> m{{"a", 1}};
  EXPECT_EQ(copyWitUpdate(m, std::string("b"), std::optional<int>(2)).size(), 2u);
  // An empty optional removes the key. The empty result also shows that the call before worked on
  // a copy, since "b" would otherwise still be in m.
  EXPECT_TRUE(copyWitUpdate(m, std::string("a"), std::optional<int>()).empty());
  std::set<int> s{1};
  // A present value is removed and an absent one is added, which turns {1} into {2}.
  addOrRemove(s, 1);
  addOrRemove(s, 2);
  EXPECT_EQ(s, std::set<int>{2});
}

TEST(Collections, FindInterval) {
  const std::vector<double> list{0, 10, 20};
  // The result is the index of the last entry not above x: 10 gives 1 but 9.99 gives 0. A value
  // below the first entry, or an empty list, gives -1.
  const std::pair<double, int> cases[] = {{10, 1}, {25, 2}, {-1, -1}, {0, 0}, {9.99, 0}, {20, 2}, {19.9, 1}};
  for (const auto& [x, want] : cases) EXPECT_EQ(findInterval(list, x), want) << x;
  EXPECT_EQ(findInterval({}, 3), -1);
  EXPECT_EQ(findInterval({5}, 5), 0);
}

TEST(Color, Helpers) {
  Color c(0xff336699);
  EXPECT_EQ(c.hex(), "#336699");
  // The expected alphas are out of 255: 97 is 38 percent and 204 is 80 percent, but opacity10
  // gives 15, about 6 percent.
  EXPECT_EQ(c.opacity10().alpha(), 15);
  EXPECT_EQ(c.opacity38().alpha(), 97);
  EXPECT_EQ(c.opacity80().alpha(), 204);
  // 0x80 is 128 and 0x73 is 115, a tenth less with the fraction dropped.
  EXPECT_EQ(Color(0xff808080).darken(), Color(0xff737373));
  EXPECT_EQ(Color(0xff000000).darken(), Color(0xff000000));
  // Dark brightness blends towards white and light towards black, fractions dropped: 127.5 becomes
  // 0x7f, and 255 * 0.7 = 178.5 becomes 0xb2.
  EXPECT_EQ(Color(0xff000000).blendDarken(enums::Brightness::dark, 0.5), Color(0xff7f7f7f));
  EXPECT_EQ(Color(0xffffffff).blendDarken(enums::Brightness::light, 0.3), Color(0xffb2b2b2));
  ColorScheme scheme{.surface = Color(0xff202020)};
  EXPECT_EQ(toPureBlack(scheme, false), scheme);
  ColorScheme black = toPureBlack(scheme, true);
  EXPECT_EQ(black.surface, Color(0xff000000));
  // The container colour comes from the original surface, 0x202020, and not from the black that
  // replaces it.
  EXPECT_EQ(black.surfaceContainer, Color(0xff202020).darken());
}

}  // namespace
}  // namespace zup::common
