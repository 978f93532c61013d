#include "client/views/proxies/proxies_view_model.h"

#include <filesystem>

#include <QSignalSpy>

#include "client/controller/app_controller_fixture.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/settings_notifiers.h"

namespace zup::views::proxies {
namespace proxies_view_model_test {

using namespace controller::fixture;  // NOLINT: the fixture's names, within this file's namespace only

models::Proxy P(std::string name, std::string type = "Shadowsocks") {
  return models::Proxy({.name = std::move(name), .type = std::move(type)});
}

models::ProxyList Members(const std::string& prefix, int n) {
  models::ProxyList out;
  for (int i = 0; i < n; ++i) out.push_back(P(prefix + std::to_string(i)));
  return out;
}

// The page's model over the controller fixture: the stand-in core answers the delay tests,
// the provider actions and the proxy changes.
class ProxiesScreen : public ControllerFixture {
 protected:
  void Begin(const Steps& steps, models::GroupList groups) {
    Start(steps);
    const models::Profile profile({.id = "prof", .currentGroupName = std::string("Proxy")});
    setConfig(global->config().copyWith({.profiles = std::vector<models::Profile>{profile},
                                         .currentProfileId = std::string("prof")}));
    global->setAppState(global->appState().copyWith({.groups = models::Shared<models::GroupList>(std::move(groups))}));
    ProxiesEnvironment env;
    env.container = container.get();
    env.controller = [this] { return controller.get(); };
    env.pickFile = [this]() -> QCoro::Task<std::optional<QByteArray>> { co_return picked; };
    model = std::make_unique<ProxiesModel>(env);
    model->setLineHeights({.titleMedium = 24, .bodyMedium = 20, .bodySmall = 16, .labelSmall = 16});
  }
  void TearDown() override {
    model.reset();
    Stop();
  }
  std::optional<std::int64_t> StoredDelay(const std::string& url, const std::string& name) const {
    const models::DelayMap& m = *global->appState().delayMap();
    auto u = m.find(url);
    if (u == m.end()) return std::nullopt;
    auto n = u->second.find(name);
    return n == u->second.end() ? std::nullopt : n->second;
  }
  bool HasDelay(const std::string& url, const std::string& name) const {
    const models::DelayMap& m = *global->appState().delayMap();
    auto u = m.find(url);
    return u != m.end() && u->second.contains(name);
  }
  std::string DefaultUrl() const { return global->config().appSetting().testUrl(); }
  std::int64_t SortNum() const { return global->appState().sortNum(); }

