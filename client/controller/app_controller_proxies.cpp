// Proxies, groups, providers, traffic and the switches of the dashboard, tray and hot keys.
#include <QCoreApplication>

#include "client/common/async.h"
#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/controller/app_controller.h"
#include "client/controller/core_controller.h"
#include "client/providers/app_notifiers.h"
#include "client/common/utils.h"
#include "client/providers/derived.h"
#include "client/providers/screen_values.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"

namespace zup::controller {

// Takes all it needs from the state before the first wait, then asks the core through retry for as
// long as the list is empty. The result replaces the old groups as a whole, and a fetch that
// throws is published as an empty list.
QCoro::Task<void> AppController::updateGroups() {
  common::commonPrint().log("updateGroups");
  state::GlobalState& g = *options_.global;
  const models::Config& config = g.config();
  const std::string testUrl = config.appSetting().testUrl();
  // A copy of the map itself, so that delays arriving during the wait cannot change what the
  // attempts work with.
  const models::DelayMap delays = *g.appState().delayMap();
  models::SelectedMap selected;
  if (const models::Profile* current = config.currentProfile()) selected = current->selectedMap();
  const enums::ProxiesSortType sortType = config.proxiesStyle().sortType();
  CoreController* core = options_.core;
  // The coroutine can outlast the controller. After each wait this flag is checked before options_
  // or any other member is touched.
  std::weak_ptr<bool> alive = alive_;
  // Captures values and not this, since retry may call it again after the controller is gone. The
  // core pointer is used only once the flag has been checked.
  auto fetch = [core, alive, testUrl, delays, selected, sortType]() -> QCoro::Task<models::GroupList> {
    if (gone(alive)) co_return models::GroupList();
    co_return co_await core->getProxiesGroups(testUrl, delays, selected, sortType);
  };
  // No further attempt once the controller is gone.
  auto empty = [alive](const models::GroupList& groups) { return groups.empty() && !gone(alive); };
  models::GroupList groups;
  // The error is set aside so that the check for a gone controller comes before the logging and
  // the update.
  std::exception_ptr failure;
  try {
    groups = co_await common::retry(fetch, empty);
  } catch (...) {
    failure = std::current_exception();
  }
  if (gone(alive)) co_return;
  if (failure) {
    common::commonPrint().log("updateGroups: " + app_controller_detail::errorText(failure), enums::LogLevel::warning);
    groups.clear();
  }
  options_.container->notifier(providers::groupsProvider)->setValue(models::Shared<models::GroupList>(std::move(groups)));
}

void AppController::updateGroupsDebounce() {
  std::weak_ptr<bool> alive = alive_;
  // The callback fires later, when the controller may be gone. A flag that was freed and one that
  // was set to false both count as gone.
  debouncer_.call(enums::FunctionTag::updateGroups, [this, alive] {
    auto a = alive.lock();
    if (a && *a) runLater(updateGroups(), "updateGroups");
  });
}

// Each group has a debouncer of its own. Two quick picks in group A send the last one, while a
// pick in A followed by one in B sends both, which a shared debouncer under the one tag would not
// do.
void AppController::changeProxyDebounce(std::string groupName, std::string proxyName) {
  // The lookup creates an empty entry for a new group, filled in the next line and then reused for
  // that group.
  auto& debouncer = changeProxyDebouncers_[groupName];
  if (!debouncer) debouncer = std::make_unique<common::Debouncer>(&clock());
  std::weak_ptr<bool> alive = alive_;
  debouncer->call(enums::FunctionTag::changeProxy, [this, alive, groupName, proxyName] {
    auto a = alive.lock();
    if (!a || !*a) return;
    runLater(changeProxy(groupName, proxyName), "changeProxy");
    // The refresh has a debounce of its own, so changes in several groups can end in a single
    // fetch.
    updateGroupsDebounce();
  });
}

// The names are taken by value because they are needed again after the wait, when the caller's
// strings may be gone.
QCoro::Task<void> AppController::changeProxy(std::string groupName, std::string proxyName) {
  std::weak_ptr<bool> alive = alive_;
  models::ChangeProxyParams params({.groupName = groupName, .proxyName = proxyName});
  std::string answer = co_await options_.core->changeProxy(std::move(params));
  if (gone(alive)) co_return;
  // The core refuses a change with a text; the proxies screen expects to hear of it.
  if (!answer.empty()) {
    common::commonPrint().log("changeProxy " + groupName + " -> " + proxyName + " refused: " + answer,
                              enums::LogLevel::warning);
    options_.global->showNotifier(answer);
  }
  // Reached after a refusal as well. Connections opened through the earlier choice would otherwise
  // go on using it, so they are closed if the user has asked for that.
  if (options_.global->config().appSetting().closeConnections()) options_.core->closeConnections();
  addCheckIpNumDebounce();
}

// Records the choice in the current profile and does not tell the core; changeProxy does that.
// Without a current profile there is nowhere to keep it, and the call does nothing.
void AppController::updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) {
  const models::Profile* current = options_.global->config().currentProfile();
  if (current == nullptr) return;
  const auto& selected = current->selectedMap();
  // An unchanged choice ends here, which spares the profile list a write and its listeners a
  // notification.
  if (auto it = selected.find(groupName); it != selected.end() && it->second == proxyName) return;
  // The stored map is shared with the current state, so the change is made in a copy that goes
  // into a new profile.
  models::ProfileSelectedMap next = selected;
  next[groupName] = proxyName;
  options_.container->notifier(providers::profilesProvider)
      ->setProfile(current->copyWith({.selectedMap = std::move(next)}));
}

