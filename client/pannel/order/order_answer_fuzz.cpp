// The plan, order, card and checkout answer readers on any bytes: the first byte picks the
// reader. A plan that reads must write JSON that reads back to the same plan apart from its
// description, which passes the HTML parser once more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/common/json_read.h"
#include "client/pannel/order/card_model.h"
#include "client/pannel/order/order_model.h"
#include "client/pannel/order/payment_order_kind.h"
#include "client/pannel/order/plan_model.h"

namespace order_answer_fuzz {

using zup::common::Json;

void Plans(const Json& json) {
  for (auto plan : zup::pannel::plansFromJson(json)) {
    auto again = zup::pannel::Plan::fromJson(Json::parse(plan.toJson().dump()));
    again.content = plan.content;
    if (!(again == plan)) std::abort();
    (void)plan.lowestPrice();
  }
}

void Body(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    (void)zup::pannel::htmlBodyText(text);
    (void)zup::pannel::parseYuanToCents(text);
    (void)zup::pannel::isRechargeCardCode(text);
    return;
  }
  try {
    switch (data[0] % 6) {
      case 0:
        Plans(json);
        break;
      case 1: {
        auto orders = zup::pannel::ordersFromJson(json);
        (void)zup::pannel::planPurchaseGate(orders);
        (void)zup::pannel::plainPendingOrdersToCancel(orders);
        break;
      }
      case 2:
        (void)zup::pannel::machineIdFromOrderDetail(json);
        break;
      case 3:
        (void)zup::pannel::RechargeCardConfig::fromJson(json);
        if (json.is_object()) (void)zup::pannel::RechargeCardItem::fromJson(json);
        break;
      case 4:
        if (json.is_object()) (void)zup::pannel::describeRewards(zup::pannel::GiftCardCheckResult::fromJson(json).rewardPreview);
        break;
      default:
        if (json.is_object()) (void)zup::pannel::describeRewards(zup::pannel::GiftCardRedeemResult::fromJson(json).rewards);
        break;
    }
  } catch (const zup::common::JsonReadError&) {
  }
}

}  // namespace order_answer_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  order_answer_fuzz::Body(data, size);
  return 0;
}
