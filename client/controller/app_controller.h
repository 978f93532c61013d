// The application controller: the one object through which the screens, the tray, the hot
// keys and the window act on the running client. It runs the start-up sequence, connects
// and initialises the core, starts and stops the proxy, applies profiles and live engine
// settings, keeps groups, providers and traffic in the application state, and ends the
// process.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/debouncer.h"
#include "client/controller/listen_ports.h"
#include "client/enum/enums.h"
#include "client/helper_client/helper_service.h"
#include "client/models/app_state.h"
#include "client/models/common.h"
#include "client/models/core.h"
#include "client/models/profile.h"
#include "client/pannel/account/account_records.h"
#include "client/pannel/account/account_services.h"
#include "client/profile/profile_files.h"
#include "client/providers/store.h"
#include "client/state/seams.h"

namespace zup::state {
class GlobalState;
}
namespace zup::prefs {
class Preferences;
}
namespace zup::common {
class AppPath;
}

namespace zup::controller {

class CoreController;

namespace app_controller_detail {
// The text of a caught error ("unknown error" for what is not a std::exception).
std::string errorText(const std::exception_ptr& error);
// Completes after the delay on the clock.
QCoro::Task<void> waitFor(common::Clock& clock, common::Milliseconds delay);
}  // namespace app_controller_detail

inline constexpr const char* kSubscribePath = "/api/v1/client/subscribe";
inline constexpr common::Milliseconds kMinConnectTime{300};
inline constexpr common::Milliseconds kLocalIpDelay{300};
inline constexpr common::Milliseconds kExitWatchdogDelay{3000};
inline constexpr common::Milliseconds kSavePreferencesDelay{3000};
inline constexpr std::size_t kLogCapacityAfterProfileChange = 500;

struct SafeRunOptions {
  bool needLoading = false;
  bool silence = true;
  std::optional<std::string> title{};
};

// The desktop layer as the controller drives it: the window, the tray, launch at login and
// the system proxy. This one does nothing, so the controller also runs without a window.
class DesktopSeam {
 public:
  virtual ~DesktopSeam() = default;
  virtual void showWindow() {}
  virtual void hideWindow() {}
  virtual bool isWindowVisible() const { return false; }
  // Whether a hidden window can be brought back (a tray shows its icon); without one,
  // closing the window ends the client and a silent start still shows it.
  virtual bool hasTray() const { return true; }
  virtual void updateTray(const models::TrayState&) {}
  virtual void updateAutoLaunch(bool) {}
  // The exit sequence's system-proxy reset; returns once it is done.
  virtual void stopSystemProxy() {}
};

// Ends the process from a thread of its own once the delay has passed, so that an exit
// whose steps hang (even with the event loop blocked, where no Qt timer fires) still ends.
// `action` runs on that thread; `_exit(0)` when none.
void armExitWatchdog(std::chrono::milliseconds delay, std::function<void()> action = {});

struct AppControllerOptions {
  state::GlobalState* global = nullptr;       // required
  providers::Container* container = nullptr;  // required
  CoreController* core = nullptr;             // required
  common::Clock* clock = nullptr;             // the process clock when none
  prefs::Preferences* preferences = nullptr;  // the process-wide store when none
  const common::AppPath* paths = nullptr;     // the process-wide paths when none
  // Download, validation and files of profiles.
  profile::ProfileServicesPtr profileServices{};
  // The helper service's authorisation of the core.
  std::function<QCoro::Task<enums::AuthorizeCode>()> authorizeCore{};
  // Replaces the built-in core restart when set (tests of the paths that lead to one).
  std::function<QCoro::Task<void>()> restartCore{};
  // The localised text of a key ("tip"); the key itself when none.
  std::function<std::string(const std::string&)> text{};
  // The panel access's current origin, asked when the panel base URL names no host.
  std::function<std::string()> panelOrigin{};
  // The panel access's built-in default and fallback origins, in that order.
  std::function<std::vector<std::string>()> panelBuiltInOrigins{};
  // The update-download hosts; the HTTP overrides' registry when none.
  std::function<std::vector<std::string>()> updateDownloadHosts{};
  // The window, tray, launch at login and system proxy; the do-nothing seam when none.
  std::shared_ptr<DesktopSeam> desktop{};
  // The system's brightness; the desktop portal when none.
  std::shared_ptr<state::SystemAppearance> appearance{};
  // The root navigator: back to its first route (when it can go back).
  std::function<void()> popToFirstRoute{};
  // The update flow's start-up steps.
  std::function<QCoro::Task<void>()> writeUpdateHealthyMarker{};
  std::function<void()> startUpdateChecks{};
  // Installs the toolkit's error hook (first step of init).
  std::function<void()> installErrorHook{};
  // Ends the process normally (closes the window); leaves the event loop with 0 when none.
  std::function<void()> exitProcess{};
  // The exit watchdog's delay and action.
  common::Milliseconds exitWatchdogDelay = kExitWatchdogDelay;
  std::function<void()> lastResortExit{};
  // The account's subscription as the panel last answered it; none while unknown.
  std::function<std::optional<pannel::UserSubscribe>()> subscription{};
  // Tells the first-connect flow that adding the subscription's profile failed.
  std::function<void()> reportProfileFetchFailure{};
  // Whether the root navigator has a context (the window exists); none: it has not.
  std::function<bool()> hasRootContext{};
  // Starts taking deep links (the desktop layer's link handler).
  std::function<void()> initLink{};
  // A listening port of the settings that another program holds, checked before a start
  // from stopped (listen_ports.h's `firstTakenPort` in the program); none: not checked.
  std::function<std::optional<TakenPort>(const models::OrvexConfig&)> takenPort{};
  // The steps of clearUserSession, in order (user information, subscription, support chat,
  // unread badge, dedicated machines, dedicated sync watcher).
  std::vector<std::function<void()>> clearUserSessionSteps{};
};

inline constexpr const char* kReloginTitle = "登录提醒";
inline constexpr const char* kReloginHeading = "需要重新登录";
inline constexpr const char* kReloginLater = "稍后再说";
inline constexpr const char* kReloginConfirm = "重新登录";
inline constexpr const char* kSubscriptionFetchFailedMessage = "订阅配置获取失败，请重新登录以同步订阅。";
inline constexpr const char* kSubscriptionNotLoadedMessage = "订阅信息尚未加载，请重新登录以同步订阅。";
inline constexpr const char* kSubscriptionBrokenMessage = "订阅信息异常，请重新登录以同步订阅。";
inline constexpr const char* kServiceNotReadyMessage = "服务初始化异常，请重新登录以同步订阅。";

class AppController : public state::AppControllerSeam, public pannel::AccountController {
 public:
  explicit AppController(AppControllerOptions options);
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Start-up, core and running state.
  QCoro::Task<void> init();
  QCoro::Task<void> updateStatus(bool running) override;
  void updateStart();
  QCoro::Task<void> tryStartCore();
  QCoro::Task<void> restartCore();
  QCoro::Task<void> handleExit();
  QCoro::Task<void> handleBackOrExit();
  QCoro::Task<void> savePreferences();
  void savePreferencesDebounce();
  QCoro::Task<void> clearEffect(std::string profileId);
  QCoro::Task<void> handlePreference();
  QCoro::Task<void> connectCore();
  QCoro::Task<void> initCore();
  QCoro::Task<void> initStatus();
  void clearUserSession() override;

