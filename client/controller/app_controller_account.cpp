// The account's side of the controller: the subscription's profile added or replaced, the
// synced plan recorded, the subscription judged, and the re-login prompt.
#include "client/common/common_print.h"
#include "client/controller/app_controller.h"
#include "client/prefs/preferences.h"
#include "client/providers/app_notifiers.h"
#include "client/state/global_state.h"

namespace zup::controller {

// The checks run in order and the first that applies decides. Signed out or not usable ends with a
// quiet false; a subscription not loaded, an empty token or an empty panel base URL each picks the
// prompt's message. Usability comes before the token, so an exhausted subscription with an empty
// token prompts nothing.
QCoro::Task<bool> AppController::autoAddProfileFromURL() {
  state::GlobalState& g = *options_.global;
  if (!g.isLoggedIn()) co_return false;
  std::weak_ptr<bool> alive = alive_;
  const std::optional<pannel::UserSubscribe> subscription =
      options_.subscription ? options_.subscription() : std::optional<pannel::UserSubscribe>();
  const char* problem = nullptr;
  if (!subscription) {
    problem = kSubscriptionNotLoadedMessage;
  } else if (!isSubscriptionValid(*subscription)) {
    co_return false;
  } else if (subscription->token.empty()) {
    problem = kSubscriptionBrokenMessage;
  } else if (g.panelBaseUrl.empty()) {
    problem = kServiceNotReadyMessage;
  }
  if (problem != nullptr) {
    co_await showReloginPromptIfNeeded(problem);
    co_return false;
  }
  const std::string url = pannel::subscriptionProfileUrl(g.panelBaseUrl, subscription->token);
  // The last argument lets the failed download raise the re-login prompt itself, so the failure
  // branch below only reports to the first-connect flow.
  const bool added = co_await addProfileFormURL(url, true, enums::ReplaceScope::subscriptionOnly, true);
  if (gone(alive)) co_return added;
  if (added) {
    co_await recordSyncedPlanId(subscription->planId);
  } else if (options_.reportProfileFetchFailure) {
    try {
      options_.reportProfileFetchFailure();
    } catch (...) {
      // The first-connect flow's record is a display aid; its failure changes nothing here.
    }
  }
  co_return added;
}

// A call that joins a running replacement has its own subscription ignored: with plan 3 under way,
// a call for plan 4 gets plan 3's result and 4 is not recorded.
QCoro::Task<bool> AppController::replaceProfileFromSubscription(pannel::UserSubscribe subscription) {
  if (pendingSubscriptionReplace_) {
    // The future is copied because the running call resets the member before it completes the
    // future.
    common::Future<bool> running = *pendingSubscriptionReplace_;
    co_return co_await running;
  }
  common::Completer<bool> done;
  // Set before the first wait, so a call arriving during the download finds it.
  pendingSubscriptionReplace_ = done.future();
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  bool added = false;
  try {
    added = co_await replaceSteps(std::move(subscription));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before completion, on failure too, so a waiter that calls again once resumed starts a
  // new replacement.
  if (!gone(alive)) pendingSubscriptionReplace_.reset();
  if (failure) {
    // The error reaches both the joined callers, through the future, and this call's own caller,
    // through the rethrow.
    done.completeError(failure);
    std::rethrow_exception(failure);
  }
  done.complete(added);
  co_return added;
}

QCoro::Task<bool> AppController::replaceSteps(pannel::UserSubscribe subscription) {
  std::weak_ptr<bool> alive = alive_;
  const std::string url = pannel::subscriptionProfileUrl(options_.global->panelBaseUrl, subscription.token);
  const bool added = co_await addProfileFormURL(url, false, enums::ReplaceScope::subscriptionOnly, false);
  if (added && !gone(alive)) co_await recordSyncedPlanId(subscription.planId);
  co_return added;
}

QCoro::Task<void> AppController::recordSyncedPlanId(std::int64_t planId) {
  // Zero leaves the stored plan as it was: 12 followed by 0 still reads "12".
  if (planId == 0) co_return;
  co_await preferences().saveStringByKey(prefs::keys::lastSyncedPlanId, std::to_string(planId));
}

bool AppController::isSubscriptionValid(const pannel::UserSubscribe& subscription) const {
  return pannel::subscriptionUsabilityOf(subscription, clock().now()) == pannel::SubscriptionUsability::usable;
}

bool AppController::isTrialSubscription(const pannel::UserSubscribe& subscription) {
  return pannel::isTrialSubscription(subscription);
}

std::vector<std::string> AppController::profileUrls() const {
  std::vector<std::string> urls;
  for (const auto& p : options_.global->config().profiles()) urls.push_back(p.url());
  return urls;
}

void AppController::toProfiles() { toPage(enums::PageLabel::profiles); }

QCoro::Task<void> AppController::showReloginPromptIfNeeded(std::string message) {
  // Without the callback there counts as being no window, so no prompt shows.
  const bool hasContext = options_.hasRootContext && options_.hasRootContext();
  if (reloginPromptShown_ || !options_.global->isLoggedIn() || !hasContext) co_return;
  // Set after the checks, so a refused call does not use up the prompt, and before the wait, so a
  // second call while the dialog is open returns at once.
  reloginPromptShown_ = true;
  std::weak_ptr<bool> alive = alive_;
  // The message dialog carries the prompt: the heading over the message, "later" closes
  // and "sign in again" goes to the account page.
  state::MessageRequest request;
  request.title = kReloginTitle;
  request.text = std::string(kReloginHeading) + "\n" + message;
  request.cancelText = kReloginLater;
  request.confirmText = kReloginConfirm;
  std::optional<bool> answer = co_await options_.global->showMessage(std::move(request));
  if (gone(alive)) co_return;
  // No answer and "later" both leave the page unchanged.
  if (answer == std::optional<bool>(true)) toPage(enums::PageLabel::userInfo);
}

}  // namespace zup::controller
