/*
 * Pins down the rules that decide when a state counts as changed. The bounded lists compare by
 * identity while other collections compare by value, and the AppState tests build on that by
 * adding through a handle and looking at the state. Further tables check the width limits of the
 * layout classes and which differences between two setup states call for a new setup. The last
 * test covers tuples, message ids and record defaults.
 */
#include "client/models/app_state.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zup::models {
namespace {

TEST(FixedList, DropsOldestAndHasIdentity) {
  FixedList<int> list(30);
  // The 31st item exceeds the capacity of 30 and pushes out the oldest, 1, so the list runs from 2
  // to 31.
  for (int i = 1; i <= 31; ++i) list.add(i);
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0], 2);
  EXPECT_EQ(list.list().back(), 31);

  std::vector<int> forty(40);
  for (int i = 0; i < 40; ++i) forty[i] = i;
  // Building from a longer vector keeps its tail: of 0 to 39 the first ten go, which leaves 10 in
  // front.
  FixedList<int> cut(30, forty);
  EXPECT_EQ(cut.size(), 30u);
  EXPECT_EQ(cut[0], 10);

  FixedList<int> same = list;  // the same list object
  // copyWith() makes a new list object over the same items. It is therefore unequal to list at
  // once, yet it sees the 32 added later.
  FixedList<int> copy = list.copyWith();
  EXPECT_EQ(same, list);
  EXPECT_NE(copy, list);
  list.add(32);
  EXPECT_EQ(copy.list().back(), 32);  // items are shared
  // A maximum of 0 means no limit here, so all forty items stay.
  EXPECT_EQ(FixedList<int>(0, forty).size(), 40u);
}

TEST(AppState, FreshValuesAndIdentityOfBoundedLists) {
  AppState s;
  EXPECT_EQ(s.coreStatus(), enums::CoreStatus::connecting);
  EXPECT_EQ(s.pageLabel(), enums::PageLabel::dashboard);
  EXPECT_EQ(s.runTime(), std::nullopt);
  EXPECT_EQ(s.requests().maxLength(), 1000u);
  EXPECT_EQ(s.logs().maxLength(), 1000u);
  EXPECT_EQ(s.traffics().maxLength(), 30u);

  AppState copy = s;
  EXPECT_EQ(copy, s);
  EXPECT_EQ(copy.hashCode(), s.hashCode());
  // Equal lines in a different bounded-list object make the states differ.
  FixedList<Log> other(1000);
  // A fresh state has no log lines, so both lists are empty and only their identity differs.
  for (const Log& l : s.logs().list()) other.add(l);
  EXPECT_NE(s.copyWith({.logs = other}), s);
  EXPECT_NE(s.copyWith({.logs = s.logs().copyWith()}), s);
  // Other collections compare by value.
  AppState a = s.copyWith({.delayMap = DelayMap{{"u", {{"p", 1}}}}});
  // This map is allocated apart from the one in a, so equality has to come from the items and not
  // from the shared pointer.
  AppState b = s.copyWith({.delayMap = DelayMap{{"u", {{"p", 1}}}}});
  EXPECT_EQ(a, b);
}

TEST(AppState, LogCapacityAfterAProfileChange) {
  AppState s;
  // A handle to the state's own list: the adds below show up in s without a copyWith. Lines "0" to
  // "1000" are 1001, so "0" drops out.
  FixedList<Log> logs = s.logs();
  for (int i = 0; i < 1001; ++i) logs.add(Log({.payload = std::to_string(i)}));
  EXPECT_EQ(s.logs().size(), 1000u);
  EXPECT_EQ(s.logs()[0].payload(), "1");
  // Replacing the list also replaces its capacity: 501 lines into 500 places again lose only "0".
  AppState changed = s.copyWith({.logs = FixedList<Log>(500)});
  FixedList<Log> fresh = changed.logs();
  for (int i = 0; i < 501; ++i) fresh.add(Log({.payload = std::to_string(i)}));
  EXPECT_EQ(changed.logs().size(), 500u);
  EXPECT_EQ(changed.logs()[0].payload(), "1");
}

