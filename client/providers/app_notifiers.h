// The notifiers of the application state: one field of GlobalState.appState each (or one
// entry of a map field, for the families), built from it and mirrored back into it before
// any listener runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/clock.h"
#include "client/models/app_state.h"
#include "client/models/common.h"
#include "client/models/core.h"
#include "client/providers/store.h"

namespace zup::providers {

// Replaces GlobalState.appState by a copy with the changes (the other fields shared).
void mirrorAppState(state::GlobalState& global, models::AppState::Changes changes);
// Read the field you need at once: mirrorAppState replaces the whole record, so a reference kept
// across an update should not be relied on.
const models::AppState& appStateOf(state::GlobalState& global);

// The field token is used twice, as the getter on AppState and as the designated member of
// AppState::Changes, so both must carry that name. The expansion opens a protected section, which
// is why the classes below put it after their public methods. A type with a bare comma, such as a
// map of two arguments, would be split by the preprocessor and needs an alias first.
#define ZUP_APP_NOTIFIER_BODY(Type, field)                                          \
 protected:                                                                         \
  Type build() override { return appStateOf(global()).field(); }                   \
  void onUpdate(const Type& next) override { mirrorAppState(global(), {.field = next}); }

// For notifiers without methods of their own. The closing semicolon is part of the expansion, so
// the uses below have none.
#define ZUP_APP_NOTIFIER(Class, Type, field)  \
  class Class : public Notifier<Type> {       \
    ZUP_APP_NOTIFIER_BODY(Type, field)        \
  };

class Logs : public Notifier<models::FixedList<models::Log>> {
 public:
  void addLog(models::Log log);
  // The update hook receives the complete list, so the mirrored field is replaced as a whole and
  // not extended by the one new entry.
  ZUP_APP_NOTIFIER_BODY(models::FixedList<models::Log>, logs)
};

class Requests : public Notifier<models::FixedList<models::TrackerInfo>> {
 public:
  void addRequest(models::TrackerInfo request);
  ZUP_APP_NOTIFIER_BODY(models::FixedList<models::TrackerInfo>, requests)
};

class Traffics : public Notifier<models::FixedList<models::Traffic>> {
 public:
  void addTraffic(models::Traffic traffic);
  void clear();
  ZUP_APP_NOTIFIER_BODY(models::FixedList<models::Traffic>, traffics)
};

// A single value in a field of its own; nothing in this header derives it from the list that
// Traffics holds.
ZUP_APP_NOTIFIER(TotalTraffic, models::Traffic, totalTraffic)

class Providers : public Notifier<models::Shared<models::ProviderList>> {
 public:
  // The global state's list, not the holder's.
  const models::ProviderList& value() const;
  // Replaces the entry of the same name; nothing for none, an unknown name or a disposed holder.
  void setProvider(const std::optional<models::ExternalProvider>& provider);
  ZUP_APP_NOTIFIER_BODY(models::Shared<models::ProviderList>, providers)
};

// Holds the unfiltered groups; currentGroupsStateProvider picks the ones to show by mode and
// blanks their selections.
ZUP_APP_NOTIFIER(Groups, models::Shared<models::GroupList>, groups)

class DelayDataSource : public Notifier<models::Shared<models::DelayMap>> {
 public:
  void setDelay(const models::Delay& delay);
  ZUP_APP_NOTIFIER_BODY(models::Shared<models::DelayMap>, delayMap)
};

ZUP_APP_NOTIFIER(CoreStatusNotifier, enums::CoreStatus, coreStatus)

// The busy indicator stays on at least 1000 ms after the latest start.
class Loading : public Notifier<bool> {
 public:
  ~Loading() override;
  // By the rule above, starts at 0 ms and 400 ms followed by a stop at 500 ms keep the indicator
  // on until at least 1400 ms.
  void start();
  void stop();
  ZUP_APP_NOTIFIER_BODY(bool, loading)

