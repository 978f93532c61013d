// The view models of ordering a dedicated machine: the buy page (region, period, agreement
// to the terms, the order and the search for an order that an uncertain answer may have
// made), the terms' load that the terms sheet shows, and the pieces the renew sheet shares
// with the buy page (the found order's facts, the period of an order). Every step after an
// await checks that its page still exists; a page that went opens and shows nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "client/pages/dedicated/dedicated_page_env.h"
#include "client/pannel/dedicated/dedicated_records.h"
#include "client/pannel/order/order_model.h"

namespace zup::dedicatedpages {

namespace dd = pannel::dedicated;

// A terms load as the terms sheet shows it: "loading", "failed" or "done"; the version once
// answered (-1 before), the trimmed Markdown content and the failure's message.
class DedicatedTermsLoad : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(int version READ version NOTIFY changed)
  Q_PROPERTY(QString content READ content NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // Agreeing is possible: loaded with content that is not blank.
  Q_PROPERTY(bool agreeable READ agreeable NOTIFY changed)

 public:
  using QObject::QObject;
  QString phase() const { return phase_; }
  int version() const { return version_; }
  QString content() const { return content_; }
  QString error() const { return error_; }
  bool agreeable() const { return phase_ == QStringLiteral("done") && !content_.isEmpty(); }

  void succeed(const dd::DedicatedTerms& terms);
  void fail(const QString& message);

 signals:
  void changed();

 private:
  QString phase_ = QStringLiteral("loading");
  int version_ = -1;
  QString content_;
  QString error_;
};

// The period of an order: its API value, else (when `planNames`) one of the plan-period
// names "month_price" ... "three_year_price".
std::optional<dd::DedicatedPeriod> periodOfOrder(const std::optional<std::string>& period, bool planNames);
// The found-order dialog's facts: tradeNo, title, line (period · ¥amount), created
// ("yyyy-MM-dd HH:mm" local, or ""), cents, name (the order name to pay it under).
QVariantMap foundOrderView(const pannel::Order& order, const QString& planFallback, dd::DedicatedPeriod period,
                           const QString& orderName);
// "¥" and the cents with exactly two decimals: ¥30.00, ¥12.34.
QString dedicatedYuan(std::int64_t cents);
// The terms of the panel through the notifier's service; "Not logged in" without a token.
QCoro::Task<dd::DedicatedTerms> fetchDedicatedTerms(DedicatedPageEnvironment& env);
// A terms load owned by `owner`: on success `loaded` runs, on failure `failed` (with the
// error) and the load shows `errorToMessage` of it with the sheet's fallback; neither runs
// once `alive` is false.
DedicatedTermsLoad* startTermsLoad(QObject* owner, DedicatedPageEnvironment& env, std::shared_ptr<bool> alive,
                                   std::function<void(const dd::DedicatedTerms&)> loaded,
                                   std::function<void(const std::exception_ptr&)> failed);

// The steps the buy page and the renew sheet share around an order call.
namespace ordering {
// True when a fresh catalog was stored; never fails.
QCoro::Task<bool> reloadCatalog(dd::DedicatedNotifier* notifier);
// The user's orders, none when they cannot be fetched.
QCoro::Task<std::optional<std::vector<pannel::Order>>> fetchOrders(dd::DedicatedNotifier* notifier, std::string token);
// After an uncertain answer: the orders fetched again that this call made (the unpaid ones
// reloaded meanwhile), none when they cannot be fetched.
QCoro::Task<std::optional<std::vector<pannel::Order>>> findJustCreated(dd::DedicatedNotifier* notifier, std::string token,
                                                                       std::int64_t priceCents,
                                                                       std::vector<pannel::Order> before,
                                                                       std::string planName, std::int64_t since);
// Started, not awaited.
void reloadCatalogLater(dd::DedicatedNotifier* notifier);
void reloadMachinesLater(dd::DedicatedNotifier* notifier);
void reloadPendingLater(dd::DedicatedNotifier* notifier);
}  // namespace ordering

class DedicatedBuyModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(double offerId READ offerId WRITE setOfferId NOTIFY changed)
  // name, recommended, content, quota.
  Q_PROPERTY(QVariantMap header READ header NOTIFY changed)
  // The tiles shown, each {id, title, city, flag, available, selected}.
  Q_PROPERTY(QVariantList regions READ regions NOTIFY changed)
  Q_PROPERTY(int regionCount READ regionCount NOTIFY changed)
  // Six of seven or more are shown: the expand button stands under them.
  Q_PROPERTY(bool collapsed READ collapsed NOTIFY changed)
  Q_PROPERTY(QVariantMap prices READ prices NOTIFY changed)
  Q_PROPERTY(QString selectedPeriod READ selectedPeriod NOTIFY changed)
  Q_PROPERTY(QString selectedRegion READ selectedRegion NOTIFY changed)
  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  Q_PROPERTY(bool agreed READ agreed NOTIFY changed)
  Q_PROPERTY(QString termsError READ termsError NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(QString summary READ summary NOTIFY changed)
  Q_PROPERTY(QString priceText READ priceText NOTIFY changed)
  Q_PROPERTY(bool canBuy READ canBuy NOTIFY changed)

 public:
  explicit DedicatedBuyModel(QObject* parent = nullptr);
  ~DedicatedBuyModel() override;

  double offerId() const { return static_cast<double>(offer_.id); }
  // The offer of the notifier's catalog with that id, as the page was opened with it.
  void setOfferId(double id);
  QVariantMap header() const;
  QVariantList regions() const;
  int regionCount() const { return static_cast<int>(liveOffer().regions.size()); }
  bool collapsed() const;
  QVariantMap prices() const;
  QString selectedPeriod() const;
  QString selectedRegion() const;
  QString notice() const;
  bool agreed() const { return agreedTermsVersion_.has_value(); }
  QString termsError() const { return termsError_.value_or(QString()); }
  bool submitting() const { return submitting_; }
  QString summary() const;
  QString priceText() const;
  bool canBuy() const;

  // After the page is first drawn: the unpaid orders are loaded again.
  Q_INVOKABLE void start();
  Q_INVOKABLE void chooseRegion(const QString& id);
  Q_INVOKABLE void choosePeriod(const QString& api);
  Q_INVOKABLE void showAllRegions();
  Q_INVOKABLE void toggleAgree(bool on);
  // The terms sheet's loader: a new load each call.
  Q_INVOKABLE QObject* loadTerms();
  // Before the terms sheet opens, and when it answered Agree.
  Q_INVOKABLE void termsOpening();
  Q_INVOKABLE void termsAgreed();
  Q_INVOKABLE void submit();
  // The page goes: nothing it started shows or opens anything afterwards.
  Q_INVOKABLE void close();

 signals:
  void changed();
  void message(const QString& text);
  void openPayment(const QString& tradeNo, double amount, const QString& name);
  void openOrderList();
  void confirmFoundOrder(const QVariantMap& order);

 private:
  const dd::DedicatedCatalog* catalog() const;
  const dd::DedicatedOffer& liveOffer() const;
  const dd::DedicatedRegion* selectedRegionOf(const dd::DedicatedOffer& offer) const;
  std::optional<dd::DedicatedPeriod> selectedPeriodOf(const dd::DedicatedOffer& offer) const;
  bool alive() const { return *alive_ && !closed_; }
  QCoro::Task<void> runSubmit();

  DedicatedPageEnvironment& env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  dd::DedicatedOffer offer_;
  std::shared_ptr<const dd::DedicatedCatalog> opened_;
  std::optional<std::string> chosenRegionId_;
  std::optional<dd::DedicatedPeriod> chosenPeriod_;
  std::optional<std::int64_t> agreedTermsVersion_;
  std::optional<std::int64_t> loadedTermsVersion_;
  std::optional<QString> termsError_;
  bool submitting_ = false;
  bool showAll_ = false;
  bool closed_ = false;
};

}  // namespace zup::dedicatedpages
