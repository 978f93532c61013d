/*
 * Checks that stored settings JSON becomes the right Config and that a Config writes back what it
 * read. The ConfigReader tests feed JSON to Config::compatibleFromJson and, where they can,
 * compare whole records, so a field changed by accident fails even if no line names it. Base()
 * supplies a record that differs from the defaults, and a test that alters it works on its own
 * copy. The last test calls the section records directly, for the window size, backup account,
 * theme, hot keys and dashboard cards.
 */
#include "client/models/config.h"
#include "client/models/test_json.h"

#include <gtest/gtest.h>

#include "client/common/json_read.h"

namespace zup::models {
namespace {

using enums::DashboardWidget;

using test::J;

// A stored record with a non-default value in every section, so a fallback shows.
Json Base() {
  // Each call parses the text afresh, so a caller may edit the result. The URL carries a token for
  // the masking check, and the modifiers are stored as shift, alt to show that the writer reorders
  // them. The dav entry has no password: the writer drops it, so with one the round trip could not
  // compare equal.
  return J(R"({
    "appSetting": {"autoRun": true, "testUrl": "http://t/204", "dashboardWidgets": ["memoryInfo", "tunButton"]},
    "profiles": [{"id": "p1", "autoUpdateDuration": 60000000, "url": "https://s/x?token=T"}],
    "hotKeyActions": [{"action": "tun", "key": 4, "modifiers": ["shift", "alt"]}],
    "currentProfileId": "p1", "overrideDns": true,
    "dav": {"uri": "https://dav", "user": "u"},
    "networkProps": {"systemProxy": false, "routeMode": "bypassPrivate"},
    "vpnProps": {"ipv6": false, "accessControl": {"mode": "acceptSelected"}},
    "themeProps": {"primaryColor": 4286141768, "themeMode": "light", "textScale": {"enable": true, "scale": 1.2}},
    "proxiesStyle": {"type": "list"},
    "windowProps": {"width": 900, "height": 700, "top": 10},
    "patchOrvexConfig": {"mixed-port": 7899},
    "scripts": [{"id": "s1", "label": "S", "content": "function main(c){return c}"}],
    "rules": [{"id": "r1", "value": "DOMAIN,a.com,DIRECT"}]
  })");
}

// A wrong value either fails the whole read or resets one part to its defaults: the application
// section, just its card list, or the theme.
enum class Lands { raises, appDefaults, widgetDefaults, themeDefaults };

// A bad member inside appSetting or themeProps costs that section its stored values, but a section
// that is not an object at all raises. So "yes" for autoRun yields default application settings,
// while "text" for appSetting itself fails the read.
TEST(ConfigReader, WhereEachWrongValueLands) {
  struct Case {
    const char* pointer;  // JSON pointer of the value replaced in the base record
    // JSON text that is parsed before use, so a string needs its own quotes inside the raw
    // literal, while a bare 5 is a number.
    const char* value;
    Lands lands;
  } cases[] = {
      {"/appSetting/autoRun", R"("yes")", Lands::appDefaults},
      {"/appSetting/recoveryStrategy", R"("restart")", Lands::appDefaults},
      {"/appSetting/locale", "5", Lands::appDefaults},
      {"/appSetting/dashboardWidgets", R"(["networkSpeed", "weather"])", Lands::widgetDefaults},
      {"/appSetting/dashboardWidgets", R"(["networkSpeed", 3])", Lands::widgetDefaults},
      {"/themeProps/themeMode", R"("dim")", Lands::themeDefaults},
      {"/themeProps/primaryColor", R"("red")", Lands::themeDefaults},
      {"/themeProps/textScale", "true", Lands::themeDefaults},
      {"/appSetting", R"("text")", Lands::raises},
      {"/themeProps", "[]", Lands::raises},
      {"/proxiesStyle/type", R"("grid")", Lands::raises},
      {"/networkProps/bypassDomain", R"("a.com")", Lands::raises},
      {"/vpnProps/accessControl/sort", R"("size")", Lands::raises},
      {"/windowProps/width", R"("wide")", Lands::raises},
      {"/currentProfileId", "7", Lands::raises},
      {"/overrideDns", R"("true")", Lands::raises},
      {"/dav/uri", "null", Lands::raises},
      {"/profiles/0/autoUpdateDuration", R"("1h")", Lands::raises},
      {"/hotKeyActions/0/action", R"("fly")", Lands::raises},
      {"/hotKeyActions/0/action", "null", Lands::raises},
      {"/scripts", R"({"id": "s"})", Lands::raises},
      {"/rules/0", R"("DOMAIN,a,DIRECT")", Lands::raises},
      {"/patchOrvexConfig/mode", R"("Rule")", Lands::raises},
  };
  // The two assertions below prove that the base differs from the defaults, which are autoRun
  // false and a dark theme. Otherwise a section that fell back would compare equal to one read as
  // stored.
  const Config base = Config::compatibleFromJson(Base());
  ASSERT_TRUE(base.appSetting().autoRun());
  ASSERT_EQ(base.themeProps().themeMode(), enums::ThemeMode::light);

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + c.value);
    // A fresh record per row keeps one replacement from leaking into the next. The pointer also
    // creates a member that Base() leaves out, such as /appSetting/locale.
    Json stored = Base();
    stored[Json::json_pointer(c.pointer)] = Json::parse(c.value);
    if (c.lands == Lands::raises) {
      EXPECT_THROW(Config::compatibleFromJson(stored), common::JsonReadError);
      continue;
    }
    Config read = Config::compatibleFromJson(stored);
    // The expectation starts as the stored sections and changes only where the row lands. For the
    // unknown card "weather" the whole list becomes the default one, losing the valid networkSpeed
    // choice, while autoRun stays true.
    AppSettingProps want_app = base.appSetting();
    ThemeProps want_theme = base.themeProps();
    if (c.lands == Lands::appDefaults) want_app = AppSettingProps();
    if (c.lands == Lands::widgetDefaults) want_app = want_app.copyWith({.dashboardWidgets = defaultDashboardWidgets()});
    if (c.lands == Lands::themeDefaults) want_theme = defaultThemeProps();
    EXPECT_EQ(read.appSetting(), want_app);
    EXPECT_EQ(read.themeProps(), want_theme);
    // Everything else is read as stored.
    EXPECT_EQ(read.copyWith({.appSetting = base.appSetting(), .themeProps = base.themeProps()}), base);
  }
}

