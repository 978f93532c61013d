/*
 * Sends the account requests to the panel, turns the answers into records, and keeps the user
 * information and the subscription in memory and in preferences. A notifier's fetch reads the
 * access token from preferences, calls its UserService, publishes the new state and then saves the
 * record, which the matching load call can read back later. Since the notifier may be destroyed
 * while a coroutine waits, fetches and loads hold a QPointer to it and test that before publishing
 * afterwards. A successful subscription fetch also starts a detached step that compares the plan
 * with the one last synced and may have the controller replace the profile.
 */
#include "client/pannel/account/account_services.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <QPointer>

#include "client/common/detached.h"
#include "client/common/json_read.h"
#include "client/pannel/call_auth_aware.h"
#include "client/prefs/preferences.h"

namespace zup::pannel {
namespace account_services_detail {

// Built on first use and then shared by the calls made without a signed-in user, so there is no
// dependence on the order in which globals are initialized.
const PanelHeaders& passportHeaders() {
  static const PanelHeaders headers{{"Content-Type", "application/json"}, {"app", "client"}};
  return headers;
}

// A 200 answer that the panel marks as not done.
void throwUnlessSucceeded(const Json& answer) {
  // A missing "status" counts as success, but one that is present must be the string "success":
  // both "fail" and the number 1 lead to the exception.
  auto status = answer.find("status");
  if (status == answer.end() || (status->is_string() && status->get<std::string>() == "success")) return;
  std::optional<std::string> message;
  auto m = answer.find("message");
  // decodeUnicode returns undecodable text as it came, so a badly escaped message still reaches
  // the user and does not replace the refusal with a decoding error.
  if (m != answer.end() && m->is_string()) message = decodeUnicode(m->get<std::string>());
  throw ApiException(200, std::move(message));
}

}  // namespace account_services_detail

// Hands back the answer without checking its "status", unlike sendVerificationCode and
// resetPassword, so the caller has to judge a 200 itself. The parameters are taken by value
// because the coroutine can outlive the caller's strings.
QCoro::Task<Json> AuthService::login(std::string email, std::string password) {
  Json body = {{"email", std::move(email)}, {"password", std::move(password)}};
  co_return co_await http_.postRequest("/api/v1/passport/auth/login", std::move(body),
                                       account_services_detail::passportHeaders());
}

QCoro::Task<Json> AuthService::registerAccount(std::string email, std::string password, std::string inviteCode,
                                               std::string emailCode) {
  Json body = {{"email", std::move(email)},
               {"password", std::move(password)},
               {"invite_code", std::move(inviteCode)},
               {"email_code", std::move(emailCode)}};
  co_return co_await http_.postRequest("/api/v1/passport/auth/register", std::move(body),
                                       account_services_detail::passportHeaders());
}

QCoro::Task<void> AuthService::sendVerificationCode(std::string email) {
  Json body = {{"email", std::move(email)}};
  Json answer = co_await http_.postRequest("/api/v1/passport/comm/sendEmailVerify", std::move(body),
                                           account_services_detail::passportHeaders());
  account_services_detail::throwUnlessSucceeded(answer);
}

QCoro::Task<void> AuthService::resetPassword(std::string email, std::string password, std::string emailCode) {
  Json body = {{"email", std::move(email)}, {"password", std::move(password)}, {"email_code", std::move(emailCode)}};
  Json answer = co_await http_.postRequest("/api/v1/passport/auth/forget", std::move(body),
                                           account_services_detail::passportHeaders());
  account_services_detail::throwUnlessSucceeded(answer);
}

QCoro::Task<GuestConfig> AuthService::fetchGuestConfig() {
  Json answer = co_await http_.getRequest("/api/v1/guest/comm/config", account_services_detail::passportHeaders());
  auto data = answer.find("data");
  if (data == answer.end()) throw std::runtime_error("Failed to retrieve guest config");
  co_return GuestConfig::fromJson(*data);
}

QCoro::Task<UserInfo> UserService::fetchUserInfo(std::string authorization) {
  HttpService http = http_;
  PanelHeaders headers{{"Authorization", authorization}};
  // A lambda coroutine reads its captures through the lambda object, so the object is a named
  // local that lives in this frame until the awaited call ends. It captures copies and not this,
  // and every invocation builds a new request from them.
  auto request = [http, headers]() mutable -> QCoro::Task<Json> {
    co_return co_await http.getRequest("/api/v1/user/info", headers);
  };
  Json answer = co_await callAuthAware(request, handler_);
  auto data = answer.find("data");
  if (data == answer.end()) throw std::runtime_error("Failed to retrieve user info");
  co_return UserInfo::fromJson(*data);
}

QCoro::Task<Json> UserService::updateInfo(std::string authorization, std::string key, std::int64_t value) {
  HttpService http = http_;
  Json body = Json::object();
  // Sends a single setting per call: key "auto_renewal" with value 1 becomes {"auto_renewal":1}.
  body[key] = value;
  PanelHeaders headers{{"Authorization", authorization}, {"Content-Type", "application/json"}, {"app", "client"}};
  auto request = [http, headers, body]() mutable -> QCoro::Task<Json> {
    // The body is copied, not moved, so invoking the lambda again would send the same content.
    co_return co_await http.postRequest("/api/v1/user/update", body, headers);
  };
  co_return co_await callAuthAware(request, handler_);
}

QCoro::Task<UserSubscribe> UserService::getSubscriptionInfo(std::string authorization) {
  HttpService http = http_;
  PanelHeaders headers{{"Authorization", authorization}};
  auto request = [http, headers]() mutable -> QCoro::Task<Json> {
    co_return co_await http.getRequest("/api/v1/user/getSubscribe", headers);
  };
  Json answer = co_await callAuthAware(request, handler_);
  auto status = answer.find("status");
  auto data = answer.find("data");
  // The order of the tests matters: the kind is checked before get<std::string>, which would throw
  // on another type, and data is compared with end() before it is dereferenced. Here a missing
  // "status" is a failure, in contrast to throwUnlessSucceeded.
  if (status == answer.end() || !status->is_string() || status->get<std::string>() != "success" ||
      data == answer.end() || !data->is_object()) {
    throw std::runtime_error("Failed to retrieve subscribe info");
  }
  co_return UserSubscribe::fromJson(*data);
}

// ---- user information

UserInfoNotifier::UserInfoNotifier(UserService service, prefs::Preferences* preferences, QObject* parent)
    : QObject(parent), service_(std::move(service)), preferences_(preferences) {}

void UserInfoNotifier::setState(UserInfoState state) {
  // The state is stored before the signal, so a slot that calls state() sees the new value. The
  // signal is sent even when nothing changed.
  state_ = std::move(state);
  emit stateChanged();
}

QCoro::Task<void> UserInfoNotifier::fetchUserInfo() {
  QPointer<UserInfoNotifier> self(this);
  // Remembers which generation this request belongs to. If it starts at 0 and clearUserInfo raises
  // the counter to 1 meanwhile, the answer is neither published nor saved, so a late reply cannot
  // bring back a cleared account.
  const std::uint64_t generation = generation_;
  setState({state_.userInfo, true});
  try {
    std::optional<std::string> token = co_await preferences_->getStringByKey(prefs::keys::accessToken);
    // Without a stored token no request is made, and the information held stays in place.
    if (self && token) {
      UserInfo info = co_await service_.fetchUserInfo(*token);
      if (self && generation_ == generation) {
        // isLoading is carried over rather than lowered, because the operation ends only with the
        // last setState, after the save.
        setState({info, state_.isLoading});
        co_await preferences_->saveStringByKey(prefs::keys::userInfo, info.toJson().dump());
      }
    }
  } catch (...) {
    // The information held stays; a failed refresh shows nothing.
  }
  // Reads userInfo from the current state and not from a copy taken at the start, so a clear that
  // happened during the request stays in effect. This line is reached after success, failure and a
  // missing token alike, so the loading flag is lowered in each case.
  if (self) setState({state_.userInfo, false});
}

QCoro::Task<void> UserInfoNotifier::loadUserInfo() {
  QPointer<UserInfoNotifier> self(this);
  std::optional<std::string> cached = co_await preferences_->getStringByKey(prefs::keys::userInfo);
  // With no cached text nothing is published, so listeners get no signal.
  if (!self || !cached) co_return;
  UserInfo info = UserInfo::fromJson(common::json::Parse(*cached));
  setState({info, state_.isLoading});
}

void UserInfoNotifier::clearUserInfo() {
  // Raised before the signal, so a fetch that is still waiting is already outdated when listeners
  // react. The saved copy is not touched here, and loadUserInfo can still find it.
  ++generation_;
  setState({std::nullopt, state_.isLoading});
}

// ---- subscription

UserSubscribeNotifier::UserSubscribeNotifier(UserService service, UserSubscribeOptions options, QObject* parent)
    : QObject(parent), service_(std::move(service)), options_(std::move(options)) {}

common::Clock& UserSubscribeNotifier::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

void UserSubscribeNotifier::setState(UserSubscribeState state) {
  state_ = std::move(state);
  emit stateChanged();
}

bool UserSubscribeNotifier::isSubscriptionValid(const UserSubscribe& subscription) const {
  // Evaluated against the clock at each call, so a subscription that was valid earlier stops being
  // so once its expiry passes, without a new fetch.
  return subscriptionUsabilityOf(subscription, clock().now()) == SubscriptionUsability::usable;
}

namespace account_services_detail {

// Runs detached from fetchSubscription: every failure is swallowed, so a failed
// replacement leaves "last_synced_plan_id" at the old plan and the next fetch retries.
QCoro::Task<void> reconcile(prefs::Preferences* preferences, std::function<AccountController*()> controller,
                            UserSubscribe subscription) {
  try {
    std::optional<std::string> last = co_await preferences->getStringByKey(prefs::keys::lastSyncedPlanId);
    // The controller is asked for after the wait, so the pointer is the one current at this moment
    // and not one held across the preferences read.
    AccountController* c = controller();
    if (c == nullptr) co_return;
    // With "7" stored, plan 8 replaces the profile and plan 7 does nothing. With nothing stored,
    // the id is only recorded, since there is no earlier plan to have changed from.
    switch (planSyncActionFor(subscription.planId, last)) {
      case PlanSyncAction::record:
        co_await c->recordSyncedPlanId(subscription.planId);
        break;
      case PlanSyncAction::resync:
        co_await c->replaceProfileFromSubscription(subscription);
        break;
      case PlanSyncAction::none:
        break;
    }
  } catch (...) {
  }
}

}  // namespace account_services_detail

QCoro::Task<void> UserSubscribeNotifier::reconcileProfileWithPlan(UserSubscribe subscription) {
  // Not a coroutine itself: it copies the preferences pointer, the controller function and the
  // subscription into the task, which therefore never refers to the notifier and may run on after
  // it is gone.
  return account_services_detail::reconcile(options_.preferences, options_.controller, std::move(subscription));
}

QCoro::Task<SubscriptionFetch> UserSubscribeNotifier::fetchSubscription() {
  QPointer<UserSubscribeNotifier> self(this);
  // A local copy, so the save after the request does not have to go through the notifier, which
  // may have been destroyed by then.
  prefs::Preferences* preferences = options_.preferences;
  setState({true, state_.subscription});
  std::exception_ptr failure;
  try {
    std::optional<std::string> token = co_await preferences->getStringByKey(prefs::keys::accessToken);
    if (!token) {
      if (self) setState({false, state_.subscription});
      co_return FetchResultAuthInvalid{401};
    }
    UserSubscribe fetched = co_await service_.getSubscriptionInfo(*token);
    // Published before the save, so listeners do not wait for the preferences file.
    if (self) setState({false, fetched});
    co_await preferences->saveStringByKey(prefs::keys::userSubscribe, fetched.toJson().dump());
    if (self) {
      // The step is started but not awaited: the caller gets its result without waiting for a
      // possible profile download, and a failure in there cannot turn this fetch into a failed
      // one.
      auto detached = reconcileProfileWithPlan(fetched);
      auto run = common::runDetached(std::move(detached), "subscription plan reconcile");
      (void)run;
    }
    co_return FetchResultOk<std::optional<UserSubscribe>>{fetched};
  } catch (...) {
    // Kept as a pointer so that the state update and the returned result below both classify the
    // same exception.
    failure = std::current_exception();
  }
  if (self) {
    const FetchClassification kind = classifyFetchError(failure);
    if (kind.kind == FetchFailure::authInvalid) {
      // A rejected sign-in means the subscription held no longer belongs to a valid session, so it
      // is dropped; for other failures the last known one remains on display.
      setState({false, std::nullopt});
    } else {
      setState({false, state_.subscription});
    }
  }
  // Runs even when the notifier is gone, so the awaiting caller still receives a classified
  // result.
  co_return classifyFetchException<std::optional<UserSubscribe>>(failure);
}

QCoro::Task<void> UserSubscribeNotifier::loadSubscription() {
  QPointer<UserSubscribeNotifier> self(this);
  std::optional<std::string> cached = co_await options_.preferences->getStringByKey(prefs::keys::userSubscribe);
  if (!self || !cached) co_return;
  try {
    UserSubscribe s = UserSubscribe::fromJson(common::json::Parse(*cached));
    // Reached only once the whole record has been read, so a damaged cache cannot leave a
    // half-filled subscription in the state.
    setState({state_.isLoading, s});
  } catch (const std::exception&) {
    // An unreadable cache is ignored; the state keeps its value.
  }
}

// Leaves isLoading alone, because a fetch under way lowers the flag itself when it ends.
void UserSubscribeNotifier::clearSubscription() { setState({state_.isLoading, std::nullopt}); }

QCoro::Task<void> UserSubscribeNotifier::ensureSubscriptionProfile(std::optional<UserSubscribe> subscription) {
  if (!subscription || !isSubscriptionValid(*subscription) || subscription->token.empty()) co_return;
  // panelOrigin has no default, and calling an empty std::function throws, so it is tested first.
  // An unset function and an empty origin both end the call quietly.
  const std::string origin = options_.panelOrigin ? options_.panelOrigin() : std::string();
  if (origin.empty()) co_return;
  AccountController* c = options_.controller();
  if (c == nullptr) co_return;
  // The URL serves only for the comparison. It contains the origin, so the same token under
  // another panel origin counts as a different profile and leads to a new one being added.
  const std::string url = subscriptionProfileUrl(origin, subscription->token);
  for (const std::string& existing : c->profileUrls()) {
    if (existing == url) co_return;
  }
  // Takes no URL: the controller works from its own state. The returned bool is not used, so a
  // download that did not succeed goes unreported here.
  co_await c->autoAddProfileFromURL();
}

}  // namespace zup::pannel
