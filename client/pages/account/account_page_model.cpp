/*
 * Supplies the account page with its texts and flags and carries out its actions: syncing,
 * changing a setting, topping up and signing out. The texts are worked out from the environment's
 * notifiers at each read, and `changed` tells the page to read them again. Actions run as detached
 * coroutines; those that use the model after a wait hold a QPointer to it and a copy of the
 * environment pointer, so the model may go away while a request runs. The environment has to
 * outlive both. start() arms the repeating timer, loads what the notifiers hold and then syncs.
 */
#include "client/pages/account/account_page_model.h"

#include <cmath>
#include <exception>
#include <utility>

#include <QDateTime>
#include <QUrl>

#include "client/common/detached.h"
#include "client/pages/account/account_pages_wiring.h"
#include "client/common/format.h"
#include "client/pannel/panel_errors.h"
#include "client/state/global_state.h"
#include "client/l10n/text_keys.h"

namespace zup::accountpages {
namespace account_page_detail {

// 1024 to the third power, in bytes; the traffic text labels this unit GB.
constexpr double kGiB = 1073741824.0;

// A missing status, or one that is not a text, counts as failure; the type check comes before get,
// which would throw on another type.
bool Succeeded(const common::Json& answer) {
  auto s = answer.find("status");
  return s != answer.end() && s->is_string() && s->get<std::string>() == "success";
}

// Rounds to the nearest whole number, halves away from zero, so 1.5 gives "2". Values that are not
// finite are caught first, because llround has no defined result for them.
std::string Whole(double value) {
  if (!std::isfinite(value)) return "0";
  return std::to_string(static_cast<long long>(std::llround(value)));
}

}  // namespace account_page_detail

// Null and 0 both mean that there is no expiry. A plan that ends at exactly `now` still shows its
// date, in local time; one millisecond later it shows as expired.
std::string formatExpiry(std::optional<std::int64_t> seconds, const common::DateTime& now) {
  if (!seconds || *seconds == 0) return accountText(l10n::key::userCenterNoExpiry);
  const std::int64_t ms = *seconds * 1000;
  if (ms < now.millisecondsSinceEpoch()) return accountText(l10n::key::userCenterPlanExpired);
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

// A held subscription decides alone: when its expiry is null, the tag says so and the user info is
// not asked.
std::string expiryTag(const std::optional<pannel::UserSubscribe>& subscription,
                      const std::optional<pannel::UserInfo>& info, const common::DateTime& now) {
  std::optional<std::int64_t> seconds;
  if (subscription) {
    seconds = subscription->expiredAt;
  } else if (info) {
    seconds = info->expiredAt;
  }
  const std::string text = formatExpiry(seconds, now);
  // The case without expiry is recognised by its text, so this key must stay the one formatExpiry
  // uses. An expired plan takes the other tag, with the expired text in place of a date.
  if (text == accountText(l10n::key::userCenterNoExpiry)) return accountText(l10n::key::userCenterValidUntilTag, {text});
  return accountText(l10n::key::userCenterExpiryTag, {text});
}

std::string avatarLetter(const std::string& email) {
  const QString text = QString::fromStdString(email);
  if (text.isEmpty()) return "U";
  // A character outside the basic plane takes two UTF-16 units; taking one would cut it in half.
  const qsizetype length = text.size() > 1 && text[0].isHighSurrogate() && text[1].isLowSurrogate() ? 2 : 1;
  return text.left(length).toUpper().toStdString();
}

std::string balanceText(double balanceFen, double commissionFen) {
  return "¥" + common::cenToYuanStr(balanceFen) + " / " + common::cenToYuanStr(commissionFen);
}

std::string trafficText(const std::optional<pannel::UserSubscribe>& subscription) {
  using account_page_detail::kGiB;
  using account_page_detail::Whole;
  if (!subscription) return accountText(l10n::key::loading);
  // Both counters become doubles before they are added, so the sum can't overflow an integer. With
  // 1 GiB up, 0.6 GiB down and a limit of 100 GiB the text is "2 GB / 100 GB".
  const double used = (static_cast<double>(subscription->u) + static_cast<double>(subscription->d)) / kGiB;
  const double limit = static_cast<double>(subscription->transferEnable) / kGiB;
  return Whole(used) + " GB / " + Whole(limit) + " GB";
}

// Turns the typed amount into yuan and whole fen: 12.5, when not below the minimum, gives 1250
// fen. The two early returns leave `kind` at its default, so an unreadable text and a too small
// amount end the same way.
DepositAmount parseDepositAmount(const QString& text) {
  const QString t = text.trimmed();
  DepositAmount out;
  double value = 0;
  // The spellings of the non-finite reals a number field may still read.
  if (t == QLatin1String("Infinity") || t == QLatin1String("+Infinity")) {
    value = INFINITY;
  } else if (t == QLatin1String("-Infinity")) {
    value = -INFINITY;
  } else if (t == QLatin1String("NaN")) {
    value = NAN;
  } else {
    bool ok = false;
    value = t.toDouble(&ok);
    if (!ok || !std::isfinite(value)) return out;
  }
  // Not-a-number is not below the minimum, so it goes on to fail as a top-up.
  if (value < kMinimumDeposit) return out;
  out.yuan = value;
  // The limit lies just below the largest 64-bit integer, about 9.22e18, so the rounded amount
  // fits into `fen`.
  if (!std::isfinite(value * 100) || std::fabs(value * 100) >= 9.0e18) {
    out.kind = DepositAmount::Kind::notFinite;
    return out;
  }
  out.kind = DepositAmount::Kind::ok;
  out.fen = static_cast<std::int64_t>(std::llround(value * 100));
  return out;
}

AccountPageModel::AccountPageModel(QObject* parent) : AccountPageModel(programAccountPagesEnvironment(), parent) {}

// The environment is kept as a plain pointer and must not be null, but each notifier in it may be;
// a missing one is not connected, and the getters fall back to empty values.
AccountPageModel::AccountPageModel(AccountPagesEnvironment* env, QObject* parent) : QObject(parent), env_(env) {
  if (env_->userInfo != nullptr) {
    infoConnection_ = connect(env_->userInfo, &pannel::UserInfoNotifier::stateChanged, this, &AccountPageModel::changed);
  }
  if (env_->subscription != nullptr) {
    subscriptionConnection_ =
        connect(env_->subscription, &pannel::UserSubscribeNotifier::stateChanged, this, &AccountPageModel::changed);
  }
  if (env_->loginState != nullptr) {
    loginConnection_ = connect(env_->loginState, &state::LoginState::loggedInChanged, this, &AccountPageModel::changed);
  }
}

AccountPageModel::~AccountPageModel() = default;

const std::optional<pannel::UserInfo>& AccountPageModel::info() const {
  // The static empty value gives the returned reference something that outlives the call when
  // there is no notifier.
  static const std::optional<pannel::UserInfo> none;
  return env_->userInfo != nullptr ? env_->userInfo->state().userInfo : none;
}

std::optional<pannel::UserSubscribe> AccountPageModel::subscriptionHeld() const {
  if (env_->subscription == nullptr) return std::nullopt;
  return env_->subscription->state().subscription;
}

// Loading is shown only while no user info is held, so a later reload leaves the account view in
// place. The loading test comes first, or a first load would show the sign-in view.
QString AccountPageModel::view() const {
  const bool loading = env_->userInfo != nullptr && env_->userInfo->state().isLoading;
  if (loading && !info()) return QStringLiteral("loading");
  if (!env_->signedIn() || !info()) return QStringLiteral("signIn");
  return QStringLiteral("account");
}

QString AccountPageModel::email() const { return info() ? QString::fromStdString(info()->email) : QString(); }
QString AccountPageModel::avatar() const { return QString::fromStdString(avatarLetter(info() ? info()->email : "")); }

QString AccountPageModel::planTag() const {
  const auto sub = subscriptionHeld();
  const std::string name = sub ? sub->plan.name : accountText(l10n::key::unknown);
  return QString::fromStdString(accountText(l10n::key::userCenterPlanTag, {name}));
}

QString AccountPageModel::expiry() const {
  return QString::fromStdString(expiryTag(subscriptionHeld(), info(), env_->clockRef().now()));
}

QString AccountPageModel::balance() const {
  return QString::fromStdString(info() ? balanceText(info()->balance, info()->commissionBalance) : balanceText(0, 0));
}

QString AccountPageModel::traffic() const { return QString::fromStdString(trafficText(subscriptionHeld())); }
// Without user info, each of these switches reads as off.
bool AccountPageModel::autoRenewal() const { return info() && info()->autoRenewal; }
bool AccountPageModel::remindExpire() const { return info() && info()->remindExpire; }
bool AccountPageModel::remindTraffic() const { return info() && info()->remindTraffic; }

// Takes the member itself by reference and emits only on a real change, so setting a flag to the
// value it has causes no redraw.
void AccountPageModel::setFlag(bool& flag, bool value) {
  if (flag == value) return;
  flag = value;
  emit changed();
}

// The timer is armed before the loading starts, so a slow load does not delay the periodic sync.
void AccountPageModel::start() {
  armTimer();
  auto run = common::runDetached(startTask(), "account page start");
  (void)run;
}

// Each firing arms the next one before it syncs, so the period does not stretch with the length of
// a request. A firing during a running sync is harmless, as syncTask returns at once.
void AccountPageModel::armTimer() {
  timer_ = env_->clockRef().startTimer(kSyncPeriod, [this] {
    // Signed out, the timer ends itself: only a pull syncs from then on.
    if (!env_->signedIn()) {
      timer_.reset();
      return;
    }
    armTimer();
    sync();
  });
}

QCoro::Task<void> AccountPageModel::startTask() {
  QPointer<AccountPageModel> self(this);
  AccountPagesEnvironment* env = env_;
  // A failed load of the user info is only logged; the subscription and the sync still get their
  // turn.
  try {
    if (env->userInfo != nullptr) co_await env->userInfo->loadUserInfo();
  } catch (const std::exception& e) {
    env->debug(std::string("loadUserInfo: ") + e.what());
  }
  // The model may have been deleted during any wait, so it is checked after each one before a
  // member is used.
  if (!self) co_return;
  if (env->subscription != nullptr) co_await env->subscription->loadSubscription();
  if (!self) co_return;
  if (env->signedIn()) co_await syncTask();
}

void AccountPageModel::sync() {
  auto run = common::runDetached(syncTask(), "account sync");
  (void)run;
}

QCoro::Task<void> AccountPageModel::syncTask() {
  // A call during a running sync is dropped, not queued. The flag is set before the first wait, so
  // a second call already sees it.
  if (!env_->signedIn() || !env_->token() || syncing_) co_return;
  QPointer<AccountPageModel> self(this);
  AccountPagesEnvironment* env = env_;
  setFlag(syncing_, true);
  try {
    // Both requests are under way before either is awaited.
    std::optional<QCoro::Task<void>> info;
    std::optional<QCoro::Task<pannel::SubscriptionFetch>> subscription;
    if (env->userInfo != nullptr) info.emplace(env->userInfo->fetchUserInfo());
    if (env->subscription != nullptr) subscription.emplace(env->subscription->fetchSubscription());
    if (info) co_await std::move(*info);
    if (subscription) {
      pannel::SubscriptionFetch fetched = co_await std::move(*subscription);
      (void)fetched;
    }
    // This step is reached only when both requests ended without an exception, and it uses the
    // subscription state as it stands after the fetch.
    if (self && env->subscription != nullptr) {
      co_await env->subscription->ensureSubscriptionProfile(env->subscription->state().subscription);
    }
  } catch (const std::exception& e) {
    env->debug(std::string("account sync: ") + e.what());
  }
  // Placed after the catch so that a failed sync clears the flag too; otherwise no further sync
  // would start.
  if (self) self->setFlag(self->syncing_, false);
}

void AccountPageModel::updateSetting(const QString& key, bool value) {
  auto run = common::runDetached(updateSettingTask(key.toStdString(), value), "account setting");
  (void)run;
}

// The key is taken by value because the coroutine still needs it after the caller has returned.
QCoro::Task<void> AccountPageModel::updateSettingTask(std::string key, bool value) {
  const std::optional<std::string> token = env_->token();
  if (!token) co_return;
  QPointer<AccountPageModel> self(this);
  AccountPagesEnvironment* env = env_;
  setFlag(sending_, true);
  try {
    pannel::UserService service(env->newHttpService(), env->authHandler);
    common::Json answer = co_await service.updateInfo(*token, key, value ? 1 : 0);
    if (!self) co_return;
    if (account_page_detail::Succeeded(answer)) {
      if (env->userInfo != nullptr) {
        // Nothing is switched locally: the new value reaches the page through the user info that
        // is fetched again once the panel has accepted the change.
        co_await env->userInfo->fetchUserInfo();
        co_await env->userInfo->loadUserInfo();
      }
    } else {
      auto m = answer.find("message");
      // A message that is absent, empty or not a text is replaced by the general failure text, so
      // the notice is not blank.
      std::string message = m != answer.end() && m->is_string() ? m->get<std::string>() : "";
      if (message.empty()) message = accountText(l10n::key::userCenterUpdateFailed);
      emit self->notice(QString::fromStdString(message));
    }
  } catch (const std::exception& e) {
    if (self) emit self->notice(QString::fromStdString(pannel::errorToMessage(e, accountText(l10n::key::userCenterNetworkUpdateFailed))));
  }
  if (self) self->setFlag(self->sending_, false);
}

void AccountPageModel::recharge(const QString& amountText) {
  auto run = common::runDetached(rechargeTask(amountText), "account top-up");
  (void)run;
}

// The amount is checked before `ordering_` is set, so a refused amount gives a notice without the
// page ever showing an order in progress.
QCoro::Task<void> AccountPageModel::rechargeTask(QString amountText) {
  const DepositAmount amount = parseDepositAmount(amountText);
  if (amount.kind == DepositAmount::Kind::belowMinimum) {
    emit notice(QString::fromStdString(accountText(l10n::key::userCenterDepositMinError, {common::priceFormat(kMinimumDeposit)})));
    co_return;
  }
  if (amount.kind == DepositAmount::Kind::notFinite) {
    emit notice(QString::fromStdString(accountText(l10n::key::userCenterDepositFailed)));
    co_return;
  }
  QPointer<AccountPageModel> self(this);
  AccountPagesEnvironment* env = env_;
  setFlag(ordering_, true);
  const std::optional<std::string> token = env->token();
  // Without a token the attempt ends without a notice; the flag has to be cleared here because
  // this return skips the end of the function.
  if (!token) {
    setFlag(ordering_, false);
    co_return;
  }
  try {
    common::Json answer =
        co_await env->depositOrders().createOrder(*token, 0, "deposit", std::nullopt, amount.fen, false);
    if (!self) co_return;
    auto data = answer.find("data");
    // An order counts as made only when `data` is a non-empty text, which is passed on with the
    // payment request. The order itself is placed in fen, while the request carries the amount in
    // yuan.
    if (account_page_detail::Succeeded(answer) && data != answer.end() && data->is_string() &&
        !data->get<std::string>().empty()) {
      emit self->paymentRequested(QString::fromStdString(data->get<std::string>()), amount.yuan,
                                  QString::fromStdString(accountText(l10n::key::userCenterDeposit)), QStringLiteral("deposit"));
    } else {
      emit self->notice(QString::fromStdString(accountText(l10n::key::userCenterDepositOrderFailed)));
    }
  } catch (const std::exception& e) {
    if (self) emit self->notice(QString::fromStdString(pannel::errorToMessage(e, accountText(l10n::key::userCenterDepositFailed))));
  }
  if (self) self->setFlag(self->ordering_, false);
}

void AccountPageModel::logout() {
  auto run = common::runDetached(logoutTask(), "account sign-out");
  (void)run;
}

// Signing out and clearing the user info happen before the first wait, so the page sees them at
// once; the profiles are deleted last. The model is not used after the wait, so no QPointer is
// needed.
QCoro::Task<void> AccountPageModel::logoutTask() {
  AccountPagesEnvironment* env = env_;
  if (env->logout) env->logout();
  if (env->userInfo != nullptr) env->userInfo->clearUserInfo();
  if (env->deleteSubscriptionProfiles) co_await env->deleteSubscriptionProfiles();
}

void AccountPageModel::openLink(const QString& url) {
  if (env_->openUrl) env_->openUrl(url.toStdString());
}

}  // namespace zup::accountpages