 private:
  struct Pending;
  std::optional<common::DateTime> startTime_;
  // Pending is only declared in this header; a shared_ptr may hold such a type because it takes
  // its deleter when the object is handed to it.
  std::shared_ptr<Pending> pending_;
};

// DetectionState::checkIp returns at once while isInit is false. Of runTime, both checkIp and
// isStartProvider test only whether it has a value, so a run time of 0 still counts as running.
ZUP_APP_NOTIFIER(Init, bool, isInit)
ZUP_APP_NOTIFIER(BackBlock, bool, backBlock)
ZUP_APP_NOTIFIER(RealTunEnable, bool, realTunEnable)
ZUP_APP_NOTIFIER(CurrentPageLabel, enums::PageLabel, pageLabel)
ZUP_APP_NOTIFIER(SystemBrightness, enums::Brightness, brightness)
ZUP_APP_NOTIFIER(RunTime, std::optional<std::int64_t>, runTime)
ZUP_APP_NOTIFIER(LocalIp, std::optional<std::string>, localIp)
ZUP_APP_NOTIFIER(Version, std::int64_t, version)
ZUP_APP_NOTIFIER(ViewSize, models::Size, viewSize)
ZUP_APP_NOTIFIER(SideWidth, double, sideWidth)

// Counters whose increments ask for recomputation; `add` returns the value before it.
class CheckIpNum : public Notifier<std::int64_t> {
 public:
  // Callers get the old number, while watchers see the new one: checkIpProvider carries the
  // counter in its value, so an increment makes that value differ even when its other part stays
  // the same.
  std::int64_t add();
  ZUP_APP_NOTIFIER_BODY(std::int64_t, checkIpNum)
};
class SortNum : public Notifier<std::int64_t> {
 public:
  // Reaches its watchers through needUpdateGroupsProvider in the same way.
  std::int64_t add();
  ZUP_APP_NOTIFIER_BODY(std::int64_t, sortNum)
};

// The families write out build and onUpdate themselves, since the macro mirrors a whole field and
// a family member owns just the map entry of its key.
class Query : public FamilyNotifier<std::string, enums::QueryTag> {
 protected:
  std::string build(const enums::QueryTag& key) override;
  // Only the next value is passed in, so the key of the entry to mirror has to come from the
  // holder itself.
  void onUpdate(const std::string& next) override;
};

class SelectedItems : public FamilyNotifier<models::StringSet, std::string> {
 protected:
  models::StringSet build(const std::string& key) override;
  void onUpdate(const models::StringSet& next) override;
};

class SelectedItem : public FamilyNotifier<std::string, std::string> {
 protected:
  std::string build(const std::string& key) override;
  void onUpdate(const std::string& next) override;
};

#undef ZUP_APP_NOTIFIER

// Without inline, a const at namespace scope would be a separate object in each source file that
// includes this header; inline makes them all refer to the same provider.
inline const NotifierProvider<Logs> logsProvider{"logsProvider"};
inline const NotifierProvider<Requests> requestsProvider{"requestsProvider"};
inline const NotifierProvider<Traffics> trafficsProvider{"trafficsProvider"};
inline const NotifierProvider<TotalTraffic> totalTrafficProvider{"totalTrafficProvider"};
inline const NotifierProvider<Providers> providersProvider{"providersProvider"};
inline const NotifierProvider<Groups> groupsProvider{"groupsProvider"};
inline const NotifierProvider<DelayDataSource> delayDataSourceProvider{"delayDataSourceProvider"};
inline const NotifierProvider<CoreStatusNotifier> coreStatusProvider{"coreStatusProvider"};
inline const NotifierProvider<Loading> loadingProvider{"loadingProvider"};
inline const NotifierProvider<Init> initProvider{"initProvider"};
inline const NotifierProvider<BackBlock> backBlockProvider{"backBlockProvider"};
inline const NotifierProvider<RealTunEnable> realTunEnableProvider{"realTunEnableProvider"};
inline const NotifierProvider<CurrentPageLabel> currentPageLabelProvider{"currentPageLabelProvider"};
inline const NotifierProvider<SystemBrightness> systemBrightnessProvider{"systemBrightnessProvider"};
inline const NotifierProvider<RunTime> runTimeProvider{"runTimeProvider"};
inline const NotifierProvider<LocalIp> localIpProvider{"localIpProvider"};
inline const NotifierProvider<CheckIpNum> checkIpNumProvider{"checkIpNumProvider"};
inline const NotifierProvider<SortNum> sortNumProvider{"sortNumProvider"};
inline const NotifierProvider<Version> versionProvider{"versionProvider"};
inline const NotifierProvider<ViewSize> viewSizeProvider{"viewSizeProvider"};
inline const NotifierProvider<SideWidth> sideWidthProvider{"sideWidthProvider"};
// A family needs a key to name one holder: a QueryTag here, a string for the two below.
inline const NotifierFamily<Query> queryProvider{"queryProvider"};
inline const NotifierFamily<SelectedItems> selectedItemsProvider{"selectedItemsProvider"};
inline const NotifierFamily<SelectedItem> selectedItemProvider{"selectedItemProvider"};

}  // namespace zup::providers
