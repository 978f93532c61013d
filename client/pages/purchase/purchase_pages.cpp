#include "client/pages/purchase/purchase_pages.h"

#include "client/pannel/order/purchase_payment.h"

namespace zup::purchase {

QObject* PurchasePages::createPaymentModel(const QString& tradeNo, double amount, const QString& name,
                                           const QString& kind, QObject* owner) const {
  pannel::PaymentPageArgs args;
  args.tradeNo = tradeNo.toStdString();
  args.amount = amount;
  args.name = name.toStdString();
  args.kind = pannel::paymentOrderKindFromName(kind.toStdString()).value_or(pannel::PaymentOrderKind::plan);
  return new pannel::PurchasePaymentModel(std::move(args), pannel::processOrderEnvironment(), owner);
}

bool PurchasePages::isPaymentUrl(const QString& url) const {
  return pannel::isAcceptablePaymentUrl(url.toStdString());
}

}  // namespace zup::purchase
