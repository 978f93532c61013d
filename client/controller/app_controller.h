// The application controller's guarded runner and the operations built on it so far: the
// administrator-rights request for TUN, the choice of profiles a new one replaces, and the
// debounced proxy change. The screens, the tray and the hot keys act through it.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/debouncer.h"
#include "client/enum/enums.h"
#include "client/helper_client/helper_service.h"
#include "client/models/app_state.h"
#include "client/models/core.h"
#include "client/models/profile.h"

namespace zup::state {
class GlobalState;
}
namespace zup::providers {
class Container;
}

namespace zup::controller {

inline constexpr const char* kSubscribePath = "/api/v1/client/subscribe";

struct SafeRunOptions {
  bool needLoading = false;
  bool silence = true;
  std::optional<std::string> title;
};

// The desktop layer as the controller drives it: the window, the tray, launch at login and
// the system proxy. This one does nothing, so the controller also runs without a window.
class DesktopSeam {
 public:
  virtual ~DesktopSeam() = default;
  virtual void showWindow() {}
  virtual void hideWindow() {}
  virtual bool isWindowVisible() const { return false; }
  virtual void updateTray(const models::TrayState&) {}
  virtual void updateAutoLaunch(bool) {}
  // The exit sequence's system-proxy reset; returns once it is done.
  virtual void stopSystemProxy() {}
};

struct AppControllerOptions {
  state::GlobalState* global = nullptr;      // required
  providers::Container* container = nullptr;  // required
  common::Clock* clock = nullptr;            // the process clock when none
  // The helper service's authorisation of the core, and the core restart that follows a
  // fresh registration.
  std::function<QCoro::Task<enums::AuthorizeCode>()> authorizeCore;
  std::function<QCoro::Task<void>()> restartCore;
  // The core's changeProxy; its answer is empty when the core took the change.
  std::function<QCoro::Task<std::string>(models::ChangeProxyParams)> changeProxy;
  std::function<void()> closeConnections;
  // The group refresh (updateGroupsDebounce) and the IP-check counter (addCheckIpNumDebounce).
  std::function<void()> updateGroupsDebounce;
  std::function<void()> addCheckIpNumDebounce;
  // The localised text of a key ("tip"); the key itself when none.
  std::function<std::string(const std::string&)> text;
  // The panel access's current origin, asked when the panel base URL names no host.
  std::function<std::string()> panelOrigin;
  // The window, tray, launch at login and system proxy; the do-nothing seam when none.
  std::shared_ptr<DesktopSeam> desktop;
};

class AppController {
 public:
  explicit AppController(AppControllerOptions options);
  ~AppController();

  // Runs the operation; a failure is logged as "<title>===> <error>" ("null" without a
  // title) and shown (a notice when silent, else the message dialog titled "tip"), and the
  // result is then none. needLoading forces silence and holds the loading indicator.
  template <class T>
  QCoro::Task<std::optional<T>> safeRun(std::function<QCoro::Task<T>()> operation, SafeRunOptions options = {}) {
    if (options.needLoading) {
      options.silence = true;
      startLoading();
    }
    std::optional<T> result;
    std::exception_ptr failure;
    try {
      result.emplace(co_await operation());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_await reportFailure(failure, options);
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

  // The profiles a newly added one replaces, in list order.
  static std::vector<models::Profile> profilesToReplace(const models::Profile& added, const std::vector<models::Profile>& profiles,
                                                        enums::ReplaceScope scope, const std::string& panelBaseUrl,
                                                        const std::function<std::string()>& panelOrigin);
  // The host of a text: none for an empty text, the text itself without "://", else the
  // parsed URL's host (none when it does not parse).
  static std::optional<std::string> hostOf(const std::string& text);

  // A proxy choice, sent 600 ms after the last choice in the same group; choices in other
  // groups have their own wait, so each group's last choice is sent.
  void changeProxyDebounce(std::string groupName, std::string proxyName);
  QCoro::Task<void> changeProxy(std::string groupName, std::string proxyName);

  DesktopSeam& desktop() const { return *options_.desktop; }

 private:
  QCoro::Task<void> reportFailure(std::exception_ptr failure, SafeRunOptions options);
  void startLoading();
  void stopLoading();
  common::Clock& clock() const;

  AppControllerOptions options_;
  // One debouncer per group: the shared debouncer keys by tag alone, which would drop a
  // choice in one group when another group's choice follows within the delay.
  std::map<std::string, std::unique_ptr<common::Debouncer>> changeProxyDebouncers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zup::controller
