// The application controller over a fresh home, preferences, global state and container,
// with the stand-in core on the link (scripted per test), the fake clock and recording
// fakes for the desktop, the dialogs and the profile downloads.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include "client/common/app_path.h"
#include "client/common/common_print.h"
#include "client/controller/app_controller.h"
#include "client/controller/core_controller.h"
#include "client/core/core_service.h"
#include "client/prefs/preferences.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"

namespace zup::controller::fixture {

using common::Json;
using common::Milliseconds;
using testing::FakeCoreScript;
using testing::RunTask;
using testing::WaitUntil;
using Steps = std::vector<Json>;

// Each message is kept as "title|text", so a request without a title starts with the bar.
// showMessage finishes without waiting for anyone and returns what `answer` holds at that moment,
// so a test steers the caller by setting `answer` before the call.
class RecordingDialogs : public state::DialogHost {
 public:
  bool hasContext() const override { return true; }
  QCoro::Task<std::optional<bool>> showMessage(state::MessageRequest request) override {
    messages.push_back(request.title.value_or("") + "|" + request.text);
    co_return answer;
  }
  void showNotice(std::string text, std::optional<models::MessageActionState>) override { notices.push_back(text); }
  std::vector<std::string> messages;
  std::vector<std::string> notices;
  std::optional<bool> answer = true;
};

// Records what the controller asks of the desktop, into a shared trace.
class RecordingDesktop : public DesktopSeam {
 public:
  // The trace is borrowed, not owned: it must outlive this object. The fixture shares one trace
  // between the desktop and its exitProcess default, which lets a test check the order across
  // both.
  explicit RecordingDesktop(std::vector<std::string>* trace) : trace_(trace) {}
  void showWindow() override {
    visible = true;
    trace_->push_back("show");
  }
  void hideWindow() override {
    visible = false;
    trace_->push_back("hide");
  }
  bool isWindowVisible() const override { return visible; }
  bool hasTray() const override { return tray; }
  void updateTray(const models::TrayState&) override { trace_->push_back("tray"); }
  void updateAutoLaunch(bool on) override { trace_->push_back(on ? "autoLaunch on" : "autoLaunch off"); }
  void stopSystemProxy() override {
    trace_->push_back("stopSystemProxy");
    // The hook runs after the entry is recorded, so anything the hook itself traces comes after
    // "stopSystemProxy".
    if (onStopSystemProxy) onStopSystemProxy();
  }
  bool visible = false;
  bool tray = true;
  std::function<void()> onStopSystemProxy;

 private:
  std::vector<std::string>* trace_;
};

// Profile downloads served from a table of URL to body; each download can be held until
// the test releases it.
class TableProfileServices : public profile::ProfileServices {
 public:
  explicit TableProfileServices(std::string home) : home_(std::move(home)) {}
  QCoro::Task<profile::FileResponse> getFileResponseForUrl(std::string url) override {
    // Counted before the gate and before the table lookup, so held downloads and those that end in
    // the 404 error are counted too.
    ++downloads[url];
    // Read once as the download starts. Clearing `hold` later does not free a download that is
    // already waiting; only completing `release` does.
    if (hold) {
      common::Future<bool> gate = release.future();
      co_await gate;
    }
    // The lookup comes after the gate, so a test can add or change the body while the download is
    // held.
    auto it = bodies.find(url);
    if (it == bodies.end()) throw std::runtime_error("404 for " + url);
    co_return profile::FileResponse{.body = it->second, .headers = {}};
  }
  QCoro::Task<std::string> validateConfigFormBytes(std::string) override { co_return std::string(); }
  QCoro::Task<std::string> getProfilePath(std::string id) override { co_return home_ + "/profiles/" + id + ".yaml"; }

  std::map<std::string, std::string> bodies;
  std::map<std::string, int> downloads;
  bool hold = false;
  common::Completer<bool> release;

