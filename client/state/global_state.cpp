/*
 * Drives the client from start-up to sign-out around one settings record and one application
 * state. Start-up publishes an application state, loads and migrates the settings, restores the
 * session, then leaves a detached sweep to delete profile files that no profile claims. A running
 * proxy is a start time plus a loop that runs the update tasks and re-arms a timer. An engine
 * setup flows through a queue: fetch the profile from the core, apply the script or rules, build
 * and write on a worker, then hand the parameters to the core. init() must come before whatever
 * reads config().
 */
#include "client/state/global_state.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include <QLocale>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/enum/enum_traits.h"
#include "client/http/http_overrides.h"
#include "client/state/config_build.h"
#include "client/storage/atomic_file.h"
#include "client/yaml/yaml.h"

namespace zup::state {

namespace {

namespace fs = std::filesystem;
using common::commonPrint;

// Runs the function on a worker thread with the copies it captured; its exception is
// raised on the calling side.
template <class R, class F>
QCoro::Task<R> InWorker(F fn) {
  // The worker returns its outcome as a pair with one half filled: a value and a null exception
  // pointer, or no value and the caught exception. The optional also spares R a default
  // constructor.
  auto job = [fn = std::move(fn)]() mutable -> std::pair<std::optional<R>, std::exception_ptr> {
    try {
      return {fn(), nullptr};
    } catch (...) {
      return {std::nullopt, std::current_exception()};
    }
  };
  QFuture<std::pair<std::optional<R>, std::exception_ptr>> future = QtConcurrent::run(std::move(job));
  std::pair<std::optional<R>, std::exception_ptr> out = co_await future;
  // Must come before the dereference below: after an exception out.first is empty, and reading it
  // would be undefined behaviour.
  if (out.second) std::rethrow_exception(out.second);
  co_return std::move(*out.first);
}

// Completes its completer when it goes away, however the holder ends.
struct QueueTurn {
  common::Completer<bool> done;
  // The check keeps a completer that was already completed from being completed twice.
  ~QueueTurn() {
    if (!done.isCompleted()) done.complete(true);
  }
};

// The entries the sweep may delete: the profile files and the provider folders, each with
// the name that must be a profile id.
std::vector<std::pair<std::string, std::string>> ListProfileEntries(const std::string& profilesDir) {
  // The stem is what the sweep compares with the profile ids: "abc.yaml" in the profiles folder
  // and a folder "providers/abc" both give "abc". A folder that cannot be opened adds no entries
  // and raises nothing, because the error code ends the loop.
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  auto list = [&](const fs::path& dir, bool skipProviders) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      // Listed as an entry, this folder would carry the name "providers", match no profile id and
      // be handed to the sweep whole. Its children are listed by the second call instead.
      if (skipProviders && p.filename() == "providers") continue;
      out.emplace_back(p.string(), p.stem().string());
    }
    ec.clear();
  };
  list(fs::path(profilesDir), true);
  list(fs::path(profilesDir) / "providers", false);
  return out;
}

QCoro::Task<void> StopProxy(AppControllerSeam* controller) {
  if (controller != nullptr) co_await controller->updateStatus(false);
}

// Removes the stored tokens only. The token held in memory stays until logout() resets it.
QCoro::Task<void> RemoveSessionTokens(prefs::Preferences* preferences) {
  co_await preferences->clearStringByKey(prefs::keys::accessToken);
  co_await preferences->clearStringByKey(prefs::keys::userToken);
}

}  // namespace

GlobalState& GlobalState::instance() {
  // Allocated and never deleted, so no destructor runs at process exit while detached steps or
  // timers may still refer to the object.
  static GlobalState* state = new GlobalState(GlobalStateOptions{
      .preferences = &prefs::Preferences::instance(),
      .core = &controller::CoreController::instance(),
      .packageInfo = {.appName = "Zup", .packageName = "zup", .version = ZUP_APP_VERSION, .buildNumber = ""},
      .coreSha256 = ZUP_CORE_SHA256,
      .defaultPanelBaseUrl = http::builtInPanelOrigins().empty() ? "" : http::builtInPanelOrigins().front(),
      .localisation = std::make_shared<FrameLocalisation>(),
  });
  return *state;
}

