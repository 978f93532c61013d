// The account's panel calls and the state built on them: the passport and guest calls
// (`AuthService`, never wrapped in callAuthAware: a 401 there is an ordinary failure), the
// signed-in user's calls (`UserService`, always wrapped), the user information and the
// subscription notifiers with their caches, and the controller's profile operations as the
// account uses them (`AccountController`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/enum/enums.h"
#include "client/pannel/account/account_records.h"
#include "client/pannel/auth_response_handler.h"
#include "client/pannel/fetch_result.h"
#include "client/pannel/http_service.h"

namespace zup::prefs {
class Preferences;
}

namespace zup::pannel {

// The application controller's operations the account relies on.
class AccountController {
 public:
  virtual ~AccountController() = default;
  // Downloads the state's subscription profile and makes it current; false when it did not.
  virtual QCoro::Task<bool> autoAddProfileFromURL() = 0;
  // Single-flight replacement of the subscription profile by the given subscription's.
  virtual QCoro::Task<bool> replaceProfileFromSubscription(UserSubscribe subscription) = 0;
  virtual QCoro::Task<void> recordSyncedPlanId(std::int64_t planId) = 0;
  // Completes when the prompt is closed, at once when none is shown.
  virtual QCoro::Task<void> showReloginPromptIfNeeded(std::string message) = 0;
  virtual void toPage(enums::PageLabel page) = 0;
  // The URLs of the current settings' profiles.
  virtual std::vector<std::string> profileUrls() const = 0;
};

class AuthService {
 public:
  explicit AuthService(HttpService http) : http_(std::move(http)) {}

  // The decoded answers; statuses other than 200 raise ApiException.
  QCoro::Task<Json> login(std::string email, std::string password);
  QCoro::Task<Json> registerAccount(std::string email, std::string password, std::string inviteCode,
                                    std::string emailCode);
  // A 200 whose "status" is present and not "success" is a refusal too: ApiException
  // (status 200) with the answer's decoded "message", none when it has no text.
  QCoro::Task<void> sendVerificationCode(std::string email);
  QCoro::Task<void> resetPassword(std::string email, std::string password, std::string emailCode);
  // "data" must be an object; an answer without it fails with "Failed to retrieve guest config".
  QCoro::Task<GuestConfig> fetchGuestConfig();

 private:
  HttpService http_;
};

class UserService {
 public:
  explicit UserService(HttpService http, AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), handler_(handler) {}

  // "data" must be an object; without it: "Failed to retrieve user info". "status" is not read.
  QCoro::Task<UserInfo> fetchUserInfo(std::string authorization);
  QCoro::Task<Json> updateInfo(std::string authorization, std::string key, std::int64_t value);
  // "status" "success" and a "data" object, else "Failed to retrieve subscribe info".
  QCoro::Task<UserSubscribe> getSubscriptionInfo(std::string authorization);

 private:
  HttpService http_;
  AuthResponseHandler* handler_;
};

struct UserInfoState {
  std::optional<UserInfo> userInfo;
  bool isLoading = false;
};

// The signed-in account's information, cached under "user_info".
class UserInfoNotifier : public QObject {
  Q_OBJECT

 public:
  UserInfoNotifier(UserService service, prefs::Preferences* preferences, QObject* parent = nullptr);

  const UserInfoState& state() const { return state_; }
  // Never fails: errors keep the information held; a clear while it runs drops its result.
  QCoro::Task<void> fetchUserInfo();
  // A damaged cache raises (JSON, kind or record) and leaves the state as it was.
  QCoro::Task<void> loadUserInfo();
  void clearUserInfo();
  std::uint64_t generation() const { return generation_; }

 signals:
  void stateChanged();

 private:
  void setState(UserInfoState state);
  UserService service_;
  prefs::Preferences* preferences_;
  UserInfoState state_;
  std::uint64_t generation_ = 0;
};

struct UserSubscribeState {
  bool isLoading = false;
  std::optional<UserSubscribe> subscription;
};

using SubscriptionFetch = FetchResult<std::optional<UserSubscribe>>;

struct UserSubscribeOptions {
  prefs::Preferences* preferences = nullptr;  // required
  // The controller's operations; the reconcile step and ensureSubscriptionProfile do
  // nothing without one.
  std::function<AccountController*()> controller = [] { return static_cast<AccountController*>(nullptr); };
  // The selected panel origin (the global state's).
  std::function<std::string()> panelOrigin;
  common::Clock* clock = nullptr;  // the process clock when none
};

// The account's subscription, cached under "user_subscribe", and its link to the profile.
class UserSubscribeNotifier : public QObject {
  Q_OBJECT

 public:
  UserSubscribeNotifier(UserService service, UserSubscribeOptions options, QObject* parent = nullptr);

  const UserSubscribeState& state() const { return state_; }
  // One request; never fails. No token: AuthInvalid 401 without a request. A 401 or 403
  // drops the subscription; other failures keep it. There is no request generation.
  QCoro::Task<SubscriptionFetch> fetchSubscription();
  // A missing or unreadable cache leaves the state as it is; never fails.
  QCoro::Task<void> loadSubscription();
  void clearSubscription();
  // Adds the subscription's profile when it is usable, has a token and no profile has
  // exactly its URL.
  QCoro::Task<void> ensureSubscriptionProfile(std::optional<UserSubscribe> subscription);
  bool isSubscriptionValid(const UserSubscribe& subscription) const;

 signals:
  void stateChanged();

 private:
  void setState(UserSubscribeState state);
  QCoro::Task<void> reconcileProfileWithPlan(UserSubscribe subscription);
  common::Clock& clock() const;

  UserService service_;
  UserSubscribeOptions options_;
  UserSubscribeState state_;
};

}  // namespace zup::pannel
