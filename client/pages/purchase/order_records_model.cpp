/*
 * Turns the process's order list into cards for QML and runs the pay and cancel actions on an
 * order. Reads go straight to the provider, and its change signal is passed on as the model's own.
 * Paying reaches the page through Navigation, which turns the flow's request into the openPayment
 * signal; cancelling is a coroutine that holds busy_ until the list has been refreshed. Both run
 * detached and use a QPointer to notice that the model has been destroyed.
 */
#include "client/pages/purchase/order_records_model.h"

#include <QVariantMap>

#include "client/pannel/order/plan_model.h"

#include "client/common/detached.h"
#include "client/pages/purchase/order_wiring.h"
#include "client/theme/texts.h"
#include "client/l10n/text_keys.h"

namespace zup::purchase {

// The payment flow's way back to this page. Only opening the payment page has an effect; the other
// requests finish at once.
class OrderRecordsModel::Navigation : public pannel::PurchaseNavigation {
 public:
  explicit Navigation(OrderRecordsModel* owner) : owner_(owner) {}
  void pushPayment(pannel::PaymentPageArgs args) override {
    // The QPointer is null once the model is destroyed, and closed_ covers a page that has left
    // while its model still exists.
    if (!owner_ || owner_->closed_) return;
    emit owner_->openPayment(QString::fromStdString(args.tradeNo), args.amount, QString::fromStdString(args.name),
                             QString::fromStdString(args.nameKey),
                             QString::fromUtf8(pannel::paymentOrderKindName(args.kind).data()));
  }
  // Returns as soon as the signal is out: a signal brings no answer back, so the flow does not
  // wait for the payment page to close.
  QCoro::Task<void> pushPaymentAndWait(pannel::PaymentPageArgs args) override {
    pushPayment(std::move(args));
    co_return;
  }
  QCoro::Task<void> pushOrderRecordsAndWait() override { co_return; }
  QCoro::Task<void> showProcessingDialog() override { co_return; }
  QCoro::Task<std::optional<std::string>> askPendingDedicated() override { co_return std::nullopt; }