// panelBaseUrl is declared before options_ in the class, so it is copied before the options are
// moved away. Swapping the two declarations would make it read a moved-from string.
GlobalState::GlobalState(GlobalStateOptions options)
    : panelBaseUrl(options.defaultPanelBaseUrl), options_(std::move(options)) {
  // The queue starts with an already completed future, so the first setupConfig() call has nothing
  // to wait for.
  common::Completer<bool> idle;
  idle.complete(true);
  setupQueue_ = idle.future();
}

const common::AppPath& GlobalState::paths() const {
  return options_.paths != nullptr ? *options_.paths : common::AppPath::instance();
}
common::Clock& GlobalState::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

// The reference points at the live record, which setConfig() overwrites in place. Code that
// suspends should call config() again afterwards instead of keeping references into its parts.
const models::Config& GlobalState::config() const {
  if (!config_) throw std::logic_error("GlobalState.config is read before init");
  return *config_;
}
void GlobalState::setConfig(models::Config config) {
  // A change of the "locale" setting loads the new locale (the first config is loaded by
  // initApp once it is read).
  const bool localeChanged = config_ && config_->appSetting().locale() != config.appSetting().locale();
  // The locale comparison has to happen before this line, since the assignment replaces the old
  // settings it reads.
  config_ = std::move(config);
  if (localeChanged && options_.localisation) options_.localisation->load(localeToLoad(config_->appSetting().locale()));
  publishProxyState();
}
const models::AppState& GlobalState::appState() const {
  if (!appState_) throw std::logic_error("GlobalState.appState is read before initApp");
  return *appState_;
}
void GlobalState::setAppState(models::AppState state) {
  appState_ = std::move(state);
  publishProxyState();
}

// Safe defaults cover the time before start-up has finished: no application state counts as not
// running, and no settings give port 0. Running is judged by the application state's run time, not
// by startTime_.
void GlobalState::publishProxyState() const {
  const bool running = appState_ && appState_->runTime().has_value();
  const int port = config_ ? static_cast<int>(config_->patchOrvexConfig().mixedPort()) : 0;
  http::HttpOverrides::setProxyState(running, port);
}

// Reads fields that init() fills. Before that, packageInfo is blank and the build number is 0.
std::string GlobalState::ua() const { return common::uaWithBuild(packageInfo, std::to_string(buildNumber)); }

// The application state is set first, so appState() is readable throughout the later steps. A
// failure to read the brightness is only logged, and light is used.
QCoro::Task<void> GlobalState::initApp(std::int64_t osVersion) {
  coreSha256 = options_.coreSha256;
  isPre = false;
  std::optional<enums::Brightness> brightness;
  if (options_.appearance) {
    try {
      brightness = co_await options_.appearance->brightness();
    } catch (const std::exception& e) {
      commonPrint().log(std::string("brightness unavailable: ") + e.what(), enums::LogLevel::debug);
    }
  }
  setAppState(models::AppState({.brightness = brightness.value_or(enums::Brightness::light),
                                .version = osVersion,
                                .coreStatus = enums::CoreStatus::connecting}));
  co_await initDynamicColor();
  co_await init();
  if (options_.window) co_await options_.window->prepare();
  // Has to follow init(), because the sweep reads config(), which throws until settings are
  // loaded. It is detached so that start-up does not wait for disk work.
  common::runDetached(shakingStore(), "background step");
}

QCoro::Task<void> GlobalState::initDynamicColor() {
  std::optional<std::uint32_t> color;
  if (options_.appearance) {
    try {
      color = co_await options_.appearance->accentColor();
    } catch (const std::exception& e) {
      commonPrint().log(std::string("accent colour unavailable: ") + e.what(), enums::LogLevel::debug);
    }
  }
  // Lets readers tell a real system accent from the fallback, since accentColor holds a usable
  // value either way.
  hasAccentColor = color.has_value();
  accentColor = color.value_or(kFallbackAccentColor);
}

