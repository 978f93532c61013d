/*
 * Table tests for the settings input checks, the port submission and the switch mappings. Each row
 * holds an input and the exact message or value expected, and an empty message stands for accepted
 * input. Expected messages are mostly built through the same text lookup as the checks use, so the
 * tables test which message is chosen and for which field, not its wording. The row's name or
 * input is printed on failure, which tells the rows of one loop apart.
 */
#include "client/views/config/settings_checks.h"

#include <gtest/gtest.h>

#include "client/theme/texts.h"

namespace zup::config {
namespace settings_checks_test {

// Puts together the message as the checks do, from a tip key and the key of the field's label.
QString tip(const char* key, const char* label) {
  return theme::lookupText(QString::fromLatin1(key), {theme::lookupText(QString::fromLatin1(label))});
}

TEST(SettingsChecks, ParseInteger) {
  struct Case {
    const char* text;
    // No value means that the text must be refused.
    std::optional<std::int64_t> want;
  };
  // The last rows sit on the 64-bit limits: both extremes parse, and one above the largest is
  // refused instead of wrapping round. "--1" fails because only one sign is taken and the second
  // is no digit.
  const Case cases[] = {
      {"0", 0},          {"30", 30},   {"+5", 5},       {"-5", -5},       {" 42 ", 42},   {"007", 7},
      {"", {}},          {"-", {}},    {"+", {}},       {"1a", {}},       {"a1", {}},     {"1 2", {}},
      {"0x10", {}},      {"1.5", {}},  {"--1", {}},     {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},             {"9223372036854775808", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(QString::fromLatin1(c.text)), c.want) << c.text;
}

TEST(SettingsChecks, KeepAliveIntervalAcceptsZeroAndRefusesNegatives) {
  struct Case {
    const char* text;
    QString want;
  };
  // "-0" passes because the check looks at the parsed number, which is 0, and not at the sign.
  const Case cases[] = {
      {"0", {}},
      {"30", {}},
      {"+15", {}},
      {"", tip("emptyTip", "interval")},
      {"1a", tip("numberTip", "interval")},
      // A negative interval would reach the engine's sockets unchecked.
      {"-5", tip("numberTip", "interval")},
      {"-0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keepAliveIntervalCheck(QString::fromLatin1(c.text)), c.want) << c.text;
  // The one message compared as literal text. It shows that the lookup really fills in the label,
  // which the rows above could not, since both of their sides use it.
  EXPECT_EQ(tip("emptyTip", "interval"), QStringLiteral("Interval cannot be empty"));
}

TEST(SettingsChecks, TestUrl) {
  struct Case {
    const char* text;
    QString want;
  };
  const Case cases[] = {
      {"https://www.gstatic.com/generate_204", {}},
      {"http://x", {}},
      {"ftp://files.example", {}},
      {"https://", {}},
      {"", tip("emptyTip", "testUrl")},
      {"HTTP://example.com", tip("urlTip", "testUrl")},
      {"example.com", tip("urlTip", "testUrl")},
      {" https://example.com", tip("urlTip", "testUrl")},
  };
  for (const auto& c : cases) EXPECT_EQ(testUrlCheck(QString::fromLatin1(c.text)), c.want) << c.text;
}

TEST(SettingsChecks, EmptyFieldsOfTheDnsList) {
  EXPECT_EQ(emptyCheck(QString(), QStringLiteral("listen")), tip("emptyTip", "listen"));
  EXPECT_EQ(emptyCheck(QStringLiteral("anything at all"), QStringLiteral("listen")), QString());
}

TEST(SettingsChecks, PortFields) {
  // This message takes no label, so both fields of a conflicting pair give the same text.
  const QString conflict = theme::lookupText(QStringLiteral("portConflictTip"));
  struct Case {
    const char* name;
    PortField field;
    PortTexts texts;
    QString want;
  };
  // The rows follow the order of the checks: empty, not a number, an extra port's 0, the range,
  // then a conflict. The limits are tried on both sides, 1023 and 1024 below, 49151 and 49152
  // above. In "leading zero conflicts" the texts "07890" and "7890" differ but both parse to 7890.
  const Case cases[] = {
      {"1023 refused", PortField::mixed, {"1023", "0", "0", "0", "0"}, tip("portTip", "mixedPort")},
      {"1024 accepted", PortField::mixed, {"1024", "0", "0", "0", "0"}, {}},
      {"49151 accepted", PortField::mixed, {"49151", "0", "0", "0", "0"}, {}},
      {"49152 refused", PortField::mixed, {"49152", "0", "0", "0", "0"}, tip("portTip", "mixedPort")},
      {"mixed 0 refused", PortField::mixed, {"0", "0", "0", "0", "0"}, tip("portTip", "mixedPort")},
      {"extra 0 accepted", PortField::socks, {"7890", "0", "0", "0", "0"}, {}},
      {"extra 1023 refused", PortField::redir, {"7890", "0", "0", "1023", "0"}, tip("portTip", "redirPort")},
      {"empty", PortField::http, {"7890", "", "0", "0", "0"}, tip("emptyTip", "port")},
      {"letters", PortField::tproxy, {"7890", "0", "0", "0", "78a"}, tip("numberTip", "tproxyPort")},
      {"empty before number", PortField::mixed, {"", "0", "0", "0", "0"}, tip("emptyTip", "mixedPort")},
      {"number before range", PortField::mixed, {"x", "0", "0", "0", "0"}, tip("numberTip", "mixedPort")},
      {"conflict with hidden socks", PortField::mixed, {"7891", "0", "7891", "0", "0"}, conflict},
      {"the other side too", PortField::socks, {"7891", "0", "7891", "0", "0"}, conflict},
      // Compared as numbers: a leading zero names the same port.
      {"leading zero conflicts", PortField::mixed, {"07890", "7890", "0", "0", "0"}, conflict},
      {"blanks around", PortField::mixed, {" 7890 ", "0", "7890", "0", "0"}, conflict},
      {"distinct ports", PortField::http, {"7890", "7891", "7892", "7893", "7894"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(portCheck(c.field, c.texts), c.want) << c.name;
}

TEST(SettingsChecks, PortsToSubmit) {
  struct Case {
    const char* name;
    PortTexts texts;
    bool expanded;
    std::optional<PortValues> want;
  };
  // With `expanded` false only the mixed port goes through the full check, yet all five must
  // parse. The same texts, 7890 and 80, are therefore stored while the second field is hidden and
  // refused once it is shown. A hidden field can still block the submit through a conflict,
  // because the mixed port is compared with all the others.
  const Case cases[] = {
      {"hidden fields written too", {"7891", "8080", "0", "0", "0"}, false, PortValues{7891, 8080, 0, 0, 0}},
      {"several zeros", {"7890", "0", "0", "0", "0"}, true, PortValues{7890, 0, 0, 0, 0}},
      {"all five", {"2000", "2001", "2002", "2003", "2004"}, true, PortValues{2000, 2001, 2002, 2003, 2004}},
      {"hidden field not a number", {"7890", "12x", "0", "0", "0"}, false, std::nullopt},
      {"hidden empty field", {"7890", "", "0", "0", "0"}, false, std::nullopt},
      {"hidden conflict blocks the shown mixed port", {"7890", "0", "7890", "0", "0"}, false, std::nullopt},
      // A hidden field out of range is not checked while hidden; it parses, so it is written.
      {"hidden out of range", {"7890", "80", "0", "0", "0"}, false, PortValues{7890, 80, 0, 0, 0}},
      {"shown out of range", {"7890", "80", "0", "0", "0"}, true, std::nullopt},
      {"shown mixed invalid", {"99999", "0", "0", "0", "0"}, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portsToSubmit(c.texts, c.expanded), c.want) << c.name;
}

// Checks the process and geodata switches in both directions, from stored choice to switch and
// back, so that a screen shows the position it wrote. For the external controller the stored text
// of both positions is fixed as well, so a change to what is saved shows up here.
TEST(SettingsChecks, SwitchMappings) {
  EXPECT_TRUE(findProcessOn(enums::FindProcessMode::always));
  EXPECT_FALSE(findProcessOn(enums::FindProcessMode::off));
  EXPECT_EQ(findProcessModeOf(true), enums::FindProcessMode::always);
  EXPECT_EQ(findProcessModeOf(false), enums::FindProcessMode::off);
  EXPECT_TRUE(geodataLowMemoryOn(enums::GeodataLoader::memconservative));
  EXPECT_FALSE(geodataLowMemoryOn(enums::GeodataLoader::standard));
  EXPECT_EQ(geodataLoaderOf(true), enums::GeodataLoader::memconservative);
  EXPECT_EQ(geodataLoaderOf(false), enums::GeodataLoader::standard);
  EXPECT_EQ(externalControllerOf(true), enums::ExternalControllerStatus::open);
  EXPECT_EQ(externalControllerOf(false), enums::ExternalControllerStatus::close);
  EXPECT_EQ(enums::StoredName(externalControllerOf(true)), "127.0.0.1:9090");
  EXPECT_EQ(enums::StoredName(externalControllerOf(false)), "");
}

// Compares the hint as UTF-8 bytes, so a single changed character or a typographic quote in place
// of a plain one fails the test.
TEST(SettingsChecks, PreReadyHintBytes) {
  // The inner quotes are ASCII.
  EXPECT_EQ(preReadyHint().toUtf8(), QByteArray("\xe8\xaf\xb7\xe5\x85\x88\xe7\x99\xbb\xe5\xbd\x95\xe5\xb9\xb6\xe7\x82\xb9"
                                                "\xe5\x87\xbb\"\xe5\x90\xaf\xe5\x8a\xa8\"\xe5\x90\x8e\xe5\x90\xaf\xe7\x94\xa8"));
}

}  // namespace settings_checks_test
}  // namespace zup::config
