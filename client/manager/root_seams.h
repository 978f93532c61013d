// What the application root and its managers call on the rest of the client: the
// application controller's operations, the operations heartbeat, the dialogs of the
// reminders, and the services the root starts and stops. Each is small, so the root is
// tested with fakes and the shell wires the real parts (or a null part where one is not
// built yet).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/enum/enums.h"
#include "client/manager/plan_reminder.h"
#include "client/models/app_state.h"
#include "client/providers/account_state.h"

namespace zup::manager {

class RootController {
 public:
  virtual ~RootController() = default;
  // The start-up sequence, awaited once after the first frame; then the links. False when
  // the start stopped on a failure the user is being shown (a missing geo database): the
  // client ends once it is read, so nothing else opens over it.
  virtual QCoro::Task<bool> init() = 0;
  virtual void initLink() = 0;
  virtual QCoro::Task<void> autoUpdateProfiles() = 0;
  virtual void toPage(enums::PageLabel label) = 0;
  virtual void showReloginPromptIfNeeded(std::string message) = 0;
  virtual void resetReloginPrompt() = 0;
  virtual bool isSubscriptionValid(const providers::SubscriptionUsage& subscription) = 0;
  virtual void updateViewSize(models::Size size) = 0;
  virtual void savePreferencesDebounce() = 0;
  virtual void updateGroupsDebounce() = 0;
  virtual void updateBrightness(enums::Brightness brightness) = 0;
  virtual void updateLocalIp() = 0;
  virtual void addCheckIpNumDebounce() = 0;
  virtual QCoro::Task<void> savePreferences() = 0;
  virtual QCoro::Task<void> handleExit() = 0;
};

class OperationsSeam {
 public:
  virtual ~OperationsSeam() = default;
  virtual void setLoggedIn(bool signedIn) = 0;
  virtual void networkChanged() = 0;
  virtual void resume() = 0;
  virtual void dispose() = 0;
};

// The reminder dialogs; they need the window's navigator.
class RootPrompts {
 public:
  virtual ~RootPrompts() = default;
  virtual bool hasContext() const = 0;
  // True when the user chose to buy.
  virtual QCoro::Task<bool> showPlanReminder(PlanReminder reminder, bool narrow) = 0;
  // True when the user chose to sign in.
  virtual QCoro::Task<bool> showLoginReminder(bool narrow) = 0;
};

struct RootServices {
  // A new controller; the shell stores it in the global state as well.
  std::function<std::shared_ptr<RootController>()> makeController;
  // The heartbeat's start; none or a null result leaves the client without heartbeat.
  std::function<QCoro::Task<std::shared_ptr<OperationsSeam>>()> startOperations;
  std::function<QCoro::Task<void>()> initPanel;
  std::function<QCoro::Task<std::optional<providers::SubscriptionUsage>>()> loadSubscription;
  std::function<void()> startSupportUnread;
  std::function<void()> stopSupportUnread;
  std::function<void()> startDedicatedSync;
  std::function<void()> stopDedicatedSync;
  std::function<QCoro::Task<void>()> resumeDedicatedWatch;
  std::function<void()> destroyLinks;
  std::function<void()> stopUpdateChecks;
  std::function<QCoro::Task<void>()> destroyCore;
  std::function<void()> closeConnections;
  // The screens' start button and status chip: start or stop the proxy, restart the core.
  std::function<void(bool)> updateStatus;
  std::function<void()> restartCore;
  std::function<double()> windowWidth;
  RootPrompts* prompts = nullptr;
};

}  // namespace zup::manager