 private:
  std::string home_;
};

// A task that runs on while the test turns the loop and moves the clock.
template <class T>
struct Running {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};
// std::optional<void> does not exist, so a task without a result needs a form that lacks `value`.
template <>
struct Running<void> {
  bool done = false;
  std::exception_ptr error;
};
// Turns a task's outcome into plain state that a test can poll. The shared pointer is taken by
// value, so the coroutine keeps the state alive even if the test drops its handle, and exceptions
// end up in `error` instead of leaving the coroutine.
template <class T>
QCoro::Task<void> RunIntoState(QCoro::Task<T> task, std::shared_ptr<Running<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  // Set last on both the normal and the failing path: once `done` is true, the value or the error
  // is already in place.
  out->done = true;
}
template <class T>
std::shared_ptr<Running<T>> Begin(QCoro::Task<T> task) {
  auto r = std::make_shared<Running<T>>();
  // The returned task is dropped on purpose. A QCoro task starts at once and keeps running without
  // its handle, so one that never has to wait is already done when Begin returns.
  RunIntoState(std::move(task), r);
  return r;
}

inline common::Future<std::string> ReadyText(std::string value) {
  common::Completer<std::string> c;
  c.complete(std::move(value));
  return c.future();
}

// The constructor prepares only the home, the paths and the log capture. A test fills in `config`,
// `preferencesPath` or the fakes first and then calls Start, which reads them while it builds the
// layers that hold raw pointers to one another.
class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture() {
    home = dir.filePath("home").toStdString();
    std::filesystem::create_directories(home);
    services = std::make_shared<TableProfileServices>(home);
    paths = std::make_unique<common::AppPath>(ReadyText(home), ReadyText(home), dir.path().toStdString());
    // The sink captures `this`, so the destructor has to put the previous sink back before the
    // fixture's memory goes away.
    previousSink = common::commonPrint().attach([this](enums::LogLevel, const std::string& line) { logs.push_back(line); });
  }
  ~ControllerFixture() override {
    // Stopping comes before the sink is restored, so lines logged during the teardown still land
    // in `logs`.
    Stop();
    common::commonPrint().attach(previousSink);
  }