  // Runs the operation; a failure is logged as "<title>===> <error>" ("null" without a
  // title) and shown (a notice when silent, else the message dialog titled "tip"), and the
  // result is then none. needLoading forces silence and holds the loading indicator.
  template <class T>
  QCoro::Task<std::optional<T>> safeRun(std::function<QCoro::Task<T>()> operation, SafeRunOptions options = {}) {
    if (options.needLoading) {
      options.silence = true;
      startLoading();
    }
    std::weak_ptr<bool> alive = alive_;
    std::optional<T> result;
    std::exception_ptr failure;
    try {
      result.emplace(co_await operation());
    } catch (...) {
      failure = std::current_exception();
    }
    if (gone(alive)) co_return result;
    if (failure) co_await reportFailure(failure, options);
    if (gone(alive)) co_return result;
    stopLoading();
    co_return result;
  }
  // The same for an operation without a value: true when it ended without an error.
  QCoro::Task<bool> safeRunVoid(std::function<QCoro::Task<void>()> operation, SafeRunOptions options = {});

  // TUN wanted on while the engine does not have it: the helper service authorises the core.
  // Refused: TUN stays off. Freshly registered: the core restarts and the result is an
  // error with an empty message (the restart applies again). realTunEnable then holds the
  // wanted value.
  QCoro::Task<models::Result<bool>> requestAdmin(bool wanted);