QCoro::Task<void> GlobalState::init() {
  packageInfo = options_.packageInfo;
  buildNumber = kBuildNumber;
  commonPrint().log("packageInfo: " + packageInfo.appName + " " + packageInfo.packageName + " " + packageInfo.version,
                    enums::LogLevel::debug);
  std::optional<models::Config> stored = co_await options_.preferences->getConfig();
  if (!stored) {
    std::string profiles = co_await paths().profilesPath();
    std::error_code ec;
    // With an error code, is_empty() returns false on failure, so a folder that exists but cannot
    // be read counts as having entries. A missing folder counts as having none.
    const bool hasEntries = fs::is_directory(profiles, ec) && !fs::is_empty(profiles, ec);
    prefs::Preferences::configForMissingConfigKey(hasEntries);
    stored = models::Config();
  }
  // Must precede the migration, which starts from config() and would throw without a record.
  setConfig(std::move(*stored));
  co_await migrateOldData();

  // The stored locale when it names one, else the system's.
  if (options_.localisation) options_.localisation->load(localeToLoad(config().appSetting().locale()));

  // An empty stored token is treated like a missing one. The signed-in flag below has its own key
  // and is restored independently of the token.
  std::optional<std::string> token = co_await options_.preferences->getStringByKey(prefs::keys::accessToken);
  if (token && !token->empty()) accessToken_ = std::move(token);
  isLoggedIn_ = co_await options_.preferences->getIsLoggedIn();
  loginState_.set(isLoggedIn_);
  if (options_.sessionExpiry) options_.sessionExpiry->setHooks(sessionExpiryHooks());
}

SessionExpiryHooks GlobalState::sessionExpiryHooks() {
  SessionExpiryHooks hooks;
  // This lambda is not a coroutine itself: it passes the pointer to a free coroutine, whose frame
  // keeps its own copy, so the task does not depend on the lambda's captures staying alive.
  // appController is read when the hook runs, so a controller installed after init() is still
  // found.
  hooks.stopProxy = [this] { return StopProxy(appController); };
  hooks.removeTokens = [this] { return RemoveSessionTokens(options_.preferences); };
  hooks.logout = [this] { logout(); };
  hooks.notify = [this] {
    std::string text = options_.localisation ? options_.localisation->text("sessionExpiredNotice") : "";
    showNotifier(std::move(text));
  };
  return hooks;
}

// Each step changes the record through setConfig() and then saves it, so memory and storage stay
// in step. A step with nothing to migrate writes nothing, which makes the method cheap on later
// starts.
QCoro::Task<void> GlobalState::migrateOldData() {
  prefs::Preferences& p = *options_.preferences;
  std::optional<models::OrvexConfig> old = co_await p.getOrvexConfig();
  if (old) {
    setConfig(config().copyWith({.patchOrvexConfig = std::move(*old)}));
    co_await p.clearOrvexConfig();
    co_await p.saveConfig(config());
  }
  if (config().patchOrvexConfig().globalUa()) {
    models::OrvexConfig withoutUa = config().patchOrvexConfig().copyWith({.globalUa = std::optional<std::string>()});
    setConfig(config().copyWith({.patchOrvexConfig = std::move(withoutUa)}));
    co_await p.saveConfig(config());
  }
  const bool migrated = co_await p.getBoolByKey(prefs::keys::ipv6DefaultsMigrated);
  if (!migrated) {
    setConfig(models::applyIpv6EnabledMigration(config()));
    co_await p.saveConfig(config());
    // The flag is written after the migrated settings. If the save throws, the flag stays unset
    // and the migration is tried again at the next start.
    co_await p.saveBoolByKey(prefs::keys::ipv6DefaultsMigrated, true);
  }
}

// Deletes the entries whose name is not a known profile id. With profiles a and b and files
// a.yaml, b.yaml and c.yaml, only c.yaml goes to the core for deletion.
QCoro::Task<void> GlobalState::shakingStore() {
  std::set<std::string> ids;
  for (const models::Profile& profile : config().profiles()) ids.insert(profile.id());
  std::string profilesDir = co_await paths().profilesPath();
  auto list = [profilesDir] { return ListProfileEntries(profilesDir); };
  std::vector<std::pair<std::string, std::string>> entries =
      co_await InWorker<std::vector<std::pair<std::string, std::string>>>(list);
  // QCoro tasks start when called, so the deletions are already under way when the second loop
  // begins to collect their results. A non-empty result is an error text; it is logged and the
  // remaining ones are still awaited.
  std::vector<QCoro::Task<std::string>> deletions;
  for (const auto& [path, name] : entries) {
    if (ids.contains(name)) continue;
    deletions.push_back(options_.core->deleteFile(path));
  }
  for (auto& deletion : deletions) {
    std::string error = co_await std::move(deletion);
    if (!error.empty()) commonPrint().log("sweep: " + error, enums::LogLevel::debug);
  }
}