  // Ends the controller, then lets what still waits on the core, its time-outs and the
  // workers finish while the state they resume into still exists, then ends the rest.
  void Stop() {
    // The service marks a built set-up. It is empty before the first Start and after a Stop, which
    // makes repeated calls harmless.
    if (!service) return;
    // The controller goes first because its options point at every other layer.
    controller.reset();
    // A resumed step may start another wait (a retry, a worker job): a few rounds drain it.
    for (int round = 0; round < 4; ++round) {
      // The order within a round matters: moved time lets waits run out, which may start worker
      // jobs; the jobs then finish, and the events they posted are delivered on this thread.
      clock.advance(std::chrono::hours(1));
      QThreadPool::globalInstance()->waitForDone(30000);
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
    // Reverse of the build order. The container was built over the global state, which points at
    // the core controller and the preferences, and the core controller points at the service.
    container.reset();
    global.reset();
    core.reset();
    service.reset();
    prefs.reset();
    clock.advance(std::chrono::hours(1));
  }

  // Builds everything over a stand-in core following the steps; `connect` waits for its
  // dial-back first.
  void Start(const Steps& steps, bool connect = true, AppControllerOptions extra = {}) {
    // Allows a second Start within one test. The home directory stays, as do `trace`, `logs` and
    // `geoFailures`, so a restart sees the files of the earlier run and the records keep growing.
    Stop();
    script = std::make_unique<FakeCoreScript>(steps);
    const std::string p = home + "/shared_preferences.json";
    prefs = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = preferencesPath ? preferencesPath : [p]() -> QCoro::Task<std::string> { co_return p; },
        .clock = &clock,
        .log = [](const std::string&) {}});
    core::CoreServiceOptions o;
    o.corePath = ZUP_FAKE_CORE;
    o.clock = &clock;
    o.onEvent = [](models::CoreEvent) {};
    o.coreEnvironment = script->environment();
    o.exitGrace = std::chrono::milliseconds(0);
    service = std::make_unique<core::CoreService>(std::move(o));
    // The failure handler reads `goOnAfterGeoFailure` when a failure arrives, so a test can still
    // change the answer after Start.
    core = std::make_unique<CoreController>(CoreControllerOptions{
        .service = service.get(), .paths = paths.get(), .assetsDir = dir.filePath("assets").toStdString(),
        .onGeoFailure = [this](const GeoFailure& f) {
          geoFailures.push_back(f.message());
          return goOnAfterGeoFailure;
        }});
    // With `connect` false the service is left unstarted, so the test can drive the connection
    // through the controller.
    if (connect) RunTask(service->start());
    global = std::make_unique<state::GlobalState>(state::GlobalStateOptions{
        .preferences = prefs.get(), .core = core.get(), .paths = paths.get(), .clock = &clock, .dialogs = dialogs});
    // Config and app state are set before the container and the controller are built on them.
    global->setConfig(config);
    global->setAppState(models::AppState());
    container = std::make_unique<providers::Container>(*global, &clock);
    // These six fields replace whatever the caller passed in `extra`; the ones below are only
    // defaults for what the caller left empty.
    extra.global = global.get();
    extra.container = container.get();
    extra.core = core.get();
    extra.clock = &clock;
    extra.preferences = prefs.get();
    extra.paths = paths.get();
    if (!extra.profileServices) extra.profileServices = services;
    if (!extra.desktop) extra.desktop = desktop;
    if (!extra.text) extra.text = [](const std::string& key) { return key == "tip" ? std::string("Tip") : key; };
    if (!extra.panelOrigin) extra.panelOrigin = [] { return std::string(); };
    if (!extra.updateDownloadHosts) extra.updateDownloadHosts = [] { return std::vector<std::string>(); };
    if (!extra.lastResortExit) {
      // Captures the shared flag instead of `this`, so a late call still writes to live memory,
      // and the atomic lets it come from another thread.
      auto flag = watchdogFired;
      extra.lastResortExit = [flag] { flag->store(true); };
    }
    if (!extra.exitProcess) extra.exitProcess = [this] { trace.push_back("exitProcess"); };
    controller = std::make_unique<AppController>(std::move(extra));
  }

  // The methods the core received, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const Json& line : script->received()) {
      if (line.is_object() && line.contains("method")) out.push_back(line["method"].get<std::string>());
    }
    return out;
  }
  // The data of the n-th request of the method (counted from 0).
  std::optional<Json> requestData(const std::string& method, std::size_t n = 0) const {
    for (const Json& line : script->received()) {
      if (line.value("method", "") != method) continue;
      // `n` counts down on matching requests only: with n = 1 the first match leaves 0 and the
      // second is returned. A match without data gives a JSON null, while nullopt means there were
      // too few matches.
      if (n-- == 0) return line.contains("data") ? line["data"] : Json();
    }
    return std::nullopt;
  }
  int count(const std::string& method) const {
    auto m = methods();
    return static_cast<int>(std::count(m.begin(), m.end(), method));
  }
  // Waits for at least `times` requests, counted since Start and not since this call. Use count
  // afterwards when the exact number matters.
  bool waitForMethod(const std::string& method, int times = 1) {
    return WaitUntil([&] { return count(method) >= times; });
  }
  bool logged(const std::string& text) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Changes the running global state only; the `config` member, which the next Start applies,
  // stays as it was.
  void setConfig(const models::Config& next) { global->setConfig(next); }

  QTemporaryDir dir;
  std::string home;
  std::unique_ptr<common::AppPath> paths;
  testing::FakeClock clock;
  std::function<QCoro::Task<std::string>()> preferencesPath;
  models::Config config;
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  std::vector<std::string> trace;
  // Members are built in declaration order, so `trace` has to stay above the desktop that takes
  // its address.
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>(&trace);
  std::shared_ptr<TableProfileServices> services;
  std::shared_ptr<std::atomic<bool>> watchdogFired = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<FakeCoreScript> script;
  std::unique_ptr<prefs::Preferences> prefs;
  std::unique_ptr<core::CoreService> service;
  std::unique_ptr<CoreController> core;
  std::unique_ptr<state::GlobalState> global;
  std::unique_ptr<providers::Container> container;
  std::unique_ptr<AppController> controller;
  std::vector<std::string> geoFailures;
  bool goOnAfterGeoFailure = true;  // the failure handler's answer
  common::CommonPrint::Sink previousSink;
  std::vector<std::string> logs;
};

// A profile the stand-in core can serve as its configuration.
inline Json ProfileConfig() {
  // The names form a chain: the MATCH rule points at the group "Proxy", whose one member "p1" is
  // the one proxy defined. Renaming a link means renaming it in kGroupsReply too.
  return Json{{"mixed-port", 7890},
              {"proxies", Json::array({Json{{"name", "p1"}, {"type", "ss"}, {"server", "1.2.3.4"}, {"port", 443},
                                            {"cipher", "aes-128-gcm"}, {"password", "x"}}})},
              {"proxy-groups", Json::array({Json{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"p1"}}}})},
              {"rules", Json::array({"MATCH,Proxy"})}};
}

inline const Json kGroupsReply = {
    {"GLOBAL", {{"type", "Selector"}, {"name", "GLOBAL"}, {"all", {"Proxy"}}}},
    {"Proxy", {{"type", "Selector"}, {"name", "Proxy"}, {"all", {"p1"}}, {"now", "p1"}}},
    {"p1", {{"type", "Shadowsocks"}, {"name", "p1"}}},
};

}  // namespace zup::controller::fixture
