/*
 * Checks the manifest reader and the text helpers beside it, mostly with tables of cases. One
 * complete object, kFull, is the base: the reading test parses it next to a reordered object and
 * an array that carry the same values, and With swaps a fragment of it to build many of the
 * refused texts. The refusal test compares whole messages, including the column, so its
 * expectations depend on the exact length of kFull.
 */
#include "updater/src/lib/manifest.h"

#include <gtest/gtest.h>

namespace zup::updater {
namespace {

// This is 221 characters on one line. The columns expected in the refusal test are counted through
// it, so changing the length of a value here can move them.
constexpr std::string_view kFull =
    R"({"schema":1,"package_zip":"/u/p.zip","package_sha256":"ab","signature":"c2ln","install_dir":"/app",)"
    R"("exe_name":"client.exe","wait_processes":["client.exe","VantixCore.exe"],"to_build":12,"from_build":11,)"
    R"("updates_dir":"/u"})";

TEST(Manifest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string_view name;
    std::string text;
    uint64_t from_build;
  };
  // The second case leaves out from_build and expects 0, so that member may be absent, while its
  // nested "extra" member must be skipped whole.
  const Case cases[] = {
      {"object", std::string(kFull), 11},
      {"any order, unknown member, no from_build",
       R"({"updates_dir":"/u","extra":{"x":[1]},"to_build":12,"wait_processes":["client.exe","VantixCore.exe"],)"
       R"("exe_name":"client.exe","install_dir":"/app","signature":"c2ln","package_sha256":"ab",)"
       R"("package_zip":"/u/p.zip","schema":1})",
       0},
      {"array", R"([1,"/u/p.zip","ab","c2ln","/app","client.exe",["client.exe","VantixCore.exe"],12,11,"/u"])", 11},
  };
  for (const auto& c : cases) {
    auto m = ParseInstallManifest(c.text);
    // A failed ASSERT leaves the test here, before m is dereferenced below.
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->schema, 1u) << c.name;
    EXPECT_EQ(m->package_zip, "/u/p.zip") << c.name;
    EXPECT_EQ(m->package_sha256, "ab") << c.name;
    EXPECT_EQ(m->signature, "c2ln") << c.name;
    EXPECT_EQ(m->install_dir, "/app") << c.name;
    EXPECT_EQ(m->exe_name, "client.exe") << c.name;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(m->wait_processes, (std::vector<std::string>{"client.exe", "VantixCore.exe"})) << c.name;
    EXPECT_EQ(m->to_build, 12u) << c.name;
    EXPECT_EQ(m->from_build, c.from_build) << c.name;
    EXPECT_EQ(m->updates_dir, "/u") << c.name;
  }
}

// Gives a copy of kFull with the first occurrence of `from` replaced. The fragment must occur in
// kFull: EXPECT_NE only records a miss, and replace then throws std::out_of_range for npos.
std::string With(std::string_view from, std::string_view to) {
  std::string s(kFull);
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(Manifest, RefusesWithTheReadersMessages) {
  struct Case {
    // The case owns its text because With returns a temporary; a string_view would dangle once the
    // table is built.
    std::string text;
    std::string_view want;
  };
  // A bad value is reported at its last character: `{"schema":` fills 10 columns, so `"1"` ends at
  // 13 and `-1` at 12. A repeated member is reported at the end of its second key, 12 + 8 = 20,
  // and a missing one at the closing brace: 221 less the 24 characters cut out gives 197.
  const Case cases[] = {
      {With(R"("exe_name":"client.exe",)", ""), "missing field `exe_name` at line 1 column 197"},
      {With(R"({"schema":1,)", R"({"schema":1,"schema":1,)"), "duplicate field `schema` at line 1 column 20"},
      {With(R"("schema":1)", R"("schema":"1")"), R"(invalid type: string "1", expected u32 at line 1 column 13)"},
      {With(R"("schema":1)", R"("schema":1.0)"), "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
      {With(R"("schema":1)", R"("schema":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {With(R"("schema":1)", R"("schema":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {With(R"("to_build":12)", R"("to_build":null)"), "invalid type: null, expected u64 at line 1 column 187"},
      {With(R"("from_build":11)", R"("from_build":1e3)"),
       "invalid type: floating point `1e3`, expected u64 at line 1 column 202"},
      {With(R"("exe_name":"client.exe")", R"("exe_name":7)"), "invalid type: integer `7`, expected a string at line 1 column 111"},
      {With(R"(["client.exe","VantixCore.exe"])", R"("client.exe")"),
       R"(invalid type: string "client.exe", expected a sequence at line 1 column 152)"},
      {R"([1,"/u/p.zip","ab"])", "invalid length 3, expected struct InstallManifest with 10 elements at line 1 column 19"},
      {R"([1,"/u/p.zip","ab","c2ln","/app","client.exe",[],12,11,"/u",5])", "trailing characters at line 1 column 61"},
      {"\"text\"", R"(invalid type: string "text", expected struct InstallManifest at line 1 column 6)"},
      {std::string(kFull) + "{}", "trailing characters at line 1 column 222"},
  };
  for (const auto& c : cases) {
    auto m = ParseInstallManifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Message(), c.want) << c.text;
  }
}

TEST(Manifest, SafeExeNames) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  // Two dots in a row are refused even inside a name, as in "a..b.exe", and a colon is refused
  // with or without a separator after it.
  const Case cases[] = {
      {"client.exe", true}, {"Client.app", true},     {"zup", true},         {"", false},
      {".", false},         {"..", false},            {"a..b.exe", false},   {"bin/client", false},
      {"bin\\client", false}, {"C:client.exe", false}, {"c:x", false},       {"/client", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_exe_name(c.name), c.ok) << c.name;
}

// Only one suffix is removed here, whereas ClientProgramPath strips repeated ones for the program
// inside a bundle.
TEST(Manifest, AppSuffixComesOffOnce) {
  EXPECT_EQ(strip_app_suffix("Client.app"), "Client");
  EXPECT_EQ(strip_app_suffix("Client.app.app"), "Client.app");
  EXPECT_EQ(strip_app_suffix("client.exe"), "client.exe");
}

TEST(Manifest, BuildNumbers) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> want;
  };
  // The last two rows sit on either side of the 64-bit limit: one more than UINT64_MAX must give
  // nullopt, not wrap to 0.
  const Case cases[] = {
      {" 12 \n", 12},   {"+7", 7},          {"0", 0},         {"12a", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt}, {" \n", std::nullopt}, {"+", std::nullopt}, {"1 2", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBuildNumber(c.text), c.want) << c.text;
}

TEST(Manifest, QuotedForm) {
  EXPECT_EQ(QuotedForm(R"(C:\Program Files\Zup)"), R"("C:\\Program Files\\Zup")");
  EXPECT_EQ(QuotedForm("a\"b\n\x01"), R"("a\"b\n\u{1}")");
  // The length is given because a view made from the bare literal would end at the embedded null.
  EXPECT_EQ(EscapeControls(std::string_view("a\0b", 3)), "a\\0b");
}

}  // namespace
}  // namespace zup::updater
