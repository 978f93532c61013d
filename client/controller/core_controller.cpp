/*
 * Turns typed calls into engine actions sent through a CoreService, and the replies back into
 * typed results. Most calls go through two helpers that settle what a missing reply or a wrong
 * type means. Start-up first puts the geo databases into the home folder and only then sends the
 * init action. Heavy encoding, decoding and copying run on Qt Concurrent workers that own their
 * data. Operations that use the controller again after a wait first check through a weak pointer
 * that it still exists. The process's own controller and helper system are built together on first
 * use.
 */
#include "client/controller/core_controller.h"

#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>

#include "client/common/common_print.h"
#include "client/common/json_read.h"
#include "client/controller/groups.h"
#include "client/core/helper_core_access.h"
#include "client/storage/atomic_file.h"

namespace zup::controller {

namespace fs = std::filesystem;
using common::Json;
using common::JsonReadError;
using enums::ActionMethod;

namespace {

// Only builds the error; the caller throws it. An array where a text was due reads "type 'array'
// is not a subtype of type 'String'".
JsonReadError WrongType(const Json& value, const char* want) {
  return JsonReadError(JsonReadError::Kind::type,
                       "type '" + std::string(value.type_name()) + "' is not a subtype of type '" + want + "'");
}

// processCore's controller looks the handler up at each failure, so it may be set before or after
// that controller is made.
GeoFailureHandler& ProcessGeoFailureHandler() {
  static GeoFailureHandler handler;
  return handler;
}

// An operation that waited may find its controller gone (the window closed meanwhile).
void EnsureAlive(const std::weak_ptr<int>& alive) {
  // Callers take the weak pointer before their first wait; taken later, it would be read from a
  // controller that may already be gone.
  if (alive.expired()) throw std::runtime_error("the core controller was closed");
}

}  // namespace

CoreController::CoreController(CoreControllerOptions options) : options_(std::move(options)) {}

namespace core_controller_detail {

// The process's helper service and core link, made together on first use and kept to the
// end of the process, like the link.
struct ProcessCore {
  helper_client::System* system = nullptr;
  CoreController* controller = nullptr;
};

// The static's initialiser runs once, even when threads race for it. The parts are made in the
// order they need each other and never deleted, so the raw pointers between them hold to the end
// of the process. The service and the core access share one HelperRequest.
ProcessCore& processCore() {
  static ProcessCore parts = [] {
    const common::AppPath& paths = common::AppPath::instance();
    auto* control = new helper_client::HostServiceControl();
    auto* elevation = new helper_client::PkexecElevation();
    auto* request = new helper_client::HelperRequest(
        {.origin = helper_client::kHelperOrigin,
         .expectedDigest = helper_client::expectedCoreDigest(),
         .corePath = paths.corePath()});
    auto* helper = new helper_client::HelperService(
        {.serviceControl = control,
         .elevation = elevation,
         .request = request,
         .helperPath = paths.helperPath(),
         .serviceManagerProgram = common::joinPath(paths.executableDirPath(), "zup-service-host")});
    auto* system = new helper_client::System(helper);
    auto* access = new core::HelperCoreAccess(system, request);
    core::CoreServiceOptions o;
    o.corePath = paths.corePath();
    o.helper = access;
    auto* service = new core::CoreService(std::move(o));
    // Null paths make paths() fall back to the process's AppPath, and an empty assetsDir makes
    // initGeo use assets/data beside the executable.
    return ProcessCore{system, new CoreController({.service = service,
                                                           .paths = nullptr,
                                                           .assetsDir = {},
                                                           .onGeoFailure = [](const GeoFailure& f) {
                                                             const GeoFailureHandler& h = ProcessGeoFailureHandler();
                                                             // With no handler set the answer is false, which
                                                             // makes initGeo stop the start-up.
                                                             return h ? h(f) : false;
                                                           }})};
  }();
  return parts;
}

}  // namespace core_controller_detail

CoreController& CoreController::instance() { return *core_controller_detail::processCore().controller; }

helper_client::System& CoreController::processSystem() { return *core_controller_detail::processCore().system; }

const common::AppPath& CoreController::paths() const {
  return options_.paths != nullptr ? *options_.paths : common::AppPath::instance();
}

QCoro::Task<std::string> CoreController::preload() {
  // options_ is read before the wait and nothing of the controller after it, so no alive check is
  // needed. shutdown and destroy keep to the same shape.
  auto task = options_.service->preload();
  co_return co_await std::move(task);
}

QCoro::Task<bool> CoreController::shutdown() {
  auto task = options_.service->shutdown();
  co_return co_await std::move(task);
}

QCoro::Task<bool> CoreController::destroy() {
  auto task = options_.service->destroy();
  co_return co_await std::move(task);
}

bool CoreController::isCompleted() const { return options_.service->isCompleted(); }

// Gives `fallback` when no reply came and throws when the reply holds anything but a boolean, a
// text "true" included. The reply's code is not looked at. The callers here all pass false, so
// their false means either the engine's own answer or no answer.
QCoro::Task<bool> CoreController::invokeBool(ActionMethod method, Json data, bool fallback) {
  auto request = options_.service->invokeGated(method, std::move(data));
  std::optional<models::ActionResult> reply = co_await std::move(request);
  if (!reply) co_return fallback;
  const Json& value = reply->data().value;
  if (!value.is_boolean()) throw WrongType(value, "bool");
  co_return value.get<bool>();
}

// An empty text stands for no reply, and callers such as getTraffic and getMemory turn it into
// zeros. Any other type than a text throws. The reply's code is not looked at, so a text sent with
// an error code comes back like any other. Only getDelay passes a timeout.
QCoro::Task<std::string> CoreController::invokeText(ActionMethod method, Json data,
                                                    std::optional<common::Milliseconds> timeout) {
  auto request = options_.service->invokeGated(method, std::move(data), timeout);
  std::optional<models::ActionResult> reply = co_await std::move(request);
  if (!reply) co_return std::string();
  const Json& value = reply->data().value;
  if (!value.is_string()) throw WrongType(value, "String");
  co_return value.get<std::string>();
}

// Callers such as resetTraffic do not wait for the engine and cannot tell whether the action
// worked.
void CoreController::invokeDetached(ActionMethod method) {
  // Not awaited: the task runs on by itself and its reply is not read.
  [[maybe_unused]] auto task = options_.service->invokeGated(method, nullptr);
}

std::string GeoFailure::message() const {
  // `writing` tells which half of the copy failed, and `folder` goes with it: the home when
  // writing, the installation's assets when reading.
  if (writing) return "The geo database " + file + " could not be written to " + folder + ": " + error;
  return "The geo database " + file + " is missing or unreadable in " + folder +
         ". Reinstall Zup or put the file back; the client cannot start without it (" + error + ")";
}

void setProcessGeoFailureHandler(GeoFailureHandler handler) { ProcessGeoFailureHandler() = std::move(handler); }

namespace {

// Copies the installation's geo databases that the home lacks; the failure, if any, with its
// error. Megabytes read, written and synced: it runs on a worker, off the window's thread.
std::optional<GeoFailure> CopyMissingGeoFiles(const std::string& assets, const std::string& home) {
  // Kept outside the try and filled in ahead of each step, so the catch knows the file and folder
  // at fault and only adds the error text. The first failure ends the loop; files copied before it
  // stay.
  GeoFailure failure;
  try {
    for (const char* name : kGeoFiles) {
      failure = GeoFailure{.file = name, .folder = assets, .writing = false, .error = {}};
      const std::string target = common::joinPath(home, name);
      // A database already in the home is kept, whatever its content, so this never overwrites
      // one.
      if (fs::exists(target)) continue;
      std::string bytes = storage::readWholeFile(common::joinPath(assets, name));
      failure.folder = home;
      failure.writing = true;
      // The existence check above accepts any file under this name. Writing atomically keeps a
      // broken-off copy from passing as a complete database at the next start.
      storage::writeFileAtomically(target, bytes, {.mode = 0644, .beforeRename = {}});
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    failure.error = e.what();
  }
  return failure;
}

}  // namespace

// True means the start may go on, either because the databases are in place or because the failure
// handler said so.
QCoro::Task<bool> CoreController::initGeo() {
  std::weak_ptr<int> alive = alive_;
  std::string home = co_await paths().homeDirPath();
  EnsureAlive(alive);
  // Makes the folder the worker copies into. An error here is thrown to the caller and does not
  // become a GeoFailure.
  fs::create_directories(home);
  const std::string assets = options_.assetsDir.empty()
                                 ? common::joinPath(common::joinPath(paths().executableDirPath(), "assets"), "data")
                                 : options_.assetsDir;
  // The worker gets its own copies of both paths and touches no member, so it can finish even if
  // the controller goes away. The alive check after the wait guards the writes to geoStopped_.
  QFuture<std::optional<GeoFailure>> copy = QtConcurrent::run(CopyMissingGeoFiles, assets, home);
  std::optional<GeoFailure> failure = co_await copy;
  EnsureAlive(alive);
  if (!failure) {
    geoStopped_ = false;
    co_return true;
  }
  common::commonPrint().log(failure->message(), enums::LogLevel::error);
  // Without a handler goOn is false: geoStopped_ becomes true and init ends without calling the
  // engine.
  const bool goOn = options_.onGeoFailure && options_.onGeoFailure(*failure);
  geoStopped_ = !goOn;
  co_return goOn;
}

// False can mean that the geo databases stopped the start, that the engine said no, or that no
// reply came; geoStopped_ marks the first case. The order matters: the engine is given the home
// folder only after the databases were dealt with.
QCoro::Task<bool> CoreController::init(std::int64_t version) {
  std::weak_ptr<int> alive = alive_;
  if (!co_await initGeo()) co_return false;
  EnsureAlive(alive);
  std::string home = co_await paths().homeDirPath();
  EnsureAlive(alive);
  models::InitParams params({.homeDir = home, .version = version});
  auto task = invokeBool(ActionMethod::initOrvex, models::jsonText(params.toJson()), false);
  co_return co_await std::move(task);
}

QCoro::Task<bool> CoreController::isInit() { co_return co_await invokeBool(ActionMethod::getIsInit, nullptr, false); }

// Takes its arguments by value because they move on into a worker that may outlast the caller's
// own copies. A missing reply is treated as an empty proxy table, not as an error.
QCoro::Task<models::GroupList> CoreController::getProxiesGroups(std::string defaultTestUrl, models::DelayMap delays,
                                                                models::SelectedMap selectedMap,
                                                                enums::ProxiesSortType sortType) {
  auto request = options_.service->invokeGated(ActionMethod::getProxies, nullptr);
  std::optional<models::ActionResult> reply = co_await std::move(request);
  if (reply && !reply->data().value.is_object()) throw WrongType(reply->data().value, "Map<String, dynamic>");
  // The proxy table is read where the groups are built, on a worker.
  auto build = [held = std::move(reply), url = std::move(defaultTestUrl), delays = std::move(delays),
                selected = std::move(selectedMap), sortType]() -> std::pair<models::GroupList, std::exception_ptr> {
    // Exceptions travel back as part of the result. Qt Concurrent would replace one not derived
    // from QException with QUnhandledException, and the caller would lose the original type and
    // message.
    try {
      const Json proxies = held ? held->data().value : Json::object();
      models::GroupList groups = buildGroups(proxies);
      return {models::computeSort(url, delays, groups, selected, sortType), nullptr};
    } catch (...) {
      return {{}, std::current_exception()};
    }
  };
  QFuture<std::pair<models::GroupList, std::exception_ptr>> job = QtConcurrent::run(std::move(build));
  auto [groups, failure] = co_await job;
  // Throws the worker's exception again in the coroutine, with its type unchanged.
  if (failure) std::rethrow_exception(failure);
  co_return groups;
}

QCoro::Task<std::string> CoreController::changeProxy(models::ChangeProxyParams params) {
  auto task = invokeText(ActionMethod::changeProxy, models::jsonText(params.toJson()));
  co_return co_await std::move(task);
}

QCoro::Task<std::string> CoreController::setupConfig(models::SetupParams params, std::function<void()> preloadInvoke) {
  // A large selected map is encoded on a worker.
  auto encode = [params = std::move(params)] { return models::jsonText(params.toJson()); };
  // The job owns `params` and holds no pointer to the controller, so only the code after the wait
  // needs the alive check.
  QFuture<Json> job = QtConcurrent::run(std::move(encode));
  std::weak_ptr<int> alive = alive_;
  Json data = co_await job;
  EnsureAlive(alive);
  // The request is started before preloadInvoke runs and awaited after it. The callback thus works
  // while the reply is still due; awaiting first would hold it back until the engine had finished.
  auto request = invokeText(ActionMethod::setupConfig, std::move(data));
  if (preloadInvoke) preloadInvoke();
  co_return co_await std::move(request);
}

QCoro::Task<std::string> CoreController::updateConfig(models::UpdateParams params) {
  auto task = invokeText(ActionMethod::updateConfig, models::jsonText(params.toJson()));
  co_return co_await std::move(task);
}

// Sends the engine the profile's path, not its content. No reply gives an empty object, while a
// reply with an error code throws that reply's message. This is the one call here that checks the
// code.
QCoro::Task<Json> CoreController::getConfig(std::string profileId) {
  std::weak_ptr<int> alive = alive_;
  std::string path = co_await paths().getProfilePath(profileId);
  EnsureAlive(alive);
  auto request = options_.service->invokeGated(ActionMethod::getConfig, Json(path));
  std::optional<models::ActionResult> reply = co_await std::move(request);
  if (!reply) co_return Json::object();
  if (reply->code() != enums::ResultType::success) {
    models::Result<common::AnyJson> result = models::toResult(*reply);
    throw std::runtime_error(result.message());
  }
  // A whole profile: its copy out of the reply is made on a worker.
  auto take = [held = std::move(*reply)]() -> Json { return held.data().value; };
  // `held` is const inside the job, so returning its value makes a real copy, and that is the
  // costly part moved off this thread. The type is checked only after the wait, so WrongType is
  // thrown here and needs no exception_ptr.
  QFuture<Json> job = QtConcurrent::run(std::move(take));
  Json config = co_await job;
  if (!config.is_object()) throw WrongType(config, "Map<String, dynamic>");
  co_return config;
}

// The engine reads the configuration from a file, so the bytes are written out first and the path
// is sent. The result is the engine's text about it, which is also empty when no reply came.
QCoro::Task<std::string> CoreController::validateConfigFormBytes(std::string bytes) {
  std::weak_ptr<int> alive = alive_;
  std::string path = co_await paths().validateFilePath();
  EnsureAlive(alive);
  storage::writeFileAtomically(path, bytes);
  auto task = invokeText(ActionMethod::validateConfig, Json(path));
  std::string refusal = co_await std::move(task);
  // With an error code, fs::remove reports a failure there and does not throw, so a file that
  // cannot be removed does not cost the caller the engine's answer.
  std::error_code ignored;
  fs::remove(path, ignored);
  co_return refusal;
}

// The engine answers with JSON inside a text, such as {"up":1,"down":2}, so it is parsed a second
// time here. No reply counts as zero both ways; getTotalTraffic does the same.
QCoro::Task<models::Traffic> CoreController::getTraffic(bool onlyProxy) {
  auto task = invokeText(ActionMethod::getTraffic, Json(onlyProxy));
  std::string text = co_await std::move(task);
  if (text.empty()) co_return models::Traffic({.up = 0, .down = 0});
  co_return models::Traffic::fromJson(common::json::Parse(text));
}

QCoro::Task<models::Traffic> CoreController::getTotalTraffic(bool onlyProxy) {
  auto task = invokeText(ActionMethod::getTotalTraffic, Json(onlyProxy));
  std::string text = co_await std::move(task);
  if (text.empty()) co_return models::Traffic({.up = 0, .down = 0});
  co_return models::Traffic::fromJson(common::json::Parse(text));
}

void CoreController::resetTraffic() { invokeDetached(ActionMethod::resetTraffic); }

// Two limits apply: kDelayTestLimitMs travels to the engine inside the parameters, and
// kDelayTestTimeout is given to invokeGated for the request itself.
QCoro::Task<models::Delay> CoreController::getDelay(std::string testUrl, std::string proxyName) {
  Json params = Json::object();
  params["proxy-name"] = proxyName;
  params["timeout"] = kDelayTestLimitMs;
  params["test-url"] = testUrl;
  auto task = invokeText(ActionMethod::asyncTestDelay, models::jsonText(params), kDelayTestTimeout);
  std::string text = co_await std::move(task);
  if (text.empty()) {
    // No reply becomes a Delay of -1 for the same proxy and URL, written as JSON so that both
    // cases go through the one decode below. The caller can still match the result to its proxy.
    text = models::Delay({.name = proxyName, .url = testUrl, .value = -1}).toJson().dump();
  }
  co_return models::Delay::fromJson(common::json::Parse(text));
}

void CoreController::closeConnections() { invokeDetached(ActionMethod::closeConnections); }

QCoro::Task<std::vector<models::ExternalProvider>> CoreController::getExternalProviders() {
  auto task = invokeText(ActionMethod::getExternalProviders, nullptr);
  std::string text = co_await std::move(task);
  // No reply and an empty list "[]" both end as an empty vector.
  if (text.empty()) co_return std::vector<models::ExternalProvider>{};
  auto decode = [text = std::move(text)]() -> std::pair<std::vector<models::ExternalProvider>, std::exception_ptr> {
    try {
      Json list = common::json::Parse(text);
      if (!list.is_array()) throw WrongType(list, "List<dynamic>");
      std::vector<models::ExternalProvider> out;
      out.reserve(list.size());
      // An exception from any one item gives up the whole list; the caller gets the error, not the
      // providers read so far.
      for (const Json& item : list) out.push_back(models::ExternalProvider::fromJson(item));
      return {std::move(out), nullptr};
    } catch (...) {
      return {{}, std::current_exception()};
    }
  };
  QFuture<std::pair<std::vector<models::ExternalProvider>, std::exception_ptr>> job =
      QtConcurrent::run(std::move(decode));
  auto [providers, failure] = co_await job;
  // As in getProxiesGroups, the worker's own exception is thrown here with its type kept.
  if (failure) std::rethrow_exception(failure);
  co_return providers;
}

QCoro::Task<std::optional<models::ExternalProvider>> CoreController::getExternalProvider(std::string name) {
  auto task = invokeText(ActionMethod::getExternalProvider, Json(name));
  std::string text = co_await std::move(task);
  // An empty text means there is no provider to decode; parsing it would throw instead.
  if (text.empty()) co_return std::nullopt;
  co_return models::ExternalProvider::fromJson(common::json::Parse(text));
}

QCoro::Task<std::string> CoreController::updateExternalProvider(std::string name) {
  auto task = invokeText(ActionMethod::updateExternalProvider, Json(name));
  co_return co_await std::move(task);
}

QCoro::Task<std::string> CoreController::sideLoadExternalProvider(std::string name, std::string content) {
  // An action carries a single data value, so name and content are packed into one JSON text.
  Json params = Json::object();
  params["providerName"] = name;
  params["data"] = content;
  auto task = invokeText(ActionMethod::sideLoadExternalProvider, models::jsonText(params));
  co_return co_await std::move(task);
}

void CoreController::startLog() { invokeDetached(ActionMethod::startLog); }

void CoreController::stopLog() { invokeDetached(ActionMethod::stopLog); }

QCoro::Task<bool> CoreController::startListener() {
  auto task = invokeBool(ActionMethod::startListener, nullptr, false);
  co_return co_await std::move(task);
}

QCoro::Task<bool> CoreController::stopListener() {
  auto task = invokeBool(ActionMethod::stopListener, nullptr, false);
  co_return co_await std::move(task);
}

// The number arrives as decimal text. No reply gives 0, so a caller cannot tell that from a
// reported zero.
QCoro::Task<std::int64_t> CoreController::getMemory() {
  auto task = invokeText(ActionMethod::getMemory, nullptr);
  std::string text = co_await std::move(task);
  if (text.empty()) co_return 0;
  std::int64_t bytes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // Both checks are needed. "12x" parses as 12 without an error but ends before the x, so the end
  // test rejects it; a number too large for 64 bits sets the error code.
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw JsonReadError(JsonReadError::Kind::format, "FormatException: Invalid radix-10 number: " + text);
  }
  co_return bytes;
}

// Unlike the detached actions, this waits until the engine has replied. The boolean is dropped,
// but a reply of another type still throws.
QCoro::Task<void> CoreController::requestGc() {
  auto task = invokeBool(ActionMethod::forceGc, nullptr, false);
  co_await std::move(task);
}

// The engine, not this process, is asked to delete the file; its text comes back unchanged, and is
// empty when no reply came.
QCoro::Task<std::string> CoreController::deleteFile(std::string path) {
  auto task = invokeText(ActionMethod::deleteFile, Json(path));
  co_return co_await std::move(task);
}

}  // namespace zup::controller
