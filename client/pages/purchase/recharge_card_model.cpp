/*
 * Lists, creates and shares recharge cards for the account, and redeems recharge and gift cards
 * from one code field. The page's calls start detached coroutines, which read the token from the
 * environment, wait for the panel and report back through changed() or a one-time signal. The
 * model can be closed or destroyed during a wait, so the coroutines check a QPointer before they
 * touch members again, and shown() before they update the page. Redeeming a gift card also pauses
 * on preview_ until answerGiftPreview() or close() settles it.
 */
#include "client/pages/purchase/recharge_card_model.h"

#include <QCoreApplication>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "client/common/detached.h"
#include "client/common/format.h"
#include "client/pannel/panel_errors.h"
#include "client/theme/texts.h"
#include "client/l10n/text_keys.h"

namespace zup::purchase {
namespace recharge_card_detail {

QString yuan(std::int64_t cents) { return QString::fromStdString(common::cenToYuanStr(cents)); }
QString yuan(double cents) { return QString::fromStdString(common::cenToYuanStr(cents)); }

// The page receives these words as the status of a row, so they must match what its QML compares
// with. Without a default branch the compiler can warn about a newly added status; a value outside
// the enum still ends as "unknown".
const char* statusName(pannel::RechargeCardStatus status) {
  switch (status) {
    case pannel::RechargeCardStatus::unused: return "unused";
    case pannel::RechargeCardStatus::redeemed: return "redeemed";
    case pannel::RechargeCardStatus::expired: return "expired";
    case pannel::RechargeCardStatus::refunded: return "refunded";
    case pannel::RechargeCardStatus::unknown: break;
  }
  return "unknown";
}

}  // namespace recharge_card_detail

// Zero and negative times mean there is no time to show: 0 gives "-", while 60 gives 1970-01-01
// 00:01 on a machine set to UTC. The text is in local time.
QString cardTimeText(std::int64_t seconds) {
  if (seconds < 1) return QStringLiteral("-");
  return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The origin must not end in a slash, as the route brings its own. The code "A/B" ends the link as
// A%2FB, so it cannot be read as part of the path; encoded text is plain ASCII, which makes the
// Latin-1 conversion lossless.
QString rechargeShareLink(const std::string& origin, const QString& code) {
  // As a URI component: letters, digits and - _ . ! ~ * ' ( ) stay.
  return QString::fromStdString(origin) + QStringLiteral("/#/recharge-card?redeem=") +
         QString::fromLatin1(QUrl::toPercentEncoding(code, QByteArrayLiteral("!*'()")));
}

QStringList rewardLineTexts(const pannel::GiftCardRewards& rewards) {
  QStringList out;
  for (const auto& line : pannel::describeRewards(rewards)) {
    QVariantList args;
    for (const auto& a : line.args) args.push_back(QString::fromStdString(a));
    out.push_back(theme::lookupText(QString::fromStdString(line.key), args));
  }
  return out;
}

// Both services are built from env_, as the parameter has already been moved from; env_ must
// therefore be declared before them in the class. A null userInfo is allowed and leaves the funds
// texts empty.
RechargeCardModel::RechargeCardModel(pannel::OrderEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)), recharge_(env_.http(), env_.authHandler), gift_(env_.http(), env_.authHandler) {
  if (env_.userInfo != nullptr) {
    // A new balance reaches the page through the model's own changed(), so its bindings need to
    // watch only one signal.
    connect(env_.userInfo, &pannel::UserInfoNotifier::stateChanged, this, &RechargeCardModel::changed);
  }
}

// A gift redemption still waiting for its answer gets a "no" here, so its coroutine can run to its
// end instead of staying suspended.
RechargeCardModel::~RechargeCardModel() { close(); }

bool RechargeCardModel::signedIn() const { return env_.accessToken().has_value(); }
QString RechargeCardModel::minYuan() const { return recharge_card_detail::yuan(config_.min); }
QString RechargeCardModel::maxYuan() const { return recharge_card_detail::yuan(config_.max); }

bool RechargeCardModel::hasFunds() const { return env_.userInfo != nullptr && env_.userInfo->state().userInfo.has_value(); }

QString RechargeCardModel::balanceYuan() const {
  return hasFunds() ? recharge_card_detail::yuan(env_.userInfo->state().userInfo->balance) : QString();
}

QString RechargeCardModel::commissionYuan() const {
  return hasFunds() ? recharge_card_detail::yuan(env_.userInfo->state().userInfo->commissionBalance) : QString();
}

QVariantList RechargeCardModel::cards() const {
  QVariantList out;
  for (const auto& c : cards_) {
    QVariantMap row;
    row.insert("code", QString::fromStdString(c.code));
    row.insert("yuan", recharge_card_detail::yuan(c.amount));
    row.insert("status", QString::fromLatin1(recharge_card_detail::statusName(c.status)));
    row.insert("validUntil", cardTimeText(c.expiresAt));
    out.push_back(row);
  }
  return out;
}

// Notices are dropped once the page is no longer shown, so callers may use this after a wait
// without their own check of shown(), though not without checking that the model still exists.
void RechargeCardModel::message(const std::string& key, const std::vector<std::string>& args) {
  if (shown()) env_.notify(key, args);
}

void RechargeCardModel::errorMessage(const std::exception_ptr& error) {
  if (!shown()) return;
  // The panel's own message where it sent one; the same fallback for creating and redeeming.
  const std::string text = pannel::errorToMessage(error, "");
  if (text.empty()) {
    env_.notify(l10n::key::redeemFailed, {});
  } else {
    env_.notifyText(text);
  }
}

void RechargeCardModel::load() { common::runDetached(loadAll(), "recharge card settings and list"); }
void RechargeCardModel::refresh() { common::runDetached(runRefresh(), "recharge card refresh"); }
void RechargeCardModel::create(const QString& amountText) {
  common::runDetached(runCreate(amountText), "recharge card creation");
}
void RechargeCardModel::redeem(const QString& codeText) { common::runDetached(runRedeem(codeText), "card redemption"); }
// Resumes redeemGift() at the point where it waits for the user's decision.
void RechargeCardModel::answerGiftPreview(bool confirmed) { preview_.finish(confirmed); }

QString RechargeCardModel::shareLink(const QString& code) const { return rechargeShareLink(env_.panelOrigin(), code); }

void RechargeCardModel::copy(const QString& text, const char* doneKey) {
  // Only a GUI application has a clipboard (the model's own tests run without one).
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) QGuiApplication::clipboard()->setText(text);
  message(doneKey);
}

