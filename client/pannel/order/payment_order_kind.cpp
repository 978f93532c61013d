/*
 * Decides from an order's status, period and type what a payment is for and whether another plan
 * may be bought. These judgements work on the orders passed in and keep no state. Only the machine
 * search waits: it repeats a lookup supplied by the caller until a machine id appears or its
 * attempts run out.
 */
#include "client/pannel/order/payment_order_kind.h"

#include "client/pannel/order/order_async.h"

namespace zup::pannel {

std::string_view paymentOrderKindName(PaymentOrderKind kind) {
  switch (kind) {
    case PaymentOrderKind::plan: return "plan";
    case PaymentOrderKind::deposit: return "deposit";
    case PaymentOrderKind::dedicatedNew: return "dedicatedNew";
    case PaymentOrderKind::dedicatedRenew: return "dedicatedRenew";
  }
  return "plan";
}

std::optional<PaymentOrderKind> paymentOrderKindFromName(std::string_view name) {
  for (auto k : {PaymentOrderKind::plan, PaymentOrderKind::deposit, PaymentOrderKind::dedicatedNew,
                 PaymentOrderKind::dedicatedRenew}) {
    if (paymentOrderKindName(k) == name) return k;
  }
  return std::nullopt;
}

// Two passes make a processing order win wherever it stands: a pending dedicated order followed by
// one with status 1 still gives blockedProcessing.
PlanPurchaseGate planPurchaseGate(const std::vector<Order>& orders) {
  for (const auto& o : orders) {
    if (o.status == 1) return PlanPurchaseGate::blockedProcessing;
  }
  for (const auto& o : orders) {
    if (isPendingDedicatedOrder(o)) return PlanPurchaseGate::askDedicated;
  }
  return PlanPurchaseGate::proceed;
}

std::vector<Order> plainPendingOrdersToCancel(const std::vector<Order>& orders) {
  std::vector<Order> out;
  for (const auto& o : orders) {
    // Unpaid top-ups and dedicated orders are left out, so buying a plan doesn't cancel them.
    if (o.status == 0 && o.period != std::string(kDepositPeriodText) && o.type != kDedicatedOrderType) out.push_back(o);
  }
  return out;
}

PaymentOrderKind paymentKindFor(std::optional<std::int64_t> machineId, const std::optional<std::string>& period,
                                std::optional<std::int64_t> type) {
  // The type is tested before the period, so a dedicated order is never taken for a deposit. An
  // absent type matches neither.
  if (type == kDedicatedOrderType) return machineId ? PaymentOrderKind::dedicatedRenew : PaymentOrderKind::dedicatedNew;
  return period == std::string(kDepositPeriodText) ? PaymentOrderKind::deposit : PaymentOrderKind::plan;
}

std::optional<std::int64_t> machineIdFromOrderDetail(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return std::nullopt;
  auto id = data->find("machine_id");
  if (id == data->end()) return std::nullopt;
  std::optional<std::int64_t> v = asIntOrNull(&*id);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

QCoro::Task<std::optional<std::int64_t>> resolvePaidMachineId(std::string tradeNo, MachineLookup lookup,
                                                              common::Clock* clock) {
  common::Clock& c = clock != nullptr ? *clock : common::processClock();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    std::optional<std::int64_t> found;
    try {
      found = co_await lookup(tradeNo);
    } catch (...) {
      // A handler can't contain co_await, so it only clears the result and the wait happens below.
      found.reset();
    }
    if (found) co_return found;
    // No wait follows the fifth lookup, so the waits total at most 4 * 2 = 8 s.
    if (attempt < 5) co_await sleepOn(c, std::chrono::seconds(2));
  }
  co_return std::nullopt;
}

}  // namespace zup::pannel
