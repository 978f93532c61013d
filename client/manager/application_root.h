// The root of the user interface without its window: the creation steps, the start-up
// after the first presented frame, the profile auto-update, the plan and sign-in reminders,
// the reaction to an empty profile list, the connectivity callback and the disposal in
// order. `Application` (application.h) owns the window around it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "client/common/clock.h"
#include "client/manager/root_seams.h"
#include "client/providers/first_connect.h"
#include "client/providers/settings_notifiers.h"
#include "client/providers/store.h"

namespace zup::manager {

inline constexpr common::Milliseconds kProfileAutoUpdateInterval{1200 * 1000};
// Below this window width the reminders stack their icon over the text.
inline constexpr double kNarrowPromptWidth = 420;

class ApplicationRoot {
 public:
  ApplicationRoot(providers::Container& container, RootServices services, common::Clock* clock = nullptr);
  ~ApplicationRoot();
  ApplicationRoot(const ApplicationRoot&) = delete;
  ApplicationRoot& operator=(const ApplicationRoot&) = delete;

  // After the first presented frame: a fresh controller, its start-up and links, then the
  // prompts. Awaited by tests; the shell starts it detached.
  QCoro::Task<void> firstFrame();
  // A change of the application's lifecycle ("resumed", "paused", ...).
  void lifecycle(const std::string& state);
  // The network's connection types changed.
  void connectivityChanged(bool includesVpn);
  // The normal end: everything stopped in order, then the controller's exit.
  QCoro::Task<void> dispose();

  RootController* controller() const { return controller_.get(); }
  bool startupDone() const { return startupDone_; }
  bool subscriptionPromptShown() const { return subscriptionPromptShown_; }
  bool loginPromptShown() const { return loginPromptShown_; }
  bool autoUpdatePending() const { return autoUpdateTimer_ && autoUpdateTimer_->isActive(); }

 private:
  common::Clock& clock() const { return clock_ != nullptr ? *clock_ : common::processClock(); }
  void storeController();
  QCoro::Task<void> initializeOperations();
  void armAutoUpdate();
  QCoro::Task<void> autoUpdatePass();
  void scheduleSubscriptionPrompt(const std::optional<providers::SubscriptionUsage>& subscription);
  void flushPendingSubscriptionPrompt();
  void maybeShowSubscriptionPrompt(const providers::SubscriptionUsage& subscription);
  QCoro::Task<void> showSubscriptionDialog(PlanReminder reminder);
  void showLoginPromptIfNeeded();
  void handleProfileState(const providers::ProfileList& profiles);
  void onSignedIn(bool signedIn);
  bool narrow() const;

  providers::Container& container_;
  RootServices services_;
  common::Clock* clock_;
  std::shared_ptr<RootController> controller_;
  std::shared_ptr<OperationsSeam> operations_;
  std::unique_ptr<common::Timer> autoUpdateTimer_;
  bool loginPromptShown_ = false;
  bool subscriptionPromptShown_ = false;
  bool startupDone_ = false;
  bool disposed_ = false;
  std::optional<providers::SubscriptionUsage> pendingSubscription_;
  std::vector<providers::Subscription> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zup::manager