void RechargeCardModel::copyCode(const QString& code) { copy(code, l10n::key::rechargeCardCodeCopied); }
void RechargeCardModel::copyLink(const QString& code) { copy(shareLink(code), l10n::key::rechargeCardLinkCopied); }

// Runs at most once, although the destructor calls it again after the page has. closed_ is set
// before the preview is finished, so code resumed by that answer already finds the model closed.
void RechargeCardModel::close() {
  if (closed_) return;
  closed_ = true;
  preview_.finish(false);
}

// The token is taken by value because the coroutine's frame must keep it alive across the wait; a
// reference could dangle by then.
QCoro::Task<void> RechargeCardModel::loadConfig(std::string token) {
  QPointer<RechargeCardModel> self(this);
  try {
    pannel::RechargeCardConfig config = co_await recharge_.fetchConfig(token);
    if (!self || !shown()) co_return;
    config_ = config;
    emit changed();
  } catch (...) {
    // Silent: the settings shown stay.
  }
}

QCoro::Task<void> RechargeCardModel::loadCards(std::string token) {
  QPointer<RechargeCardModel> self(this);
  try {
    std::vector<pannel::RechargeCardItem> cards = co_await recharge_.fetchMyCards(token);
    if (!self || !shown()) co_return;
    cards_ = std::move(cards);
    emit changed();
  } catch (...) {
    // Silent: the list shown stays.
  }
}

QCoro::Task<void> RechargeCardModel::loadAll() {
  const std::optional<std::string> token = env_.accessToken();
  if (!token) co_return;
  // QCoro tasks start running when they are created, so both requests are under way before the
  // first wait. Awaiting each call directly would run them one after the other.
  QCoro::Task<void> config = loadConfig(*token);
  QCoro::Task<void> cards = loadCards(*token);
  co_await config;
  co_await cards;
}

QCoro::Task<void> RechargeCardModel::refreshFunds() {
  if (env_.userInfo != nullptr) co_await env_.userInfo->fetchUserInfo();
}

QCoro::Task<void> RechargeCardModel::runRefresh() {
  QPointer<RechargeCardModel> self(this);
  refreshing_ = true;
  emit changed();
  QCoro::Task<void> all = loadAll();
  // The funds are fetched alongside the list, and refreshing_ drops only when both are done.
  // Without a token loadAll() returns at once, but the funds are still requested.
  QCoro::Task<void> funds = refreshFunds();
  co_await all;
  co_await funds;
  if (!self || !shown()) co_return;
  refreshing_ = false;
  emit changed();
}

// Checks run from the cheapest to the panel request: a disabled feature and an unreadable amount
// each give a notice, while a missing token ends the call silently.
QCoro::Task<void> RechargeCardModel::runCreate(QString amountText) {
  if (creating_ || !shown()) co_return;
  if (!config_.enable) co_return message(l10n::key::rechargeCardDisabled);
  const std::optional<std::int64_t> cents = pannel::parseYuanToCents(amountText.toStdString());
  if (!cents) co_return message(l10n::key::rechargeCardInvalidAmount);
  const std::optional<std::string> token = env_.accessToken();
  if (!token) co_return;
  QPointer<RechargeCardModel> self(this);
  // Set before the first wait, so a second press during the request returns at the top and does
  // not create another card.
  creating_ = true;
  emit changed();
  try {
    pannel::RechargeCardCreateResult made = co_await recharge_.create(*token, *cents);
    if (!self || !shown()) co_return;
    // The field is cleared only after the panel has made the card; a refused request leaves the
    // typed amount in place.
    emit amountCleared();
    QCoro::Task<void> cards = loadCards(*token);
    QCoro::Task<void> funds = refreshFunds();
    co_await cards;
    co_await funds;
    if (self && shown()) {
      const QString code = QString::fromStdString(made.code);
      // Comes after the reloads, so when the page presents the new card its list and balance have
      // already been requested again. The amount shown is the panel's, not the typed one.
      emit created(code, recharge_card_detail::yuan(made.amount), shareLink(code));
    }
  } catch (...) {
    if (self) errorMessage(std::current_exception());
  }
  // Success and failure both pass through here, so the button is released in either case while the
  // page is shown.
  if (!self || !shown()) co_return;
  creating_ = false;
  emit changed();
}

