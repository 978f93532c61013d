/*
 * Passes each operation of the root either to a notifier in the container or to an optional hook.
 * Hooks are tested before the call because an empty std::function throws when called. Operations
 * that return a task await their hook, so their caller resumes after the hook's own task has
 * ended. The re-login flag is the only state changed here, set when the prompt is asked for and
 * cleared by the reset.
 */
#include "client/manager/shell_controller.h"

#include "client/providers/app_notifiers.h"

namespace zup::manager {

QCoro::Task<bool> ShellController::init() {
  if (!hooks_.init) co_return true;
  co_return co_await hooks_.init();
}

void ShellController::initLink() {
  if (hooks_.initLink) hooks_.initLink();
}

QCoro::Task<void> ShellController::autoUpdateProfiles() {
  if (hooks_.autoUpdateProfiles) co_await hooks_.autoUpdateProfiles();
}

void ShellController::toPage(enums::PageLabel label) {
  container_.notifier(providers::currentPageLabelProvider)->setValue(label);
}

void ShellController::showReloginPromptIfNeeded(std::string message) {
  // The once-rule is left to the hooks only when both are set. With a show hook alone, the local
  // flag lets one message through until resetReloginPrompt() clears it.
  if (hooks_.showReloginPrompt && hooks_.resetReloginPrompt) {
    hooks_.showReloginPrompt(std::move(message));
    return;
  }
  if (reloginShown_) return;
  reloginShown_ = true;
  if (hooks_.showReloginPrompt) hooks_.showReloginPrompt(std::move(message));
}

void ShellController::resetReloginPrompt() {
  reloginShown_ = false;
  if (hooks_.resetReloginPrompt) hooks_.resetReloginPrompt();
}

void ShellController::updateLocalIp() {
  if (hooks_.updateLocalIp) hooks_.updateLocalIp();
}

bool ShellController::isSubscriptionValid(const providers::SubscriptionUsage& subscription) {
  return providers::isSubscriptionUsable(subscription, container_.clock().now().millisecondsSinceEpoch());
}

void ShellController::updateViewSize(models::Size size) {
  // The hook replaces the notifier: when it is set, viewSizeProvider is not written here.
  if (hooks_.updateViewSize) {
    hooks_.updateViewSize(size);
    return;
  }
  container_.notifier(providers::viewSizeProvider)->setValue(size);
}

void ShellController::savePreferencesDebounce() {
  if (hooks_.savePreferencesDebounce) hooks_.savePreferencesDebounce();
}

void ShellController::updateGroupsDebounce() {
  if (hooks_.updateGroupsDebounce) hooks_.updateGroupsDebounce();
}

void ShellController::updateBrightness(enums::Brightness brightness) {
  container_.notifier(providers::systemBrightnessProvider)->setValue(brightness);
}

void ShellController::addCheckIpNumDebounce() {
  if (hooks_.addCheckIpNumDebounce) hooks_.addCheckIpNumDebounce();
}

QCoro::Task<void> ShellController::savePreferences() {
  if (hooks_.savePreferences) co_await hooks_.savePreferences();
}

QCoro::Task<void> ShellController::handleExit() {
  if (hooks_.handleExit) co_await hooks_.handleExit();
}

}  // namespace zup::manager