TEST(ConfigReader, DefaultsAndNullRecoveryStrategy) {
  Config empty = Config::compatibleFromJson(J("{}"));
  EXPECT_EQ(empty, Config());
  EXPECT_EQ(empty.themeProps().primaryColor(), kDefaultPrimaryColor);
  EXPECT_EQ(empty.appSetting().dashboardWidgets().size(), 7u);
  EXPECT_EQ(empty.networkProps().bypassDomain().size(), 17u);
  EXPECT_EQ(empty.networkProps().bypassDomain().back(), "192.168.*");

  // An empty themeProps object is not the same as a missing one: it is read field by field and so
  // has no primary colour, whereas the missing section above gets the preset colour of a new
  // installation.
  Config themed = Config::compatibleFromJson(J(R"({"themeProps": {}})"));
  EXPECT_EQ(themed.themeProps().primaryColor(), std::nullopt);
  EXPECT_EQ(themed.themeProps().themeMode(), enums::ThemeMode::dark);
  EXPECT_EQ(themed.themeProps().schemeVariant(), enums::SchemeVariant::content);

  // autoRun staying true shows that a null strategy is accepted as the default. Had it counted as
  // an error, the whole section would have fallen back and autoRun would be false.
  Config nulls = Config::compatibleFromJson(J(R"({"appSetting": {"autoRun": true, "recoveryStrategy": null}})"));
  EXPECT_TRUE(nulls.appSetting().autoRun());
  EXPECT_EQ(nulls.appSetting().recoveryStrategy(), enums::RecoveryStrategy::compatible);
}

TEST(ConfigReader, WriterRoundTripAndKeyOrder) {
  Config read = Config::compatibleFromJson(Base());
  Json written = read.toJson();
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this passes only while the JSON type keeps insertion
  // order and the writer follows the declaration order.
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appSetting", "profiles", "hotKeyActions", "currentProfileId",
                                            "overrideDns", "dav", "networkProps", "vpnProps", "themeProps",
                                            "proxiesStyle", "windowProps", "patchOrvexConfig", "scripts", "rules"}));
  EXPECT_EQ(Config::compatibleFromJson(written), read);
  EXPECT_EQ(Config::compatibleFromJson(Config().toJson()), Config());
  EXPECT_EQ(written["windowProps"]["left"], nullptr);
  // The input holds the integer 900, but the field is a double, so it is written as a
  // floating-point number.
  EXPECT_TRUE(written["windowProps"]["width"].is_number_float());
  // Modifiers live in a std::set, so they come out in enum order, whatever order they were stored
  // in.
  EXPECT_EQ(written["hotKeyActions"][0]["modifiers"], J(R"(["alt", "shift"])"));
  EXPECT_EQ(read.currentProfile()->id(), "p1");
  // An id that matches no profile gives a null pointer, so callers must test the result before
  // using it.
  EXPECT_EQ(read.copyWith({.currentProfileId = "nobody"}).currentProfile(), nullptr);
  // The subscription token in a profile URL stays out of the text form.
  EXPECT_EQ(read.toString().find("token=T"), std::string::npos);
  EXPECT_NE(read.toString().find("https://s/***"), std::string::npos);
}

