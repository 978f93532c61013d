/*
 * Joins the application controller to the process-wide singletons and to the desktop shell. The
 * HTTP overrides come first: the shared request, panel access and the operations start are built
 * on them, and give null, false or an empty pointer without them. One function fills the
 * controller's options over the singletons; another swaps the desktop's callbacks for ones that
 * ask for the current controller at each call and otherwise run the callback they replaced.
 */
#include "client/controller/app_controller_wiring.h"

#include "client/common/app_path.h"
#include "client/common/detached.h"
#include "client/controller/core_controller.h"
#include "client/http/request.h"
#include "client/pannel/http_service.h"
#include "client/pannel/panel_wiring.h"
#include "client/prefs/preferences.h"
#include "client/providers/detection_state.h"
#include "client/state/global_state.h"
#include "client/state/profile_services.h"

namespace zup::controller {

namespace app_controller_wiring_detail {

// The process's HTTP pieces, kept to the end of the process like the controller that uses them.
struct ProcessHttp {
  std::unique_ptr<http::HttpOverrides> overrides;
  std::unique_ptr<http::Request> request;
};

ProcessHttp& processHttp() {
  static ProcessHttp* http = new ProcessHttp();
  return *http;
}

// Builds the request on the first call after overrides are set and gives the same one from then
// on. The pointer belongs to ProcessHttp and ends with the next setProcessHttpOverrides, which
// drops the request.
http::Request* processRequest() {
  ProcessHttp& h = processHttp();
  if (!h.overrides) return nullptr;
  if (!h.request) {
    h.request = std::make_unique<http::Request>(http::RequestOptions{
        .overrides = h.overrides.get(), .userAgent = [] { return state::GlobalState::instance().ua(); }});
  }
  return h.request.get();
}

}  // namespace app_controller_wiring_detail

void setProcessHttpOverrides(const http::HttpOverrides& overrides) {
  auto& h = app_controller_wiring_detail::processHttp();
  // The request holds a raw pointer into the old overrides, so it has to go before the next line
  // frees them. The next processRequest builds a new one.
  h.request.reset();
  h.overrides = std::make_unique<http::HttpOverrides>(overrides);
}

const http::HttpOverrides* processHttpOverrides() { return app_controller_wiring_detail::processHttp().overrides.get(); }

std::unique_ptr<AppController> makeProcessAppController(providers::Container& container,
                                                        std::shared_ptr<DesktopSeam> desktop,
                                                        AppControllerOptions base) {
  AppControllerOptions o = std::move(base);
  o.global = &state::GlobalState::instance();
  o.container = &container;
  o.core = &CoreController::instance();
  o.preferences = &prefs::Preferences::instance();
  o.paths = &common::AppPath::instance();
  // Without overrides the profile services that came in with `base` stay as they were, unlike the
  // fields above, which are overwritten in any case.
  if (http::Request* request = app_controller_wiring_detail::processRequest()) {
    o.profileServices = std::make_shared<state::ClientProfileServices>(*request, CoreController::instance(),
                                                                       common::AppPath::instance());
  }
  o.authorizeCore = []() -> QCoro::Task<enums::AuthorizeCode> {
    co_return co_await CoreController::processSystem().authorizeCore();
  };
  // Asked at each call, so panel access configured after the controller was made is still picked
  // up.
  o.panelOrigin = []() -> std::string {
    try {
      return pannel::PanelContext::process()->baseUrl();
    } catch (const std::exception&) {
      return {};  // panel access not configured yet
    }
  };
  o.panelBuiltInOrigins = [] {
    return std::vector<std::string>{pannel::builtInDefaultOrigin(), pannel::builtInFallbackOrigin()};
  };
  o.desktop = std::move(desktop);
  o.takenPort = firstTakenPort;
  return std::make_unique<AppController>(std::move(o));
}

// Each new action copies the old one before taking its place, so a second call stacks on the
// first. `current` is asked on every use, which lets the controller appear or go away later.
void useControllerForDesktop(desktop::DesktopActions& actions, std::function<AppController*()> current,
                             std::function<void()> afterChange) {
  auto after = [afterChange] {
    if (afterChange) afterChange();
  };
  // The controller's operation, else what was there before.
  auto route = [current, after](std::function<void()>& slot, std::function<void(AppController&)> fn) {
    slot = [current, after, fn, previous = slot] {
      if (AppController* c = current()) {
        fn(*c);
        after();
      } else if (previous) {
        // The fallback does not run `after`: a refresh follows only what the controller itself
        // did.
        previous();
      }
    };
  };
  actions.updateStart = [current, after, previous = actions.updateStart] {
    AppController* c = current();
    if (c == nullptr) {
      if (previous) previous();
      return;
    }
    // The lambda captures nothing and takes its needs as parameters, which are copied into the
    // coroutine's frame. The detached task can therefore outlast the action that started it.
    auto toggle = [](AppController* controller, bool running, std::function<void()> done) -> QCoro::Task<void> {
      co_await controller->updateStatus(running);
      done();
    };
    // The wanted state is the opposite of the one at the time of the call: when started, `running`
    // is false and the controller stops. `after` runs once updateStatus has ended, not when the
    // action returns.
    common::runDetached(toggle(c, !c->globalState().isStart(), after), "updateStatus");
  };
  actions.changeMode = [current, after, previous = actions.changeMode](enums::Mode mode) {
    if (AppController* c = current()) {
      c->changeMode(mode);
      after();
    } else if (previous) {
      previous(mode);
    }
  };
  route(actions.updateMode, [](AppController& c) { c.updateMode(); });
  // The live engine update follows from the controller's watch of the engine settings.
  route(actions.updateTun, [](AppController& c) { c.updateTun(); });
  route(actions.updateSystemProxy, [](AppController& c) { c.updateSystemProxy(); });
  route(actions.updateAutoLaunch, [](AppController& c) { c.updateAutoLaunch(); });
  // Not sent through `route`, which would run `after`; a save is not a switch.
  actions.savePreferencesDebounce = [current, previous = actions.savePreferencesDebounce] {
    if (AppController* c = current()) {
      c->savePreferencesDebounce();
    } else if (previous) {
      previous();
    }
  };
  // Captures live in the stored function, not in the coroutine's frame. They are read here before
  // the first wait; using one after a co_await would need the stored function to be still in
  // place.
  actions.handleExit = [current, previous = actions.handleExit]() -> QCoro::Task<void> {
    if (AppController* c = current()) {
      co_await c->handleExit();
    } else if (previous) {
      co_await previous();
    }
  };
  actions.handleBackOrExit = [current, previous = actions.handleBackOrExit]() -> QCoro::Task<void> {
    if (AppController* c = current()) {
      co_await c->handleBackOrExit();
    } else if (previous) {
      co_await previous();
    }
  };
  actions.links.addProfile = [current, previous = actions.links.addProfile](std::string url) -> QCoro::Task<void> {
    if (AppController* c = current()) {
      co_await c->addProfileFormURL(std::move(url));
    } else if (previous) {
      co_await previous(std::move(url));
    }
  };
}

void installDetectionLookup() {
  providers::detectionState().setLookup([](http::CancelTokenPtr token) -> QCoro::Task<http::IpResult> {
    http::Request* request = app_controller_wiring_detail::processRequest();
    // Having no overrides counts as a successful lookup with no IP, not as a failure.
    if (request == nullptr) co_return http::IpResult::success(std::nullopt);
    co_return co_await request->checkIp(std::move(token));
  });
}

bool configureProcessPanelAccess() {
  auto& h = app_controller_wiring_detail::processHttp();
  if (!h.overrides) return false;
  pannel::configurePanelAccess(state::GlobalState::instance(), *h.overrides);
  return true;
}

QCoro::Task<std::shared_ptr<analytics::OperationsService>> startPanelOperations() {
  auto& h = app_controller_wiring_detail::processHttp();
  if (!h.overrides) co_return std::shared_ptr<analytics::OperationsService>();
  state::GlobalState& global = state::GlobalState::instance();
  analytics::OperationsStartup startup;
  // `h` and `global` stay valid over this wait, since both refer to objects of the process. The
  // overrides' pointer is taken after it.
  startup.homeDir = co_await common::AppPath::instance().homeDirPath();
  startup.version = global.packageInfo.version;
  startup.build = global.packageInfo.buildNumber;
  startup.overrides = h.overrides.get();
  // Needs configureProcessPanelAccess to have succeeded before: there is no catch here like the
  // one around panelOrigin's use of the same call.
  startup.panel = pannel::PanelContext::process();
  startup.loggedIn = global.isLoggedIn();
  co_return co_await analytics::startOperations(std::move(startup));
}

}  // namespace zup::controller
