/*
 * Turns the purchase flows' waits into signals for a page and the page's answers back into
 * results. The model forwards reads and actions to the PurchaseDetailModel it owns as a child, and
 * the flows started there call back into Navigation. Navigation emits the model's signals and,
 * where a flow has to wait, suspends it on a PageAnswer until the page calls the matching answer
 * method. Closing marks the model closed before it ends the waits, so a resumed flow finds the
 * page gone and opens nothing more.
 */
#include "client/pages/purchase/plan_purchase_model.h"

#include <QPointer>
#include <QVariantMap>

#include "client/common/detached.h"
#include "client/common/format.h"
#include "client/pages/purchase/page_answer.h"

namespace zup::purchase {
namespace plan_purchase_detail {

QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace plan_purchase_detail

// The awaited payment page and the order list share page_, so pushedPageClosed() ends whichever of
// them a flow waits for; each dialog has a wait of its own.
class PlanPurchaseModel::Navigation : public pannel::PurchaseNavigation {
 public:
  explicit Navigation(PlanPurchaseModel* owner) : owner_(owner) {}

  void pushPayment(pannel::PaymentPageArgs args) override { emitPayment(args, false); }
  QCoro::Task<void> pushPaymentAndWait(pannel::PaymentPageArgs args) override {
    if (gone()) co_return;
    // The wait starts before the signal is emitted, because a directly connected slot may answer
    // while the emit is still running and must find a wait to finish. The other awaited steps keep
    // the same order.
    common::Future<bool> closed = page_.start();
    emitPayment(args, true);
    co_await closed;
  }
  QCoro::Task<void> pushOrderRecordsAndWait() override {
    if (gone()) co_return;
    common::Future<bool> closed = page_.start();
    emit owner_->openOrderRecords();
    co_await closed;
  }
  QCoro::Task<void> showProcessingDialog() override {
    if (gone()) co_return;
    common::Future<bool> closed = processing_.start();
    emit owner_->processingDialogRequested();
    co_await closed;
  }
  QCoro::Task<std::optional<std::string>> askPendingDedicated() override {
    if (gone()) co_return std::nullopt;
    common::Future<std::optional<std::string>> answer = pending_.start();
    emit owner_->pendingDedicatedRequested();
    std::optional<std::string> got = co_await answer;
    co_return got;
  }

  // The waiting steps discard this bool, so true here and false in finishAll() both merely resume
  // the flow; what stops it after a close is closed_.
  void pageClosed() { page_.finish(true); }
  void processingClosed() { processing_.finish(true); }
  void pendingAnswered(std::optional<std::string> answer) { pending_.finish(std::move(answer)); }
  // Every wait ends, with no answer.
  void finishAll() {
    page_.finish(false);
    processing_.finish(false);
    pending_.finish(std::nullopt);
  }

 private:
  // Once this holds, an awaited step returns at once instead of suspending with nobody left to
  // answer, and the pending question yields nullopt, the same as a dismissed dialog.
  bool gone() const { return !owner_ || owner_->closed_; }
  void emitPayment(const pannel::PaymentPageArgs& args, bool wait) {
    if (gone()) return;
    emit owner_->openPayment(QString::fromStdString(args.tradeNo), args.amount, QString::fromStdString(args.name),
                             QString::fromStdString(args.nameKey),
                             plan_purchase_detail::text(pannel::paymentOrderKindName(args.kind)),
                             args.machineId.value_or(-1), wait);
  }