// An unknown or absent profile gives the default overwrite, the standard type and no update date.
// The script content is filled in whatever the type is; makeRealConfig() uses it only for the
// script type.
models::SetupState GlobalState::getSetupState(const std::optional<std::string>& profileId) const {
  const models::Config& c = config();
  const models::Profile* profile = models::getProfile(c.profiles(), profileId);
  const models::Overwrite overwrite = profile != nullptr ? profile->overwrite() : models::Overwrite();
  const models::Script* script = models::getScript(c.scripts(), overwrite.scriptOverwrite().scriptId());
  std::optional<std::int64_t> lastUpdate;
  if (profile != nullptr && profile->lastUpdateDate()) lastUpdate = profile->lastUpdateDate()->millisecondsSinceEpoch();
  return models::SetupState({
      .profileId = profileId,
      .profileLastUpdateDate = lastUpdate,
      .overwriteType = profile != nullptr ? overwrite.type() : enums::OverwriteType::standard,
      .addedRules = overwrite.standardOverwrite().rulesWith(c.rules()),
      .scriptContent = script != nullptr ? std::optional<std::string>(script->content()) : std::nullopt,
      .overrideDns = c.overrideDns(),
      .dns = c.patchOrvexConfig().dns(),
  });
}

bool GlobalState::isStart() const {
  // The comparison is strict and in milliseconds: a start at 1000 is not yet started at 1000, but
  // is at 1001.
  return startTime_ && startTime_->millisecondsSinceEpoch() < clock().now().millisecondsSinceEpoch();
}

bool GlobalState::isUpdateTimerPending() const { return updateTimer_ && updateTimer_->isActive(); }

QCoro::Task<void> GlobalState::handleStart(std::optional<UpdateTasks> tasks) {
  // A repeated start keeps the first start time, so the elapsed time does not jump back to zero.
  if (!startTime_) startTime_ = clock().now();
  co_await options_.core->startListener();
  common::runDetached(startUpdateTasks(std::move(tasks)), "background step");
}

QCoro::Task<void> GlobalState::handleStop() {
  // Cleared before the wait, so isStart() is already false while the core is still closing its
  // listeners.
  startTime_.reset();
  co_await options_.core->stopListener();
  stopUpdateTasks();
}

// Both handleStart() and the timer enter here, which makes the loop: pass, arm, wait, pass. If a
// pass takes 300 ms, passes start about 1.3 s apart. When a timer is pending or a pass is running
// the call does nothing, and the tasks given to it are not taken over.
QCoro::Task<void> GlobalState::startUpdateTasks(std::optional<UpdateTasks> tasks) {
  if (isUpdateTimerPending() || passRunning_) co_return;
  if (tasks) updateTasks = std::move(*tasks);
  if (updateTasks.empty()) co_return;
  const std::uint64_t generation = loopGeneration_;
  try {
    co_await executorUpdateTask();
  } catch (const std::exception& e) {
    // One failed pass does not end the loop; the next pass tries again.
    commonPrint().log(std::string("update tasks: ") + e.what(), enums::LogLevel::warning);
  }
  // Compares with the number taken before the pass: if it was 4 and a stop raised it to 5
  // meanwhile, the loop ends here instead of arming a timer.
  if (generation != loopGeneration_) co_return;
  armUpdateTimer();
}

void GlobalState::armUpdateTimer() {
  updateTimer_ = clock().startTimer(std::chrono::seconds(1),
                                    [this] { common::runDetached(startUpdateTasks(), "background step"); });
}