void AppController::updateCurrentGroupName(const std::string& groupName) {
  const models::Profile* current = options_.global->config().currentProfile();
  // A profile that has no group name yet compares as different from any name, so the first name is
  // stored.
  if (current == nullptr || current->currentGroupName() == std::optional<std::string>(groupName)) return;
  setProfile(current->copyWith({.currentGroupName = groupName}));
}

// Unlike the group name, the set is not compared with the stored one, so each call with a current
// profile writes it.
void AppController::updateCurrentUnfoldSet(models::ProfileUnfoldSet unfoldSet) {
  const models::Profile* current = options_.global->config().currentProfile();
  if (current == nullptr) return;
  setProfile(current->copyWith({.unfoldSet = std::move(unfoldSet)}));
}

// Empty both when there is no current profile and when the profile has no group recorded; a caller
// cannot tell the two apart.
std::optional<std::string> AppController::getCurrentGroupName() const {
  const models::Profile* current = options_.global->config().currentProfile();
  if (current == nullptr) return std::nullopt;
  return current->currentGroupName();
}

// Like the three getters below, this reads the derived value once. A caller that has to follow
// changes must listen to the provider instead.
models::GroupList AppController::getCurrentGroups() const {
  return options_.container->read(providers::currentGroupsStateProvider).value();
}

std::optional<std::string> AppController::getSelectedProxyName(const std::string& groupName) const {
  return options_.container->read(providers::getSelectedProxyNameProvider(groupName));
}

std::int64_t AppController::getProxiesColumns() const {
  return options_.container->read(providers::getProxiesColumnsProvider);
}

std::string AppController::getRealTestUrl(const std::optional<std::string>& testUrl) const {
  return options_.container->read(providers::getRealTestUrlProvider(testUrl));
}

void AppController::setDelay(const models::Delay& delay) {
  options_.container->notifier(providers::delayDataSourceProvider)->setDelay(delay);
}

void AppController::addSortNum() { options_.container->notifier(providers::sortNumProvider)->add(); }

void AppController::setProvider(const models::ExternalProvider& provider) {
  options_.container->notifier(providers::providersProvider)->setProvider(provider);
}