  QPointer<PlanPurchaseModel> owner_;
  PageAnswer<bool> page_;
  PageAnswer<bool> processing_;
  PageAnswer<std::optional<std::string>> pending_;
};

// The navigation has to exist before the detail model, which is given a raw pointer to it.
PlanPurchaseModel::PlanPurchaseModel(pannel::Plan plan, pannel::OrderEnvironment env, QObject* parent)
    : QObject(parent), navigation_(std::make_unique<Navigation>(this)) {
  detail_ = new pannel::PurchaseDetailModel(std::move(plan), std::move(env), navigation_.get(), this);
  connect(detail_, &pannel::PurchaseDetailModel::changed, this, &PlanPurchaseModel::changed);
}

PlanPurchaseModel::~PlanPurchaseModel() { close(); }

qint64 PlanPurchaseModel::planId() const { return detail_->plan().id; }
QString PlanPurchaseModel::planName() const { return QString::fromStdString(detail_->plan().name); }
double PlanPurchaseModel::transferEnable() const { return detail_->plan().transferEnable; }
qint64 PlanPurchaseModel::deviceLimit() const { return detail_->plan().deviceLimit.value_or(-1); }

// A period without a price on this plan gets no row. Prices are in cents and shown in yuan: 1050
// becomes "10.5" and 9900 becomes "99".
QVariantList PlanPurchaseModel::periods() const {
  using plan_purchase_detail::text;
  QVariantList out;
  for (const auto& period : pannel::purchasePeriods()) {
    const auto price = detail_->plan().priceOf(period.key);
    if (!price) continue;
    QVariantMap row;
    row.insert("key", text(period.key));
    row.insert("labelKey", text(period.labelKey));
    row.insert("priceTextKey", text(period.priceTextKey));
    row.insert("yuan", QString::fromStdString(common::cenToYuanStr(*price)));
    row.insert("recommended", period.key == pannel::kYearPricePeriod);
    out.push_back(row);
  }
  return out;
}

QString PlanPurchaseModel::period() const { return QString::fromStdString(detail_->period().value_or("")); }
QString PlanPurchaseModel::couponText() const { return QString::fromStdString(detail_->couponText()); }

void PlanPurchaseModel::setCouponText(const QString& text) {
  // Text that is already set raises no signal, so a field bound both ways does not keep triggering
  // itself.
  if (text == couponText()) return;
  detail_->setCouponText(text.toStdString());
  emit changed();
}

bool PlanPurchaseModel::checking() const { return detail_->checking(); }
bool PlanPurchaseModel::busy() const { return detail_->busy(); }
bool PlanPurchaseModel::canBuy() const { return detail_->canBuy(); }
bool PlanPurchaseModel::hasCoupon() const { return detail_->coupon().has_value(); }

QString PlanPurchaseModel::couponName() const {
  const auto& coupon = detail_->coupon();
  // The coupon is plain JSON, so a missing name or one that is not a string gives "" instead of
  // throwing.
  if (!coupon || !coupon->is_object()) return {};
  auto name = coupon->find("name");
  return name != coupon->end() && name->is_string() ? QString::fromStdString(name->get<std::string>()) : QString();
}

QString PlanPurchaseModel::orderText() const {
  return QString::fromStdString(common::cenToYuanStr(detail_->summary().orderCents));
}
QString PlanPurchaseModel::discountText() const {
  return QString::fromStdString(common::cenToYuanStr(detail_->summary().discountCents));
}
QString PlanPurchaseModel::payableText() const {
  return QString::fromStdString(common::priceFormat(detail_->summary().payableYuan));
}
double PlanPurchaseModel::discountCents() const { return detail_->summary().discountCents; }

void PlanPurchaseModel::choosePeriod(const QString& key) {
  if (closed_) return;
  detail_->choosePeriod(key.toStdString());
}

void PlanPurchaseModel::verifyCoupon() {
  // A second press while a check runs is dropped here.
  if (closed_ || detail_->checking()) return;
  common::runDetached(detail_->verifyCoupon(), "coupon check");
}

void PlanPurchaseModel::purchase() {
  if (closed_) return;
  common::runDetached(detail_->purchase(), "plan purchase");
}

void PlanPurchaseModel::answerProcessing() { navigation_->processingClosed(); }

void PlanPurchaseModel::answerPendingDedicated(const QString& answer) {
  // An empty answer becomes nullopt, which is also what close() gives an open question.
  navigation_->pendingAnswered(answer.isEmpty() ? std::nullopt : std::optional<std::string>(answer.toStdString()));
}

void PlanPurchaseModel::pushedPageClosed() { navigation_->pageClosed(); }

void PlanPurchaseModel::close() {
  // The destructor calls this again after the page may already have done so; the second call does
  // nothing.
  if (closed_) return;
  closed_ = true;
  detail_->close();
  // The flows see the page closed once they resume, and stop.
  navigation_->finishAll();
}

}  // namespace zup::purchase
