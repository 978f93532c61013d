/*
 * Builds the order screens' models from the plain values QML can pass, each over the process's
 * order environment and parented to the given owner. Text and sentinel values are turned into
 * typed arguments here, and unreadable input ends in a default or a null result rather than an
 * exception.
 */
#include "client/pages/purchase/purchase_pages.h"

#include "client/common/common_print.h"
#include "client/pages/purchase/plan_purchase_model.h"
#include "client/pages/purchase/recharge_card_model.h"
#include "client/pannel/order/purchase_payment.h"

namespace zup::purchase {

QObject* PurchasePages::createPaymentModel(const QString& tradeNo, double amount, const QString& name,
                                           const QString& kind, QObject* owner) const {
  return createPaymentModelFor(tradeNo, amount, name, QString(), kind, -1, owner);
}

QObject* PurchasePages::createPaymentModelFor(const QString& tradeNo, double amount, const QString& name,
                                              const QString& nameKey, const QString& kind, qint64 machineId,
                                              QObject* owner) const {
  pannel::PaymentPageArgs args;
  args.tradeNo = tradeNo.toStdString();
  args.amount = amount;
  args.name = name.toStdString();
  args.nameKey = nameKey.toStdString();
  args.kind = pannel::paymentOrderKindFromName(kind.toStdString()).value_or(pannel::PaymentOrderKind::plan);
  // Any other kind drops the machine id, even a valid one; -1 means none.
  if (args.kind == pannel::PaymentOrderKind::dedicatedRenew && machineId >= 0) args.machineId = machineId;
  return new pannel::PurchasePaymentModel(std::move(args), pannel::processOrderEnvironment(), owner);
}

// Malformed text and a plan that fails to read both throw, and are logged before null is returned.
// Text such as "[1]" parses but is no object, so it returns null without a log line.
QObject* PurchasePages::createPlanPurchaseModel(const QString& planJson, QObject* owner) const {
  try {
    const pannel::Json json = pannel::Json::parse(planJson.toStdString());
    if (!json.is_object()) return nullptr;
    return new PlanPurchaseModel(pannel::Plan::fromJson(json), pannel::processOrderEnvironment(), owner);
  } catch (const std::exception& e) {
    common::commonPrint().log(std::string("plan purchase page: unreadable plan: ") + e.what());
  }
  return nullptr;
}

QObject* PurchasePages::createRechargeCardModel(QObject* owner) const {
  return new RechargeCardModel(pannel::processOrderEnvironment(), owner);
}

bool PurchasePages::isPaymentUrl(const QString& url) const {
  return pannel::isAcceptablePaymentUrl(url.toStdString());
}

}  // namespace zup::purchase
