/*
 * Keeps the list of plans on sale and the account texts above it. The first load() shows the
 * cached list and then asks the panel; later calls, from the page, a sign-in or the daily timer,
 * only ask the panel. generation_ ties each read to the moment it began, so an answer overtaken by
 * a sign-out is dropped, and fetching_ allows one request at a time. Coroutines check the QPointer
 * and closed_ after their waits, and a fetched list with plans is written back to the cache.
 */
#include "client/pages/purchase/plan_list_model.h"

#include <QDateTime>
#include <QPointer>
#include <QVariantMap>

#include "client/common/detached.h"
#include "client/common/format.h"
#include "client/pannel/account/account_services.h"
#include "client/pannel/order/order_environment.h"
#include "client/pannel/order/order_service.h"
#include "client/pannel/order/purchase_segment.h"
#include "client/prefs/preferences.h"
#include "client/l10n/text_keys.h"

namespace zup::purchase {
namespace plan_list_detail {

// Divides by 1024 cubed and keeps one decimal: 1610612736 bytes give "1.5".
QString gib(double bytes) { return QString::fromStdString(common::toStringAsFixed(bytes / 1073741824.0, 1)); }

}  // namespace plan_list_detail

// A subscription takes precedence over the user information for the expiry too: if it has no
// expiry, the text stays empty and the other one is not consulted. With 1 GiB up, 0.5 GiB down and
// 100 GiB allowed, the traffic reads "1.5 / 100.0 GB". Without a subscription it is a dash.
PlanHeaderTexts planHeaderTexts(const std::optional<pannel::UserSubscribe>& subscription,
                                const std::optional<pannel::UserInfo>& info) {
  PlanHeaderTexts out;
  out.traffic = QStringLiteral("—");
  std::optional<std::int64_t> expiry;
  if (subscription) {
    out.traffic = plan_list_detail::gib(static_cast<double>(subscription->u) + static_cast<double>(subscription->d)) +
                  QStringLiteral(" / ") + plan_list_detail::gib(static_cast<double>(subscription->transferEnable)) +
                  QStringLiteral(" GB");
    expiry = subscription->expiredAt;
  } else if (info) {
    expiry = info->expiredAt;
  }
  // A missing or zero expiry leaves the text empty. Otherwise the day is the one in the local time
  // zone.
  if (expiry && *expiry != 0) {
    out.expiry = QDateTime::fromSecsSinceEpoch(*expiry).toString(QStringLiteral("yyyy-MM-dd"));
  }
  return out;
}

// nullopt means there is nothing usable: blank text, "[]", broken JSON, something other than an
// array, or one element that is not an object, which rejects the whole list. An array whose plans
// are all off sale gives an empty list instead.
std::optional<std::vector<pannel::Plan>> plansFromCache(std::string_view text) {
  const QString trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  if (trimmed.isEmpty() || trimmed == QStringLiteral("[]")) return std::nullopt;
  try {
    const pannel::Json json = pannel::Json::parse(trimmed.toStdString());
    if (!json.is_array()) return std::nullopt;
    std::vector<pannel::Plan> plans;
    for (const auto& element : json) {
      if (!element.is_object()) return std::nullopt;
      plans.push_back(pannel::Plan::fromJson(element));
    }
    return pannel::onSaleSorted(std::move(plans));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

PlanListModel::PlanListModel(QObject* parent) : QObject(parent) {
  const pannel::OrderEnvironment& env = pannel::processOrderEnvironment();
  if (env.userInfo != nullptr) {
    // Records the state at construction, so the first signal is not taken for a sign-in when the
    // user information was already there.
    hadUserInfo_ = env.userInfo->state().userInfo.has_value();
    connect(env.userInfo, &pannel::UserInfoNotifier::stateChanged, this, &PlanListModel::accountChanged);
  }
  if (env.subscription != nullptr) {
    connect(env.subscription, &pannel::UserSubscribeNotifier::stateChanged, this, &PlanListModel::changed);
  }
  if (env.segment != nullptr) {
    connect(env.segment, &pannel::PurchaseSegmentNotifier::segmentChanged, this, &PlanListModel::segmentChanged);
  }
}

int PlanListModel::segment() const {
  const auto* holder = pannel::processOrderEnvironment().segment;
  return holder != nullptr ? holder->segmentIndex() : ownSegment_;
}

void PlanListModel::selectSegment(int index) {
  if (auto* holder = pannel::processOrderEnvironment().segment) {
    holder->selectIndex(index);  // the holder's change signal redraws the page
    return;
  }
  // Without a shared holder the model keeps its own choice, and any index other than 1 counts as
  // 0.
  const int chosen = index == 1 ? 1 : 0;
  if (chosen == ownSegment_) return;
  ownSegment_ = chosen;
  emit segmentChanged();
}

// Cancels the daily timer, which would otherwise outlive the model.
PlanListModel::~PlanListModel() { close(); }

void PlanListModel::close() {
  // From here on load() returns at once, and coroutines still running stop at their next check.
  closed_ = true;
  if (daily_) daily_->cancel();
  daily_.reset();
}

// Each timer fires once, after 86400 seconds (24 hours), and its callback arms the next one before
// loading, so the chain does not depend on how the load ends.
void PlanListModel::scheduleDaily() {
  QPointer<PlanListModel> self(this);
  daily_ = pannel::processOrderEnvironment().clockRef().startTimer(std::chrono::seconds(86400), [self] {
    if (!self || self->closed_) return;
    self->scheduleDaily();
    self->load();
  });
}

QVariantList PlanListModel::rows(const std::vector<pannel::Plan>& plans) {
  QVariantList out;
  for (const auto& p : plans) {
    QVariantMap row;
    row.insert("id", static_cast<qint64>(p.id));
    row.insert("name", QString::fromStdString(p.name));
    row.insert("content", QString::fromStdString(p.content.value_or("")));
    row.insert("transferEnable", p.transferEnable);
    row.insert("speedLimit", static_cast<qint64>(p.speedLimit));
    // -1 stands for a plan without a device limit.
    row.insert("deviceLimit", p.deviceLimit ? static_cast<qint64>(*p.deviceLimit) : -1);
    QVariantList prices;
    for (const auto& period : pannel::listedPeriods()) {
      const auto price = p.priceOf(period.key);
      // A period without a price gets no chip, so the page lists only what can be bought.
      if (!price) continue;
      QVariantMap chip;
      chip.insert("key", QString::fromUtf8(period.key.data(), period.key.size()));
      chip.insert("labelKey", QString::fromUtf8(period.labelKey.data(), period.labelKey.size()));
      chip.insert("price", *price / 100);
      prices.push_back(chip);
    }
    row.insert("prices", prices);
    const auto lowest = p.lowestPrice();
    // Tells a plan with no price at all from one whose lowest price is 0.
    row.insert("hasPrice", lowest.has_value());
    row.insert("lowestPrice", lowest.value_or(0) / 100);
    out.push_back(row);
  }
  return out;
}

QVariantList PlanListModel::plans() const { return rows(plans_); }

bool PlanListModel::signedIn() const {
  const pannel::OrderEnvironment& env = pannel::processOrderEnvironment();
  // Both are required: the signed-in flag alone does not give the requests a token.
  return env.loggedIn() && env.accessToken().has_value();
}

bool PlanListModel::hasSubscription() const {
  const auto* s = pannel::processOrderEnvironment().subscription;
  return s != nullptr && s->state().subscription.has_value();
}

QString PlanListModel::planName() const {
  const auto* s = pannel::processOrderEnvironment().subscription;
  if (s == nullptr || !s->state().subscription) return {};
  return QString::fromStdString(s->state().subscription->plan.name);
}

PlanHeaderTexts PlanListModel::headerTexts() const {
  const pannel::OrderEnvironment& env = pannel::processOrderEnvironment();
  std::optional<pannel::UserSubscribe> subscription;
  std::optional<pannel::UserInfo> info;
  if (env.subscription != nullptr) subscription = env.subscription->state().subscription;
  if (env.userInfo != nullptr) info = env.userInfo->state().userInfo;
  return planHeaderTexts(subscription, info);
}

QString PlanListModel::trafficText() const { return headerTexts().traffic; }
QString PlanListModel::expiryText() const { return headerTexts().expiry; }

// Hands the whole plan over as JSON text; an id that is not in the current list gives an empty
// string.
QString PlanListModel::planJson(qint64 planId) const {
  for (const auto& p : plans_) {
    if (p.id == planId) return QString::fromStdString(p.toJson().dump());
  }
  return {};
}

void PlanListModel::askSignIn() const { pannel::processOrderEnvironment().notify(l10n::key::purchasePleaseLogin, {}); }

// Acts only when user information appears or disappears; a change from one set of values to
// another just redraws. Signing out advances generation_, so a request begun before it cannot
// bring the old account's plans back.
void PlanListModel::accountChanged() {
  const auto* info = pannel::processOrderEnvironment().userInfo;
  const bool has = info != nullptr && info->state().userInfo.has_value();
  const bool was = hadUserInfo_;
  hadUserInfo_ = has;
  emit changed();
  if (closed_ || was == has) return;
  if (has) {
    load();  // signed in: this account's plans
    return;
  }
  // Signed out: none, no request, and a fetch still running is dropped.
  ++generation_;
  plans_.clear();
  loading_ = false;
  failed_ = false;
  emit changed();
}

void PlanListModel::load() {
  if (closed_) return;
  if (!started_) {
    // Set before the work starts, so a second load() during the cache read goes straight to the
    // panel and does not arm another timer.
    started_ = true;
    scheduleDaily();
    common::runDetached(runStart(), "plan list");
    return;
  }
  common::runDetached(runLoad(), "plan list");
}

QCoro::Task<void> PlanListModel::runStart() {
  QPointer<PlanListModel> self(this);
  loading_ = true;
  emit changed();
  // The cache comes first so the earlier list can be seen while the request runs; runLoad then
  // finds plans_ filled and does not go back to the loading state.
  co_await readCache();
  // self has to be tested first, since closed_ is a member of a model that may be gone.
  if (!self || closed_) co_return;
  co_await runLoad();
}

QCoro::Task<void> PlanListModel::readCache() {
  prefs::Preferences* preferences = pannel::processOrderEnvironment().preferences;
  // Signed out the fetch empties the list at once: the cache is not shown for that instant.
  if (preferences == nullptr || !signedIn()) co_return;
  QPointer<PlanListModel> self(this);
  // Taken before the wait: if a refresh or a sign-out moves generation_ from 0 to 1 meanwhile, the
  // text just read is out of date and is dropped below.
  const std::uint64_t generation = generation_;
  std::optional<std::string> text;
  try {
    text = co_await preferences->getStringByKey(prefs::keys::purchasePlans);
  } catch (...) {
    co_return;  // an unreadable cache is ignored
  }
  if (!self || closed_ || !text || generation != generation_) co_return;
  std::optional<std::vector<pannel::Plan>> cached = plansFromCache(*text);
  if (!cached) co_return;
  plans_ = std::move(*cached);
  loading_ = false;
  emit changed();
}

QCoro::Task<void> PlanListModel::runLoad() {
  // A call made while a request is running is dropped, not queued.
  if (fetching_) co_return;
  QPointer<PlanListModel> self(this);
  // Advancing the number also invalidates a cache read still in progress, so old text cannot
  // replace the fetched list.
  const std::uint64_t generation = ++generation_;
  const pannel::OrderEnvironment env = pannel::processOrderEnvironment();
  if (!signedIn()) {
    plans_.clear();
    failed_ = false;
    loading_ = false;
    emit changed();
    co_return;
  }
  fetching_ = true;
  // The loading state is for an empty list only; plans already shown stay visible during a
  // refresh.
  if (plans_.empty()) loading_ = true;
  failed_ = false;
  emit changed();
  pannel::PurchaseService service(env.http(), env.accessToken, env.authHandler);
  std::vector<pannel::Plan> plans;
  bool failed = false;
  try {
    plans = pannel::onSaleSorted(co_await service.fetchPlanData());
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  // Cleared before the checks below, so a dropped answer does not block later fetches.
  fetching_ = false;
  if (closed_) co_return;
  // For example, a fetch begins as 3 and a sign-out makes it 4: its answer is neither shown nor
  // cached.
  if (generation != generation_) {
    emit changed();  // the refresh indicator stops
    co_return;
  }
  if (failed) {
    // The list shown stays.
    env.notify(l10n::key::purchaseLoadFailed, {});
  } else {
    // Copied, not moved, because the cache below is written from the same list.
    plans_ = plans;
  }
  failed_ = failed;
  loading_ = false;
  emit changed();
  if (failed || plans.empty() || env.preferences == nullptr) co_return;
  // Only a list with plans on sale replaces the cache.
  pannel::Json cache = pannel::Json::array();
  for (const auto& p : plans) cache.push_back(p.toJson());
  bool stored = false;
  try {
    // The old text is removed before the new one is saved, so a save that fails leaves no cache
    // rather than an outdated one.
    co_await env.preferences->clearStringByKey(prefs::keys::purchasePlans);
    const std::optional<bool> saved = co_await env.preferences->saveStringByKey(prefs::keys::purchasePlans, cache.dump());
    stored = saved.value_or(false);
  } catch (...) {
  }
  // stored remains false after an exception or an unconfirmed save, and the user is then notified
  // although the new list is already on screen.
  if (!self || closed_ || stored) co_return;
  env.notify(l10n::key::purchaseLoadFailed, {});
}

}  // namespace zup::purchase
