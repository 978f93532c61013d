/*
 * Checks the settings model against two stores. The fixture runs it over a memory store that logs
 * updates, so a test can compare the stored record, the number of writes and the signals of the
 * cells; the last test uses the store behind the notifiers and looks at the global configuration.
 * Several tests keep the record from before a write, build the wanted one with copyWith and
 * compare the two whole, which also catches a member changed by accident. Refusals are checked by
 * the false result together with a write count that did not move.
 */
#include "client/views/config/settings_model.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"
#include "client/theme/texts.h"

namespace zup::config {
namespace settings_model_test {

using models::OrvexConfig;

// A model over a memory store, which records every write.
class Settings : public ::testing::Test {
 public:
  Settings() { model.setStore(&store); }
  SettingCell* cell(const char* key) { return qobject_cast<SettingCell*>(model.cell(QString::fromLatin1(key))); }
  // Needs at least one logged update, since constLast may not be called on an empty list. For a
  // record the logged value is a map under its JSON names, such as "log-level".
  QVariantMap lastValue() const { return store.updates().constLast().toMap().value(QStringLiteral("value")).toMap(); }
  QString lastSource() const { return store.updates().constLast().toMap().value(QStringLiteral("source")).toString(); }

  // Declared before the model and so destroyed after it; the model never outlives the store it is
  // connected to.
  MemorySettingsStore store;
  SettingsModel model;
};

TEST_F(Settings, SwitchesThatStandForAChoice) {
  struct Case {
    const char* key;
    bool on;
    const char* jsonKey;
    const char* want;
  };
  // The order matters: each case flips what the one before it, or the fresh configuration, left
  // behind. A cell that failed to refresh would therefore show the wrong value.
  const Case cases[] = {
      {"findProcess", false, "find-process-mode", "off"},
      {"findProcess", true, "find-process-mode", "always"},
      {"geodataLoader", false, "geodata-loader", "standard"},
      {"geodataLoader", true, "geodata-loader", "memconservative"},
      {"externalController", true, "external-controller", "127.0.0.1:9090"},
      {"externalController", false, "external-controller", ""},
  };
  // A fresh configuration shows the low-memory loader on and the process lookup on.
  EXPECT_EQ(cell("geodataLoader")->value(), QVariant(true));
  EXPECT_EQ(cell("findProcess")->value(), QVariant(true));
  EXPECT_EQ(cell("externalController")->value(), QVariant(false));
  for (const auto& c : cases) {
    ASSERT_TRUE(model.write(QString::fromLatin1(c.key), c.on)) << c.key;
    // Looks at the stored text and not only at the switch, since a getter and setter that were
    // wrong in the same way would still agree with each other.
    EXPECT_EQ(lastValue().value(QString::fromLatin1(c.jsonKey)).toString(), QString::fromLatin1(c.want)) << c.key << c.on;
    EXPECT_EQ(cell(c.key)->value(), QVariant(c.on)) << c.key;
  }
}

// Four writes in a row must add up to one copyWith with four members. A setter that started from
// an old or default record would lose the earlier writes.
TEST_F(Settings, EachWriteReplacesOnlyItsMember) {
  const OrvexConfig before = store.orvex();
  ASSERT_TRUE(model.write(QStringLiteral("allowLan"), true));
  ASSERT_TRUE(model.write(QStringLiteral("logLevel"), QStringLiteral("debug")));
  ASSERT_TRUE(model.write(QStringLiteral("keepAliveInterval"), QStringLiteral("0")));
  ASSERT_TRUE(model.write(QStringLiteral("hosts"), QVariantList{QVariantMap{{"key", "a.lan"}, {"value", "10.0.0.1, 10.0.0.2"}},
                                                                QVariantMap{{"key", "b.lan"}, {"value", "10.0.0.3"}}}));
  const OrvexConfig want = before.copyWith({.allowLan = true,
                                            .logLevel = enums::LogLevel::debug,
                                            .keepAliveInterval = 0,
                                            .hosts = models::OrderedStringMap{{"a.lan", "10.0.0.1, 10.0.0.2"}, {"b.lan", "10.0.0.3"}}});
  // The interval was written as the text "0" and must arrive as the number 0. The host value with
  // a comma stays one text and is not split.
  EXPECT_EQ(store.orvex(), want);
  EXPECT_EQ(store.updateCount(), 4);
}

TEST_F(Settings, RefusedAndAbsentValuesStoreNothing) {
  struct Case {
    const char* key;
    QVariant value;
  };
  const Case cases[] = {
      {"allowLan", QVariant()},                         // a dismissed dialog
      {"allowLan", QStringLiteral("true")},              // not a switch value
      {"logLevel", QStringLiteral("verbose")},           // not a level
      {"dns.enhancedMode", QStringLiteral("fake-ip")},   // the engine's text, not the name
      {"keepAliveInterval", QStringLiteral("-5")},
      {"keepAliveInterval", QStringLiteral("")},
      {"keepAliveInterval", QStringLiteral("1a")},
      {"testUrl", QStringLiteral("www.example.com")},
      {"testUrl", QStringLiteral("HTTPS://example.com")},
      {"dns.listen", QStringLiteral("")},
      {"dns.nameserver", QStringLiteral("8.8.8.8")},     // a text where a list belongs
      {"mixedPort", 7891},                               // written only through the ports dialog
      {"ready", true},                                   // read only
      {"noSuchKey", true},
  };
  // The cases take different ways out of write: an absent value, a wrong type, a failed check, a
  // key with no setter and a key that is not in the table.
  for (const auto& c : cases) EXPECT_FALSE(model.write(QString::fromLatin1(c.key), c.value)) << c.key;
  // The false results alone would not show that nothing was stored, so the count is checked as
  // well.
  EXPECT_EQ(store.updateCount(), 0);
}

// The check looks at how the text starts and not at whether it is a usable address; the blank
// inside this one does no harm.
TEST_F(Settings, TestUrlTakesAnyTextAfterAScheme) {
  ASSERT_TRUE(model.write(QStringLiteral("testUrl"), QStringLiteral("ftp://anything goes")));
  EXPECT_EQ(lastSource(), QStringLiteral("app"));
  EXPECT_EQ(store.app().testUrl(), "ftp://anything goes");
  EXPECT_EQ(model.check(QStringLiteral("testUrl"), QStringLiteral("example.com")),
            theme::lookupText(QStringLiteral("urlTip"), {theme::lookupText(QStringLiteral("testUrl"))}));
}

TEST_F(Settings, FilterEditKeepsEveryOtherField) {
  const models::Dns before = store.orvex().dns();
  // A QStringList is taken as a list here, while other tests pass a QVariantList.
  ASSERT_TRUE(model.write(QStringLiteral("fallbackFilter.domain"), QStringList{"+.example.com", "+.example.org"}));
  const models::Dns want =
      before.copyWith({.fallbackFilter = before.fallbackFilter().copyWith({.domain = models::StringList{"+.example.com", "+.example.org"}})});
  EXPECT_EQ(store.orvex().dns(), want);
  // Putting the old dns back must give a default record, which shows that nothing outside dns was
  // touched.
  EXPECT_EQ(store.orvex().copyWith({.dns = before}), OrvexConfig());
}

TEST_F(Settings, DnsOptionEditKeepsEveryOtherField) {
  const models::Dns before = store.orvex().dns();
  // Uses the [key, value] pair form; the hosts test above uses entries with "key" and "value".
  ASSERT_TRUE(model.write(QStringLiteral("dns.nameserverPolicy"), QVariantList{QVariantList{"+.lan", "system"}}));
  EXPECT_EQ(store.orvex().dns(), before.copyWith({.nameserverPolicy = models::OrderedStringMap{{"+.lan", "system"}}}));
  ASSERT_TRUE(model.write(QStringLiteral("dns.enhancedMode"), QStringLiteral("redirHost")));
  EXPECT_EQ(store.orvex().dns().enhancedMode(), enums::DnsMode::redirHost);
  EXPECT_EQ(store.orvex().dns().fallbackFilter(), before.fallbackFilter());
  // An empty list is stored as an empty list.
  ASSERT_TRUE(model.write(QStringLiteral("dns.fallback"), QVariantList{}));
  EXPECT_TRUE(store.orvex().dns().fallback().empty());
}

// Names are what the screens exchange with the model, so the cell shows "fakeIp" and the options
// list the same spelling. The lists also pin the order.
TEST_F(Settings, DnsModeShowsTheName) {
  EXPECT_EQ(cell("dns.enhancedMode")->value(), QVariant(QStringLiteral("fakeIp")));
  EXPECT_EQ(model.options(QStringLiteral("dns.enhancedMode")),
            (QStringList{"normal", "fakeIp", "redirHost", "hosts"}));
  EXPECT_EQ(model.options(QStringLiteral("tun.stack")), (QStringList{"gvisor", "system", "mixed"}));
  EXPECT_EQ(model.options(QStringLiteral("mode")), (QStringList{"rule", "global"}));
}

TEST_F(Settings, GatedSwitches) {
  struct Case {
    const char* stage;
    bool written;
  };
  const Case cases[] = {{"unauthenticated", false}, {"syncing", false}, {"ready", true}};
  for (const auto& c : cases) {
    store.setStageName(QString::fromLatin1(c.stage));
    // Clears the log so that the count below belongs to this stage alone. The spy is made inside
    // the loop for the same reason.
    store.clearUpdates();
    QSignalSpy hints(&model, &SettingsModel::preReadyHintRequested);
    // The value comes from the same cell in each round, so this also shows that a change of stage
    // reaches a cell made earlier.
    const bool ready = cell("ready")->value().toBool();
    EXPECT_EQ(ready, c.written) << c.stage;
    for (const char* key : {"systemProxy", "tun.enable", "vpn.systemProxy"}) {
      const bool before = model.read(QString::fromLatin1(key)).toBool();
      // Writes the opposite of the present value, so a write that slipped past the gate would show
      // in the read that follows.
      EXPECT_EQ(model.writeGated(QString::fromLatin1(key), !before, ready), c.written) << c.stage << key;
      EXPECT_EQ(model.read(QString::fromLatin1(key)).toBool(), c.written ? !before : before) << c.stage << key;
    }
    EXPECT_EQ(store.updateCount(), c.written ? 3 : 0) << c.stage;
    // An assertion that stops the test, because hints.front() below needs at least one entry.
    ASSERT_EQ(hints.count(), c.written ? 0 : 3) << c.stage;
    if (!c.written) {
      EXPECT_EQ(hints.front().front().toString(), preReadyHint());
    }
  }
}

TEST_F(Settings, QuickSwitchWritesWhileTheGatedItemRefuses) {
  // Signed out: the TUN item of the sheet refuses, the card's switch writes at once.
  EXPECT_FALSE(model.writeGated(QStringLiteral("tun.enable"), true, cell("ready")->value().toBool()));
  EXPECT_FALSE(store.orvex().tun().enable());
  EXPECT_TRUE(model.write(QStringLiteral("tun.enable"), true));
  EXPECT_TRUE(store.orvex().tun().enable());
  // Comparing the whole Tun record shows that stack and the other members kept their defaults.
  EXPECT_EQ(store.orvex().tun(), models::Tun().copyWith({.enable = true}));
}

TEST_F(Settings, CellsChangeOnlyForTheirOwnValue) {
  SettingCell* mode = cell("mode");
  SettingCell* port = cell("mixedPort");
  SettingCell* lan = cell("allowLan");
  // The spies are made after the cells, so the first fill of a cell is not counted.
  QSignalSpy modeChanges(mode, &SettingCell::valueChanged);
  QSignalSpy portChanges(port, &SettingCell::valueChanged);
  QSignalSpy lanChanges(lan, &SettingCell::valueChanged);
  // All three cells read from the same section as logLevel and are read again after this write,
  // but their values stay equal and they must not signal.
  ASSERT_TRUE(model.write(QStringLiteral("logLevel"), QStringLiteral("info")));
  ASSERT_TRUE(model.submitPorts({"7891", "0", "0", "0", "0"}, false));
  EXPECT_EQ(modeChanges.count(), 0);
  EXPECT_EQ(lanChanges.count(), 0);
  // Two writes to the section, but one signal: only the second changed the mixed port.
  EXPECT_EQ(portChanges.count(), 1);
  EXPECT_EQ(port->value().toLongLong(), 7891);
  ASSERT_TRUE(model.changeMode(QStringLiteral("global")));
  EXPECT_EQ(modeChanges.count(), 1);
  EXPECT_EQ(mode->value(), QVariant(QStringLiteral("global")));
  // The same cell object each time: rows bind it once.
  EXPECT_EQ(model.cell(QStringLiteral("mode")), mode);
}

TEST_F(Settings, ModeChangesGoOnlyThroughTheController) {
  // A preset does not count as a write, as the count of 0 further down shows.
  store.preset(QStringLiteral("orvex"), {{"mode", "direct"}});
  EXPECT_EQ(cell("mode")->value(), QVariant(QStringLiteral("direct")));
  EXPECT_FALSE(model.changeMode(QVariant()));
  EXPECT_FALSE(model.changeMode(QStringLiteral("sideways")));
  EXPECT_EQ(store.updateCount(), 0);
  ASSERT_TRUE(model.changeMode(QStringLiteral("rule")));
  ASSERT_TRUE(model.changeMode(QStringLiteral("rule")));  // a tap on the selected row asks again
  ASSERT_EQ(store.updateCount(), 2);
  EXPECT_EQ(lastSource(), QStringLiteral("mode"));
  // A mode change is logged with the plain name as its value and not with a record, so lastValue
  // does not fit here.
  EXPECT_EQ(store.updates().constLast().toMap().value(QStringLiteral("value")).toString(), QStringLiteral("rule"));
}

TEST_F(Settings, PortsDialog) {
  store.preset(QStringLiteral("orvex"), {{"mixed-port", 7891}, {"socks-port", 7892}, {"log-level", "debug"}});
  // The SOCKS port lands at index 2, after port, whatever the order in the preset.
  EXPECT_EQ(model.portTexts(), (QStringList{"7891", "0", "7892", "0", "0"}));
  store.clearUpdates();
  // The mixed port conflicts with the hidden SOCKS port: nothing is written.
  EXPECT_FALSE(model.submitPorts({"7892", "0", "7892", "0", "0"}, false));
  EXPECT_EQ(model.portError(0, {"7892", "0", "7892", "0", "0"}), theme::lookupText(QStringLiteral("portConflictTip")));
  // A hidden field typed while shown and left unparsable blocks the submit.
  EXPECT_FALSE(model.submitPorts({"7890", "80a", "7892", "0", "0"}, false));
  // Covers both refusals above: one for a conflict, one for a text that does not parse.
  EXPECT_EQ(store.updateCount(), 0);
  // One write with all five, hidden ones as they stand; the rest of the record kept.
  ASSERT_TRUE(model.submitPorts({"7893", "8080", "7892", "0", "0"}, false));
  ASSERT_EQ(store.updateCount(), 1);
  OrvexConfig c = store.orvex();
  // 8080 is stored as port although expanded was false, so a hidden field that parses is written
  // as typed.
  EXPECT_EQ((std::array{c.mixedPort(), c.port(), c.socksPort(), c.redirPort(), c.tproxyPort()}),
            (std::array<std::int64_t, 5>{7893, 8080, 7892, 0, 0}));
  EXPECT_EQ(c.logLevel(), enums::LogLevel::debug);
  model.resetPorts();
  ASSERT_EQ(store.updateCount(), 2);
  c = store.orvex();
  EXPECT_EQ((std::array{c.mixedPort(), c.port(), c.socksPort(), c.redirPort(), c.tproxyPort()}),
            (std::array<std::int64_t, 5>{7890, 0, 0, 0, 0}));
  // The reset touches the five ports and leaves the log level from the preset alone.
  EXPECT_EQ(c.logLevel(), enums::LogLevel::debug);
}

TEST_F(Settings, NetworkAndVpnSettings) {
  ASSERT_TRUE(model.write(QStringLiteral("bypassDomain"), QVariantList{}));
  EXPECT_TRUE(store.network().bypassDomain().empty());
  ASSERT_TRUE(model.write(QStringLiteral("tun.stack"), QStringLiteral("gvisor")));
  ASSERT_TRUE(model.write(QStringLiteral("tun.stack"), QStringLiteral("gvisor")));  // the same again is written
  // One write for the domains and two for the stack: an equal value is not skipped.
  EXPECT_EQ(store.updateCount(), 3);
  const models::VpnProps vpn = store.vpn();
  ASSERT_TRUE(model.write(QStringLiteral("vpn.enable"), false));
  EXPECT_EQ(store.vpn(), vpn.copyWith({.enable = false}));
  ASSERT_TRUE(model.write(QStringLiteral("appendSystemDns"), true));
  EXPECT_TRUE(store.network().appendSystemDns());
  ASSERT_TRUE(model.write(QStringLiteral("overrideDns"), true));
  EXPECT_TRUE(store.overrideDns());
}

// The program's store: writes reach the notifiers and the settings they mirror into.
TEST(ContainerSettings, WritesThroughTheNotifiers) {
  testing::FakeClock clock;
  state::GlobalState global(state::GlobalStateOptions{});
  global.setConfig(models::Config());
  global.setAppState(models::AppState());
  providers::Container container(global, &clock);
  // Declared before the store, whose callback holds a reference to it, so it is destroyed later.
  std::vector<enums::Mode> modes;
  ContainerSettingsStore store(container, [&](enums::Mode m) { modes.push_back(m); });
  SettingsModel model;
  model.setStore(&store);
  auto* lan = qobject_cast<SettingCell*>(model.cell(QStringLiteral("allowLan")));
  auto* bypass = qobject_cast<SettingCell*>(model.cell(QStringLiteral("bypassDomain")));
  QSignalSpy lanChanges(lan, &SettingCell::valueChanged);
  QSignalSpy bypassChanges(bypass, &SettingCell::valueChanged);

  ASSERT_TRUE(model.write(QStringLiteral("allowLan"), true));
  EXPECT_TRUE(global.config().patchOrvexConfig().allowLan());
  EXPECT_EQ(lanChanges.count(), 1);
  // The two cells belong to different sections, and a write to one must leave the other silent.
  EXPECT_EQ(bypassChanges.count(), 0);
  ASSERT_TRUE(model.write(QStringLiteral("bypassDomain"), QStringList{"localhost"}));
  EXPECT_EQ(global.config().networkProps().bypassDomain(), models::StringList{"localhost"});
  ASSERT_TRUE(model.write(QStringLiteral("testUrl"), QStringLiteral("http://check.example/204")));
  EXPECT_EQ(global.config().appSetting().testUrl(), "http://check.example/204");
  ASSERT_TRUE(model.write(QStringLiteral("vpn.systemProxy"), false));
  EXPECT_FALSE(global.config().vpnProps().systemProxy());
  ASSERT_TRUE(model.write(QStringLiteral("overrideDns"), true));
  EXPECT_TRUE(global.config().overrideDns());
  // Signed out: not ready.
  EXPECT_EQ(model.read(QStringLiteral("ready")), QVariant(false));
  ASSERT_TRUE(model.changeMode(QStringLiteral("global")));
  // The mode goes to the callback given to the store, exactly once, and the test reads it from
  // there.
  EXPECT_EQ(modes, std::vector<enums::Mode>{enums::Mode::global});
}

}  // namespace settings_model_test
}  // namespace zup::config
