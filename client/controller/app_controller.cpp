#include "client/controller/app_controller.h"

#include <QUrl>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"

namespace zup::controller {

namespace {

std::string appControllerErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

AppController::AppController(AppControllerOptions options) : options_(std::move(options)) {
  if (!options_.desktop) options_.desktop = std::make_shared<DesktopSeam>();
}

AppController::~AppController() { *alive_ = false; }

common::Clock& AppController::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

void AppController::startLoading() { options_.container->notifier(providers::loadingProvider)->start(); }

void AppController::stopLoading() { options_.container->notifier(providers::loadingProvider)->stop(); }

QCoro::Task<void> AppController::reportFailure(std::exception_ptr failure, SafeRunOptions options) {
  const std::string text = appControllerErrorText(failure);
  common::commonPrint().log(options.title.value_or("null") + "===> " + text, enums::LogLevel::warning);
  if (options.silence) {
    options_.global->showNotifier(text);
    co_return;
  }
  state::MessageRequest request;
  request.title = options_.text ? options_.text("tip") : std::string("tip");
  request.text = text;
  co_await options_.global->showMessage(std::move(request));
}

QCoro::Task<bool> AppController::safeRunVoid(std::function<QCoro::Task<void>()> operation, SafeRunOptions options) {
  std::function<QCoro::Task<bool>()> wrapped = [operation]() -> QCoro::Task<bool> {
    co_await operation();
    co_return true;
  };
  std::optional<bool> done = co_await safeRun<bool>(std::move(wrapped), std::move(options));
  co_return done.has_value();
}

QCoro::Task<models::Result<bool>> AppController::requestAdmin(bool wanted) {
  auto realTun = options_.container->notifier(providers::realTunEnableProvider);
  const bool current = options_.global->appState().realTunEnable();
  if (wanted != current && !current) {
    enums::AuthorizeCode code = enums::AuthorizeCode::none;
    if (options_.authorizeCore) code = co_await options_.authorizeCore();
    if (code == enums::AuthorizeCode::error) {
      wanted = false;
    } else if (code == enums::AuthorizeCode::success) {
      if (options_.restartCore) co_await options_.restartCore();
      co_return models::Result<bool>::error("");
    }
  }
  // The setter: still reaches the global state when the holder went during the wait.
  realTun->setValue(wanted);
  co_return models::Result<bool>::success(wanted);
}

std::optional<std::string> AppController::hostOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) return text;
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url.host().toStdString();
}

std::vector<models::Profile> AppController::profilesToReplace(const models::Profile& added,
                                                              const std::vector<models::Profile>& profiles,
                                                              enums::ReplaceScope scope, const std::string& panelBaseUrl,
                                                              const std::function<std::string()>& panelOrigin) {
  std::vector<models::Profile> out;
  if (scope == enums::ReplaceScope::none) return out;
  std::optional<std::string> panelHost;
  if (scope == enums::ReplaceScope::subscriptionOnly) {
    panelHost = hostOf(panelBaseUrl);
    if (!panelHost && panelOrigin) panelHost = hostOf(panelOrigin());
  }
  for (const auto& p : profiles) {
    if (p.id() == added.id()) continue;
    if (scope == enums::ReplaceScope::all) {
      out.push_back(p);
      continue;
    }
    const QUrl url(QString::fromStdString(p.url()), QUrl::StrictMode);
    if (!panelHost || p.url().empty() || !url.isValid()) continue;
    if (url.host().toStdString() == *panelHost && url.path().endsWith(kSubscribePath)) out.push_back(p);
  }
  return out;
}

void AppController::changeProxyDebounce(std::string groupName, std::string proxyName) {
  auto& debouncer = changeProxyDebouncers_[groupName];
  if (!debouncer) debouncer = std::make_unique<common::Debouncer>(&clock());
  std::weak_ptr<bool> alive = alive_;
  debouncer->call(enums::FunctionTag::changeProxy, [this, alive, groupName, proxyName] {
    auto a = alive.lock();
    if (!a || !*a) return;
    common::runDetached(changeProxy(groupName, proxyName), "controller step");
    if (options_.updateGroupsDebounce) options_.updateGroupsDebounce();
  });
}

QCoro::Task<void> AppController::changeProxy(std::string groupName, std::string proxyName) {
  std::weak_ptr<bool> alive = alive_;
  std::string answer;
  if (options_.changeProxy) {
    auto send = options_.changeProxy;
    models::ChangeProxyParams params({.groupName = groupName, .proxyName = proxyName});
    answer = co_await send(std::move(params));
  }
  auto a = alive.lock();
  if (!a || !*a) co_return;
  // The core refuses a change with a text; the proxies screen expects to hear of it.
  if (!answer.empty()) {
    common::commonPrint().log("changeProxy " + groupName + " -> " + proxyName + " refused: " + answer,
                              enums::LogLevel::warning);
    options_.global->showNotifier(answer);
  }
  if (options_.global->config().appSetting().closeConnections() && options_.closeConnections) {
    options_.closeConnections();
  }
  if (options_.addCheckIpNumDebounce) options_.addCheckIpNumDebounce();
}

}  // namespace zup::controller