QCoro::Task<void> GlobalState::executorUpdateTask() {
  // Clears the flag on every way out, including a throwing task. A flag left set would make each
  // later startUpdateTasks() return at once.
  struct PassFlag {
    bool& running;
    explicit PassFlag(bool& r) : running(r) { running = true; }
    ~PassFlag() { running = false; }
  } flag(passRunning_);
  const std::size_t count = updateTasks.size();
  for (std::size_t i = 0; i < count; ++i) {
    // The copy keeps the function object, and any captures a coroutine lambda reads from it, alive
    // while the task is suspended, even if updateTasks is replaced meanwhile.
    UpdateTask task = updateTasks[i];
    co_await task();
    // Guards the index as well: a shorter list would make the next access run past its end. Only a
    // change in the count is noticed. startUpdateTasks() logs the exception.
    if (updateTasks.size() != count) throw std::logic_error("the update tasks changed during a pass");
  }
  updateTimer_.reset();
}

// Covers both states of the loop: the reset cancels a waiting timer, and the raised number stops a
// running pass from arming a new one. That pass itself is not cut short. updateTasks is kept, so a
// later start without tasks reuses it.
void GlobalState::stopUpdateTasks() {
  ++loopGeneration_;
  updateTimer_.reset();
}

void GlobalState::login(std::string token) {
  accessToken_ = std::move(token);
  isLoggedIn_ = true;
  options_.preferences->saveIsLoggedIn(true);
  // Signalled last, so listeners that react to the change already find the token and flag in
  // place.
  loginState_.set(true);
}

void GlobalState::logout() {
  accessToken_.reset();
  isLoggedIn_ = false;
  prefs::Preferences& p = *options_.preferences;
  // The user token is a session secret like the access token: it goes with the session.
  for (const char* key : {prefs::keys::accessToken, prefs::keys::userToken, prefs::keys::userInfo,
                          prefs::keys::isLoggedIn, prefs::keys::lastSyncedPlanId, prefs::keys::rememberedPassword,
                          prefs::keys::userInvite}) {
    // Not awaited, as logout() is no coroutine, so the stored values may still be on their way out
    // when it returns. The fields in memory are already reset.
    p.clearStringByKey(key);
  }
  if (appController != nullptr) {
    // A standard exception from the controller is logged here so that the sign-out still reaches
    // the loginState_ signal below.
    try {
      appController->clearUserSession();
    } catch (const std::exception& e) {
      commonPrint().log(std::string("clearUserSession: ") + e.what(), enums::LogLevel::warning);
    }
  }
  loginState_.set(false);
}

QCoro::Task<void> GlobalState::openUrl(std::string url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || (parsed.scheme() != "http" && parsed.scheme() != "https")) {
    commonPrint().log("openUrl: only http and https URLs are opened", enums::LogLevel::warning);
    co_return;
  }
  if (options_.urlOpener) options_.urlOpener->open(parsed);
}

QCoro::Task<std::optional<bool>> GlobalState::showMessage(MessageRequest request) {
  // No value means the question was never shown, so callers must not read it as a "no".
  if (!options_.dialogs || !options_.dialogs->hasContext()) co_return std::nullopt;
  if (!request.title && options_.localisation) request.title = options_.localisation->text("tip");
  std::optional<bool> answer = co_await options_.dialogs->showMessage(std::move(request));
  co_return answer;
}

void GlobalState::showNotifier(std::string text, std::optional<models::MessageActionState> action) {
  if (text.empty() || !options_.dialogs || !options_.dialogs->hasContext()) return;
  options_.dialogs->showNotice(std::move(text), std::move(action));
}

QCoro::Task<void> GlobalState::genValidateFileFormBytes(std::string path, std::string bytes) {
  // The lambda returns true only because InWorker carries its result in a std::optional, which
  // cannot hold void.
  auto write = [path = std::move(path), bytes = std::move(bytes)] {
    storage::writeFileAtomically(path, bytes);
    return true;
  };
  co_await InWorker<bool>(std::move(write));
}

// The engine configuration build.

