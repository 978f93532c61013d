/*
 * Tests the providers through a real Container over a real GlobalState, with a fake clock for
 * timed behaviour. A typical test takes a notifier, changes it, then checks three things: the
 * notifier's own state, the copy mirrored into the global state, and how often listeners were
 * called. A holder without listeners goes away only while the Qt event loop turns, so tests of
 * disposal call waitDisposed first. Helpers that write the global state directly go round the
 * notifiers, which is how starting values are planted.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include "client/providers/derived.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"

namespace zup::providers {
namespace providers_test {

using models::AppState;
using models::Config;

// A global state with fresh settings and application state, and a container over it.
class Store : public ::testing::Test {
 public:
  Store() : global(state::GlobalStateOptions{}) {
    // Settings and application state are in place before the container exists, since holders build
    // their first value from them.
    global.setConfig(Config());
    global.setAppState(AppState());
    container = std::make_unique<Container>(global, &clock);
  }
  ~Store() override { container.reset(); }

  // Turns the event loop until the holder is gone; fails after 5 s.
  bool waitDisposed(const std::string& id) {
    // This limit is real time, while the fixture's clock is fake: waiting here does not move the
    // timers that a test drives with clock.advance.
    QDeadlineTimer deadline(5000);
    while (container->exists(id)) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
  }
  // Replaces only the named fields and tells no notifier. A holder that already exists keeps its
  // old value, so starting values must be set before the holder is built.
  void setApp(AppState::Changes c) { global.setAppState(global.appState().copyWith(std::move(c))); }
  void setConfig(Config::Changes c) { global.setConfig(global.config().copyWith(std::move(c))); }

  testing::FakeClock clock;
  state::GlobalState global;
  // Declared last, so it is built after the clock and the global state it works on, and destroyed
  // before them.
  std::unique_ptr<Container> container;
};

// The contract every notifier keeps, for one provider: first build from the global state,
// equal values silent and unwritten (unless the kind has no identity), the mirror before the
// listeners, the setter after disposal, reads after disposal failing, rebuild from the mirror.
template <class P, class V>
void checkContract(Store& s, const P& provider, V v0, V sentinel, V v1, V v2, const std::function<V()>& global,
                   const std::function<void(V)>& setGlobal, bool copyIsChange, const std::string& what) {
  // Adds the case name to each failure message, because all cases fail on the same lines of this
  // template.
  SCOPED_TRACE(what);
  // Must come before listen, which builds the holder from the global state.
  setGlobal(v0);
  int calls = 0;
  bool mirroredFirst = false;
  auto sub = s.container->listen(provider, [&](const std::optional<V>& prev, const V& next) {
    ++calls;
    EXPECT_TRUE(prev.has_value());
    // Records whether the global state already held the new value when the listener ran; a
    // listener that reads the global state depends on that order.
    mirroredFirst = global() == next;
  });
  // This pointer keeps the notifier object after its holder is gone, which the disposal checks
  // below need.
  auto n = s.container->notifier(provider);
  EXPECT_EQ(s.container->read(provider), v0);

  // The global state moves on without the notifier; an equal value must not overwrite it.
  setGlobal(sentinel);
  // A fresh copy with equal contents. The sentinel must differ from v0, or a forbidden write of v0
  // to the global state would go unnoticed.
  n->setValue(V(v0));
  // For the list case a copy counts as a change: one call, and the mirror replaces the sentinel
  // with v0. The other cases compare by value and leave the sentinel alone.
  if (copyIsChange) {
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(global(), v0);
  } else {
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(global(), sentinel);
  }
  // The copy above has already counted one call where copyIsChange holds.
  calls = 0;
  n->setValue(v1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(mirroredFirst);
  EXPECT_EQ(global(), v1);

  // Closing the only listener lets the holder go, but not before the event loop has turned.
  sub.close();
  ASSERT_TRUE(s.waitDisposed(provider.id()));
  EXPECT_TRUE(n->disposed());
  // After disposal setValue still writes the global state, while state and update throw: both need
  // the holder's current value, and setValue does not.
  n->setValue(v2);
  EXPECT_EQ(global(), v2);
  EXPECT_THROW(n->state(), UseAfterDisposeError);
  EXPECT_THROW(n->update([](const V& v) { return v; }), UseAfterDisposeError);
  // A new holder builds from the global state, without the change test or a mirror.
  setGlobal(v1);
  // The global state went from v2 back to v1 just before, so reading v1 shows that the new holder
  // took its value from there and not from the old notifier.
  EXPECT_EQ(s.container->read(provider), v1);
  EXPECT_EQ(global(), v1);
}

TEST_F(Store, NotifierContract) {
  using Rules = std::vector<models::Rule>;
  const models::Rule r1({.id = "1", .value = "DOMAIN,a.com,DIRECT"});
  const models::Rule r2({.id = "2", .value = "DOMAIN,b.com,DIRECT"});
  const models::Traffic t1({.up = 1, .down = 2});
  // Each case wraps a different instantiation of the template, so they are stored as plain
  // callables and run in one loop.
  const std::function<void()> cases[] = {
      [&] {
        // With only two values to choose from, the flag uses true for both the sentinel and v1;
        // what matters is that each differs from v0, and v2 from v1.
        checkContract<NotifierProvider<Init>, bool>(
            *this, initProvider, false, true, true, false, [&] { return global.appState().isInit(); },
            [&](bool v) { setApp({.isInit = v}); }, false, "flag");
      },
      [&] {
        checkContract<NotifierProvider<TotalTraffic>, models::Traffic>(
            *this, totalTrafficProvider, t1, models::Traffic({.up = 9}), models::Traffic({.up = 3}),
            models::Traffic({.down = 4}), [&] { return global.appState().totalTraffic(); },
            [&](models::Traffic v) { setApp({.totalTraffic = v}); }, false, "record");
      },
      [&] {
        // The only case with copyIsChange set: assigning an equal list notifies and is written.
        checkContract<NotifierProvider<providers::Rules>, Rules>(
            *this, rulesProvider, Rules{r1}, Rules{}, Rules{r1, r2}, Rules{r2},
            [&] { return global.config().rules(); }, [&](Rules v) { setConfig({.rules = v}); }, true, "list");
      },
      [&] {
        checkContract<NotifierProvider<SideWidth>, double>(
            *this, sideWidthProvider, 10.0, 99.0, 20.5, 30.0, [&] { return global.appState().sideWidth(); },
            [&](double v) { setApp({.sideWidth = v}); }, false, "real");
      },
      [&] {
        checkContract<NotifierFamilyProvider<Query>, std::string>(
            *this, queryProvider(enums::QueryTag::proxies), "a", "zz", "b", "c",
            [&] {
              const auto& m = global.appState().queryMap().get();
              auto it = m.find(enums::QueryTag::proxies);
              // A missing key yields a marker that is none of the test values, so an absent entry
              // cannot pass for a stored query.
              return it == m.end() ? std::string("<none>") : it->second;
            },
            [&](std::string v) { setApp({.queryMap = models::QueryMap{{enums::QueryTag::proxies, v}}}); }, false,
            "family");
      },
  };
  for (const auto& c : cases) c();

  // NaN equals nothing, so assigning it twice notifies twice.
  int calls = 0;
  // This listener also keeps the holder in place for both assignments.
  auto sub = container->listen(sideWidthProvider, [&](const auto&, double) { ++calls; });
  auto n = container->notifier(sideWidthProvider);
  n->setValue(std::numeric_limits<double>::quiet_NaN());
  n->setValue(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(calls, 2);
  // Needs isnan, as EXPECT_EQ against NaN would fail even for a correct mirror.
  EXPECT_TRUE(std::isnan(global.appState().sideWidth()));
}

TEST_F(Store, FamiliesAndListeningAtOnce) {
  EXPECT_EQ(queryProvider(enums::QueryTag::proxies).toString(), "queryProvider(proxies)");
  EXPECT_EQ(queryProvider.toString(), "queryProvider");
  // Two calls of the family make two provider objects; they are equal because family and key are
  // equal.
  EXPECT_EQ(queryProvider(enums::QueryTag::proxies), queryProvider(enums::QueryTag::proxies));
  auto a = container->notifier(selectedItemsProvider("page-a"));
  // The key is put together at run time, so the match must come from its contents and not from a
  // shared literal.
  auto a2 = container->notifier(selectedItemsProvider(std::string("page-") + "a"));
  auto b = container->notifier(selectedItemsProvider("page-b"));
  EXPECT_EQ(a, a2);  // equal keys reach one holder
  EXPECT_NE(a, b);
  EXPECT_EQ(a->key(), "page-a");

  std::vector<std::pair<std::optional<bool>, bool>> seen;
  // The final true asks for a call during listen itself. There is no earlier value at that point,
  // hence the absent prev.
  auto sub = container->listen(
      loadingProvider, [&](const std::optional<bool>& prev, bool next) { seen.push_back({prev, next}); }, true);
  // An assertion that ends the test, since the next lines index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, std::nullopt);
  EXPECT_FALSE(seen[0].second);

  // Page selections: independent per key; an empty set removes the key, an empty query stays.
  a->setValue({"x"});
  b->setValue({"y"});
  EXPECT_EQ(global.appState().selectedItemsMap()->at("page-a"), models::StringSet{"x"});
  EXPECT_EQ(global.appState().selectedItemsMap()->at("page-b"), models::StringSet{"y"});
  a->update([](const models::StringSet&) { return models::StringSet{}; });
  EXPECT_EQ(global.appState().selectedItemsMap()->count("page-a"), 0u);
  auto one = container->notifier(selectedItemProvider("scripts"));
  one->setValue("s1");
  EXPECT_EQ(global.appState().selectedItemMap()->at("scripts"), "s1");
  one->setValue("");
  EXPECT_EQ(global.appState().selectedItemMap()->count("scripts"), 0u);
  auto q = container->notifier(queryProvider(enums::QueryTag::proxies));
  q->setValue("hk");
  q->setValue("");
  EXPECT_EQ(global.appState().queryMap()->at(enums::QueryTag::proxies), "");
}

TEST_F(Store, BoundedListsAndTheirCapacity) {
  auto logs = container->notifier(logsProvider);
  int calls = 0;
  auto sub = container->listen(logsProvider, [&](const auto&, const auto&) { ++calls; });
  // Entry 1001 pushes out the oldest: payloads 0 to 1000 go in, 1 to 1000 remain. The listener is
  // called for each add, even once the list is full.
  for (int i = 0; i < 1001; ++i) logs->addLog(models::Log({.payload = std::to_string(i)}));
  EXPECT_EQ(calls, 1001);
  EXPECT_EQ(global.appState().logs().size(), 1000u);
  EXPECT_EQ(global.appState().logs()[0].payload(), "1");
  // A profile change starts a list of 500.
  logs->setValue(models::FixedList<models::Log>(500));
  // The capacity comes with the assigned list, not with the notifier: 501 adds into 500 places
  // again drop payload 0.
  for (int i = 0; i < 501; ++i) logs->addLog(models::Log({.payload = std::to_string(i)}));
  EXPECT_EQ(global.appState().logs().size(), 500u);
  EXPECT_EQ(global.appState().logs()[0].payload(), "1");
  EXPECT_EQ(global.appState().logs(), logs->state());

  auto traffics = container->notifier(trafficsProvider);
  // One more than the 30 places of the default list, so the first entry is dropped.
  for (int i = 0; i < 31; ++i) traffics->addTraffic(models::Traffic({.up = i}));
  EXPECT_EQ(global.appState().traffics().size(), 30u);
  traffics->clear();
  EXPECT_TRUE(global.appState().traffics().empty());
  // Clearing empties the list but must keep its capacity, or later adds would be bounded
  // differently.
  EXPECT_EQ(global.appState().traffics().maxLength(), 30u);
}

TEST_F(Store, LogMirrorsShareTheGroupsStorage) {
  // Large on purpose: if each mirrored log line copied the 5000 groups, the 10000 adds below would
  // copy them 10000 times.
  setApp({.groups = models::GroupList(5000, models::Group({.name = "g"}))});
  const models::Shared<models::GroupList> before = global.appState().groups();
  auto logs = container->notifier(logsProvider);
  for (int i = 0; i < 10000; ++i) logs->addLog(models::Log({.payload = "line"}));
  // Compares the storage itself and not the contents; an equal but copied list would fail.
  EXPECT_TRUE(global.appState().groups().sameStorage(before));
  // Copying an AppState shares its maps too, which is what makes writing one field into a new
  // state cheap.
  EXPECT_TRUE(global.appState().delayMap().sameStorage(AppState(global.appState()).delayMap()));
}

TEST_F(Store, SetDelay) {
  auto delays = container->notifier(delayDataSourceProvider);
  int calls = 0;
  auto sub = container->listen(delayDataSourceProvider, [&](const auto&, const auto&) { ++calls; });
  struct Case {
    models::Delay delay;
    int wantCalls;
  };
  // The cases run in order on one state, so each result depends on those before it: u1 ends up
  // with a at none and b at -1.
  const Case cases[] = {
      {models::Delay({.name = "a", .url = "u1", .value = std::nullopt}), 0},  // none equals missing
      {models::Delay({.name = "a", .url = "u1", .value = 120}), 1},            // new URL: its map is made
      {models::Delay({.name = "a", .url = "u1", .value = 120}), 0},            // equal: silent
      {models::Delay({.name = "b", .url = "u1", .value = -1}), 1},
      {models::Delay({.name = "a", .url = "u1", .value = std::nullopt}), 1},
  };
  for (const auto& c : cases) {
    calls = 0;
    // Holds the old map, so the storage check below can tell an untouched map from a replaced one.
    const auto before = global.appState().delayMap();
    delays->setDelay(c.delay);
    EXPECT_EQ(calls, c.wantCalls) << c.delay.toString();
    // A silent call must also leave the storage alone, so that comparing storage is enough to see
    // that nothing changed.
    EXPECT_EQ(global.appState().delayMap().sameStorage(before), c.wantCalls == 0) << c.delay.toString();
  }
  const auto& inner = global.appState().delayMap()->at("u1");
  // The entry for a is still there with no value: at would throw if setting none had removed it.
  EXPECT_EQ(inner.at("a"), std::nullopt);
  EXPECT_EQ(inner.at("b"), -1);
  EXPECT_EQ(global.appState().delayMap()->count("u2"), 0u);
}

TEST_F(Store, SetProvider) {
  const models::ExternalProvider p1({.name = "p1", .type = "Proxy"});
  setApp({.providers = models::ProviderList{p1}});
  auto providers = container->notifier(providersProvider);
  // Same name as p1 but a different count, so the replacement shows up in the comparison below.
  const models::ExternalProvider updated({.name = "p1", .type = "Proxy", .count = 7});
  // setProvider only replaces an entry of the same name: an unknown provider is not appended, and
  // an absent one is ignored.
  providers->setProvider(models::ExternalProvider({.name = "unknown"}));
  providers->setProvider(std::nullopt);
  EXPECT_EQ(global.appState().providers().get(), models::ProviderList{p1});
  providers->setProvider(updated);
  EXPECT_EQ(global.appState().providers().get(), models::ProviderList{updated});
  EXPECT_EQ(providers->value(), models::ProviderList{updated});

  // No listener was ever attached, so turning the event loop is enough for the holder to go.
  ASSERT_TRUE(waitDisposed(providersProvider.id()));
  const auto before = global.appState().providers();
  providers->setProvider(p1);  // a disposed holder changes nothing, not even the global state
  // Differs from the plain setValue in checkContract, which still writes the global state after
  // disposal.
  EXPECT_TRUE(global.appState().providers().sameStorage(before));
}

TEST_F(Store, LoadingStaysOnAtLeastOneSecond) {
  using ms = common::Milliseconds;
  struct Step {
    char op;  // s start, p stop, a advance
    int advance;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::pair<int, bool>> expect;  // after step i, the value
  };
  // In the first case the stop comes 200 ms after the start, so 800 ms remain: still on after 799
  // more, off after the last 1. In the last case the second start cancels the waiting stop, so the
  // value is still on 5000 ms later, and the next stop acts at once.
  const Case cases[] = {
      {"stop after 200 ms keeps 800 ms more", {{'s', 0}, {'a', 200}, {'p', 0}, {'a', 799}, {'a', 1}},
       {{2, true}, {3, true}, {4, false}}},
      {"stop after 1500 ms at once", {{'s', 0}, {'a', 1500}, {'p', 0}}, {{2, false}}},
      {"stop without start at once", {{'p', 0}}, {{0, false}}},
      {"start again during the wait", {{'s', 0}, {'p', 0}, {'s', 0}, {'a', 5000}, {'p', 0}},
       {{3, true}, {4, false}}},
  };
  for (const auto& c : cases) {
    // Done before the notifier is fetched, because the new holder takes its value from here.
    setApp({.loading = false});
    auto loading = container->notifier(loadingProvider);
    // Keeps the holder alive for the whole case; the value itself is read from the global state.
    auto sub = container->listen(loadingProvider, [](const auto&, bool) {});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      if (st.op == 's') loading->start();
      if (st.op == 'p') loading->stop();
      if (st.op == 'a') clock.advance(ms(st.advance));
      // Only the listed steps are checked; the index counts from 0 and means the state after that
      // step has run.
      for (const auto& [at, want] : c.expect) {
        if (at == static_cast<int>(i)) {
          EXPECT_EQ(global.appState().loading(), want) << c.what << " step " << i;
        }
      }
    }
    // Lets a stop that is still waiting run out, so it cannot fire in the next case.
    clock.advance(ms(2000));
    sub.close();
    // The next case must get a new instance, since the time of the last start is kept in the old
    // one.
    ASSERT_TRUE(waitDisposed(loadingProvider.id()));
  }

  // A rebuilt instance knows no start and stops at once.
  container->notifier(loadingProvider)->start();
  ASSERT_TRUE(waitDisposed(loadingProvider.id()));
  auto fresh = container->notifier(loadingProvider);
  // On because the earlier start was mirrored into the global state, although this instance was
  // never started itself.
  EXPECT_TRUE(fresh->state());
  fresh->stop();
  EXPECT_FALSE(global.appState().loading());
  clock.advance(ms(2000));
}

// The pending stop belongs to the instance, not to its holder: when the holder goes during
// the wait, the timer still ends the indicator, in the global state only.
TEST_F(Store, LoadingStopAfterDisposalReachesTheGlobalState) {
  // With true, the test keeps the instance alive past its holder; with false, it holds no pointer,
  // and the waiting stop must get through on its own.
  for (const bool keepNotifier : {false, true}) {
    setApp({.loading = false});
    auto loading = container->notifier(loadingProvider);
    loading->start();
    // The stop comes 200 ms after the start and leaves 800 ms to wait, which is the advance made
    // further down.
    clock.advance(common::Milliseconds(200));
    loading->stop();
    std::shared_ptr<Loading> kept = keepNotifier ? loading : nullptr;
    loading.reset();
    // Turning the event loop takes real time only, so the fake 800 ms are still ahead and the flag
    // is still on afterwards.
    ASSERT_TRUE(waitDisposed(loadingProvider.id())) << keepNotifier;
    EXPECT_TRUE(global.appState().loading()) << keepNotifier;
    clock.advance(common::Milliseconds(800));
    EXPECT_FALSE(global.appState().loading()) << keepNotifier;
    // The next holder builds from what the timer wrote.
    EXPECT_FALSE(container->read(loadingProvider)) << keepNotifier;
    ASSERT_TRUE(waitDisposed(loadingProvider.id()));
  }
}

TEST_F(Store, Counters) {
  auto sort = container->notifier(sortNumProvider);
  int calls = 0;
  auto sub = container->listen(sortNumProvider, [&](const auto&, std::int64_t) { ++calls; });
  // add returns the value before the increment, so the first call gives 0 while the state and its
  // mirror show 1.
  EXPECT_EQ(sort->add(), 0);
  EXPECT_EQ(sort->state(), 1);
  EXPECT_EQ(global.appState().sortNum(), 1);
  EXPECT_EQ(calls, 1);
  auto check = container->notifier(checkIpNumProvider);
  ASSERT_TRUE(waitDisposed(checkIpNumProvider.id()));
  // add must read the current value first, so after disposal it throws, and the global counter
  // stays at 0.
  EXPECT_THROW(check->add(), UseAfterDisposeError);
  EXPECT_EQ(global.appState().checkIpNum(), 0);
}

TEST_F(Store, ProfilesScriptsAndEngineSettings) {
  auto profiles = container->notifier(profilesProvider);
  // Lists each profile as id and label in stored order, so one comparison covers order, count and
  // labels.
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& p : global.config().profiles()) out.push_back(p.id() + ":" + p.label().value_or("<none>"));
    return out;
  };
  profiles->setProfile(models::Profile({.id = "1", .label = "Home"}));
  // Home is taken by profile 1, so this one becomes Home(1) and the next, finding both taken,
  // Home(2).
  profiles->setProfile(models::Profile({.id = "2", .label = "Home"}));
  profiles->setProfile(models::Profile({.id = "3", .label = "Home"}));
  profiles->setProfile(models::Profile({.id = "1", .label = "Home"}));  // its own label is no collision
  profiles->setProfile(models::Profile({.id = "4"}));
  profiles->setProfile(models::Profile({.id = "5", .label = "5"}));
  // Saving an existing id replaces the entry in place. No profile is labelled 4 at this point, so
  // the label stays absent.
  profiles->setProfile(models::Profile({.id = "4", .label = std::nullopt}));
  EXPECT_EQ(labels(), (std::vector<std::string>{"1:Home", "2:Home(1)", "3:Home(2)", "4:<none>", "5:5"}));
  // A profile without a label takes its id when another profile is labelled with it.
  profiles->setProfile(models::Profile({.id = "5", .label = std::nullopt}));
  // Puts the label 4 into use, which is what makes the next save of profile 4 collide.
  profiles->setProfile(models::Profile({.id = "6", .label = "4"}));
  // Without a label the profile is known by its id 4, which profile 6 now uses as a label, so it
  // is stored as 4(1). Profile 5 had no such clash and keeps no label.
  profiles->setProfile(models::Profile({.id = "4"}));
  EXPECT_EQ(labels(), (std::vector<std::string>{"1:Home", "2:Home(1)", "3:Home(2)", "4:4(1)", "5:<none>", "6:4"}));

  int calls = 0;
  auto sub = container->listen(profilesProvider, [&](const auto&, const auto&) { ++calls; });
  // Removing an unknown id still assigns a new list, and for lists that alone counts as a change:
  // one call, nothing removed.
  profiles->deleteProfileById("missing");
  EXPECT_EQ(calls, 1);
  profiles->deleteProfileById("2");
  EXPECT_EQ(global.config().profiles().size(), 5u);

  auto scripts = container->notifier(scriptsProvider);
  scripts->setScript(models::Script({.id = "a", .label = "Main"}));
  scripts->setScript(models::Script({.id = "b", .label = "Other"}));
  // The same id replaces the script in place: still two entries, with the new content at index 0.
  scripts->setScript(models::Script({.id = "a", .label = "Main", .content = "x"}));
  scripts->del("none");
  EXPECT_EQ(global.config().scripts().size(), 2u);
  EXPECT_EQ(global.config().scripts()[0].content(), "x");
  // Matches the label, not the id, and upper and lower case count as different.
  EXPECT_TRUE(scripts->isExits("Main"));
  EXPECT_FALSE(scripts->isExits("main"));
  scripts->del("a");
  EXPECT_EQ(global.config().scripts().size(), 1u);

  auto engine = container->notifier(patchOrvexConfigProvider);
  int engineCalls = 0;
  auto engineSub = container->listen(patchOrvexConfigProvider, [&](const auto&, const auto&) { ++engineCalls; });
  // An absent result means leave the settings as they are, so a callback can decide against a
  // change after seeing the current value.
  engine->updateState([](const models::OrvexConfig&) { return std::optional<models::OrvexConfig>(); });
  engine->updateState([](const models::OrvexConfig& c) { return std::optional(c.copyWith({})); });
  EXPECT_EQ(engineCalls, 0);  // absent and equal results change nothing
  engine->updateState([](const models::OrvexConfig& c) { return std::optional(c.copyWith({.mixedPort = 7000})); });
  EXPECT_EQ(engineCalls, 1);
  EXPECT_EQ(global.config().patchOrvexConfig().mixedPort(), 7000);
}

TEST_F(Store, NeedSetupFollowsDnsOnlyWhileOverridden) {
  int calls = 0;
  auto sub = container->listen(needSetupProvider, [&](const auto&, const NeedSetup&) { ++calls; });
  auto engine = container->notifier(patchOrvexConfigProvider);
  // Changes only the DNS part of the engine settings and keeps the rest as the notifier holds it.
  auto dnsEdit = [&](const char* listen) {
    engine->update([&](const models::OrvexConfig& c) { return c.copyWith({.dns = c.dns().copyWith({.listen = listen})}); });
  };
  dnsEdit("127.0.0.1:1");
  // With the override off, DNS edits leave the derived value equal, so its listeners stay quiet.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(container->read(needSetupProvider).c, std::nullopt);
  EXPECT_EQ(container->read(needSetupProvider).b, "");
  container->notifier(overrideDnsProvider)->setValue(true);
  // Switching the override on is a change in itself, because the DNS settings now enter the
  // derived value.
  EXPECT_EQ(calls, 1);
  dnsEdit("127.0.0.1:2");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(container->read(needSetupProvider).c->listen(), "127.0.0.1:2");
  // This field is not part of the derived value: the engine settings change, the result compares
  // equal, and the count stays at 2.
  engine->update([](const models::OrvexConfig& c) { return c.copyWith({.keepAliveInterval = 99}); });
  EXPECT_EQ(calls, 2);
  container->notifier(currentProfileIdProvider)->setValue(std::string("p"));
  EXPECT_EQ(calls, 3);
}

TEST_F(Store, UpdateParamsFollowOnlyTheirFields) {
  std::vector<models::UpdateParams> seen;
  auto sub = container->listen(updateParamsProvider, [&](const auto&, const models::UpdateParams& p) { seen.push_back(p); });
  auto engine = container->notifier(patchOrvexConfigProvider);
  // Two engine fields that the parameters do not carry; the derived value is worked out again but
  // compares equal.
  engine->update([](const models::OrvexConfig& c) { return c.copyWith({.socksPort = 1080, .keepAliveInterval = 5}); });
  EXPECT_TRUE(seen.empty());
  engine->update([](const models::OrvexConfig& c) { return c.copyWith({.mode = enums::Mode::global}); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].mode(), enums::Mode::global);
  // The parameters hold the tun settings after getRealTun has applied the route mode, so the
  // expected value goes through the same call.
  EXPECT_EQ(seen[0].tun(), global.config().patchOrvexConfig().tun().getRealTun(global.config().networkProps().routeMode()));
}

TEST_F(Store, SelectionReachesTheTrayNotTheCurrentGroups) {
  const models::Group g({.all = {models::Proxy({.name = "a", .type = "ss"}), models::Proxy({.name = "b", .type = "ss"})},
                         .now = "a",
                         .name = "G"});
  // Groups and profile are planted before the first listen, so the derived holders start from
  // them.
  setApp({.groups = models::GroupList{g}});
  setConfig({.profiles = std::vector<models::Profile>{models::Profile({.id = "p", .selectedMap = {{"G", "a"}}})},
             .currentProfileId = std::string("p")});
  int trayCalls = 0, groupCalls = 0;
  auto traySub = container->listen(trayStateProvider, [&](const auto&, const auto&) { ++trayCalls; });
  auto groupSub = container->listen(currentGroupsStateProvider, [&](const auto&, const auto&) { ++groupCalls; });
  EXPECT_EQ(container->read(currentGroupsStateProvider).value().at(0).now(), "");
  // The controller selects b: the profile's map and then the refreshed groups change.
  auto profiles = container->notifier(profilesProvider);
  // The whole profile is saved with a new selection map; the tray state takes its selection from
  // there.
  profiles->setProfile(global.config().profiles()[0].copyWith({.selectedMap = models::ProfileSelectedMap{{"G", "b"}}}));
  container->notifier(groupsProvider)->setValue(models::GroupList{g.copyWith({.now = std::optional<std::string>("b")})});
  // Two writes give one tray call: moving the group's own now to b adds nothing that the tray
  // shows.
  EXPECT_EQ(trayCalls, 1);
  // The current groups leave the selection out, so going from a to b does not disturb views that
  // only list groups.
  EXPECT_EQ(groupCalls, 0);
  EXPECT_EQ(container->read(trayStateProvider).selectedMap().at("G"), "b");

  // No current profile: empty, not absent.
  container->notifier(currentProfileIdProvider)->setValue(std::nullopt);
  // Readers can look up entries without first checking whether a profile is chosen.
  EXPECT_TRUE(container->read(selectedMapProvider).empty());
  EXPECT_TRUE(container->read(unfoldSetProvider).empty());
  // Losing the current profile empties the selection, which the tray does show, so a second call
  // follows.
  EXPECT_EQ(trayCalls, 2);
}

TEST_F(Store, DerivedValuesDisposeWithTheirInputs) {
  auto sub = container->listen(configStateProvider, [](const auto&, const auto&) {});
  // Nobody listens to this provider directly; it exists because the derived value reads it.
  EXPECT_TRUE(container->exists(appSettingProvider));
  // Changes one input through its own notifier; the derived value must then show it without being
  // told.
  container->notifier(themeSettingProvider)->updateState([](const models::ThemeProps& t) {
    return t.copyWith({.pureBlack = true});
  });
  EXPECT_TRUE(container->read(configStateProvider).themeProps().pureBlack());
  sub.close();
  // The derived holder goes first, and only then do its inputs lose their last user and follow.
  ASSERT_TRUE(waitDisposed(configStateProvider.id()));
  ASSERT_TRUE(waitDisposed(appSettingProvider.id()));
  EXPECT_EQ(container->read(getRealTestUrlProvider(std::string(""))), global.config().appSetting().testUrl());
  EXPECT_EQ(container->read(getRealTestUrlProvider(std::string("http://x"))), "http://x");
  // The derived value must agree with the global state's own calculation, here for the case
  // without a profile id.
  EXPECT_EQ(container->read(setupStateProvider(std::nullopt)), global.getSetupState(std::nullopt));
}

}  // namespace providers_test
}  // namespace zup::providers