  std::optional<QByteArray> picked;
  std::unique_ptr<ProxiesModel> model;
};

Json DelayReply(const std::string& name, const std::string& url, int value) {
  return {{"on", "asyncTestDelay"}, {"data", Json{{"name", name}, {"url", url}, {"value", value}}.dump()}};
}

// Names tested once each in first-appearance order; a nested group through the member it
// resolves to, under that group's test URL; an empty name stores nothing; a group without
// a current member under its own name; the sort counter moves once per run.
TEST_F(ProxiesScreen, DelayTestResolvesAndDeduplicates) {
  const models::GroupList groups = {
      models::Group({.type = enums::GroupType::Selector, .all = {P("a"), P("Auto", "URLTest"), P("b"), P("a"), P(""), P("Empty", "Selector")},
                     .now = std::string("a"), .name = "Proxy"}),
      models::Group({.type = enums::GroupType::URLTest, .all = {P("b"), P("c")}, .now = std::string("c"),
                     .testUrl = std::string("http://auto.test/204"), .name = "Auto"}),
      models::Group({.type = enums::GroupType::Selector, .all = {P("x")}, .name = "Empty"}),
  };
  Begin({DelayReply("a", "-", 11), DelayReply("c", "http://auto.test/204", 22), DelayReply("b", "-", 33),
         DelayReply("Empty", "-", 44)},
        groups);
  const std::int64_t before = SortNum();
  RunTask(delayTest(model->delayServices(), groups[0].all(), std::nullopt));

  std::vector<std::pair<std::string, std::string>> asked;
  for (std::size_t i = 0; auto d = requestData("asyncTestDelay", i); ++i) {
    const Json params = Json::parse(d->get<std::string>());
    asked.emplace_back(params["proxy-name"].get<std::string>(), params["test-url"].get<std::string>());
    EXPECT_EQ(params["timeout"], 5000);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", DefaultUrl()}, {"c", "http://auto.test/204"}, {"b", DefaultUrl()}, {"Empty", DefaultUrl()}};
  EXPECT_EQ(asked, want);
  EXPECT_EQ(SortNum(), before + 1);
  EXPECT_EQ(StoredDelay("http://auto.test/204", "c"), 22);
  EXPECT_FALSE(HasDelay(DefaultUrl(), ""));
  EXPECT_FALSE(HasDelay(DefaultUrl(), "Auto"));

  // One proxy: its result lands, the sort counter stays.
  const std::int64_t after = SortNum();
  Stop();
  Begin({DelayReply("b", "-", 7)}, groups);
  RunTask(proxyDelayTest(model->delayServices(), P("b"), std::string("http://group.test")));
  EXPECT_EQ(requestData("asyncTestDelay")->get<std::string>().find("http://group.test") != std::string::npos, true);
  EXPECT_EQ(global->appState().sortNum(), 0);
  (void)after;
}

// 250 proxies: every test is asked of the core before any answer comes; the run ends after
// the last batch, then the counter moves once. 0 is stored before each request.
TEST_F(ProxiesScreen, DelayTestOf250StartsAllAtOnce) {
  const models::ProxyList all = Members("n", 250);
  Steps steps;
  for (const auto& p : all) {
    Json step = DelayReply(p.name(), "-", 5);
    step["delay_ms"] = 300;
    steps.push_back(step);
  }
  Begin(steps, {models::Group({.all = all, .name = "Big"})});
  const std::int64_t before = SortNum();
  auto running = controller::fixture::Begin(delayTest(model->delayServices(), all, std::nullopt));
  ASSERT_TRUE(waitForMethod("asyncTestDelay", 250));
  EXPECT_FALSE(running->done);
  EXPECT_EQ(StoredDelay(DefaultUrl(), "n0"), 0);
  EXPECT_EQ(StoredDelay(DefaultUrl(), "n249"), 0);
  EXPECT_EQ(SortNum(), before);
  ASSERT_TRUE(WaitUntil([&] { return running->done; }, std::chrono::seconds(60)));
  EXPECT_EQ(SortNum(), before + 1);
  EXPECT_EQ(count("asyncTestDelay"), 250);
  // Answers carry the name and URL the core was asked for.
  EXPECT_TRUE(HasDelay("-", "n0"));
  EXPECT_TRUE(HasDelay("-", "n249"));
}

// A core that stays silent past 6 s gives -1 for that proxy and URL.
TEST_F(ProxiesScreen, SilentCoreGivesTimeout) {
  Begin({{{"on", "asyncTestDelay"}, {"silent", true}}}, {models::Group({.all = {P("q")}, .name = "Proxy"})});
  auto running = controller::fixture::Begin(proxyDelayTest(model->delayServices(), P("q"), std::nullopt));
  ASSERT_TRUE(waitForMethod("asyncTestDelay"));
  EXPECT_EQ(StoredDelay(DefaultUrl(), "q"), 0);
  clock.advance(std::chrono::milliseconds(6001));
  ASSERT_TRUE(WaitUntil([&] { return running->done; }));
  EXPECT_EQ(StoredDelay(DefaultUrl(), "q"), -1);
}

// Taps in two groups within 600 ms both reach the core; the pinned member of a URLTest
// group is unpinned by a second tap; LoadBalance and Relay take no choice and say so.
TEST_F(ProxiesScreen, TapsChangeProxies) {
  const models::GroupList groups = {
      models::Group({.type = enums::GroupType::Selector, .all = {P("a"), P("b")}, .name = "Proxy"}),
      models::Group({.type = enums::GroupType::Selector, .all = {P("c"), P("d")}, .name = "Media"}),
      models::Group({.type = enums::GroupType::URLTest, .all = {P("e"), P("f")}, .now = std::string("e"), .name = "Auto"}),
      models::Group({.type = enums::GroupType::LoadBalance, .all = {P("g")}, .name = "Balance"}),
      models::Group({.type = enums::GroupType::Relay, .all = {P("h")}, .name = "Chain"}),
  };
  Begin({{{"on", "changeProxy"}, {"data", ""}}}, groups);
  model->changeProxy("Proxy", "b");
  clock.advance(std::chrono::milliseconds(300));
  model->changeProxy("Media", "d");
  EXPECT_EQ(global->config().currentProfile()->selectedMap().at("Proxy"), "b");
  clock.advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(waitForMethod("changeProxy", 2));
  auto sent = [&](std::size_t n) { return Json::parse(requestData("changeProxy", n)->get<std::string>()); };
  EXPECT_EQ(sent(0)["group-name"], "Proxy");
  EXPECT_EQ(sent(0)["proxy-name"], "b");
  EXPECT_EQ(sent(1)["group-name"], "Media");
  EXPECT_EQ(sent(1)["proxy-name"], "d");

  // Pin f, then tap it again: the pin goes and the engine is told the empty name.
  model->changeProxy("Auto", "f");
  EXPECT_EQ(global->config().currentProfile()->selectedMap().at("Auto"), "f");
  model->changeProxy("Auto", "f");
  EXPECT_EQ(global->config().currentProfile()->selectedMap().at("Auto"), "");
  clock.advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(waitForMethod("changeProxy", 3));
  EXPECT_EQ(sent(2)["group-name"], "Auto");
  EXPECT_EQ(sent(2)["proxy-name"], "");

  model->changeProxy("Balance", "g");
  model->changeProxy("Chain", "h");
  clock.advance(std::chrono::milliseconds(600));
  EXPECT_EQ(count("changeProxy"), 3);
  EXPECT_EQ(dialogs->notices, (std::vector<std::string>{"The current proxy group cannot be selected.",
                                                         "The current proxy group cannot be selected."}));
  EXPECT_FALSE(global->config().currentProfile()->selectedMap().contains("Balance"));
}

// A refused change comes back as a notice.
TEST_F(ProxiesScreen, RefusedChangeIsANotice) {
  Begin({{{"on", "changeProxy"}, {"data", "Group is not selectable"}}},
        {models::Group({.type = enums::GroupType::Selector, .all = {P("a")}, .name = "Proxy"})});
  model->changeProxy("Proxy", "a");
  clock.advance(std::chrono::milliseconds(600));
  ASSERT_TRUE(WaitUntil([&] { return !dialogs->notices.empty(); }));
  EXPECT_EQ(dialogs->notices.front(), "Group is not selectable");
}

// Card faces: the delay under the group's URL (or the default), the selected member, the
// pin only in URLTest and Fallback groups; a delay or selection change tells only the rows
// whose face changed.
TEST_F(ProxiesScreen, FacesAndChangedRows) {
  models::ProxyList members = Members("m", 100);
  members.push_back(P("Auto", "URLTest"));
  const models::GroupList groups = {
      models::Group({.type = enums::GroupType::Selector, .all = members, .now = std::string("m0"), .name = "Proxy"}),
      models::Group({.type = enums::GroupType::URLTest, .all = {P("m5")}, .now = std::string("m5"),
                     .testUrl = std::string("http://auto"), .name = "Auto"}),
  };
  Begin({}, groups);
  GroupProxiesModel rows;
  rows.setSource(model.get());
  rows.setGroupName("Proxy");
  ASSERT_EQ(rows.rowCount(), 101);
  auto role = [&](int row, int r) { return rows.data(rows.index(row), r); };
  EXPECT_TRUE(role(0, GroupProxiesModel::SelectedRole).toBool());
  EXPECT_FALSE(role(0, GroupProxiesModel::DelayRole).isValid());
  EXPECT_EQ(role(100, GroupProxiesModel::DescRole).toString(), "URLTest(m5)");

  QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
  container->notifier(providers::delayDataSourceProvider)->setDelay(models::Delay({.name = "m7", .url = DefaultUrl(), .value = 600}));
  EXPECT_EQ(rows.lastChangedRows(), 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 7);
  EXPECT_EQ(role(7, GroupProxiesModel::DelayRole).toLongLong(), 600);
  // A member that is a group shows its resolved member's delay under that group's URL.
  container->notifier(providers::delayDataSourceProvider)->setDelay(models::Delay({.name = "m5", .url = "http://auto", .value = 42}));
  EXPECT_EQ(role(100, GroupProxiesModel::DelayRole).toLongLong(), 42);
  EXPECT_EQ(rows.lastChangedRows(), 1);

  changed.clear();
  controller->updateCurrentSelectedMap("Proxy", "m3");
  EXPECT_EQ(rows.lastChangedRows(), 2);  // m0 loses the mark, m3 gains it
  EXPECT_TRUE(role(3, GroupProxiesModel::SelectedRole).toBool());
  EXPECT_FALSE(role(0, GroupProxiesModel::SelectedRole).toBool());
  EXPECT_FALSE(role(3, GroupProxiesModel::PinnedRole).toBool());  // pins only in computed groups
}

// A group's cards in rows: the last row holds the rest; a face change tells only the row
// that holds the card; a new column count lays the rows out again.
TEST_F(ProxiesScreen, CardRowsOfAGroup) {
  Begin({}, {models::Group({.type = enums::GroupType::Selector, .all = Members("m", 14), .now = std::string("m0"),
                            .name = "Proxy"})});
  GroupProxiesModel members;
  members.setSource(model.get());
  members.setGroupName("Proxy");
  GroupCardRows rows;
  rows.setCards(&members);
  rows.setColumns(4);
  ASSERT_EQ(rows.rowCount(), 4);
  auto cards = [&](int row) { return rows.data(rows.index(row), GroupCardRows::CardsRole).toList(); };
  ASSERT_EQ(cards(0).size(), 4);
  EXPECT_EQ(cards(0).at(0).toMap().value("name").toString(), "m0");
  EXPECT_TRUE(cards(0).at(0).toMap().value("selected").toBool());
  ASSERT_EQ(cards(3).size(), 2);
  EXPECT_EQ(cards(3).at(1).toMap().value("name").toString(), "m13");

  QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
  container->notifier(providers::delayDataSourceProvider)->setDelay(models::Delay({.name = "m9", .url = DefaultUrl(), .value = 70}));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 2);
  EXPECT_EQ(changed.at(0).at(1).value<QModelIndex>().row(), 2);
  EXPECT_EQ(cards(2).at(1).toMap().value("delay").toLongLong(), 70);

  QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
  rows.setColumns(5);
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(rows.rowCount(), 3);
  EXPECT_EQ(cards(1).at(0).toMap().value("name").toString(), "m5");
  rows.setColumns(0);  // taken as one
  EXPECT_EQ(rows.rowCount(), 14);
}

// The tabs follow the list of shown names: a search that hides groups changes them, a new
// current group alone does not.
TEST_F(ProxiesScreen, TabsFollowNamesOnly) {
  Begin({}, {models::Group({.all = {P("alpha")}, .name = "Proxy"}), models::Group({.all = {P("beta")}, .name = "Media"})});
  EXPECT_EQ(model->groupNames(), (QStringList{"Proxy", "Media"}));
  QSignalSpy names(model.get(), &ProxiesModel::groupNamesChanged);
  QSignalSpy current(model.get(), &ProxiesModel::currentGroupNameChanged);
  controller->updateCurrentGroupName("Media");
  EXPECT_EQ(names.count(), 0);
  EXPECT_EQ(current.count(), 1);
  EXPECT_EQ(model->currentGroupName(), "Media");
  model->setQuery("ALP");
  EXPECT_EQ(model->groupNames(), (QStringList{"Proxy"}));
  EXPECT_EQ(names.count(), 1);
  model->setQuery("zzz");
  EXPECT_TRUE(model->groupNames().isEmpty());
  model->setQuery("");
  EXPECT_EQ(model->groupNames(), (QStringList{"Proxy", "Media"}));
  EXPECT_EQ(names.count(), 3);
}

// Columns by content width and density; style fields stored one at a time.
TEST_F(ProxiesScreen, ColumnsAndStyle) {
  Begin({}, {});
  struct Case {
    double width;
    const char* layout;
    int columns;
  };
  const Case cases[] = {{600, "standard", 3}, {600, "loose", 2}, {600, "tight", 4},
                        {400, "standard", 2}, {400, "loose", 1}, {400, "tight", 3}};
  for (const auto& c : cases) {
    model->setStyle("layout", c.layout);
    model->setContentWidth(c.width);
    EXPECT_EQ(model->columns(), c.columns) << c.width << " " << c.layout;
  }
  model->setStyle("cardType", "min");
  model->setStyle("type", "list");
  model->setStyle("type", "nonsense");
  const models::ProxiesStyle s = global->config().proxiesStyle();
  EXPECT_EQ(s.cardType(), enums::ProxyCardType::min);
  EXPECT_EQ(s.type(), enums::ProxiesType::list);
  EXPECT_EQ(s.layout(), enums::ProxiesLayout::tight);
  EXPECT_EQ(s.sortType(), enums::ProxiesSortType::none);
  EXPECT_EQ(model->cardType(), "min");
}

// The list's windowed rows: a scroll keeps the slots of rows that stay, and a delay change
// refills only the slot whose cards changed.
TEST_F(ProxiesScreen, ListRowsPoolSlots) {
  models::GroupList groups;
  for (int g = 0; g < 50; ++g) groups.push_back(models::Group({.all = Members("g" + std::to_string(g) + "-", 100), .name = "g" + std::to_string(g)}));
  Begin({}, groups);
  models::ProfileUnfoldSet all;
  for (const auto& g : groups) all.insert(g.name());
  const models::Profile p = *global->config().currentProfile();
  container->notifier(providers::profilesProvider)->setProfile(p.copyWith({.unfoldSet = all}));
  model->setContentWidth(500);
  ProxiesListRows rows;
  rows.setSource(model.get());
  rows.setOverscan(0);
  rows.setViewportHeight(600);
  const int pool = rows.slotCount();
  ASSERT_GT(pool, 0);
  const double extent = rows.contentHeight();
  EXPECT_DOUBLE_EQ(extent, rows.layout().extent());
  // Scroll through everything in steps; the pool grows to what one view needs, not more.
  for (double y = 0; y < extent; y += 37) rows.setViewportY(y);
  EXPECT_LE(rows.slotCount(), pool + 2);

  // A slot keeps its row while the row stays in view.
  rows.setViewportY(1000);
  const std::vector<int> before = rows.slotRows();
  rows.setViewportY(1010);
  const std::vector<int> after = rows.slotRows();
  for (std::size_t s = 0; s < before.size(); ++s) {
    if (before[s] < 0) continue;
    const auto& r = rows.layout().rows()[static_cast<std::size_t>(before[s])];
    if (r.y + r.height > 1010 && r.y < 1610) {
      EXPECT_EQ(after[s], before[s]) << s;
    }
  }
  // The first visible card row's first proxy gets a delay: that one slot changes.
  int cardRow = -1;
  for (int row : rows.slotRows()) {
    if (row >= 0 && rows.layout().rows()[static_cast<std::size_t>(row)].kind == RowKind::cards) {
      cardRow = row;
      break;
    }
  }
  ASSERT_GE(cardRow, 0);
  const ListRow& r = rows.layout().rows()[static_cast<std::size_t>(cardRow)];
  const std::string name = groups[static_cast<std::size_t>(r.group)].all()[static_cast<std::size_t>(r.firstProxy)].name();
  container->notifier(providers::delayDataSourceProvider)->setDelay(models::Delay({.name = name, .url = DefaultUrl(), .value = 120}));
  EXPECT_EQ(rows.lastChangedSlots(), 1);

  // The pinned header follows the viewport.
  const double offset31 = rows.layout().headerOffsets()[31];
  rows.setViewportY(offset31 - 1);
  EXPECT_EQ(rows.pinnedIndex(), 30);
  EXPECT_DOUBLE_EQ(rows.pinnedPush(), rows.layout().headerHeight() + 8 - 1);
  rows.setViewportY(offset31);
  EXPECT_EQ(rows.pinnedIndex(), 31);
  EXPECT_EQ(rows.pinnedGroup().value("name").toString(), "g31");
}

// Refresh all: every provider at once, failures gathered in one dialog; refresh one only
// for HTTP; side-load refuses bytes that are not UTF-8 with a notice and sends nothing, and
// the client writes no file at the provider's path either way.
TEST_F(ProxiesScreen, Providers) {
  const std::string path = dir.filePath("providers/p.yaml").toStdString();
  auto provider = [&](std::string name, std::string vehicle) {
    return Json{{"name", name},          {"type", "Proxy"}, {"vehicle-type", vehicle}, {"count", 2},
                {"path", path},          {"update-at", "2024-01-02T03:04:05Z"}};
  };
  Begin({{{"on", "updateExternalProvider"}, {"data", ""}},
         {{"on", "updateExternalProvider"}, {"data", "bad gateway"}},
         {{"on", "updateExternalProvider"}, {"data", "no such file"}},
         {{"on", "getExternalProvider"}, {"data", provider("one", "HTTP").dump()}},
         {{"on", "sideLoadExternalProvider"}, {"data", ""}}},
        {});
  models::ProviderList list;
  for (const auto& [n, v] : {std::pair{"one", "HTTP"}, {"two", "HTTP"}, {"three", "File"}}) {
    list.push_back(models::ExternalProvider::fromJson(provider(n, v)));
  }
  container->notifier(providers::providersProvider)->setValue(models::Shared<models::ProviderList>(list));
  EXPECT_TRUE(model->hasProviders());
  ASSERT_EQ(model->providerList().size(), 3);
  EXPECT_TRUE(model->providerList()[0].toMap().value("desc").toString().endsWith("  ·  2 entries"));

  RunTask(model->refreshAll());
  EXPECT_EQ(count("updateExternalProvider"), 3);
  ASSERT_EQ(dialogs->messages.size(), 1u);
  EXPECT_EQ(dialogs->messages[0], "tip|two: bad gateway \nthree: no such file \n");

  // One File provider is not refreshed alone.
  RunTask(model->refreshOne("three"));
  EXPECT_EQ(count("updateExternalProvider"), 3);

  picked = QByteArray("proxies:\n  - \xff\xfe\n");
  RunTask(model->sideLoad("one"));
  EXPECT_EQ(count("sideLoadExternalProvider"), 0);
  ASSERT_FALSE(dialogs->notices.empty());
  EXPECT_EQ(dialogs->notices.back(), "The file is not UTF-8 text");

  picked = QByteArray("proxies:\n  - name: \xc3\xa9t\xc3\xa9\n");
  RunTask(model->sideLoad("one"));
  ASSERT_TRUE(waitForMethod("sideLoadExternalProvider"));
  const Json sent = Json::parse(requestData("sideLoadExternalProvider")->get<std::string>());
  EXPECT_EQ(sent["providerName"], "one");
  EXPECT_EQ(sent["data"], "proxies:\n  - name: \xc3\xa9t\xc3\xa9\n");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Nothing picked: nothing sent.
  picked.reset();
  RunTask(model->sideLoad("one"));
  EXPECT_EQ(count("sideLoadExternalProvider"), 1);
}

// The page closes while a refresh of every provider or a side-load waits for the core: the
// waits end without reading the model that is gone.
TEST_F(ProxiesScreen, ProviderWaitsOutliveTheClosedPage) {
  const Json provider = {{"name", "one"}, {"type", "Proxy"}, {"vehicle-type", "HTTP"}, {"count", 2},
                         {"path", dir.filePath("p.yaml").toStdString()}, {"update-at", "2024-01-02T03:04:05Z"}};
  struct Case {
    const char* name;
    const char* method;
    std::function<QCoro::Task<void>(ProxiesModel&)> run;
  };
  const Case cases[] = {
      {"refresh all", "updateExternalProvider", [](ProxiesModel& m) { return m.refreshAll(); }},
      {"side-load", "sideLoadExternalProvider", [](ProxiesModel& m) { return m.sideLoad("one"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin({{{"on", c.method}, {"data", ""}, {"delay_ms", 300}},
           {{"on", "getExternalProvider"}, {"data", provider.dump()}}},
          {});
    picked = QByteArray("proxies: []\n");
    container->notifier(providers::providersProvider)
        ->setValue(models::Shared<models::ProviderList>(models::ProviderList{models::ExternalProvider::fromJson(provider)}));
    auto running = controller::fixture::Begin(c.run(*model));
    ASSERT_TRUE(waitForMethod(c.method));
    EXPECT_FALSE(running->done);
    model.reset();
    ASSERT_TRUE(WaitUntil([&] { return running->done; }));
    EXPECT_FALSE(running->error);
  }
}

}  // namespace proxies_view_model_test
}  // namespace zup::views::proxies