  // Profiles and configuration apply.
  QCoro::Task<void> applyProfile(bool silence = false);
  void applyProfileDebounce(bool silence = false);
  QCoro::Task<void> setupOrvexConfig();
  QCoro::Task<void> updateOrvexConfig();
  void updateOrvexConfigDebounce();
  void handleChangeProfile();
  // Adds the profile of the URL; one download per URL at a time, whose result every caller
  // of that URL gets.
  // With showReloginOnFail a failed download asks the user to sign in again.
  QCoro::Task<bool> addProfileFormURL(std::string url, bool navigate = true,
                                      enums::ReplaceScope replace = enums::ReplaceScope::all,
                                      bool showReloginOnFail = false);
  QCoro::Task<void> addProfile(models::Profile profile);
  void setProfile(const models::Profile& profile);
  QCoro::Task<void> updateProfile(models::Profile profile);
  QCoro::Task<void> autoUpdateProfiles();
  QCoro::Task<void> deleteProfile(std::string id);
  QCoro::Task<void> deleteAllProfiles();
  // The one DIRECT rule per service host: the panel's built-in origins, the panel base URL
  // and the update-download hosts, each host once.
  std::vector<std::string> authBypassRuleStrings() const;
  // Whether a profile is due for its automatic update at `now`.
  static bool isProfileDue(const models::Profile& profile, const common::DateTime& now);

  // The profiles a newly added one replaces, in list order.
  static std::vector<models::Profile> profilesToReplace(const models::Profile& added, const std::vector<models::Profile>& profiles,
                                                        enums::ReplaceScope scope, const std::string& panelBaseUrl,
                                                        const std::function<std::string()>& panelOrigin);
  // The host of a text: none for an empty text, the text itself without "://", else the
  // parsed URL's host (none when it does not parse).
  static std::optional<std::string> hostOf(const std::string& text);

  // The subscription's profile (pannel::AccountController).
  QCoro::Task<bool> autoAddProfileFromURL() override;
  // One replacement at a time: a call while one runs gets that one's result.
  QCoro::Task<bool> replaceProfileFromSubscription(pannel::UserSubscribe subscription) override;
  QCoro::Task<void> recordSyncedPlanId(std::int64_t planId) override;
  // At most once until resetReloginPrompt, only while signed in and with a window.
  QCoro::Task<void> showReloginPromptIfNeeded(std::string message) override;
  void resetReloginPrompt() { reloginPromptShown_ = false; }
  bool reloginPromptShown() const { return reloginPromptShown_; }
  bool isSubscriptionValid(const pannel::UserSubscribe& subscription) const;
  static bool isTrialSubscription(const pannel::UserSubscribe& subscription);
  std::vector<std::string> profileUrls() const override;
  void toProfiles();

