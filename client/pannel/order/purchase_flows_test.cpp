// The plan purchase page's summary, coupon and gates, the kept order list across
// accounts, the refused cancellation and payOrder, against the fake panel.
#include <gtest/gtest.h>

#include "client/pannel/order/order_flow_fixture.h"
#include "client/pannel/order/purchase_flows.h"

namespace zup::pannel::ordertest {
namespace {

using zup::testing::RunTask;

// Stands in for the pages and dialogs: it records what would open and completes at once, so a
// purchase run never waits for a user. An unset `answer` acts like a dialog closed without a
// choice.
class RecordingNavigation : public PurchaseNavigation {
 public:
  void pushPayment(PaymentPageArgs args) override { payments.push_back(args); }
  QCoro::Task<void> pushPaymentAndWait(PaymentPageArgs args) override {
    payments.push_back(args);
    co_return;
  }
  QCoro::Task<void> pushOrderRecordsAndWait() override {
    ++records;
    co_return;
  }
  QCoro::Task<void> showProcessingDialog() override {
    ++processing;
    co_return;
  }
  QCoro::Task<std::optional<std::string>> askPendingDedicated() override {
    ++asked;
    std::optional<std::string> copy = answer;  // GCC 12 moves from a member named in co_return
    co_return copy;
  }
  std::vector<PaymentPageArgs> payments;
  int records = 0, processing = 0, asked = 0;
  std::optional<std::string> answer;
};

// Runs paymentSummary over valid, oversized, unknown and malformed coupons. The row without a
// price keeps its discount of 5 cents, while its payable of -0.05 is raised to 0.
TEST(OrderSummary, Table) {
  struct Case {
    std::optional<double> price;
    const char* coupon;
    double discount, payable;
  };
  const Case cases[] = {
      {10000, R"({"type":2,"value":20})", 2000, 80},   {10000, R"({"type":1,"value":15000})", 15000, 0},
      {10000, R"({"type":3,"value":20})", 0, 100},     {10000, R"({"type":2,"value":"20"})", 0, 100},
      {10000, R"({"type":2})", 0, 100},                {std::nullopt, R"({"type":1,"value":5})", 5, 0},
      {1500, nullptr, 0, 15},
  };
  for (const auto& c : cases) {
    std::optional<Json> coupon;
    // A null text leaves the optional empty, which is the case of no coupon and differs from a
    // coupon with unusable fields.
    if (c.coupon) coupon = Json::parse(c.coupon);
    PaymentSummary s = paymentSummary(c.price, coupon);
    EXPECT_EQ(s.discountCents, c.discount) << (c.coupon ? c.coupon : "none");
    EXPECT_EQ(s.payableYuan, c.payable) << (c.coupon ? c.coupon : "none");
  }
}

class PurchaseFlows : public OrderFlowTest {
 protected:
  // Carries both prices, so the model preselects the yearly one: 10000 cents, or 100 yuan.
  Plan YearlyPlan() { return Plan::fromJson(Json::parse(R"({"id":3,"name":"Pro","month_price":1500,"year_price":10000})")); }
  // Reads the cancel requests sent, not the state of the orders, so a cancellation that the panel
  // refused is listed too.
  std::vector<std::string> Cancelled() {
    std::vector<std::string> out;
    for (const auto& r : To("/api/v1/user/order/cancel")) out.push_back(BodyOf(r)["trade_no"].get<std::string>());
    return out;
  }
  RecordingNavigation nav_;
};

// One page, shop and navigation serve all steps, so the counts add up and each step depends on the
// order states left by the one before. Moving a step changes what later ones see.
TEST_F(PurchaseFlows, GatesWithTheirCancellations) {
  shop_->addOrder(kToken, {{"trade_no", "plan"}, {"status", 0}, {"type", 1}, {"period", "month_price"}});
  // A pending top-up must survive the purchase; only "plan" appears among the cancellations.
  shop_->addOrder(kToken, {{"trade_no", "topup"}, {"status", 0}, {"type", 9}, {"period", "deposit"}});
  PurchaseDetailModel page(YearlyPlan(), env_, &nav_);
  EXPECT_EQ(page.period(), "year_price");
  RunTask(page.purchase());
  EXPECT_EQ(Cancelled(), (std::vector<std::string>{"plan"}));
  ASSERT_EQ(nav_.payments.size(), 1u);
  EXPECT_EQ(nav_.payments[0].amount, 100);
  EXPECT_EQ(nav_.payments[0].nameKey, "planDetailOrderDescription");
  EXPECT_EQ(BodyOf(To("/api/v1/user/order/save").back())["defer_balance"], true);
  // The model is ready again after a finished run, which the later steps on the same page need.
  EXPECT_FALSE(page.busy());

  // Being provisioned: the dialog, nothing cancelled or created.
  shop_->addOrder(kToken, {{"trade_no", "busy"}, {"status", 1}, {"type", 11}});
  RunTask(page.purchase());
  EXPECT_EQ(nav_.processing, 1);
  EXPECT_EQ(To("/api/v1/user/order/save").size(), 1u);
  // Another status takes this order out of the processing gate; otherwise the following steps
  // would stop at the dialog again.
  shop_->order("busy")->operator[]("status") = 3;

  // Two unpaid dedicated orders, cancel and continue: the second cancellation is refused.
  shop_->addOrder(kToken, {{"trade_no", "d1"}, {"status", 0}, {"type", 11}});
  shop_->addOrder(kToken, {{"trade_no", "d2"}, {"status", 0}, {"type", 11}});
  shop_->book().refusedCancels["d2"] = "Order is being paid";
  nav_.answer = "cancelContinue";
  RunTask(page.purchase());
  // The list still holds "plan" from the first run. "d2" is in it because its request was sent,
  // although it was refused.
  EXPECT_EQ(Cancelled(), (std::vector<std::string>{"plan", "d1", "d2"}));
  EXPECT_EQ(shop_->order("d1")->at("status"), 2);
  EXPECT_EQ(notices_.back(), "text:Order is being paid");
  // Still the single order from the first run: one refused cancellation is enough to prevent a new
  // one.
  EXPECT_EQ(To("/api/v1/user/order/save").size(), 1u);

  // Pay now with two pending dedicated orders: the order records.
  shop_->book().refusedCancels.clear();
  // Puts d1 back to unpaid, so that two dedicated orders are pending and the records page is the
  // expected target.
  shop_->order("d1")->operator[]("status") = 0;
  nav_.answer = "goPay";
  RunTask(page.purchase());
  EXPECT_EQ(nav_.records, 1);
  // With one, its payment page, and no plan order after.
  shop_->order("d1")->operator[]("status") = 2;
  shop_->book().machineIds["d2"] = 42;
  RunTask(page.purchase());
  ASSERT_EQ(nav_.payments.size(), 2u);
  // The detail now names machine 42, which turns the payment into a renewal and carries the id
  // along.
  EXPECT_EQ(nav_.payments[1].kind, PaymentOrderKind::dedicatedRenew);
  EXPECT_EQ(nav_.payments[1].machineId, 42);
  // The order has no plan name, so the page gets the general key for dedicated orders.
  EXPECT_EQ(nav_.payments[1].nameKey, "orderTypeDedicated");
  EXPECT_EQ(To("/api/v1/user/order/save").size(), 1u);
}

// Checks that the code sent with an order follows the held coupon and not the text in the field.
TEST_F(PurchaseFlows, TheCouponCodeGoesOnlyWhileHeld) {
  shop_->book().coupons["SAVE20"] = {{"type", 2}, {"value", 20}, {"name", "Twenty"}};
  PurchaseDetailModel page(YearlyPlan(), env_, &nav_);
  auto lastCode = [&] { return BodyOf(To("/api/v1/user/order/save").back())["coupon_code"]; };

  // The blanks around the code show that it is trimmed before it is checked; "SAVE20" is what the
  // order carries below.
  page.setCouponText(" SAVE20 ");
  RunTask(page.verifyCoupon());
  EXPECT_EQ(notices_.back(), "planDetailCouponSuccess|Twenty");
  EXPECT_EQ(page.summary().payableYuan, 80);
  RunTask(page.purchase());
  EXPECT_EQ(lastCode(), "SAVE20");
  EXPECT_EQ(nav_.payments.back().amount, 80);

  page.choosePeriod("month_price");  // drops the coupon, keeps the text
  EXPECT_EQ(page.couponText(), " SAVE20 ");
  RunTask(page.purchase());
  EXPECT_TRUE(lastCode().is_null());
  // The monthly price without the discount: 1500 / 100 = 15.
  EXPECT_EQ(nav_.payments.back().amount, 15);

  // Here the code is typed but never verified, so the order must go without it.
  PurchaseDetailModel unverified(YearlyPlan(), env_, &nav_);
  unverified.setCouponText("SAVE20");
  RunTask(unverified.purchase());
  EXPECT_TRUE(lastCode().is_null());

  page.setCouponText("NOPE");
  RunTask(page.verifyCoupon());
  EXPECT_EQ(notices_.back(), "planDetailCouponInvalid");
  // Empty text stops before a request, hence a different notice from that for an unknown code.
  page.setCouponText("");
  RunTask(page.verifyCoupon());
  EXPECT_EQ(notices_.back(), "planDetailEnterCoupon");

  // Without a yearly price nothing is preselected, so buying has to ask for a period first.
  PurchaseDetailModel monthly(Plan::fromJson(Json::parse(R"({"id":4,"month_price":1500})")), env_, &nav_);
  EXPECT_FALSE(monthly.canBuy());
  RunTask(monthly.purchase());
  EXPECT_EQ(notices_.back(), "planDetailSelectPeriodFirst");
}

TEST_F(PurchaseFlows, OrdersNeverCrossAccounts) {
  shop_->addAccount("acc-2", "b@zup.io");
  shop_->addOrder(kToken, {{"trade_no", "mine"}, {"status", 3}});
  shop_->addOrder("acc-2", {{"trade_no", "theirs"}, {"status", 3}});
  OrdersProvider provider(env_);
  RunTask(provider.refresh());
  ASSERT_EQ(provider.orders().size(), 1u);
  EXPECT_EQ(provider.orders()[0].tradeNo, "mine");
  // Only the token changes here; ensure() has to notice that the kept list belongs to the other
  // account.
  token_ = "acc-2";
  provider.ensure();
  // Empty before the new reply is there: refresh() clears the list ahead of its request.
  EXPECT_TRUE(provider.orders().empty());
  // ensure() starts a detached run with no task to wait on, so the test waits for the phase.
  ASSERT_TRUE(panel_->waitFor([&] { return provider.phase() == OrdersProvider::Phase::data; })) << static_cast<int>(provider.phase());
  EXPECT_EQ(provider.orders().at(0).tradeNo, "theirs");
  provider.clear();
  EXPECT_TRUE(provider.orders().empty());
  token_.reset();
  RunTask(provider.refresh());
  EXPECT_TRUE(provider.notLoggedIn());
  EXPECT_EQ(provider.phase(), OrdersProvider::Phase::error);
}

TEST_F(PurchaseFlows, LabelsRefusedCancelAndPayOrder) {
  auto order = [](const char* t) { return Order::fromJson(Json::parse(t)); };
  EXPECT_EQ(orderPlanLabel(order(R"({"period":"deposit"})")).key, "orderDeposit");
  // A plan name that is a number counts as no name.
  EXPECT_EQ(orderPlanLabel(order(R"({"period":"month_price","plan":{"name":5}})")).key, "orderUnknownPlan");
  EXPECT_EQ(orderPlanLabel(order(R"({"plan":{"name":"Pro"}})")).name, "Pro");

  shop_->addOrder(kToken, {{"trade_no", "A"}, {"status", 0}});
  // Refused without a reason: the call must still throw, but the text for the page is empty.
  shop_->book().refusedCancels["A"] = "";
  OrderService service(HttpService(context_), &handler_);
  try {
    RunTask(cancelOrderChecked(service, "A", kToken));
    ADD_FAILURE() << "a refused cancellation must fail";
  } catch (...) {
    EXPECT_EQ(cancelFailureText(std::current_exception()), "");  // the page shows orderCancelFailed
  }
  EXPECT_EQ(shop_->order("A")->at("status"), 0);

  auto shown = [] { return true; };
  shop_->addOrder(kToken, {{"trade_no", "D"}, {"status", 0}, {"type", 11}});
  // The id is given as text here, yet the payment page must receive the number 42.
  shop_->book().machineIds["D"] = "42";
  RunTask(payOrder(env_, &nav_, order(R"({"type":11,"total_amount":1990})"), "Tokyo", "D", shown));
  // Order "P" is not in the shop. That does not matter, because a plain order is opened without
  // asking for its detail.
  RunTask(payOrder(env_, &nav_, order(R"({"type":1})"), "Pro", "P", shown));
  ASSERT_EQ(nav_.payments.size(), 2u);
  EXPECT_EQ(nav_.payments[0].kind, PaymentOrderKind::dedicatedRenew);
  EXPECT_EQ(nav_.payments[0].machineId, 42);
  EXPECT_EQ(nav_.payments[0].amount, 19.9);
  EXPECT_EQ(nav_.payments[0].name, "Tokyo");
  EXPECT_EQ(nav_.payments[0].nameKey, "");
  EXPECT_EQ(nav_.payments[1].amount, 0);
  EXPECT_EQ(nav_.payments[1].nameKey, "orderPurchasePlan");
  token_.reset();
  RunTask(payOrder(env_, &nav_, order(R"({"type":11})"), "Tokyo", "D", shown));
  EXPECT_EQ(notices_.back(), "orderNoAccessToken");
  // Without a token the dedicated order gives a notice and no third payment page.
  EXPECT_EQ(nav_.payments.size(), 2u);
}

}  // namespace
}  // namespace zup::pannel::ordertest