// Replaces the whole list, where setProvider hands over a single entry. If the core call throws,
// the old list stays and the error goes to the caller.
QCoro::Task<void> AppController::updateProviders() {
  std::weak_ptr<bool> alive = alive_;
  std::vector<models::ExternalProvider> list = co_await options_.core->getExternalProviders();
  if (gone(alive)) co_return;
  options_.container->notifier(providers::providersProvider)
      ->setValue(models::Shared<models::ProviderList>(models::ProviderList(std::move(list))));
}

QCoro::Task<void> AppController::updateTraffic() {
  // Read once, so that the rate and the total are counted the same way even if the setting changes
  // between the two requests.
  const bool onlyProxy = options_.global->config().appSetting().onlyStatisticsProxy();
  std::weak_ptr<bool> alive = alive_;
  // A pass still waiting for the core when the proxy stops keeps its figures to itself, so
  // the cleared ones stay cleared.
  models::Traffic rate = co_await options_.core->getTraffic(onlyProxy);
  if (gone(alive) || !options_.global->startTime()) co_return;
  options_.container->notifier(providers::trafficsProvider)->addTraffic(rate);
  models::Traffic total = co_await options_.core->getTotalTraffic(onlyProxy);
  // A stop between the two answers drops the total here, though the rate of the same pass was
  // already added.
  if (gone(alive) || !options_.global->startTime()) co_return;
  options_.container->notifier(providers::totalTrafficProvider)->setValue(total);
}

// The difference between now and the start in milliseconds: a start at 1000 and a clock at 4500
// give 3500. With no start time the value becomes empty, not zero.
void AppController::updateRunTime() {
  const auto& start = options_.global->startTime();
  std::optional<std::int64_t> runTime;
  if (start) runTime = clock().now().millisecondsSinceEpoch() - start->millisecondsSinceEpoch();
  options_.container->notifier(providers::runTimeProvider)->setValue(runTime);
}

QCoro::Task<void> AppController::updateLocalIp() {
  auto localIp = options_.container->notifier(providers::localIpProvider);
  // Clears the old address at once, so it is not shown as current during the delay and the lookup.
  localIp->setValue(std::nullopt);
  std::weak_ptr<bool> alive = alive_;
  co_await app_controller_detail::waitFor(clock(), kLocalIpDelay);
  if (gone(alive)) co_return;
  std::string address = co_await common::utils().getLocalIpAddress();
  // The lookup is a second wait, so the first check no longer holds and the controller has to be
  // checked again.
  if (gone(alive)) co_return;
  localIp->setValue(std::move(address));
}

// Proxy changes and mode changes both end here. The shared tag joins a burst of them into one step
// of the counter.
void AppController::addCheckIpNumDebounce() {
  std::weak_ptr<bool> alive = alive_;
  debouncer_.call(enums::FunctionTag::addCheckIpNum, [this, alive] {
    auto a = alive.lock();
    if (a && *a) options_.container->notifier(providers::checkIpNumProvider)->add();
  });
}

void AppController::changeMode(enums::Mode mode) {
  options_.container->notifier(providers::patchOrvexConfigProvider)
      ->updateState([mode](const models::OrvexConfig& c) -> std::optional<models::OrvexConfig> {
        return c.copyWith({.mode = mode});
      });
  // Global mode also selects the GLOBAL group in the current profile; the other modes leave the
  // recorded group alone.
  if (mode == enums::Mode::global) updateCurrentGroupName("GLOBAL");
  addCheckIpNumDebounce();
}

// Steps to the next mode from the value found in the state. It changes the mode alone: the
// recorded group and the IP check are left as they are, unlike in changeMode.
void AppController::updateMode() {
  options_.container->notifier(providers::patchOrvexConfigProvider)
      ->updateState([](const models::OrvexConfig& c) -> std::optional<models::OrvexConfig> {
        // rule, global, direct, then rule again.
        const enums::Mode m = c.mode();
        const enums::Mode next = m == enums::Mode::rule     ? enums::Mode::global
                                 : m == enums::Mode::global ? enums::Mode::direct
                                                            : enums::Mode::rule;
        return c.copyWith({.mode = next});
      });
}

