/*
 * Drives the purchase of a dedicated offer, from choosing a region and period to an order ready
 * for payment. setOfferId keeps a snapshot and default choices; the getters then work from the
 * notifier's current catalog, so a reload shows on the page through changed. submit requires an
 * agreed terms version and starts runSubmit, which reloads the catalog, checks everything again,
 * places the order, and searches the order list when the outcome is unknown. The background work
 * can outlast the model, so it holds a shared alive flag and tests it before touching members.
 */
#include "client/pages/dedicated/dedicated_buy_model.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include <QDateTime>
#include <QPointer>
#include <QQmlEngine>

#include "client/common/detached.h"
#include "client/common/format.h"
#include "client/l10n/l10n.h"
#include "client/l10n/text_keys.h"
#include "client/pages/dedicated/dedicated_view_texts.h"
#include "client/pannel/dedicated/dedicated_display.h"
#include "client/pannel/dedicated/dedicated_notifier.h"
#include "client/pannel/panel_errors.h"

namespace zup::dedicatedpages {
namespace {

namespace key = l10n::key;

QString buyText(const char* k, const QStringList& args = {}) { return l10n::textOfKey(QString::fromLatin1(k), args); }
std::string buyTextStd(const char* k, const QStringList& args = {}) { return buyText(k, args).toStdString(); }
QString buyQ(const std::string& s) { return QString::fromStdString(s); }
// The view need not end in a zero byte, so its length is passed along.
QString buyApi(dd::DedicatedPeriod p) {
  const std::string_view v = dd::apiValue(p);
  return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
}

// The offer's own region if it is available, else the first available one, else null. The pointer
// leads into offer.regions and is valid only as long as that offer.
const dd::DedicatedRegion* defaultRegion(const dd::DedicatedOffer& offer) {
  for (const auto& r : offer.regions) {
    if (r.id == offer.region && r.isAvailable()) return &r;
  }
  for (const auto& r : offer.regions) {
    if (r.isAvailable()) return &r;
  }
  return nullptr;
}

std::optional<dd::DedicatedPeriod> shortestPeriod(const dd::DedicatedPrices& prices) {
  if (prices.empty()) return std::nullopt;
  return prices.begin()->first;  // the table iterates in period order
}

std::optional<std::int64_t> priceOf(const dd::DedicatedPrices& prices, std::optional<dd::DedicatedPeriod> period) {
  if (!period) return std::nullopt;
  auto it = prices.find(*period);
  if (it == prices.end()) return std::nullopt;
  return it->second;
}

QString regionLabel(const dd::DedicatedRegion& r) { return buyQ(dd::dedicatedRegionLabel(r.city, r.countryCode, r.id)); }

QString quotaText(const dd::DedicatedOffer& offer, const dd::DedicatedRegion* region) {
  return buyQ(dd::dedicatedOfferQuotaLabel(offer, region, [](std::int64_t bytes) {
    return buyTextStd(key::dedicatedQuotaPerMonth, {buyQ(dd::formatBytes(bytes))});
  }));
}

}  // namespace

void DedicatedTermsLoad::succeed(const dd::DedicatedTerms& terms) {
  phase_ = QStringLiteral("done");
  version_ = static_cast<int>(terms.version);
  content_ = buyQ(terms.content).trimmed();
  emit changed();
}

void DedicatedTermsLoad::fail(const QString& message) {
  phase_ = QStringLiteral("failed");
  error_ = message;
  emit changed();
}

// Reads a period as an order carries it. The API's own names are tried first; the price-column
// names such as "half_year_price" count only when planNames is set. None means the caller has to
// supply a period, as runSubmit does with the chosen one.
std::optional<dd::DedicatedPeriod> periodOfOrder(const std::optional<std::string>& period, bool planNames) {
  if (!period) return std::nullopt;
  const dd::Json value = *period;
  if (auto p = dd::periodFromApi(&value)) return p;
  if (!planNames) return std::nullopt;
  static const std::pair<const char*, dd::DedicatedPeriod> names[] = {
      {"month_price", dd::DedicatedPeriod::monthly},       {"quarter_price", dd::DedicatedPeriod::quarterly},
      {"half_year_price", dd::DedicatedPeriod::halfYearly}, {"year_price", dd::DedicatedPeriod::yearly},
      {"two_year_price", dd::DedicatedPeriod::twoYearly},   {"three_year_price", dd::DedicatedPeriod::threeYearly}};
  for (const auto& [name, p] : names) {
    if (*period == name) return p;
  }
  return std::nullopt;
}

QString dedicatedYuan(std::int64_t cents) {
  const std::int64_t whole = cents / 100;
  const std::int64_t part = std::llabs(cents % 100);
  // Integer division loses the minus sign when the whole part is 0: -50 gives whole 0 and part 50,
  // so the sign is added by hand for "¥-0.50". For -1250 the whole part is -12 and brings its own
  // sign, giving "¥-12.50".
  const QString sign = cents < 0 && whole == 0 ? QStringLiteral("-") : QString();
  return QStringLiteral("¥") + sign + QString::number(whole) + QLatin1Char('.') +
         QStringLiteral("%1").arg(part, 2, 10, QLatin1Char('0'));
}

QVariantMap foundOrderView(const pannel::Order& order, const QString& planFallback, dd::DedicatedPeriod period,
                           const QString& orderName) {
  // The amount is already in cents and only rounded to a whole number; a missing amount counts as
  // 0.
  const std::int64_t cents = order.totalAmount ? static_cast<std::int64_t>(std::llround(*order.totalAmount)) : 0;
  const QString plan = order.plan && !order.plan->name.empty() ? buyQ(order.plan->name) : planFallback;
  QString created;
  if (order.createdAt) {
    created = QDateTime::fromSecsSinceEpoch(*order.createdAt).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  }
  return QVariantMap{{"tradeNo", order.tradeNo ? buyQ(*order.tradeNo) : QString()},
                     {"title", plan},
                     {"line", dedicatedPeriodLabel(period) + QStringLiteral(" · ") + dedicatedYuan(cents)},
                     {"created", created},
                     {"cents", static_cast<double>(cents)},
                     {"name", orderName}};
}

QCoro::Task<dd::DedicatedTerms> fetchDedicatedTerms(DedicatedPageEnvironment& env) {
  // The environment is read only before the first wait, so the rest of the load does not depend on
  // the caller's reference.
  dd::DedicatedNotifier* notifier = env.notifier;
  if (notifier == nullptr) throw std::logic_error("Not logged in");
  // The copied shared pointer keeps the service alive through both waits.
  std::shared_ptr<dd::DedicatedService> service = notifier->options().service;
  std::optional<std::string> token = co_await notifier->options().token();
  if (!token) throw std::logic_error("Not logged in");
  co_return co_await service->terms(*token);
}

// Returns the load object at once and fills it in later. The callbacks may capture the object that
// owns `alive`: they run only while that flag is true.
DedicatedTermsLoad* startTermsLoad(QObject* owner, DedicatedPageEnvironment& env, std::shared_ptr<bool> alive,
                                   std::function<void(const dd::DedicatedTerms&)> loaded,
                                   std::function<void(const std::exception_ptr&)> failed) {
  auto* load = new DedicatedTermsLoad(owner);
  // The owner deletes the object as its parent; without this the QML engine could claim an object
  // returned from an invokable method.
  QQmlEngine::setObjectOwnership(load, QQmlEngine::CppOwnership);
  const QString fallback = buyText(key::dedicatedLoadFailed, {buyText(key::dedicatedTermsName)});
  // What the coroutine needs comes in as parameters, which live in its frame. Captures would live
  // in the temporary lambda, which is gone after this statement.
  common::runDetached(
      [](DedicatedPageEnvironment& env, std::shared_ptr<bool> alive, QPointer<DedicatedTermsLoad> target,
         std::function<void(const dd::DedicatedTerms&)> loaded, std::function<void(const std::exception_ptr&)> failed,
         QString fallback) -> QCoro::Task<void> {
        std::exception_ptr error;
        dd::DedicatedTerms terms;
        try {
          terms = co_await fetchDedicatedTerms(env);
        } catch (...) {
          error = std::current_exception();
        }
        // Tested before either callback runs. The load object can disappear separately, hence its
        // own guarded pointer below.
        if (!*alive) co_return;
        if (error) {
          failed(error);
          if (target) target->fail(buyQ(pannel::errorToMessage(error, fallback.toStdString())));
        } else {
          // The model's callback runs before the load announces "done", so a page reacting to that
          // finds the loaded terms version already set.
          loaded(terms);
          if (target) target->succeed(terms);
        }
      }(env, std::move(alive), QPointer<DedicatedTermsLoad>(load), std::move(loaded), std::move(failed), fallback),
      "dedicated terms");
  return load;
}

namespace ordering {

// Turns an exception into false, so callers have one kind of failure to handle; runSubmit stops
// the order on it.
QCoro::Task<bool> reloadCatalog(dd::DedicatedNotifier* notifier) {
  try {
    co_return co_await notifier->refreshCatalog();
  } catch (...) {
  }
  co_return false;
}

// None means the list could not be read or no reader is set, which differs from an empty list.
// runSubmit depends on that difference.
QCoro::Task<std::optional<std::vector<pannel::Order>>> fetchOrders(dd::DedicatedNotifier* notifier, std::string token) {
  if (!notifier->options().orders) co_return std::nullopt;
  try {
    co_return co_await notifier->options().orders(std::move(token));
  } catch (...) {
  }
  co_return std::nullopt;
}

// Reads the orders again after an uncertain failure and picks those that may come from it. None
// means the list could not be read; an empty result means it was read and nothing matched.
QCoro::Task<std::optional<std::vector<pannel::Order>>> findJustCreated(dd::DedicatedNotifier* notifier, std::string token,
                                                                       std::int64_t priceCents,
                                                                       std::vector<pannel::Order> before,
                                                                       std::string planName, std::int64_t since) {
  std::optional<std::vector<pannel::Order>> after = co_await fetchOrders(notifier, std::move(token));
  if (!after) co_return std::nullopt;
  reloadPendingLater(notifier);
  co_return dd::justCreatedDedicatedOrders(*after, priceCents, before, planName, since);
}

void reloadCatalogLater(dd::DedicatedNotifier* notifier) {
  common::runDetached([](dd::DedicatedNotifier* n) -> QCoro::Task<void> { co_await reloadCatalog(n); }(notifier),
                      "dedicated catalog reload");
}

void reloadMachinesLater(dd::DedicatedNotifier* notifier) {
  common::runDetached([](dd::DedicatedNotifier* n) -> QCoro::Task<void> { co_await n->refreshMachines(true); }(notifier),
                      "dedicated machines reload");
}

void reloadPendingLater(dd::DedicatedNotifier* notifier) {
  common::runDetached(notifier->refreshPendingOrders(), "dedicated pending orders");
}

}  // namespace ordering

// Each state change of the notifier is passed on as changed, since the getters compute their
// values from that state on every read.
DedicatedBuyModel::DedicatedBuyModel(QObject* parent) : QObject(parent), env_(dedicatedPageEnvironment()) {
  if (env_.notifier != nullptr) {
    connect(env_.notifier, &dd::DedicatedNotifier::stateChanged, this, &DedicatedBuyModel::changed);
  }
}

// Running coroutines hold copies of this flag and see that the model is gone.
DedicatedBuyModel::~DedicatedBuyModel() { *alive_ = false; }

// Takes the id as a double because QML numbers are doubles. An id absent from the catalog still
// gives an otherwise empty offer carrying that id, so liveOffer can find the real one once a
// catalog has it.
void DedicatedBuyModel::setOfferId(double id) {
  const auto wanted = static_cast<std::int64_t>(id);
  // Shares ownership of the catalog as it was on opening; catalog() falls back to it when the
  // notifier has no data.
  opened_ = env_.notifier != nullptr ? env_.notifier->state().catalog.value : nullptr;
  offer_ = dd::DedicatedOffer{};
  offer_.id = wanted;
  if (opened_) {
    for (const auto& o : opened_->offers) {
      if (o.id == wanted) offer_ = o;
    }
  }
  const dd::DedicatedRegion* r = defaultRegion(offer_);
  chosenRegionId_ = r != nullptr ? std::optional<std::string>(r->id) : std::nullopt;
  chosenPeriod_ = shortestPeriod(offer_.prices);
  emit changed();
}

// Current data first, then the snapshot from opening; null when there is neither, so callers must
// check.
const dd::DedicatedCatalog* DedicatedBuyModel::catalog() const {
  if (env_.notifier != nullptr) {
    if (const dd::DedicatedCatalog* c = env_.notifier->state().catalog.data()) return c;
  }
  return opened_.get();
}

// The reference may lead into the notifier's catalog and must not be kept across a wait or reload;
// runSubmit takes a copy for that reason.
const dd::DedicatedOffer& DedicatedBuyModel::liveOffer() const {
  if (const dd::DedicatedCatalog* c = catalog()) {
    for (const auto& o : c->offers) {
      if (o.id == offer_.id) return o;
    }
  }
  return offer_;
}

// The chosen region is returned even if it has become unavailable, and canBuy then refuses it. The
// default steps in only when nothing was chosen or the id is no longer offered. The result points
// into the given offer, which callers rely on when they compare addresses.
const dd::DedicatedRegion* DedicatedBuyModel::selectedRegionOf(const dd::DedicatedOffer& offer) const {
  if (chosenRegionId_) {
    for (const auto& r : offer.regions) {
      if (r.id == *chosenRegionId_) return &r;
    }
  }
  return defaultRegion(offer);
}

// A choice without a price in this offer gives way to the shortest priced period; chosenPeriod_
// itself is left unchanged.
std::optional<dd::DedicatedPeriod> DedicatedBuyModel::selectedPeriodOf(const dd::DedicatedOffer& offer) const {
  if (chosenPeriod_ && offer.prices.count(*chosenPeriod_) > 0) return chosenPeriod_;
  return shortestPeriod(offer.prices);
}

QVariantMap DedicatedBuyModel::header() const {
  const dd::DedicatedOffer& offer = liveOffer();
  return QVariantMap{{"name", buyQ(offer.name)},
                     {"recommended", offer.recommended},
                     {"content", buyQ(offer.content)},
                     {"quota", quotaText(offer, selectedRegionOf(offer))}};
}

// Folds a list of seven or more regions to six, unless that would hide the selection. With 8
// regions and index 3 selected the list is folded; with index 7 selected it is shown whole. With
// no selection it is folded.
bool DedicatedBuyModel::collapsed() const {
  const dd::DedicatedOffer& offer = liveOffer();
  if (offer.regions.size() < 7 || showAll_) return false;
  const dd::DedicatedRegion* selected = selectedRegionOf(offer);
  for (std::size_t i = 0; i < offer.regions.size(); ++i) {
    if (&offer.regions[i] == selected) return i < 6;
  }
  return true;
}

QVariantList DedicatedBuyModel::regions() const {
  const dd::DedicatedOffer& offer = liveOffer();
  const dd::DedicatedRegion* selected = selectedRegionOf(offer);
  // The same 6 as in collapsed(), which promises that the selected region lies within it; change
  // both together.
  const std::size_t shown = collapsed() ? 6 : offer.regions.size();
  QVariantList out;
  for (std::size_t i = 0; i < shown; ++i) {
    const dd::DedicatedRegion& r = offer.regions[i];
    const QString country = buyQ(dd::dedicatedCountryName(r.countryCode));
    const QString city = buyQ(dd::dedicatedCityName(r.city));
    // The title falls back from country to city to the bare id. The separate city entry is filled
    // only when the title is the country, so a city is not shown twice.
    const QString title = !country.isEmpty() ? country : !city.isEmpty() ? city : buyQ(r.id);
    out << QVariantMap{{"id", buyQ(r.id)},
                       {"title", title},
                       {"city", !country.isEmpty() && !city.isEmpty() ? city : QString()},
                       {"flag", r.countryCode ? buyQ(*r.countryCode) : QString()},
                       {"available", r.isAvailable()},
                       {"selected", &r == selected}};
  }
  return out;
}

QVariantMap DedicatedBuyModel::prices() const {
  QVariantMap out;
  for (const auto& [p, cents] : liveOffer().prices) out.insert(buyApi(p), static_cast<double>(cents));
  return out;
}

QString DedicatedBuyModel::selectedPeriod() const {
  const auto p = selectedPeriodOf(liveOffer());
  return p ? buyApi(*p) : QString();
}

QString DedicatedBuyModel::selectedRegion() const {
  const dd::DedicatedRegion* r = selectedRegionOf(liveOffer());
  return r != nullptr ? buyQ(r->id) : QString();
}

QString DedicatedBuyModel::notice() const {
  // Used until there is a machine to ask; after that the first machine's provisioning budget is
  // shown.
  std::int64_t minutes = 30;
  if (env_.notifier != nullptr) {
    const dd::DedicatedMachines* list = env_.notifier->state().machines.data();
    if (list != nullptr && !list->empty()) minutes = list->front().provisioningBudgetMinutes;
  }
  const dd::DedicatedCatalog* c = catalog();
  const std::int64_t fee = c != nullptr ? c->setupFee : 0;
  return buyText(key::dedicatedBuyNotice, {QString::number(minutes), buyQ(common::cenToYuanStr(fee))});
}

QString DedicatedBuyModel::summary() const {
  const dd::DedicatedOffer& offer = liveOffer();
  QStringList parts;
  if (const dd::DedicatedRegion* r = selectedRegionOf(offer)) parts << regionLabel(*r);
  if (auto p = selectedPeriodOf(offer)) parts << dedicatedPeriodLabel(*p);
  return parts.join(QStringLiteral(" · "));
}

QString DedicatedBuyModel::priceText() const {
  const dd::DedicatedOffer& offer = liveOffer();
  const auto price = priceOf(offer.prices, selectedPeriodOf(offer));
  return price ? dedicatedYuan(*price) : QStringLiteral("--");
}

// A price of 0 still allows buying, since only the presence of a price is tested. An error from
// loading the terms blocks the button until a later load succeeds.
bool DedicatedBuyModel::canBuy() const {
  const dd::DedicatedOffer& offer = liveOffer();
  const dd::DedicatedRegion* r = selectedRegionOf(offer);
  return agreedTermsVersion_ && r != nullptr && r->isAvailable() && priceOf(offer.prices, selectedPeriodOf(offer)) &&
         !submitting_ && !termsError_;
}

void DedicatedBuyModel::start() {
  if (!alive() || env_.notifier == nullptr) return;
  common::runDetached(env_.notifier->refreshPendingOrders(), "dedicated buy pending orders");
}

// An unknown or unavailable id leaves the current choice in place and emits nothing.
void DedicatedBuyModel::chooseRegion(const QString& id) {
  for (const auto& r : liveOffer().regions) {
    if (buyQ(r.id) == id && r.isAvailable()) {
      chosenRegionId_ = r.id;
      emit changed();
      return;
    }
  }
}

void DedicatedBuyModel::choosePeriod(const QString& value) {
  if (auto p = periodOfApi(value)) {
    chosenPeriod_ = p;
    emit changed();
  }
}

void DedicatedBuyModel::showAllRegions() {
  showAll_ = true;
  emit changed();
}

// Stores the version agreed to rather than a plain yes, so runSubmit can notice newer terms.
// Without a catalog the version is 0, and any reloaded catalog with a higher one asks for
// agreement again. Ignored during an order, whose check reads this value.
void DedicatedBuyModel::toggleAgree(bool on) {
  if (submitting_) return;
  const dd::DedicatedCatalog* c = catalog();
  agreedTermsVersion_ = on ? std::optional<std::int64_t>(c != nullptr ? c->termsVersion : 0) : std::nullopt;
  emit changed();
}

// Forgets the version from an earlier opening, so agreeing after a failed load does not count for
// that older text. Has to come before loadTerms delivers its result.
void DedicatedBuyModel::termsOpening() { loadedTermsVersion_.reset(); }

void DedicatedBuyModel::termsAgreed() {
  if (!alive()) return;
  const dd::DedicatedCatalog* c = catalog();
  // The version actually loaded wins over the catalog's. If the catalog says 3 and the loaded
  // terms are 4, agreeing stores 4, and a reload that brings 4 does not ask again.
  agreedTermsVersion_ = loadedTermsVersion_ ? *loadedTermsVersion_ : (c != nullptr ? c->termsVersion : 0);
  emit changed();
}

QObject* DedicatedBuyModel::loadTerms() {
  return startTermsLoad(
      this, env_, alive_,
      [this](const dd::DedicatedTerms& terms) {
        loadedTermsVersion_ = terms.version;
        if (termsError_) {
          termsError_.reset();
          emit changed();
        }
      },
      [this](const std::exception_ptr& error) {
        try {
          std::rethrow_exception(error);
        } catch (const pannel::ApiException& e) {
          // Only status 422 is kept as an error that blocks buying; other failures show in the
          // returned load object alone.
          if (e.statusCode() != 422) return;
          termsError_ = buyQ(pannel::errorToMessage(e, buyTextStd(key::dedicatedTermsEmpty)));
          emit changed();
        } catch (...) {
        }
      });
}

// Checks again what the button's state was based on, because the catalog may have changed since it
// was drawn. submitting_ is set before the coroutine starts, so a second press stops at the first
// line.
void DedicatedBuyModel::submit() {
  if (!agreedTermsVersion_ || submitting_ || closed_ || env_.notifier == nullptr) return;
  const dd::DedicatedOffer& offer = liveOffer();
  const dd::DedicatedRegion* r = selectedRegionOf(offer);
  if (r == nullptr || !r->isAvailable() || !selectedPeriodOf(offer)) return;
  submitting_ = true;
  emit changed();
  common::runDetached(runSubmit(), "dedicated order");
}

// Places the order in fixed steps: reload the catalog, compare the terms version, read the current
// values, note the existing orders, then order. After a wait it goes on only while the page is
// present, and the exits pass through finish so the button is released. A definite failure is
// reported; an uncertain one, where the order may exist, leads to a search of the order list
// instead of an invitation to order twice.
QCoro::Task<void> DedicatedBuyModel::runSubmit() {
  std::shared_ptr<bool> alive = alive_;
  // False when the model is destroyed or the page closed; finish tests only the first, so a closed
  // but living model still leaves its submitting state.
  auto present = [this, alive] { return *alive && !closed_; };
  auto finish = [this, alive] {
    if (!*alive) return;
    submitting_ = false;
    emit changed();
  };
  auto say = [this, present](const QString& t) {
    if (present()) emit message(t);
  };
  dd::DedicatedNotifier* notifier = env_.notifier;
  // Held back until finish() has run, so the next page or question opens when submitting_ is
  // already false.
  std::function<void()> followUp;
  try {
    const bool fresh = co_await ordering::reloadCatalog(notifier);
    if (!present()) co_return finish();
    if (!fresh) {
      say(buyText(key::dedicatedActionFailed));
      co_return finish();
    }
    const dd::DedicatedCatalog* c = catalog();
    // Only a newer version asks again: agreed 3 and reloaded 4 stops here, while agreed 4 and
    // reloaded 3 goes on.
    if (c != nullptr && agreedTermsVersion_ && c->termsVersion > *agreedTermsVersion_) {
      agreedTermsVersion_.reset();
      say(buyText(key::dedicatedTermsReagree, {QString::number(c->termsVersion)}));
      co_return finish();
    }
    // The values as the reloaded catalog has them.
    const dd::DedicatedOffer offer = liveOffer();
    // Points into the local copy above, not into the catalog, which may be replaced during the
    // waits below.
    const dd::DedicatedRegion* region = selectedRegionOf(offer);
    const std::optional<dd::DedicatedRegion> chosen =
        region != nullptr ? std::optional<dd::DedicatedRegion>(*region) : std::nullopt;
    const std::optional<dd::DedicatedPeriod> period = selectedPeriodOf(offer);
    const std::optional<std::int64_t> price = priceOf(offer.prices, period);
    std::optional<std::string> token = co_await notifier->options().token();
    if (!present()) co_return finish();
    if (!chosen || !chosen->isAvailable() || !period || !price || !token) {
      say(buyText(key::planDetailOrderCreateFailed));
      co_return finish();
    }
    const QString name = buyText(key::dedicatedOrderDescription, {regionLabel(*chosen), dedicatedPeriodLabel(*period)});
    // The orders that existed beforehand, the baseline for finding a new one. A failed read does
    // not stop the order; it only rules out the comparison later.
    const std::optional<std::vector<pannel::Order>> before = co_await ordering::fetchOrders(notifier, *token);
    if (!present()) co_return finish();
    // Whole seconds, taken just before the order is sent, as the earliest time a matching order
    // can have.
    const std::int64_t since = notifier->clock().now().millisecondsSinceEpoch() / 1000;
    std::exception_ptr failure;
    std::string tradeNo;
    try {
      tradeNo = co_await notifier->options().service->order(*token, offer.id, *period, chosen->id);
    } catch (...) {
      // Kept for later because a coroutine may not wait inside a catch block, and the search below
      // has to wait.
      failure = std::current_exception();
    }
    if (!failure) {
      ordering::reloadPendingLater(notifier);
      finish();
      // The price goes from cents to yuan: 1999 becomes 19.99. If the page was closed meanwhile
      // this is skipped, but the reload above still refreshes the pending orders.
      if (present()) emit openPayment(buyQ(tradeNo), static_cast<double>(*price) / 100.0, name);
      co_return;
    }
    if (!present()) co_return finish();
    const QString failed = buyText(key::planDetailOrderCreateFailed);
    const QString maybe = buyText(key::dedicatedOrderMaybeCreatedBody);
    if (!dd::isUncertainOrderError(failure)) {
      say(buyQ(pannel::errorToMessage(failure, failed.toStdString())));
      // A refusal may mean that the offer has changed, so the catalog is read again in the
      // background.
      ordering::reloadCatalogLater(notifier);
    } else if (!before) {
      // Without a baseline a new order cannot be told from an old one, so the user is sent to the
      // order list.
      say(maybe);
      followUp = [this] { emit openOrderList(); };
    } else {
      const std::optional<std::vector<pannel::Order>> found =
          co_await ordering::findJustCreated(notifier, *token, *price, *before, offer.name, since);
      if (!found) {
        say(maybe);
      } else if (found->empty()) {
        // The list was read and holds no match, so the original error is shown as an ordinary
        // failure.
        say(buyQ(pannel::errorToMessage(failure, failed.toStdString())));
      } else if (found->size() == 1) {
        const pannel::Order order = found->front();
        // The order's own period is shown where it can be read, otherwise the one chosen here.
        const dd::DedicatedPeriod shown = periodOfOrder(order.period, true).value_or(*period);
        const QVariantMap view = foundOrderView(order, buyQ(offer.name), shown, name);
        followUp = [this, view] { emit confirmFoundOrder(view); };
      } else {
        // Several orders match and none can be singled out, so the user decides in the order list.
        say(maybe);
        followUp = [this] { emit openOrderList(); };
      }
    }
    finish();
    // Asked again because finish() emits changed, and a handler of that signal may close the page.
    if (present() && followUp) followUp();
  } catch (...) {
    // Without this an unexpected exception would leave submitting_ set and block further orders.
    finish();
    throw;
  }
}

// Does not cancel a running order; it only keeps messages and navigation from appearing after the
// page is left, and makes submit refuse.
void DedicatedBuyModel::close() {
  closed_ = true;
}

}  // namespace zup::dedicatedpages