 private:
  QPointer<OrderRecordsModel> owner_;
};

// The provider is looked up once, so a model made before installProcessOrders stays without one
// and reports "error".
OrderRecordsModel::OrderRecordsModel(QObject* parent)
    : QObject(parent), provider_(processOrdersProvider()), navigation_(std::make_unique<Navigation>(this)) {
  if (provider_ != nullptr) connect(provider_, &pannel::OrdersProvider::changed, this, &OrderRecordsModel::changed);
}

// Defined here because unique_ptr needs the complete Navigation type to delete it, and the header
// only declares it.
OrderRecordsModel::~OrderRecordsModel() = default;

QString OrderRecordsModel::phase() const {
  if (provider_ == nullptr) return QStringLiteral("error");
  switch (provider_->phase()) {
    case pannel::OrdersProvider::Phase::idle: return QStringLiteral("idle");
    case pannel::OrdersProvider::Phase::loading: return QStringLiteral("loading");
    case pannel::OrdersProvider::Phase::error: return QStringLiteral("error");
    case pannel::OrdersProvider::Phase::data: return QStringLiteral("data");
  }
  // Reached only by a value outside the four phases. Leaving out a default case lets the compiler
  // warn when a phase is added.
  return QStringLiteral("error");
}

bool OrderRecordsModel::notLoggedIn() const { return provider_ != nullptr && provider_->notLoggedIn(); }

QVariantList OrderRecordsModel::orders() const {
  QVariantList out;
  if (provider_ == nullptr) return out;
  for (const auto& o : provider_->orders()) {
    const pannel::OrderLabel label = pannel::orderPlanLabel(o);
    QVariantMap card;
    card.insert("tradeNo", QString::fromStdString(o.tradeNo.value_or("")));
    card.insert("labelKey", QString::fromStdString(label.key));
    card.insert("label", QString::fromStdString(label.name));
    card.insert("hasAmount", o.totalAmount.has_value());
    // An absent amount reads as 0 here, so the page needs hasAmount to tell it from a real zero;
    // status uses -1 for absent in the same way.
    card.insert("amount", o.totalAmount.value_or(0) / 100);
    card.insert("status", o.status ? static_cast<int>(*o.status) : -1);
    card.insert("period", QString::fromStdString(o.period.value_or("")));
    // The period table is asked first, then the deposit period. For any other value periodKey
    // stays empty, and the card still carries the raw text in `period`.
    const pannel::PlanPeriod* period = o.period ? pannel::findPeriod(*o.period) : nullptr;
    const bool deposit = o.period && *o.period == pannel::kDepositPeriod;
    card.insert("periodKey", period != nullptr ? QString::fromUtf8(period->labelKey.data(), period->labelKey.size())
                             : deposit ? QStringLiteral("orderDeposit")
                                       : QString());
    card.insert("createdAt", o.createdAt ? static_cast<double>(*o.createdAt) : 0.0);
    card.insert("hasTradeNo", o.hasTradeNo());
    card.insert("dedicated", o.type == pannel::kDedicatedOrderType);
    out.push_back(card);
  }
  return out;
}

void OrderRecordsModel::ensure() {
  if (provider_ != nullptr) provider_->ensure();
}

void OrderRecordsModel::refresh() {
  if (provider_ != nullptr) common::runDetached(provider_->refresh(), "order list refresh");
}

// The result points into the provider's list, so use it at once and do not keep it across a wait
// or a refresh. Orders without a trade number are not found.
const pannel::Order* OrderRecordsModel::find(const QString& tradeNo) const {
  if (provider_ == nullptr || tradeNo.isEmpty()) return nullptr;
  for (const auto& o : provider_->orders())
    if (o.tradeNo && QString::fromStdString(*o.tradeNo) == tradeNo) return &o;
  return nullptr;
}

void OrderRecordsModel::pay(const QString& tradeNo) {
  const pannel::Order* order = find(tradeNo);
  if (order == nullptr || busy_) return;
  const pannel::OrderLabel label = pannel::orderPlanLabel(*order);
  // A label key is looked up in the text table and wins over the name, which is used as it stands.
  std::string text = label.key.empty() ? label.name : theme::lookupText(QString::fromStdString(label.key)).toStdString();
  QPointer<OrderRecordsModel> self(this);
  // The closure tells the flow whether the page is still there: false after close() or once the
  // model is destroyed.
  common::runDetached(pannel::payOrder(pannel::processOrderEnvironment(), navigation_.get(), *order, std::move(text),
                                       tradeNo.toStdString(), [self] { return self && !self->closed_; }),
                      "order payment");
}

void OrderRecordsModel::cancel(const QString& tradeNo) {
  if (find(tradeNo) == nullptr || busy_) return;
  // A QCoro task runs at once up to its first suspension, so busy_ is already set when this
  // returns and a second tap is dropped. The number is passed by value because the caller's
  // reference ends with this call.
  common::runDetached(runCancel(tradeNo.toStdString()), "order cancellation");
}

QCoro::Task<void> OrderRecordsModel::runCancel(std::string tradeNo) {
  QPointer<OrderRecordsModel> self(this);
  const pannel::OrderEnvironment env = pannel::processOrderEnvironment();
  const auto token = env.accessToken();
  if (!token) {
    env.notify(l10n::key::orderNoAccessToken, {});
    co_return;
  }
  // Set only after the token check, so the early return above cannot leave the model busy.
  busy_ = true;
  emit changed();
  // The failure is kept and handled after the try block, since co_await is not allowed inside a
  // catch handler.
  std::exception_ptr failure;
  pannel::OrderService service(env.http(), env.authHandler);
  const std::string access = *token;
  try {
    co_await pannel::cancelOrderChecked(service, tradeNo, access);
  } catch (...) {
    failure = std::current_exception();
  }
  // The model may have been destroyed during the wait, so no member may be touched before this
  // check.
  if (!self) co_return;
  if (failure) {
    const std::string text = pannel::cancelFailureText(failure);
    if (text.empty()) env.notify(l10n::key::orderCancelFailed, {}); else env.notifyText(text);
  } else {
    env.notify(l10n::key::orderCancelledNotice, {});
    // busy_ stays set during the refresh, so the old card of the cancelled order cannot be paid or
    // cancelled again meanwhile.
    if (provider_ != nullptr) co_await provider_->refresh();
  }
  if (!self) co_return;
  busy_ = false;
  emit changed();
}

}  // namespace zup::purchase
