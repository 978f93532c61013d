/*
 * Checks the dashboard's rules by direct calls, mostly as small tables that print the failing
 * input or name. Both the enum-based functions and the name-based `DashboardLogic` statics that
 * wrap them for QML are exercised. The refresh cycle runs on a fake clock against a fake core that
 * holds its answers back, so each stage of a reading can be observed in turn. Only the last test
 * touches the process-wide shared value.
 */
#include "client/views/dashboard/dashboard_logic.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/testing/fake_clock.h"
#include "client/views/dashboard/dashboard_types.h"

namespace zup::dashboard {
namespace {

using W = enums::DashboardWidget;

TEST(DashboardLogic, ColumnsAndSpacing) {
  struct Case {
    double width;
    int columns;
  };
  // The widths sit on both sides of the 560, 840 and 1120 steps: 560 / 280 is exactly 2 and gives
  // 4 x 2 = 8 columns, while 561 rounds up to 3 and gives 12.
  const Case cases[] = {{0, 8}, {400, 8}, {560, 8}, {561, 12}, {800, 12}, {840, 12}, {841, 16}, {1120, 16}, {1121, 20}};
  for (const Case& c : cases) EXPECT_EQ(dashboardColumns(c.width), c.columns) << c.width;
  EXPECT_DOUBLE_EQ(dashboardSpacing(1), 14);
  // Only half of the extra text scale reaches the layout: scale 2 gives the factor (2 - 1) x 0.5 +
  // 1 = 1.5, so 14 becomes 21 and the two-row height below goes from 176 to 264.
  EXPECT_DOUBLE_EQ(dashboardSpacing(2), 21);
  EXPECT_DOUBLE_EQ(widgetHeight(1, 1), 80);
  EXPECT_DOUBLE_EQ(widgetHeight(2, 1), 176);
  EXPECT_DOUBLE_EQ(widgetHeight(2, 2), 264);
}

TEST(DashboardLogic, ShownAndAddableTiles) {
  EXPECT_EQ(currentPlatform(), SupportPlatform::Windows);
  EXPECT_STREQ(platformText(currentPlatform()), "SupportPlatform.Windows");
  EXPECT_EQ(tileSpec(W::networkSpeed).span, 8);
  EXPECT_EQ(tileSpec(W::outboundModeV2).span, 8);
  EXPECT_EQ(tileSpec(W::memoryInfo).span, 4);
  // A stored vpnButton stays stored but is not shown on this client, nor offered.
  const std::vector<W> stored{W::memoryInfo, W::vpnButton, W::networkSpeed};
  EXPECT_EQ(shownWidgets(stored, SupportPlatform::Windows), (std::vector<W>{W::memoryInfo, W::networkSpeed}));
  EXPECT_EQ(shownWidgets(stored, SupportPlatform::Android), stored);
  const auto addable = addableWidgets({W::memoryInfo, W::networkSpeed}, SupportPlatform::Windows);
  EXPECT_EQ(addable, (std::vector<W>{W::outboundModeV2, W::outboundMode, W::trafficUsage, W::networkDetection,
                                     W::tunButton, W::systemProxyButton, W::intranetIp}));
  // Everything offered is shown: nothing left to add.
  std::vector<W> all;
  for (const auto& t : dashboardTiles()) all.push_back(t.widget);
  EXPECT_TRUE(addableWidgets(all, SupportPlatform::Windows).empty());
  // Here the filtered list goes in: a tile the platform does not offer must not come back as
  // addable just because it is missing from the shown list.
  EXPECT_EQ(addableWidgets(shownWidgets(all, SupportPlatform::Windows), SupportPlatform::Windows).size(), 0u);
}

TEST(DashboardLogic, StoredListFromTheSetting) {
  const QStringList defaults{"networkSpeed", "systemProxyButton", "tunButton", "outboundMode",
                             "networkDetection", "trafficUsage", "intranetIp"};
  struct Case {
    const char* name;
    QVariant setting;
    QStringList want;
  };
  // One bad entry rejects the whole list, so networkSpeed is not kept on its own beside weather or
  // 3. An empty list is a valid choice and must stay distinct from a missing setting.
  const Case cases[] = {
      {"kept as stored", QVariantList{"memoryInfo", "vpnButton"}, {"memoryInfo", "vpnButton"}},
      {"unknown name gives the defaults", QVariantList{"networkSpeed", "weather"}, defaults},
      {"not a name gives the defaults", QVariantList{"networkSpeed", 3}, defaults},
      {"not a list gives the defaults", QVariant(QStringLiteral("networkSpeed")), defaults},
      {"missing gives the defaults", QVariant(), defaults},
      {"empty stays empty", QVariantList{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DashboardLogic::storedWidgets(c.setting), c.want) << c.name;
  EXPECT_EQ(DashboardLogic::shownWidgets({"memoryInfo", "vpnButton"}), QStringList{"memoryInfo"});
}

TEST(DashboardLogic, TrafficTexts) {
  struct Case {
    double bytes;
    const char* value;
    const char* unit;
  };
  // Each unit is one division by 1024, so 1023 stays in B and 1536 becomes 1.5 KB. Whole results
  // carry no decimals.
  const Case cases[] = {
      {0, "0", "B"},         {1023, "1023", "B"},      {1024, "1", "KB"},
      {1536, "1.5", "KB"},   {12.0 * 1024 * 1024, "12", "MB"},
      {1024.0 * 1024 * 1024 * 1024, "1", "TB"},
      // Beyond a petabyte it stays in TB: at most four divisions.
      {2048.0 * 1024 * 1024 * 1024 * 1024, "2048", "TB"},
  };
  for (const Case& c : cases) {
    const TrafficText t = trafficText(c.bytes);
    EXPECT_EQ(t.value, c.value) << c.bytes;
    EXPECT_EQ(t.unit, c.unit) << c.bytes;
  }
  EXPECT_EQ(speedText(1536, 0), "\u2191 1.5KB/s   \u2193 0B/s");
  EXPECT_EQ(speedText(0, 0), "\u2191 0B/s   \u2193 0B/s");
}

TEST(DashboardLogic, CountryFlags) {
  struct Case {
    QString code;
    QString want;
  };
  // Each upper-cased character moves by the distance from 'A' (0x41) to U+1F1E6. For "1a" that
  // takes '1' (0x31) to U+1F1D6, 16 below the first indicator, and 'A' to U+1F1E6 itself.
  const Case cases[] = {
      {"us", QString::fromUtf8("\U0001F1FA\U0001F1F8")},
      {"JP", QString::fromUtf8("\U0001F1EF\U0001F1F5")},
      {"", ""},
      {"USA", "USA"},
      {"usa", "usa"},  // unchanged, not upper-cased
      {"u", "u"},
      // No check that the characters are letters.
      {"1a", QString::fromUcs4(U"\U0001F1D6\U0001F1E6")},
  };
  for (const Case& c : cases) EXPECT_EQ(countryCodeToEmoji(c.code), c.want) << c.code.toStdString();
}

TEST(DashboardLogic, SideWidthIsZeroInMobile) {
  EXPECT_EQ(sideWidth(true, 500, 412), 0);
  EXPECT_EQ(sideWidth(false, 900, 812), 88);
  // A page area wider than the view would leave 900 - 950 = -50, which is held at 0.
  EXPECT_EQ(sideWidth(false, 900, 950), 0);
}

TEST(DashboardLogic, StartButtonFaces) {
  struct Case {
    QVariantMap state;
    bool running;
    const char* kind;
    const char* key;
    const char* text;
  };
  // Unauthenticated rows all give the login face, and the error kind changes only the text. While
  // syncing, subscriptionInvalid wins with or without hasError, but the network and profile errors
  // need hasError to leave the progress face. The failure count is part of the error key, so a
  // repeated failure gives a new key.
  const Case cases[] = {
      {{{"stage", "ready"}}, false, "startStop", "ready-false", "start"},
      {{{"stage", "ready"}}, true, "startStop", "ready-true", "stop"},
      {{{"stage", "unauthenticated"}, {"errorKind", "networkTransient"}}, false, "login", "login",
       "startButtonLoginToConnect"},
      {{{"stage", "unauthenticated"}, {"errorKind", "profileMalformed"}}, false, "login", "login",
       "startButtonLoginToConnect"},
      {{{"stage", "unauthenticated"}, {"errorKind", "authInvalid"}}, false, "login", "login", "startButtonAuthExpired"},
      {{{"stage", "syncing"}, {"errorKind", "subscriptionInvalid"}, {"hasError", true}}, false, "subscriptionInvalid",
       "sub-invalid", "startButtonSubscriptionExpired"},
      {{{"stage", "syncing"}, {"errorKind", "subscriptionInvalid"}}, false, "subscriptionInvalid", "sub-invalid",
       "startButtonSubscriptionExpired"},
      {{{"stage", "syncing"}, {"errorKind", "networkTransient"}, {"hasError", true}, {"failureCount", 2}}, false, "error",
       "err-networkTransient-2", "startButtonErrorNetwork"},
      {{{"stage", "syncing"}, {"errorKind", "profileMalformed"}, {"hasError", true}, {"failureCount", 1}}, false,
       "error", "err-profileMalformed-1", "startButtonErrorProfile"},
      // An error without a retry shows progress.
      {{{"stage", "syncing"}, {"errorKind", "networkTransient"}, {"hasError", false}}, false, "progress",
       "prog-null", "startButtonSyncingSubscription"},
      {{{"stage", "syncing"}, {"phase", "profile"}}, false, "progress", "prog-profile", "startButtonSyncingProfile"},
      {{{"stage", "syncing"}, {"phase", "subscription"}}, false, "progress", "prog-subscription",
       "startButtonSyncingSubscription"},
  };
  for (const Case& c : cases) {
    const QVariantMap face = DashboardLogic::startButtonFace(c.state, c.running);
    const std::string what = c.key;
    EXPECT_EQ(face.value("kind").toString(), c.kind) << what;
    EXPECT_EQ(face.value("key").toString(), c.key) << what;
    EXPECT_EQ(face.value("text").toString(), c.text) << what;
  }
  EXPECT_EQ(DashboardLogic::startButtonFace({{"stage", "syncing"}, {"errorKind", "authInvalid"}, {"hasError", true}},
                                            false)
                .value("semantics")
                .toString(),
            "startButtonErrorSemantics");
}

TEST(DashboardLogic, ResidentMemoryFromStatm) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("statm").toStdString();
  // Only the second field counts: 25 resident pages times the page size, which is asked of the
  // system because it differs between machines.
  std::ofstream(path) << "1000 25 3 4 0 5 0\n";
  EXPECT_EQ(residentBytes(path), 25 * ::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(residentBytes(dir.filePath("missing").toStdString()), 0);
  EXPECT_GT(residentBytes(), 0) << "this process has resident pages";
}

// A core whose answers the test hands out by itself, so a reading can be in flight.
struct FakeCoreMemory {
  bool connected = true;
  std::vector<std::function<void(std::int64_t)>> pending;
  int asked = 0;
  // The lambdas keep a pointer to this object, so it must outlive the cycles built from them;
  // `own` is copied.
  MemorySources sources(std::int64_t own) {
    return {.resident = [own] { return own; },
            .coreConnected = [this] { return connected; },
            .coreMemory =
                [this](std::function<void(std::int64_t)> done) {
                  ++asked;
                  pending.push_back(std::move(done));
                },
            .requestGc = [] {}};
  }
  // Needs at least one waiting callback, since front() on an empty vector is undefined. The
  // callback is moved out and erased before it runs, so a question asked from inside it would join
  // a consistent queue.
  void answer(std::int64_t bytes) {
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(bytes);
  }
};

TEST(DashboardLogic, MemoryCycleSharesOneValueAndStopsWithItsCard) {
  testing::FakeClock clock;
  MemoryValue value;
  FakeCoreMemory core;
  auto a = std::make_unique<MemoryCycle>(value, core.sources(1000), &clock);
  auto b = std::make_unique<MemoryCycle>(value, core.sources(1000), &clock);
  a->read();
  b->read();
  EXPECT_EQ(core.asked, 2);
  // Answers go out in the order of asking, so this one ends a's reading: 1000 own bytes + 500 from
  // the core.
  core.answer(500);
  EXPECT_EQ(value.value(), 1500);
  core.answer(700);
  // Both cards show the one value: the last reading.
  EXPECT_EQ(value.value(), 1700);
  EXPECT_TRUE(a->timerPending());
  EXPECT_TRUE(b->timerPending());
  EXPECT_EQ(clock.pendingTimers(), 2);
  // A one-shot 2 s timer: nothing is read before it fires.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(core.asked, 2);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(core.asked, 4);
  EXPECT_EQ(clock.pendingTimers(), 0) << "no new timer while a reading is in flight";
  // Card a goes away while its reading is in flight: the value is stored, no timer armed.
  a.reset();
  core.answer(10);
  EXPECT_EQ(value.value(), 1010);
  EXPECT_EQ(clock.pendingTimers(), 0);
  core.answer(20);
  EXPECT_EQ(value.value(), 1020);
  EXPECT_EQ(clock.pendingTimers(), 1);
  // Without the core link, the client's memory alone, with no question to the core.
  core.connected = false;
  clock.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(core.asked, 4);
  // The reading finishes inside the advance, with no answer to wait for, and arms the timer that
  // the final reset must cancel.
  EXPECT_EQ(value.value(), 1000);
  // Removing the last card cancels its pending timer.
  b.reset();
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(DashboardLogic, MemorySourceFollowsTheSharedValue) {
  MemoryInfoSource one, two;
  int changes = 0;
  QObject::connect(&two, &MemoryInfoSource::valueChanged, [&] { ++changes; });
  // The shared value signals only on a change, so the expected count of 1 relies on it not already
  // holding 4096.
  sharedMemoryValue().set(4096);
  EXPECT_EQ(one.value(), 4096);
  EXPECT_EQ(two.value(), 4096);
  EXPECT_EQ(changes, 1);
  // Switching on creates the cycle at once but only queues its first reading; with no turn of the
  // event loop before the switch-off, that reading does not run here.
  one.setActive(true);
  EXPECT_TRUE(one.active());
  one.setActive(false);
  EXPECT_FALSE(one.active());
}

}  // namespace
}  // namespace zup::dashboard
