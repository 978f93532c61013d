// Profiles and the configuration apply: the full apply through the global state's build,
// the live engine update, profile switches, adds, updates and deletions.
#include <QUrl>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/controller/app_controller.h"
#include "client/controller/core_controller.h"
#include "client/http/http_overrides.h"
#include "client/models/parsed_rule.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/derived.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"
#include "client/l10n/text_keys.h"

namespace zup::controller {

// The debounced call can fire after the controller is gone, so the callback holds only a weak
// reference to the alive flag and touches `this` once the flag both locks and reads true.
void AppController::applyProfileDebounce(bool silence) {
  std::weak_ptr<bool> alive = alive_;
  debouncer_.call(enums::FunctionTag::applyProfile, [this, alive, silence] {
    auto a = alive.lock();
    if (a && *a) runLater(applyProfile(silence), "applyProfile");
  });
}

// The configuration goes in first because the groups and providers are refreshed from what the
// core then holds. setupOrvexConfig drops the result of its guarded run, so a failure reported
// that way does not stop the two refreshes. Every wait may outlast the controller, hence the check
// after each before `this` is used again.
QCoro::Task<void> AppController::applySteps() {
  std::weak_ptr<bool> alive = alive_;
  co_await setupOrvexConfig();
  if (gone(alive)) co_return;
  co_await updateGroups();
  if (gone(alive)) co_return;
  co_await updateProviders();
}

// The silent form awaits the steps directly, so their exceptions reach the caller. The other form
// runs them through safeRunVoid and ends without the IP check when that reports failure.
QCoro::Task<void> AppController::applyProfile(bool silence) {
  std::weak_ptr<bool> alive = alive_;
  if (silence) {
    co_await applySteps();
  } else {
    std::function<QCoro::Task<void>()> steps = [this]() -> QCoro::Task<void> { co_await applySteps(); };
    // Named first: GCC 12 frees a braced temporary inside a co_await expression twice.
    SafeRunOptions loading{.needLoading = true};
    const bool done = co_await safeRunVoid(std::move(steps), loading);
    if (!done) co_return;
  }
  if (!gone(alive)) addCheckIpNumDebounce();
}

QCoro::Task<void> AppController::setupOrvexConfig() {
  std::function<QCoro::Task<void>()> steps = [this]() -> QCoro::Task<void> { co_await setupOrvexConfigSteps(); };
  SafeRunOptions loading{.needLoading = true};
  co_await safeRunVoid(std::move(steps), loading);
}

// Collects the built-in origins, the panel's base URL and the download hosts, reduces each to its
// host and turns the distinct hosts into rules. Two URLs that differ only in path or port yield
// one host, and first-seen order is kept.
std::vector<std::string> AppController::authBypassRuleStrings() const {
  std::vector<std::string> values;
  if (options_.panelBuiltInOrigins) values = options_.panelBuiltInOrigins();
  values.push_back(options_.global->panelBaseUrl);
  const std::vector<std::string> downloads =
      options_.updateDownloadHosts ? options_.updateDownloadHosts() : http::HttpOverrides::updateDownloadHosts();
  values.insert(values.end(), downloads.begin(), downloads.end());
  std::vector<std::string> hosts;
  for (const std::string& value : values) {
    if (value.empty()) continue;
    std::string host = value;
    if (value.find("://") != std::string::npos) {
      const QUrl url(QString::fromStdString(value), QUrl::StrictMode);
      // A malformed URL is skipped instead of failing the whole apply; the remaining hosts still
      // get their rules.
      if (!url.isValid() || url.host().isEmpty()) continue;
      host = url.host().toStdString();
    }
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return models::bypassRuleStrings(hosts);
}

// Runs the full apply: refresh the current profile if needed, settle the admin rights, then build
// and send the configuration. A refused admin request ends it quietly, while an error message from
// the build is thrown for the guarded run in setupOrvexConfig.
QCoro::Task<void> AppController::setupOrvexConfigSteps() {
  std::weak_ptr<bool> alive = alive_;
  state::GlobalState& g = *options_.global;
  if (const models::Profile* current = g.config().currentProfile(); current != nullptr && options_.profileServices) {
    // `current` points into the config, which may be replaced during the wait, so the check works
    // on its own copy.
    models::Profile copy = *current;
    co_await profile::checkAndUpdate(std::move(copy), options_.profileServices, &clock());
    if (gone(alive)) co_return;
  }
  // Read after the profile check, so settings changed while that was waiting are included.
  const models::OrvexConfig settings = g.config().patchOrvexConfig();
  models::Result<bool> admin = co_await requestAdmin(settings.tun().enable());
  if (!admin.isSuccess() || gone(alive)) co_return;
  // The bypass rules go ahead of the user's own, so a catch-all among the user's rules cannot come
  // before them.
  std::vector<std::string> rules = authBypassRuleStrings();
  const auto& own = settings.rule();
  rules.insert(rules.end(), own.begin(), own.end());
  // The settings hold what the user asked for, the app state what is in effect after the admin
  // request. Only the copy sent to the build takes the effective value; the stored settings keep
  // the wish.
  const bool realTun = g.appState().realTunEnable();
  models::OrvexConfig real = settings.copyWith({.tun = settings.tun().copyWith({.enable = realTun}), .rule = rules});
  const std::optional<std::string> currentId = g.config().currentProfileId();
  models::SetupState setupState = options_.container->read(providers::setupStateProvider(currentId));
  // Stored before the build runs, so it is set even when setupConfig then returns an error.
  g.lastSetupState = setupState;
  std::string message = co_await g.setupConfig(std::move(real), std::move(setupState));
  if (!message.empty()) throw std::runtime_error(message);
}

QCoro::Task<void> AppController::updateOrvexConfig() {
  std::function<QCoro::Task<void>()> steps = [this]() -> QCoro::Task<void> { co_await updateOrvexConfigSteps(); };
  SafeRunOptions loading{.needLoading = true};
  co_await safeRunVoid(std::move(steps), loading);
}

void AppController::updateOrvexConfigDebounce() {
  std::weak_ptr<bool> alive = alive_;
  debouncer_.call(enums::FunctionTag::updateOrvexConfig, [this, alive] {
    auto a = alive.lock();
    if (a && *a) runLater(updateOrvexConfig(), "updateOrvexConfig");
  });
}

// The light counterpart of setupOrvexConfigSteps: it sends only the update parameters to the core,
// without checking the profile, adding bypass rules or touching lastSetupState. The parameters are
// a snapshot from before the admin request; only the tun switch is read again afterwards.
QCoro::Task<void> AppController::updateOrvexConfigSteps() {
  std::weak_ptr<bool> alive = alive_;
  const models::UpdateParams params = options_.container->read(providers::updateParamsProvider);
  models::Result<bool> admin = co_await requestAdmin(params.tun().enable());
  if (!admin.isSuccess() || gone(alive)) co_return;
  const bool realTun = options_.global->appState().realTunEnable();
  models::UpdateParams real = params.copyWith({.tun = params.tun().copyWith({.enable = realTun})});
  std::string message = co_await options_.core->updateConfig(std::move(real));
  if (!message.empty()) throw std::runtime_error(message);
}

// Old delays, logs and requests belong to the previous profile and are replaced with empty ones.
// The apply is started but not awaited, so this returns without its outcome.
void AppController::handleChangeProfile() {
  options_.container->notifier(providers::delayDataSourceProvider)->setValue(models::Shared<models::DelayMap>());
  runLater(applyProfile(false), "applyProfile");
  options_.container->notifier(providers::logsProvider)
      ->setValue(models::FixedList<models::Log>(kLogCapacityAfterProfileChange));
  options_.container->notifier(providers::requestsProvider)
      ->setValue(models::FixedList<models::TrackerInfo>(kLogCapacityAfterProfileChange));
}

// Joins simultaneous adds of one URL into a single download. A second caller gets the first one's
// result or exception, and its own `navigate`, `replace` and `showReloginOnFail` have no effect.
QCoro::Task<bool> AppController::addProfileFormURL(std::string url, bool navigate, enums::ReplaceScope replace,
                                                   bool showReloginOnFail) {
  if (auto it = pendingProfileAdds_.find(url); it != pendingProfileAdds_.end()) {
    // Copied out of the map, because the first caller erases the entry while this one may still be
    // waiting.
    common::Future<bool> running = it->second;
    co_return co_await running;
  }
  common::Completer<bool> done;
  // Registered before the first wait, so no second call for the URL can slip in and start its own
  // download.
  pendingProfileAdds_[url] = done.future();
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  bool added = false;
  try {
    added = co_await addProfileSteps(url, navigate, replace, showReloginOnFail);
  } catch (...) {
    failure = std::current_exception();
  }
  // Erased before the waiters are completed: one that resumes and adds the same URL again starts a
  // new download instead of joining the finished one.
  if (!gone(alive)) pendingProfileAdds_.erase(url);
  if (failure) {
    done.completeError(failure);
    std::rethrow_exception(failure);
  }
  done.complete(added);
  co_return added;
}

QCoro::Task<bool> AppController::addProfileSteps(std::string url, bool navigate, enums::ReplaceScope replace,
                                                 bool showReloginOnFail) {
  std::weak_ptr<bool> alive = alive_;
  if (navigate && options_.popToFirstRoute) options_.popToFirstRoute();
  // The download captures copies of the services and the clock pointer, not `this`, so it does not
  // depend on the controller still being alive.
  profile::ProfileServicesPtr services = options_.profileServices;
  common::Clock* c = &clock();
  std::function<QCoro::Task<models::Profile>()> download = [url, services, c]() -> QCoro::Task<models::Profile> {
    // Thrown inside the download, so missing services take the same path through safeRun as a
    // failed download.
    if (!services) throw std::runtime_error("profile downloads are not available");
    co_return co_await profile::update(models::Profile::normal(url, *c), services, c);
  };
  const std::string title = (options_.text ? options_.text(l10n::key::add) : std::string("add")) +
                            (options_.text ? options_.text(l10n::key::profile) : std::string("profile"));
  SafeRunOptions options{.needLoading = navigate, .title = title};
  std::optional<models::Profile> fresh = co_await safeRun<models::Profile>(download, options);
  if (gone(alive)) co_return false;
  // The profiles page opens whether or not the download worked; an empty `fresh` is dealt with
  // after it.
  if (navigate) toProfiles();
  if (!fresh) {
    if (showReloginOnFail) co_await showReloginPromptIfNeeded(kSubscriptionFetchFailedMessage);
    co_return false;
  }
  // Worked out before the new profile is added and held by value, so the deletions below do not
  // disturb the loop.
  const std::vector<models::Profile> replaced =
      profilesToReplace(*fresh, options_.global->config().profiles(), replace, options_.global->panelBaseUrl,
                        options_.panelOrigin);
  // The new profile is in place and current before the old ones go, so replacing the
  // current profile never leaves the list empty and never stops a running proxy.
  co_await addProfile(*fresh);
  for (const auto& old : replaced) {
    if (gone(alive)) break;
    co_await deleteProfile(old.id());
  }
  co_return true;
}

QCoro::Task<void> AppController::addProfile(models::Profile profile) {
  // The profile enters the list before its id becomes current, so whatever reacts to the new id
  // can find it.
  setProfile(profile);
  options_.container->notifier(providers::currentProfileIdProvider)->setValue(profile.id());
  co_return;
}

void AppController::setProfile(const models::Profile& profile) {
  options_.container->notifier(providers::profilesProvider)->setProfile(profile);
}

// A failed download throws to the caller and leaves the stored profile as it was. Whether the
// profile is current is checked after the download, since the user may have switched meanwhile;
// only the current one is applied again.
QCoro::Task<void> AppController::updateProfile(models::Profile profile) {
  std::weak_ptr<bool> alive = alive_;
  models::Profile fresh = co_await profile::update(std::move(profile), options_.profileServices, &clock());
  if (gone(alive)) co_return;
  setProfile(fresh);
  if (options_.global->config().currentProfileId() == std::optional<std::string>(fresh.id())) applyProfileDebounce(true);
}

bool AppController::isProfileDue(const models::Profile& profile, const common::DateTime& now) {
  if (!profile.autoUpdate()) return false;
  if (profile.url().empty()) return false;
  const auto& last = profile.lastUpdateDate();
  if (!last) return true;
  // The comparison is strict and in microseconds: with a last update at 1,000,000 and an interval
  // of 500,000 the profile is not due at 1,500,000 but is at 1,500,001.
  return last->microsecondsSinceEpoch() + profile.autoUpdateDuration().count() < now.microsecondsSinceEpoch();
}

QCoro::Task<void> AppController::autoUpdateProfiles() {
  std::weak_ptr<bool> alive = alive_;
  // A copy, because updateProfile writes to the stored list while this loop runs. Profiles are
  // updated one after another, and a failure is logged without holding up the next.
  const std::vector<models::Profile> profiles = options_.global->config().profiles();
  for (const auto& p : profiles) {
    if (gone(alive)) co_return;
    if (!isProfileDue(p, clock().now())) continue;
    std::exception_ptr failure;
    try {
      co_await updateProfile(p);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) common::commonPrint().log(app_controller_detail::errorText(failure), enums::LogLevel::warning);
  }
}

QCoro::Task<void> AppController::deleteProfile(std::string id) {
  state::GlobalState& g = *options_.global;
  // Has to be read before the removal, which may already affect the current id.
  const bool wasCurrent = g.config().currentProfileId() == std::optional<std::string>(id);
  options_.container->notifier(providers::profilesProvider)->deleteProfileById(id);
  runLater(clearEffect(id), "clearEffect");
  if (!wasCurrent) co_return;
  const std::vector<models::Profile>& rest = g.config().profiles();
  auto currentId = options_.container->notifier(providers::currentProfileIdProvider);
  // The first remaining profile takes over: from a, b, c with a current, deleting a makes b
  // current and the proxy is left running. Only an empty list clears the id and stops it.
  if (!rest.empty()) {
    currentId->setValue(rest.front().id());
    co_return;
  }
  currentId->setValue(std::nullopt);
  runLater(updateStatus(false), "updateStatus");
}

QCoro::Task<void> AppController::deleteAllProfiles() {
  std::weak_ptr<bool> alive = alive_;
  const std::vector<models::Profile> profiles = options_.global->config().profiles();
  for (const auto& p : profiles) {
    if (gone(alive)) co_return;
    co_await deleteProfile(p.id());
  }
}

// Text without a scheme is returned unchanged, including any port or path. Empty text and invalid
// URLs give nullopt, while a valid URL that has no host gives an empty string.
std::optional<std::string> AppController::hostOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) return text;
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url.host().toStdString();
}

// Picks the profiles a new one displaces: nothing for `none`, everything but the new profile for
// `all`, and otherwise those whose URL has the panel's host and a path ending in kSubscribePath.
// If no panel host can be found, that last scope picks nothing.
std::vector<models::Profile> AppController::profilesToReplace(const models::Profile& added,
                                                              const std::vector<models::Profile>& profiles,
                                                              enums::ReplaceScope scope, const std::string& panelBaseUrl,
                                                              const std::function<std::string()>& panelOrigin) {
  std::vector<models::Profile> out;
  if (scope == enums::ReplaceScope::none) return out;
  std::optional<std::string> panelHost;
  if (scope == enums::ReplaceScope::subscriptionOnly) {
    panelHost = hostOf(panelBaseUrl);
    // The origin callback is asked only when the base URL yields no host.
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
    // QUrl keeps the query apart from the path, so parameters after the subscribe path do not
    // prevent a match; the port is not compared.
    if (url.host().toStdString() == *panelHost && url.path().endsWith(kSubscribePath)) out.push_back(p);
  }
  return out;
}

}  // namespace zup::controller
