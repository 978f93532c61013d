// Test support of the root and its managers: a global state with fresh settings and a
// container over it on a fake clock, and a controller that records what it is asked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "client/manager/root_seams.h"
#include "client/providers/store.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"

namespace zup::manager::testing_support {

class RootStore {
 public:
  RootStore() : global(state::GlobalStateOptions{}) {
    global.setConfig(models::Config());
    global.setAppState(models::AppState());
    container = std::make_unique<providers::Container>(global, &clock);
  }
  ~RootStore() { container.reset(); }

  void setConfig(models::Config::Changes c) { global.setConfig(global.config().copyWith(std::move(c))); }
  void setApp(models::AppState::Changes c) { global.setAppState(global.appState().copyWith(std::move(c))); }

  zup::testing::FakeClock clock;
  state::GlobalState global;
  std::unique_ptr<providers::Container> container;
};

// Turns the event loop until the condition holds; false after 5 s.
template <class F>
bool waitFor(F condition) {
  QDeadlineTimer deadline(5000);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class RecordingController : public RootController {
 public:
  explicit RecordingController(std::vector<std::string>* trace, int id = 0) : trace_(trace), id_(id) {}
  QCoro::Task<bool> init() override {
    note("init");
    co_return started;
  }
  void initLink() override { note("initLink"); }
  QCoro::Task<void> autoUpdateProfiles() override {
    note("autoUpdateProfiles");
    co_return;
  }
  void toPage(enums::PageLabel label) override { note("toPage " + std::string(enums::Name(label))); }
  void showReloginPromptIfNeeded(std::string message) override { note("relogin " + message); }
  void resetReloginPrompt() override { note("resetRelogin"); }
  bool isSubscriptionValid(const providers::SubscriptionUsage& s) override {
    return providers::isSubscriptionUsable(s, nowMs);
  }
  void updateViewSize(models::Size size) override {
    note("updateViewSize " + std::to_string(static_cast<int>(size.width())) + "x" +
         std::to_string(static_cast<int>(size.height())));
  }
  void savePreferencesDebounce() override { note("savePreferencesDebounce"); }
  void updateGroupsDebounce() override { note("updateGroupsDebounce"); }
  void updateBrightness(enums::Brightness b) override { note("updateBrightness " + std::string(enums::Name(b))); }
  void updateLocalIp() override { note("updateLocalIp"); }
  void addCheckIpNumDebounce() override { note("addCheckIpNumDebounce"); }
  QCoro::Task<void> savePreferences() override {
    note("savePreferences");
    co_return;
  }
  QCoro::Task<void> handleExit() override {
    note("handleExit");
    co_return;
  }
  std::int64_t nowMs = 0;
  // What init gives: false is a start that stopped on a failure shown to the user.
  bool started = true;

 private:
  void note(const std::string& what) {
    if (trace_ != nullptr) trace_->push_back(id_ == 0 ? what : "c" + std::to_string(id_) + " " + what);
  }
  std::vector<std::string>* trace_;
  int id_;
};

}  // namespace zup::manager::testing_support
