// What a payment pays for, and the pure judgements of the user's orders: whether a plan
// may be bought now, which unpaid plan orders go before a new one, the kind and machine
// of an existing order, and the search for the machine of a paid dedicated order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/pannel/order/order_model.h"

namespace zup::pannel {

enum class PaymentOrderKind { plan, deposit, dedicatedNew, dedicatedRenew };
enum class PlanPurchaseGate { proceed, askDedicated, blockedProcessing };

std::string_view paymentOrderKindName(PaymentOrderKind kind);
// "plan", "deposit", "dedicatedNew", "dedicatedRenew"; none otherwise.
std::optional<PaymentOrderKind> paymentOrderKindFromName(std::string_view name);
inline bool isDedicatedKind(PaymentOrderKind k) {
  return k == PaymentOrderKind::dedicatedNew || k == PaymentOrderKind::dedicatedRenew;
}

PlanPurchaseGate planPurchaseGate(const std::vector<Order>& orders);
std::vector<Order> plainPendingOrdersToCancel(const std::vector<Order>& orders);
PaymentOrderKind paymentKindFor(std::optional<std::int64_t> machineId, const std::optional<std::string>& period,
                                std::optional<std::int64_t> type);
// A positive "data"."machine_id" of an order detail answer, else none.
std::optional<std::int64_t> machineIdFromOrderDetail(const Json& answer);

using MachineLookup = std::function<QCoro::Task<std::optional<std::int64_t>>(std::string tradeNo)>;
// Up to five lookups, 2 s apart on the clock; a failing lookup counts as none.
QCoro::Task<std::optional<std::int64_t>> resolvePaidMachineId(std::string tradeNo, MachineLookup lookup,
                                                              common::Clock* clock = nullptr);

}  // namespace zup::pannel
