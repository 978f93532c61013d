// The root's controller as the shell has it today: the operations that are state changes
// (page, view size, brightness) go to the notifiers; the others go to the hooks the shell
// gives and, without a hook, do nothing. The application controller takes these over as it
// gains them.
#pragma once

#include <functional>

#include "client/manager/root_seams.h"
#include "client/providers/store.h"

namespace zup::manager {

struct ShellControllerHooks {
  // False when the start stopped (RootController::init); none: the start went on.
  std::function<QCoro::Task<bool>()> init;
  std::function<void()> initLink;
  std::function<QCoro::Task<void>()> autoUpdateProfiles;
  std::function<void()> savePreferencesDebounce;
  std::function<QCoro::Task<void>()> savePreferences;
  std::function<QCoro::Task<void>()> handleExit;
  std::function<void()> updateGroupsDebounce;
  std::function<void()> addCheckIpNumDebounce;
  // The controller's re-login prompt keeps its own once-rule; without it the shell's flag does.
  std::function<void(std::string)> showReloginPrompt;
  std::function<void()> resetReloginPrompt;
  std::function<void(models::Size)> updateViewSize;
  std::function<void()> updateLocalIp;
};

class ShellController : public RootController {
 public:
  ShellController(providers::Container& container, ShellControllerHooks hooks)
      : container_(container), hooks_(std::move(hooks)) {}
  QCoro::Task<bool> init() override;
  void initLink() override;
  QCoro::Task<void> autoUpdateProfiles() override;
  void toPage(enums::PageLabel label) override;
  void showReloginPromptIfNeeded(std::string message) override;
  void resetReloginPrompt() override;
  bool isSubscriptionValid(const providers::SubscriptionUsage& subscription) override;
  void updateViewSize(models::Size size) override;
  void savePreferencesDebounce() override;
  void updateGroupsDebounce() override;
  void updateBrightness(enums::Brightness brightness) override;
  void updateLocalIp() override;
  void addCheckIpNumDebounce() override;
  QCoro::Task<void> savePreferences() override;
  QCoro::Task<void> handleExit() override;

 private:
  providers::Container& container_;
  ShellControllerHooks hooks_;
  bool reloginShown_ = false;
};

}  // namespace zup::manager