TEST(AppState, ViewMode) {
  // The pairs 600/601 and 840/841 show that a width exactly on a limit belongs to the narrower
  // class.
  const std::pair<double, enums::ViewMode> cases[] = {
      {0, enums::ViewMode::mobile},    {600, enums::ViewMode::mobile},  {601, enums::ViewMode::laptop},
      {840, enums::ViewMode::laptop},  {841, enums::ViewMode::desktop},
      {std::numeric_limits<double>::quiet_NaN(), enums::ViewMode::desktop},
  };
  for (const auto& [width, want] : cases) {
    AppState s = AppState().copyWith({.viewSize = Size({.width = width, .height = 500})});
    EXPECT_EQ(s.viewMode(), want) << width;
  }
}

TEST(SetupState, NeedSetup) {
  Rule r1({.id = "1", .value = "DOMAIN,a.com,DIRECT"});
  Rule r2({.id = "2", .value = "DOMAIN,b.com,DIRECT"});
  SetupState base({.profileId = "p1",
                   .profileLastUpdateDate = 1000,
                   .overwriteType = enums::OverwriteType::standard,
                   .addedRules = {r1},
                   .scriptContent = "s1",
                   .overrideDns = false});
  Dns other_dns = Dns().copyWith({.listen = "127.0.0.1:53"});
  struct Case {
    const char* what;
    SetupState current;
    bool want;
  };
  // Each case is compared with base, which uses the standard type, so a new script counts only in
  // the row that also switches the type.
  const Case cases[] = {
      {"equal", base, false},
      {"profile", base.copyWith({.profileId = std::optional<std::string>("p2")}), true},
      {"update time", base.copyWith({.profileLastUpdateDate = std::optional<std::int64_t>(2000)}), true},
      {"rules", base.copyWith({.addedRules = std::vector<Rule>{r1, r2}}), true},
      {"script under standard", base.copyWith({.scriptContent = std::optional<std::string>("s2")}), false},
      {"type only", base.copyWith({.overwriteType = enums::OverwriteType::script}), false},
      {"type and script",
       base.copyWith({.overwriteType = enums::OverwriteType::script, .scriptContent = std::optional<std::string>("s2")}),
       true},
      {"dns while override off", base.copyWith({.dns = other_dns}), false},
      {"override switched", base.copyWith({.overrideDns = true}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.current.needSetup(base), c.want) << c.what;
  EXPECT_TRUE(base.needSetup(std::nullopt));

  // Under the script type the roles swap: dropping the rules changes nothing, while a new script
  // needs a setup.
  SetupState script = base.copyWith({.overwriteType = enums::OverwriteType::script});
  EXPECT_FALSE(script.copyWith({.addedRules = std::vector<Rule>{}}).needSetup(script));
  EXPECT_TRUE(script.copyWith({.scriptContent = std::optional<std::string>("s3")}).needSetup(script));
  SetupState dns_on = base.copyWith({.overrideDns = true});
  EXPECT_TRUE(dns_on.copyWith({.dns = other_dns}).needSetup(dns_on));
  // base never set dns, so assigning a default Dns gives an equal value and no setup, even with
  // the override on.
  EXPECT_FALSE(dns_on.copyWith({.dns = Dns()}).needSetup(dns_on));
}

TEST(ViewRecords, TuplesAndMessages) {
  std::vector<int> list1{2}, list2{2};
  VM2<int, std::vector<int>> a{1, list1}, b{1, list2};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  EXPECT_EQ(a.toString(), "VM2<int, List<int>>(a: 1, b: [2])");
  VM5<int, int, int, int, int> ports{7890, 0, 0, 0, 0};
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  EXPECT_NE(ports, (VM5<int, int, int, int, int>{7890, 1, 0, 0, 0}));

  CommonMessage m = CommonMessage::create("saved");
  EXPECT_EQ(m.duration(), std::chrono::seconds(3));
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(m.id().size(), 36u);
  EXPECT_NE(m.id(), CommonMessage::create("saved").id());

  ProxiesListHeaderSelectorState header;
  EXPECT_EQ(header.currentIndex(), -1);
  NavigationItem item({.icon = "dashboard", .label = enums::PageLabel::proxies, .builder = "qrc:/Proxies.qml",
                       .modes = {enums::NavigationItemMode::desktop}});
  EXPECT_EQ(item, item.copyWith({}));
  EXPECT_EQ(TrayState().copyWith({.port = 7890}).port(), 7890);
  EXPECT_EQ(ProxyState({.bassDomain = {"localhost"}}).bassDomain(), StringList{"localhost"});
}

}  // namespace
}  // namespace zup::models