void AppController::updateTun() {
  options_.container->notifier(providers::patchOrvexConfigProvider)
      ->updateState([](const models::OrvexConfig& c) -> std::optional<models::OrvexConfig> {
        // The inner copy keeps the other TUN settings and flips just the switch. The value is read
        // inside the update, so two quick calls cancel out.
        return c.copyWith({.tun = c.tun().copyWith({.enable = !c.tun().enable()})});
      });
}

void AppController::updateSystemProxy() {
  options_.container->notifier(providers::networkSettingProvider)->updateState([](const models::NetworkProps& n) {
    return n.copyWith({.systemProxy = !n.systemProxy()});
  });
}

void AppController::updateAutoLaunch() {
  options_.container->notifier(providers::appSettingProvider)->updateState([](const models::AppSettingProps& a) {
    return a.copyWith({.autoLaunch = !a.autoLaunch()});
  });
}

// Finishes without suspending; it is a task so that callers can await it like the other updates.
QCoro::Task<void> AppController::updateTray() {
  desktop().updateTray(options_.container->read(providers::trayStateProvider));
  co_return;
}

// Asks the window for its state at each call instead of remembering it, so hiding or showing it by
// other means does not put the toggle out of step.
QCoro::Task<void> AppController::updateVisible() {
  if (desktop().isWindowVisible()) {
    desktop().hideWindow();
  } else {
    desktop().showWindow();
  }
  co_return;
}

QCoro::Task<void> AppController::updateBrightness() {
  // The coroutine holds its own share, so the object lives through the wait even if the controller
  // goes away meanwhile.
  std::shared_ptr<state::SystemAppearance> appearance = options_.appearance;
  std::weak_ptr<bool> alive = alive_;
  std::optional<enums::Brightness> brightness = co_await appearance->brightness();
  if (gone(alive)) co_return;
  // Qt 6.4 cannot ask the platform; the portal's answer, else light as the frame assumes.
  options_.container->notifier(providers::systemBrightnessProvider)->setValue(brightness.value_or(enums::Brightness::light));
}

void AppController::updateViewSize(models::Size size) {
  std::weak_ptr<bool> alive = alive_;
  // Queued, like the frame callback it stands for: the size lands after the current turn.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, alive, size] {
        if (!gone(alive)) options_.container->notifier(providers::viewSizeProvider)->setValue(size);
      },
      Qt::QueuedConnection);
}

void AppController::initLink() {
  // The callback is optional; without one the call does nothing.
  if (options_.initLink) options_.initLink();
}

void AppController::toPage(enums::PageLabel page) {
  options_.container->notifier(providers::currentPageLabelProvider)->setValue(page);
}

void AppController::backBlock() { options_.container->notifier(providers::backBlockProvider)->setValue(true); }

void AppController::unBackBlock() { options_.container->notifier(providers::backBlockProvider)->setValue(false); }

void AppController::addLog(const models::Log& log) {
  // The list shares its storage with the state's, so the entry lands there unannounced.
  models::FixedList<models::Log> logs = options_.global->appState().logs();
  logs.add(log);
}

// Ties settings to the core: a change in what needs a setup takes the full profile change, with
// fresh lists and an apply, while a change in the update parameters takes the lighter debounced
// update. The subscriptions are kept in watches_ for as long as the controller needs them.
void AppController::watchEngineSettings() {
  watches_.push_back(options_.container->listen(
      providers::needSetupProvider, [this](const std::optional<providers::NeedSetup>& previous, const providers::NeedSetup& next) {
        // A notification with an equal value is ignored, as acting on it would empty the logs,
        // requests and delays for nothing. If there is no previous value, the change is acted on.
        if (previous && *previous == next) return;
        handleChangeProfile();
      }));
  watches_.push_back(options_.container->listen(
      providers::updateParamsProvider,
      [this](const std::optional<models::UpdateParams>& previous, const models::UpdateParams& next) {
        if (previous && *previous == next) return;
        updateOrvexConfigDebounce();
      }));
}

}  // namespace zup::controller
