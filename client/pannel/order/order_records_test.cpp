// The plan and order readers, the gates and kinds, the balance rules.
#include <gtest/gtest.h>

#include "client/common/json_read.h"
#include "client/pannel/order/balance_payment.h"
#include "client/pannel/order/order_model.h"
#include "client/pannel/order/payment_order_kind.h"
#include "client/pannel/order/plan_model.h"

namespace zup::pannel {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(OrderRecordsPlan, Reader) {
  // A plan with only three keys pins the defaults: on sale, not shown, and absent prices and
  // content stay empty instead of becoming zero or an empty text.
  Plan minimal = Plan::fromJson(J(R"({"id":3,"name":"Pro","month_price":1500})"));
  EXPECT_EQ(minimal.id, 3);
  EXPECT_EQ(minimal.name, "Pro");
  EXPECT_TRUE(minimal.sell);
  EXPECT_FALSE(minimal.show);
  EXPECT_EQ(minimal.monthPrice, 1500.0);
  EXPECT_FALSE(minimal.yearPrice);
  EXPECT_FALSE(minimal.content);

  struct Case {
    const char* json;
    std::int64_t id;
    std::string name;
    bool sell, show;
    double transfer;
    std::optional<std::int64_t> devices;
    std::int64_t speed;
  };
  // A field of the wrong type falls back to its default here instead of failing the plan. Whole
  // numbers must be written as such: an id of "3" or 5.0 reads as 0, and a device limit of 3.0
  // reads as none while 3 reads as 3. The flags also take numbers, so sell 0 is false and show 1
  // is true, but a transfer_enable of "100" in quotes stays 0.
  const Case cases[] = {
      {R"({"id":"3"})", 0, "未知", true, false, 0, std::nullopt, 0},
      {R"({"id":5.0,"name":7})", 0, "未知", true, false, 0, std::nullopt, 0},
      {R"({"sell":0})", 0, "未知", false, false, 0, std::nullopt, 0},
      {R"({"sell":"1","show":1})", 0, "未知", false, true, 0, std::nullopt, 0},
      {R"({"sell":true,"show":true,"transfer_enable":100})", 0, "未知", true, true, 100, std::nullopt, 0},
      {R"({"transfer_enable":"100","device_limit":3.0,"speed_limit":0})", 0, "未知", true, false, 0, std::nullopt, 0},
      {R"({"device_limit":3,"speed_limit":200,"group_id":2})", 0, "未知", true, false, 0, 3, 200},
  };
  for (const auto& c : cases) {
    Plan p = Plan::fromJson(J(c.json));
    EXPECT_EQ(p.id, c.id) << c.json;
    EXPECT_EQ(p.name, c.name) << c.json;
    EXPECT_EQ(p.sell, c.sell) << c.json;
    EXPECT_EQ(p.show, c.show) << c.json;
    EXPECT_EQ(p.transferEnable, c.transfer) << c.json;
    EXPECT_EQ(p.deviceLimit, c.devices) << c.json;
    EXPECT_EQ(p.speedLimit, c.speed) << c.json;
  }
}

TEST(OrderRecordsPlan, DescriptionAndFailures) {
  struct Case {
    const char* json;
    std::optional<std::string> content;
  };
  // The content is reduced to plain text: tags go, entities are decoded, and text that is blank
  // afterwards counts as no content. Tags leave no separator behind, so A, a line break and B join
  // to "AB", and a lone image yields nothing.
  const Case cases[] = {
      {R"({"content":"<p>Fast &amp; stable</p>"})", "Fast & stable"},
      {R"({"content":"  \n "})", std::nullopt},
      {R"({"content":null})", std::nullopt},
      {R"({"content":"<div><b>A</b><br>B</div><script></script>"})", "AB"},
      {R"({"content":"plain text"})", "plain text"},
      {R"({"content":"<img src=\"http://127.0.0.1:1/x.png\">"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Plan::fromJson(J(c.json)).content, c.content) << c.json;

  // Prices and content are strict where the id and name are lenient: a price in quotes or a
  // boolean raises an error. One bad entry fails the whole list, as in the second text, where the
  // first plan is fine. The last two show that the list itself must be an array, so null does not
  // pass for an empty one.
  for (const char* bad : {R"([{"content":5}])", R"([{"id":1},{"month_price":"1500"}])", R"([{"reset_price":true}])",
                          R"([3])", R"(null)", R"({"a":1})"}) {
    EXPECT_THROW(plansFromJson(J(bad)), common::JsonReadError) << bad;
  }
  EXPECT_TRUE(plansFromJson(J("[]")).empty());
}

TEST(OrderRecordsPlan, RoundTripInKeyOrder) {
  // The prices differ from one another, and the flag and transfer_enable are whole numbers on
  // input, so the checks below can see both the order of the keys and the change of type on
  // output.
  Plan p = Plan::fromJson(J(R"({"id":4,"group_id":1,"transfer_enable":50,"name":"Max","speed_limit":100,"show":1,
    "sort":2,"device_limit":5,"reset_price":300,"content":"<p>Tom &amp; Jerry</p>","onetime_price":9900,
    "month_price":1500,"quarter_price":4000,"half_year_price":7000,"year_price":12000,"two_year_price":20000,
    "three_year_price":28000,"created_at":1,"updated_at":2})"));
  Json out = p.toJson();
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // The output follows this fixed order, not the input's, which puts sort before content and the
  // one-time price. It also holds "sell", which the input lacks, because the default is written
  // out.
  const std::vector<std::string> want{"id", "group_id", "transfer_enable", "name", "speed_limit", "show", "sell",
                                      "sort", "device_limit", "reset_price", "content", "onetime_price",
                                      "month_price", "quarter_price", "half_year_price", "year_price",
                                      "two_year_price", "three_year_price", "created_at", "updated_at"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(out["transfer_enable"].is_number_float());
  EXPECT_TRUE(out["month_price"].is_number_float());
  EXPECT_TRUE(out["show"].is_boolean());
  // Going through the dumped text, not the Json value, proves that the written number and flag
  // types are ones the reader accepts.
  EXPECT_EQ(Plan::fromJson(Json::parse(out.dump())), p);
  // The reset price of 300 is lower than the month price of 1500 but does not count, and a plan
  // with nothing but a reset price has no lowest price.
  EXPECT_EQ(p.lowestPrice(), 1500.0);
  EXPECT_EQ(Plan::fromJson(J(R"({"reset_price":1})")).lowestPrice(), std::nullopt);
}

TEST(OrderRecordsPlan, OnSaleSortedIsStable) {
  auto plans = plansFromJson(J(R"([{"id":1,"sort":2},{"id":2,"sort":1},{"id":3,"sort":1},{"id":4,"sell":false}])"));
  std::vector<std::int64_t> ids;
  for (const auto& p : onSaleSorted(plans)) ids.push_back(p.id);
  // Plan 4 is dropped because it is not on sale. Plans 2 and 3 share sort 1 and keep their input
  // order, and plan 1 with sort 2 follows.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 1}));
}

TEST(OrderRecordsOrder, Reader) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> type;
    bool dedicated;
  };
  // The order type is read more freely than a plan id: text is trimmed and parsed, and 11.7 is cut
  // to 11. Type 11 alone is not enough to be a pending dedicated order; the status must be present
  // and 0, so the row without a status expects false.
  const Case cases[] = {
      {R"({"type":"11","status":0})", 11, true},    {R"({"type":" 11 ","status":0})", 11, true},
      {R"({"type":11.0,"status":0})", 11, true},    {R"({"type":"eleven","status":0})", std::nullopt, false},
      {R"({"status":0})", std::nullopt, false},     {R"({"type":11})", 11, false},
      {R"({"type":11.7,"status":0})", 11, true},    {R"({"type":[11],"status":0})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Order o = Order::fromJson(J(c.json));
    EXPECT_EQ(o.type, c.type) << c.json;
    EXPECT_EQ(isPendingDedicatedOrder(o), c.dedicated) << c.json;
  }
  // The plan nested in an order follows other rules than Plan::fromJson: the id " 7 " reads as 7,
  // and a name of the wrong type becomes an empty text, not the placeholder name. The unknown key
  // "extra" is ignored.
  Order full = Order::fromJson(J(R"({"trade_no":"T1","total_amount":1990,"period":"month_price","status":3,
    "created_at":5,"plan_id":2,"plan":{"id":" 7 ","name":3,"onetime_price":10,"content":"c"},"extra":true})"));
  EXPECT_EQ(full.totalAmount, 1990.0);
  ASSERT_TRUE(full.plan);
  EXPECT_EQ(full.plan->id, 7);
  EXPECT_EQ(full.plan->name, "");
  EXPECT_EQ(full.plan->onetimePrice, 10.0);

  // Despite the lenient type, these fields raise an error on a wrong type, also inside the nested
  // plan.
  for (const char* bad : {R"([{"plan":"Pro"}])", R"([{"trade_no":5}])", R"([{"total_amount":"1"}])",
                          R"([{"status":"0"}])", R"([{"plan":{"onetime_price":"1"}}])", R"([{"plan":{"content":1}}])",
                          R"({"x":1})"}) {
    EXPECT_THROW(ordersFromJson(J(bad)), common::JsonReadError) << bad;
  }
}

TEST(OrderRecordsGates, GatesAndKinds) {
  auto orders = [](const char* text) { return ordersFromJson(J(text)); };
  EXPECT_EQ(planPurchaseGate(orders(R"([{"status":1,"type":1}])")), PlanPurchaseGate::blockedProcessing);
  // The whole list counts, not the first match: the pending dedicated order comes first, yet the
  // processing order after it still blocks.
  EXPECT_EQ(planPurchaseGate(orders(R"([{"status":0,"type":11},{"status":1,"type":11}])")),
            PlanPurchaseGate::blockedProcessing);
  EXPECT_EQ(planPurchaseGate(orders(R"([{"status":0,"type":11}])")), PlanPurchaseGate::askDedicated);
  EXPECT_EQ(planPurchaseGate(orders("[]")), PlanPurchaseGate::proceed);
  // Neither a plain pending order nor a dedicated order with status 3 holds up the purchase.
  EXPECT_EQ(planPurchaseGate(orders(R"([{"status":0,"type":1},{"status":3,"type":11}])")), PlanPurchaseGate::proceed);

  // Only pending orders that are neither deposits nor of type 11 are kept. Order e falls out
  // because it has no status, while f stays although it has no type.
  auto kept = plainPendingOrdersToCancel(orders(R"([
      {"trade_no":"a","status":0,"type":1,"period":"month_price"},
      {"trade_no":"b","status":0,"type":1,"period":"deposit"},
      {"trade_no":"c","status":0,"type":11,"period":"month_price"},
      {"trade_no":"d","status":0,"type":11,"period":"deposit"},
      {"trade_no":"e","type":1,"period":"month_price"},
      {"trade_no":"f","status":0,"period":"year_price"}])"));
  std::vector<std::string> trades;
  for (const auto& o : kept) trades.push_back(*o.tradeNo);
  EXPECT_EQ(trades, (std::vector<std::string>{"a", "f"}));

  struct KindCase {
    std::optional<std::int64_t> machine;
    std::optional<std::string> period;
    std::optional<std::int64_t> type;
    PaymentOrderKind want;
  };
  // The deposit period wins over a machine id, as the fifth row shows. For type 11 the machine id
  // decides between a renewal and a new order, and without type or period the kind falls back to
  // plan.
  const KindCase kinds[] = {
      {std::nullopt, "month_price", 11, PaymentOrderKind::dedicatedNew},
      {5, "month_price", 11, PaymentOrderKind::dedicatedRenew},
      {std::nullopt, "deposit", 1, PaymentOrderKind::deposit},
      {std::nullopt, "month_price", std::nullopt, PaymentOrderKind::plan},
      {5, "deposit", std::nullopt, PaymentOrderKind::deposit},
      {std::nullopt, std::nullopt, std::nullopt, PaymentOrderKind::plan},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(paymentKindFor(k.machine, k.period, k.type), k.want) << k.period.value_or("-") << k.type.value_or(-1);
  }

  struct MachineCase {
    const char* answer;
    std::optional<std::int64_t> want;
  };
  // The id may be text or a number: " 42 " is trimmed and 42.9 is cut to 42. Only a positive
  // result counts, "4x" is refused as a whole, and an answer of another shape gives none instead
  // of an error.
  const MachineCase machines[] = {
      {R"({"data":{"machine_id":"42"}})", 42},  {R"({"data":{"machine_id":42.9}})", 42},
      {R"({"data":{"machine_id":" 42 "}})", 42}, {R"({"data":{"machine_id":0}})", std::nullopt},
      {R"({"data":{"machine_id":-3}})", std::nullopt}, {R"({"data":[1]})", std::nullopt},
      {R"({"status":"success"})", std::nullopt}, {R"({"data":{"machine_id":"4x"}})", std::nullopt},
      {R"({"data":{"machine_id":true}})", std::nullopt},
  };
  for (const auto& m : machines) EXPECT_EQ(machineIdFromOrderDetail(J(m.answer)), m.want) << m.answer;
}

TEST(OrderRecordsBalance, Table) {
  // The amount is in yuan and the other numbers are in cents. applied and remainder describe what
  // the balance could cover, while due is what the gateway must collect.
  struct Case {
    double amountYuan;
    std::int64_t funds;
    bool useBalance, allow;
    std::int64_t applied, remainder, due;
    bool belowMin, canUse, gateway;
  };
  // The minimum is 200 cents. In the second row 3000 - 2900 leaves 100, too little for the
  // gateway, so the balance cannot be used and the full 3000 stays due. A remainder of 0 is not
  // below the minimum, since no gateway is needed. In the sixth row the balance is not allowed:
  // applied is still 3000, but so is due.
  const Case cases[] = {
      {30, 1000, true, true, 1000, 2000, 2000, false, true, true},
      {30, 2900, false, true, 2900, 100, 3000, true, false, true},
      {30, 3000, true, true, 3000, 0, 0, false, true, false},
      {30, 3500, true, true, 3000, 0, 0, false, true, false},
      {30, 0, false, true, 0, 3000, 3000, false, false, true},
      {30, 5000, false, false, 3000, 0, 3000, false, false, true},
      {10, 900, false, false, 900, 100, 1000, true, false, true},
  };
  for (const auto& c : cases) {
    BalancePayment b{yuanToCents(c.amountYuan), c.funds, 200, c.useBalance, c.allow};
    const std::string label = std::to_string(c.amountYuan) + "/" + std::to_string(c.funds);
    EXPECT_EQ(b.appliedCents(), c.applied) << label;
    EXPECT_EQ(b.remainderCents(), c.remainder) << label;
    EXPECT_EQ(b.amountDueCents(), c.due) << label;
    EXPECT_EQ(b.belowMinimum(), c.belowMin) << label;
    EXPECT_EQ(b.canUseBalance(), c.canUse) << label;
    EXPECT_EQ(b.gatewayRequired(), c.gateway) << label;
  }
  // In binary, 19.99 * 100 falls just short of 1999, so cutting instead of rounding would lose a
  // cent. Halves round away from zero, hence 1 and -1 below.
  EXPECT_EQ(yuanToCents(19.99), 1999);
  EXPECT_EQ(yuanToCents(0.005), 1);
  EXPECT_EQ(yuanToCents(-0.005), -1);
  EXPECT_EQ(roundCents(1000.5), 1001);
}

}  // namespace
}  // namespace zup::pannel
