// What the core event listener needs of the running application, served by the root: log
// lines, requests and delays into their notifiers, notices into the notice queue, the core
// status, the user-restart flag of the global state, the window's foreground, and the core
// operations the shell hands in.
#pragma once

#include <functional>
#include <string>

#include "client/core/core_events.h"
#include "client/manager/status_manager.h"
#include "client/providers/store.h"

namespace zup::manager {

struct CoreHostHooks {
  std::function<void(const std::string&)> refreshProvider;
  std::function<void()> shutdown;
  std::function<void()> startLog;
  std::function<void()> stopLog;
  std::function<void()> updateGroupsDebounce;
  std::function<bool()> isForeground;
};

class RootCoreHost : public core::CoreContainerHost {
 public:
  RootCoreHost(providers::Container& container, StatusManager& status, CoreHostHooks hooks)
      : container_(container), status_(status), hooks_(std::move(hooks)) {}

  void addLog(const models::Log& log) override;
  void addRequest(const models::TrackerInfo& info) override;
  void showNotice(const std::string& text) override { status_.message(text); }
  void setDelay(const models::Delay& delay) override;
  void updateGroupsDebounce() override;
  void refreshProvider(const std::string& name) override;
  bool isUserRestart() const override;
  void clearUserRestart() override;
  bool isForeground() const override { return hooks_.isForeground ? hooks_.isForeground() : true; }
  enums::CoreStatus coreStatus() const override;
  void setCoreStatus(enums::CoreStatus status) override;
  void shutdown() override;
  void startLog() override;
  void stopLog() override;

 private:
  providers::Container& container_;
  StatusManager& status_;
  CoreHostHooks hooks_;
};

}  // namespace zup::manager