QCoro::Task<std::string> GlobalState::setupConfig(models::OrvexConfig settings, models::SetupState state,
                                                  std::function<void()> preloadInvoke) {
  // Two applies must never interleave their writes of config.yaml or reach the core out
  // of order: each waits for the one before it.
  auto turn = std::make_shared<QueueTurn>();
  // No suspension comes before this swap, so turns follow call order: with calls A, B and C, B
  // waits on A's future and C on B's. The turn lives in the coroutine frame, so a call that throws
  // also releases the next one, without passing its error on.
  common::Future<bool> previous = setupQueue_;
  setupQueue_ = turn->done.future();
  if (!previous.isCompleted()) co_await previous;

  // Runs after the wait, so it reads the settings as they are when this call's turn comes. If the
  // build or script throws, nothing has been written and the existing config.yaml stays.
  Json map = co_await makeRealConfig(std::move(settings), std::move(state));
  std::string path = co_await paths().configFilePath();
  auto write = [map = std::move(map), path] {
    storage::writeFileAtomically(path, yaml::yaml().encode(map));
    return true;
  };
  co_await InWorker<bool>(std::move(write));
  // Gathered after the write, so proxy selections changed during the build are included.
  models::SetupParams params = co_await getSetupParams();
  auto request = options_.core->setupConfig(std::move(params), std::move(preloadInvoke));
  std::string reply = co_await std::move(request);
  co_return reply;
}

QCoro::Task<models::SetupParams> GlobalState::getSetupParams() {
  const models::Profile* current = config().currentProfile();
  models::StringMap selected;
  if (current != nullptr) {
    for (const auto& [group, proxy] : current->selectedMap()) selected[group] = proxy;
  }
  co_return models::SetupParams({.selectedMap = std::move(selected), .testUrl = config().appSetting().testUrl()});
}

QCoro::Task<Json> GlobalState::getProfileConfig(std::string profileId) {
  auto request = options_.core->getConfig(std::move(profileId));
  Json config = co_await std::move(request);
  if (auto rule = config.find("rule"); rule != config.end()) {
    // The value is moved out before erase() destroys the element. Assigning to "rules" replaces
    // whatever the profile already had under that key.
    Json rules = std::move(*rule);
    config.erase(rule);
    config["rules"] = std::move(rules);
  }
  co_return config;
}

QCoro::Task<Json> GlobalState::makeRealConfig(models::OrvexConfig settings, models::SetupState state) {
  // Without a profile id the result is an empty object and the core is not asked.
  if (!state.profileId() || state.profileId()->empty()) co_return Json::object();
  const std::string profileId = *state.profileId();
  Json map = co_await getProfileConfig(profileId);

  BuildInput input;
  std::optional<std::string> script;
  // Script and added rules exclude each other. A script type with no content leaves the map as
  // fetched and adds no rules either.
  if (state.overwriteType() == enums::OverwriteType::script) {
    script = state.scriptContent();
  } else {
    input.added = state.addedRules();
  }
  input.ua = ua();
  input.appendSystemDns = config().networkProps().appendSystemDns();
  models::Tun tun = settings.tun().getRealTun(config().networkProps().routeMode());
  input.settings = settings.copyWith({.tun = std::move(tun)});
  input.overrideDns = config().overrideDns();
  if (script && !script->empty()) {
    // The script sees the profile before the build applies the settings, so buildRealConfig()
    // works on the script's output.
    Json evaluated = co_await handleEvaluate(*script, std::move(map));
    map = std::move(evaluated);
  }
  input.map = std::move(map);
  input.profileId = profileId;
  input.profilesDir = co_await paths().profilesPath();
  auto build = [input = std::move(input)]() mutable { return buildRealConfig(std::move(input)); };
  Json built = co_await InWorker<Json>(std::move(build));
  co_return built;
}

QCoro::Task<Json> GlobalState::handleEvaluate(std::string script, Json config) {
  // Gives scripts an object to work with under this key even when the profile defines no
  // providers.
  if (!config.contains("proxy-providers")) config["proxy-providers"] = Json::object();
  // A fresh runtime on a worker per evaluation: a slow script never blocks the window,
  // and the deadline stops an endless one.
  auto evaluate = [script = std::move(script), config = std::move(config), limits = options_.scriptLimits] {
    return script::evaluateOverride(script, config, limits);
  };
  Json out = co_await InWorker<Json>(std::move(evaluate));
  co_return out;
}

}  // namespace zup::state