// The normalized code decides the route: codes recognised as recharge cards go straight to
// redemption, and everything else is treated as a gift card, whose check reports a code the panel
// refuses.
QCoro::Task<void> RechargeCardModel::runRedeem(QString codeText) {
  if (redeeming_ || !shown()) co_return;
  const std::string code = pannel::normalizeCardCode(codeText.toStdString());
  if (code.empty()) co_return message(l10n::key::rechargeCardRedeemPlaceholder);
  const std::optional<std::string> token = env_.accessToken();
  if (!token) co_return;
  QPointer<RechargeCardModel> self(this);
  // Stays true while a gift preview is open, so no second redemption can start before the first is
  // answered and preview_ serves one wait at a time.
  redeeming_ = true;
  emit changed();
  try {
    if (pannel::isRechargeCardCode(code)) {
      co_await redeemRecharge(*token, code);
    } else {
      co_await redeemGift(*token, code);
    }
  } catch (...) {
    if (self) errorMessage(std::current_exception());
  }
  if (!self || !shown()) co_return;
  redeeming_ = false;
  emit changed();
}

QCoro::Task<void> RechargeCardModel::redeemRecharge(std::string token, std::string code) {
  QPointer<RechargeCardModel> self(this);
  const std::int64_t cents = co_await recharge_.redeem(token, code);
  if (!self || !shown()) co_return;
  // The code is spent at this point, so the field empties before the slower refresh of the funds;
  // the success notice follows that refresh.
  emit codeCleared();
  co_await refreshFunds();
  if (!self) co_return;
  message(l10n::key::rechargeCardRedeemSuccess, {common::cenToYuanStr(cents)});
}

// Works in two stages: the check only describes the card, and the redemption request is sent after
// the user agrees to the preview.
QCoro::Task<void> RechargeCardModel::redeemGift(std::string token, std::string code) {
  QPointer<RechargeCardModel> self(this);
  pannel::GiftCardCheckResult check = co_await gift_.check(token, code);
  if (!self) co_return;
  if (!check.canRedeem) {
    // The panel's reason is preferred, with a general notice when it gave none. On a closed page
    // the other branch runs, where message() shows nothing.
    if (check.reason && shown()) {
      env_.notifyText(*check.reason);
    } else {
      message(l10n::key::redeemFailed);
    }
    co_return;
  }
  if (!shown()) co_return;
  // The wait is set up before the signal, because a handler may answer while the signal is still
  // being delivered, and that answer must find it started.
  common::Future<bool> answer = preview_.start();
  emit giftPreviewRequested(QString::fromStdString(check.name), QString::fromStdString(check.description),
                            rewardLineTexts(check.rewardPreview));
  const bool confirmed = co_await answer;
  // A refusal, or a close during the preview, ends here with no request and no notice, and the
  // typed code stays in the field.
  if (!self || !confirmed || !shown()) co_return;
  pannel::GiftCardRedeemResult result = co_await gift_.redeem(token, code);
  if (!self || !shown()) co_return;
  emit codeCleared();
  QCoro::Task<void> funds = refreshFunds();
  if (env_.subscription != nullptr) {
    QCoro::Task<pannel::SubscriptionFetch> subscription = env_.subscription->fetchSubscription();
    co_await subscription;
  }
  co_await funds;
  if (!self || !shown()) co_return;
  // A subscription the card started or extended becomes the active profile.
  if (env_.subscription != nullptr) {
    // Read after the fetch, so it reflects what the card granted, and copied so that a later
    // change of the notifier's state cannot affect the value passed on.
    std::optional<pannel::UserSubscribe> held = env_.subscription->state().subscription;
    co_await env_.subscription->ensureSubscriptionProfile(std::move(held));
    if (!self || !shown()) co_return;
  }
  const QStringList lines = rewardLineTexts(result.rewards);
  // The reward lines are joined into one notice, so "A" and "B" read "A · B"; a card with no lines
  // is named by its template instead.
  const QString text = lines.isEmpty() ? QString::fromStdString(result.templateName) : lines.join(QStringLiteral(" · "));
  message(l10n::key::giftCardRedeemSuccess, {text.toStdString()});
}

}  // namespace zup::purchase