  // Proxies, groups, traffic and switches.
  QCoro::Task<void> updateGroups();
  void updateGroupsDebounce();
  // A proxy choice, sent 600 ms after the last choice in the same group; choices in other
  // groups have their own wait, so each group's last choice is sent.
  void changeProxyDebounce(std::string groupName, std::string proxyName);
  QCoro::Task<void> changeProxy(std::string groupName, std::string proxyName);
  void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName);
  void updateCurrentGroupName(const std::string& groupName);
  void updateCurrentUnfoldSet(models::ProfileUnfoldSet unfoldSet);
  // What the proxies screen reads: the current group name, the groups shown, a group's
  // chosen proxy, the card columns and the test URL to use.
  std::optional<std::string> getCurrentGroupName() const;
  models::GroupList getCurrentGroups() const;
  std::optional<std::string> getSelectedProxyName(const std::string& groupName) const;
  std::int64_t getProxiesColumns() const;
  std::string getRealTestUrl(const std::optional<std::string>& testUrl) const;
  void setDelay(const models::Delay& delay);
  void addSortNum();
  QCoro::Task<void> updateProviders();
  void setProvider(const models::ExternalProvider& provider);
  QCoro::Task<void> updateTraffic();
  void updateRunTime();
  // The local address is blanked, then read again 300 ms later.
  QCoro::Task<void> updateLocalIp();
  void addCheckIpNumDebounce();
  void changeMode(enums::Mode mode);
  void updateMode();
  void updateTun();
  void updateSystemProxy();
  void updateAutoLaunch();
  QCoro::Task<void> updateTray();
  QCoro::Task<void> updateVisible();
  QCoro::Task<void> updateBrightness();
  // Stores the view size after the next frame (the next event-loop turn here).
  void updateViewSize(models::Size size);
  void initLink();
  void toPage(enums::PageLabel page) override;
  void backBlock();
  void unBackBlock();
  // Appends to the current log list without telling its listeners.
  void addLog(const models::Log& log);

  // The core container's watches: a changed setup key applies the profile again, changed
  // live engine settings go to the core (debounced). They end with the controller.
  void watchEngineSettings();

  DesktopSeam& desktop() const { return *options_.desktop; }
  state::GlobalState& globalState() const { return *options_.global; }
  CoreController& core() const { return *options_.core; }

 private:
  QCoro::Task<void> reportFailure(std::exception_ptr failure, SafeRunOptions options);
  void startLoading();
  void stopLoading();
  common::Clock& clock() const;
  prefs::Preferences& preferences() const;
  const common::AppPath& paths() const;
  QCoro::Task<void> runStatus(bool running);
  QCoro::Task<void> startStatus();
  QCoro::Task<void> stopStatus();
  QCoro::Task<void> reconnectCore();
  QCoro::Task<void> applySteps();
  QCoro::Task<void> setupOrvexConfigSteps();
  QCoro::Task<void> updateOrvexConfigSteps();
  QCoro::Task<bool> addProfileSteps(std::string url, bool navigate, enums::ReplaceScope replace,
                                    bool showReloginOnFail);
  QCoro::Task<bool> replaceSteps(pannel::UserSubscribe subscription);
  void runLater(QCoro::Task<void> task, const char* what);
  // Operations can outlive the controller (the root replaces the first one): each one
  // looks after every wait whether its controller is still there.
  static bool gone(const std::weak_ptr<bool>& alive) {
    auto a = alive.lock();
    return !a || !*a;
  }

  AppControllerOptions options_;
  common::Debouncer debouncer_;
  // One debouncer per group: the shared debouncer keys by tag alone, which would drop a
  // choice in one group when another group's choice follows within the delay.
  std::map<std::string, std::unique_ptr<common::Debouncer>> changeProxyDebouncers_;
  // The end of the last updateStatus; the next one starts after it, so a stop's steps never
  // interleave with a start's.
  common::Future<bool> statusQueue_;
  std::map<std::string, common::Future<bool>> pendingProfileAdds_;
  std::optional<common::Future<bool>> pendingSubscriptionReplace_;
  bool reloginPromptShown_ = false;
  std::vector<providers::Subscription> watches_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zup::controller
