/*
 * Runs the client from its creation to its end: the constructor starts the background jobs and
 * registers the store listeners, firstFrame() runs the controller's start-up and dispose() stops
 * everything. Changes of the sign-in, subscription and profile state arrive through the listeners;
 * what would open a prompt waits until firstFrame() has set startupDone_. Coroutines that wait
 * hold a copy of alive_ and look at it before they touch a member again, because the root may be
 * destroyed meanwhile. disposed_ tells them that the end has begun while the object still exists.
 */
#include "client/manager/application_root.h"

#include <exception>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/l10n/l10n.h"

namespace zup::manager {

using providers::SubscriptionUsage;

ApplicationRoot::ApplicationRoot(providers::Container& container, RootServices services, common::Clock* clock)
    : container_(container), services_(std::move(services)), clock_(clock) {
  common::runDetached(initializeOperations(), "operations start-up");
  armAutoUpdate();
  storeController();
  if (services_.initPanel) common::runDetached(services_.initPanel(), "panel start-up");
  if (services_.loadSubscription) {
    // The lambda captures nothing: a coroutine's parameters are copied into its frame, while
    // captures would stay in the closure, which is gone at the end of this block.
    auto load = [](ApplicationRoot* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
      auto subscription = co_await self->services_.loadSubscription();
      if (*alive) self->scheduleSubscriptionPrompt(subscription);
    };
    common::runDetached(load(this, alive_), "subscription load");
  }
  listeners_.push_back(container_.listen(
      providers::subscriptionUsageProvider,
      [this](const auto&, const std::optional<SubscriptionUsage>& next) { scheduleSubscriptionPrompt(next); }));
  listeners_.push_back(container_.listen(
      providers::profilesProvider, [this](const auto&, const providers::ProfileList& next) { handleProfileState(next); }));
  // Keeps the first-connect failure record for the whole run.
  listeners_.push_back(container_.listen(providers::firstConnectStateProvider, [](const auto&, const auto&) {}));
  // The final argument asks for a call at registration, so the sign-in services are started or
  // stopped for the present state and not only at the next change.
  listeners_.push_back(container_.listen(
      providers::signedInProvider, [this](const auto&, bool signedIn) { onSignedIn(signedIn); }, true));
}

ApplicationRoot::~ApplicationRoot() {
  *alive_ = false;
  listeners_.clear();
}

void ApplicationRoot::storeController() {
  if (services_.makeController) controller_ = services_.makeController();
}

QCoro::Task<void> ApplicationRoot::initializeOperations() {
  if (!services_.startOperations) co_return;
  auto alive = alive_;
  std::shared_ptr<OperationsSeam> operations;
  try {
    operations = co_await services_.startOperations();
  } catch (const std::exception& e) {
    // No heartbeat then; the client runs on.
    common::commonPrint().log(std::string("operations start-up failed: ") + e.what(), enums::LogLevel::warning);
    co_return;
  }
  // alive is tested first: disposed_ is a member and must not be read once the root is gone.
  if (!*alive || disposed_ || !operations) co_return;
  operations_ = std::move(operations);
  // A sign-in or sign-out during the wait found operations_ null and was not passed on, so the
  // present state is told here.
  operations_->setLoggedIn(container_.read(providers::signedInProvider));
}

void ApplicationRoot::onSignedIn(bool signedIn) {
  if (operations_) operations_->setLoggedIn(signedIn);
  if (signedIn) {
    if (services_.startSupportUnread) services_.startSupportUnread();
    if (services_.startDedicatedSync) services_.startDedicatedSync();
    if (services_.resumeDedicatedWatch) common::runDetached(services_.resumeDedicatedWatch(), "dedicated watch");
  } else {
    if (services_.stopSupportUnread) services_.stopSupportUnread();
    if (services_.stopDedicatedSync) services_.stopDedicatedSync();
  }
}

QCoro::Task<void> ApplicationRoot::firstFrame() {
  auto alive = alive_;
  // The end came first: no controller, no start-up that would outlive the exit.
  if (disposed_) co_return;
  if (services_.prompts != nullptr && services_.prompts->hasContext()) storeController();
  // Stays true when init() throws, so only an init() that returns false ends the start-up before
  // the prompts.
  bool started = true;
  if (controller_) {
    // The local pointer keeps the controller alive over the waits even if the root goes.
    auto controller = controller_;
    // A start-up that fails (no core to start) still leaves the client answering its links.
    try {
      started = co_await controller->init();
    } catch (const std::exception& e) {
      common::commonPrint().log(std::string("application start-up failed: ") + e.what(), enums::LogLevel::error);
    }
    // An exit during the start-up stopped the core under it; the links stay closed.
    if (!*alive || disposed_) co_return;
    // The links and the prompts each in a turn of their own: the start-up's last step ended
    // in this one, and together they held a frame back.
    co_await common::nextTurn();
    if (!*alive || disposed_) co_return;
    controller->initLink();
    // The intranet address is otherwise read only when the network changes.
    controller->updateLocalIp();
  }
  // A start that stopped shows why and ends when the user has read it: no reminder or
  // prompt of a running client comes over that message.
  if (!started) co_return;
  co_await common::nextTurn();
  if (!*alive || disposed_) co_return;
  // Set before the calls below: handleProfileState() and the flush return at once while it is
  // false, and here they make up for changes that came too early.
  startupDone_ = true;
  handleProfileState(container_.read(providers::profilesProvider));
  flushPendingSubscriptionPrompt();
  showLoginPromptIfNeeded();
}

void ApplicationRoot::armAutoUpdate() {
  autoUpdateTimer_ = clock().startTimer(kProfileAutoUpdateInterval, [this] {
    common::runDetached(autoUpdatePass(), "profile auto-update");
  });
}

// One pass and the timer for the next. A skipped or failed pass arms the timer too; otherwise one
// failure would end the updates for the run.
QCoro::Task<void> ApplicationRoot::autoUpdatePass() {
  auto alive = alive_;
  const auto stage = container_.read(providers::firstConnectStateProvider).stage();
  // The first sync adds the profile itself; updating meanwhile would race it.
  if (stage != providers::FirstConnectStage::syncing && controller_) {
    auto controller = controller_;
    try {
      co_await controller->autoUpdateProfiles();
    } catch (const std::exception& e) {
      common::commonPrint().log(std::string("profile auto-update failed: ") + e.what(), enums::LogLevel::warning);
    }
  }
  // The next pass is 20 minutes after this one ended.
  if (*alive && !disposed_) armAutoUpdate();
}

// Holds only the latest subscription: 95 used of 100 followed by 96 before the start-up is done
// leaves 96. An empty value leaves a held one in place, and a value that comes while signed out is
// dropped, not kept for the next sign-in.
void ApplicationRoot::scheduleSubscriptionPrompt(const std::optional<SubscriptionUsage>& subscription) {
  if (!subscription || !container_.read(providers::signedInProvider)) return;
  pendingSubscription_ = subscription;
  flushPendingSubscriptionPrompt();
}

void ApplicationRoot::flushPendingSubscriptionPrompt() {
  if (!startupDone_ || !pendingSubscription_) return;
  SubscriptionUsage s = *pendingSubscription_;
  pendingSubscription_.reset();
  maybeShowSubscriptionPrompt(s);
}

void ApplicationRoot::maybeShowSubscriptionPrompt(const SubscriptionUsage& subscription) {
  if (subscriptionPromptShown_) return;
  std::optional<PlanReminder> reminder = planReminder(subscription, clock().now());
  if (!reminder) return;
  // Set only when there is something to say, so an update without a reminder does not use up the
  // one of this run. It is set before the dialog opens, since a further update may come while it
  // is open.
  subscriptionPromptShown_ = true;
  common::runDetached(showSubscriptionDialog(std::move(*reminder)), "plan reminder");
}

bool ApplicationRoot::narrow() const { return services_.windowWidth && services_.windowWidth() < kNarrowPromptWidth; }

QCoro::Task<void> ApplicationRoot::showSubscriptionDialog(PlanReminder reminder) {
  if (services_.prompts == nullptr || !services_.prompts->hasContext()) co_return;
  auto alive = alive_;
  const bool buy = co_await services_.prompts->showPlanReminder(std::move(reminder), narrow());
  if (*alive && buy && controller_) controller_->toPage(enums::PageLabel::purchase);
}

void ApplicationRoot::showLoginPromptIfNeeded() {
  if (loginPromptShown_ || container_.read(providers::signedInProvider)) return;
  if (services_.prompts == nullptr || !services_.prompts->hasContext()) return;
  loginPromptShown_ = true;
  auto show = [](ApplicationRoot* self, std::shared_ptr<bool> alive, bool narrow) -> QCoro::Task<void> {
    const bool signIn = co_await self->services_.prompts->showLoginReminder(narrow);
    if (*alive && signIn && self->controller_) self->controller_->toPage(enums::PageLabel::userInfo);
  };
  common::runDetached(show(this, alive_, narrow()), "sign-in reminder");
}

// A signed-in user with an empty list is asked to sign in again, with one text when there is no
// subscription and another when it is valid. With a subscription that is not valid nothing is
// asked and the prompt is not reset. Signed out, or with a profile, the prompt is reset.
void ApplicationRoot::handleProfileState(const providers::ProfileList& profiles) {
  if (!startupDone_ || !controller_) return;
  if (container_.read(providers::signedInProvider) && profiles.empty()) {
    const auto subscription = container_.read(providers::subscriptionUsageProvider);
    if (!subscription) {
      controller_->showReloginPromptIfNeeded(l10n::texts().appNoSubscriptionRelogin().toStdString());
    } else if (controller_->isSubscriptionValid(*subscription)) {
      controller_->showReloginPromptIfNeeded(l10n::texts().appNoValidConfigRelogin().toStdString());
    }
    return;
  }
  controller_->resetReloginPrompt();
}

void ApplicationRoot::lifecycle(const std::string& state) {
  if (state == "resumed" && operations_) operations_->resume();
}

void ApplicationRoot::connectivityChanged(bool includesVpn) {
  if (operations_) operations_->networkChanged();
  // Connections of the old network would hang; a VPN coming or going keeps them.
  if (!includesVpn && services_.closeConnections) services_.closeConnections();
  if (controller_) {
    controller_->updateLocalIp();
    controller_->addCheckIpNumDebounce();
  }
}

QCoro::Task<void> ApplicationRoot::dispose() {
  if (disposed_) co_return;
  // Set before the first wait: a second call returns at once, and a start-up or update pass that
  // wakes during the exit stops at its check.
  disposed_ = true;
  auto alive = alive_;
  // The listeners go first, so no store change during the steps below starts a service again.
  listeners_.clear();
  if (operations_) operations_->dispose();
  if (services_.destroyLinks) services_.destroyLinks();
  autoUpdateTimer_.reset();
  if (services_.stopUpdateChecks) services_.stopUpdateChecks();
  if (services_.destroyCore) co_await services_.destroyCore();
  if (!*alive || !controller_) co_return;
  auto controller = controller_;
  co_await controller->savePreferences();
  co_await controller->handleExit();
}

}  // namespace zup::manager