// The old layout kept access control beside vpnProps, with its switch in a separate key. The
// reader moves the object inside and turns isAccessControl into its enable field; dnsHijacking
// checks that the members already in vpnProps survive the move.
TEST(ConfigReader, LegacyFolding) {
  Json old = J(R"({"accessControl": {"mode": "acceptSelected", "acceptList": ["a"]}, "isAccessControl": true,
                   "vpnProps": {"dnsHijacking": true}})");
  Config folded = Config::compatibleFromJson(old);
  EXPECT_TRUE(folded.vpnProps().accessControl().enable());
  EXPECT_EQ(folded.vpnProps().accessControl().mode(), enums::AccessControlMode::acceptSelected);
  EXPECT_EQ(folded.vpnProps().accessControl().acceptList(), StringList{"a"});
  EXPECT_TRUE(folded.vpnProps().dnsHijacking());

  // Without "vpnProps" the old value is dropped; without "isAccessControl" it is off.
  EXPECT_EQ(Config::compatibleFromJson(J(R"({"accessControl": {"mode": "acceptSelected"}})")).vpnProps(), VpnProps());
  EXPECT_FALSE(Config::compatibleFromJson(J(R"({"accessControl": {"mode": "acceptSelected"}, "vpnProps": {}})"))
                   .vpnProps().accessControl().enable());
  // A malformed old value is skipped, not fatal.
  EXPECT_EQ(Config::compatibleFromJson(J(R"({"accessControl": "on", "vpnProps": {}})")).vpnProps(), VpnProps());

  Json scripts = J(R"({"scriptProps": {"scripts": [{"id": "1", "label": "a", "content": "x"}]}})");
  ASSERT_EQ(Config::compatibleFromJson(scripts).scripts().size(), 1u);
  // A "scripts" key that is present wins over scriptProps even when its list is empty.
  scripts["scripts"] = J(R"([])");
  EXPECT_TRUE(Config::compatibleFromJson(scripts).scripts().empty());
}

TEST(ConfigReader, Ipv6Migration) {
  // The three IPv6 switches start off, and overrideDns is set so that the comparison below also
  // notices an unrelated value being lost.
  Config off = Config::compatibleFromJson(
      J(R"({"vpnProps": {"ipv6": false}, "patchOrvexConfig": {"ipv6": false, "dns": {"ipv6": false}},
            "overrideDns": true})"));
  Config on = applyIpv6EnabledMigration(off);
  EXPECT_TRUE(on.vpnProps().ipv6());
  EXPECT_TRUE(on.patchOrvexConfig().ipv6());
  EXPECT_TRUE(on.patchOrvexConfig().dns().ipv6());
  // Exactly those three differ.
  Config back = on.copyWith({.vpnProps = on.vpnProps().copyWith({.ipv6 = false}),
                             .patchOrvexConfig = on.patchOrvexConfig().copyWith(
                                 {.ipv6 = false, .dns = on.patchOrvexConfig().dns().copyWith({.ipv6 = false})})});
  EXPECT_EQ(back, off);
  EXPECT_NE(on, off);
}

TEST(ConfigSections, WindowSizeDavThemeAndHotKeys) {
  // One dimension at or below 0 discards both, so 900 x 0 gives 680 x 580 and not 900 x 580.
  struct Size {
    double w, h, want_w, want_h;
  } sizes[] = {{0, 0, 680, 580}, {900, 0, 680, 580}, {900, 700, 900, 700}, {-5, 700, 680, 580}};
  for (const auto& s : sizes) {
    EXPECT_EQ(WindowProps({.width = s.w, .height = s.h}).size(), (WindowSize{s.want_w, s.want_h}));
  }

  // The password is read from the input but appears neither in the written JSON nor in the text
  // form, so whoever saves a DAV must store the password separately.
  DAV dav = DAV::fromJson(J(R"({"uri": "https://d", "user": "u", "password": "p@ss"})"));
  EXPECT_EQ(dav.fileName(), "backup.zip");
  EXPECT_EQ(dav.password(), "p@ss");
  EXPECT_FALSE(dav.toJson().contains("password"));
  EXPECT_EQ(dav.toString().find("p@ss"), std::string::npos);

  ThemeProps theme = defaultThemeProps();
  // An explicit empty optional clears the colour, while a change that does not mention it, as in
  // the next check, keeps it.
  EXPECT_EQ(theme.copyWith({.primaryColor = std::optional<std::int64_t>()}).primaryColor(), std::nullopt);
  EXPECT_EQ(theme.copyWith({.pureBlack = true}).primaryColor(), kDefaultPrimaryColor);
  // Only the named field changes: enable keeps its false beside the new scale of 1.3.
  ThemeProps scaled = theme.copyWithTextScale({.scale = 1.3});
  EXPECT_EQ(scaled.textScale(), TextScale({.enable = false, .scale = 1.3}));

  EXPECT_THROW(HotKeyAction::fromJson(J(R"({"key": 4})")), common::JsonReadError);
  EXPECT_EQ(HotKeyAction::fromJson(J(R"({"action": "view"})")).modifiers(), KeyboardModifiers());
  EXPECT_EQ(dashboardWidgetsSafeFormJson(nullptr), defaultDashboardWidgets());
  // A valid list is kept as it is, even with a single card; no defaults are merged in.
  Json one = J(R"(["memoryInfo"])");
  EXPECT_EQ(dashboardWidgetsSafeFormJson(&one), DashboardWidgets{DashboardWidget::memoryInfo});
}

}  // namespace
}  // namespace zup::models
