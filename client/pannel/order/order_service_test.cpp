// The order, plan and checkout calls against the fake panel: bodies, headers, readers,
// the session-expiry wrapping and the minimum's fallbacks; the machine search's timing
// and the segment's restore race.
#include <gtest/gtest.h>

#include "client/pannel/order/order_flow_fixture.h"
#include "client/pannel/order/order_service.h"
#include "client/pannel/order/payment_order_kind.h"

namespace zup::pannel::ordertest {
namespace {

using testsupport::Drain;
using testsupport::Started;
using zup::testing::PanelAnswer;
using zup::testing::RunTask;

class OrderServiceCalls : public OrderFlowTest {};

TEST_F(OrderServiceCalls, CreateOrderSendsFiveKeys) {
  // Going through PurchaseService also covers its changed argument order: a swapped token and
  // period would show in the body and the header below.
  PurchaseService purchase(HttpService(context_), [this] { return token_; }, &handler_);
  Json plain = RunTask(purchase.createOrder(3, "month_price", kToken, std::nullopt, std::nullopt));
  Json coupon = RunTask(purchase.createOrder(3, "year_price", kToken, std::string("SAVE"), std::nullopt, true));
  Json deposit = RunTask(purchase.createOrder(0, "deposit", kToken, std::nullopt, 1500, false));
  auto sent = To("/api/v1/user/order/save");
  ASSERT_EQ(sent.size(), 3u);
  // The bodies are compared as text, so the order of the keys is pinned along with the values. The
  // first call leaves out the last argument, which shows that the balance is not deferred by
  // default.
  EXPECT_EQ(sent[0].body, R"({"plan_id":3,"period":"month_price","coupon_code":null,"deposit_amount":null,"defer_balance":false})");
  EXPECT_EQ(sent[1].body, R"({"plan_id":3,"period":"year_price","coupon_code":"SAVE","deposit_amount":null,"defer_balance":true})");
  EXPECT_EQ(sent[2].body, R"({"plan_id":0,"period":"deposit","coupon_code":null,"deposit_amount":1500,"defer_balance":false})");
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Authorization"), kToken);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(createdTradeNo(plain), "T1");
  // The fake shop numbers its orders in sequence, so the third one is T3.
  EXPECT_EQ(createdTradeNo(deposit), "T3");
  // Success with an empty trade number and a refusal that carries one both count as not created.
  EXPECT_EQ(createdTradeNo(Json::parse(R"({"status":"success","data":""})")), std::nullopt);
  EXPECT_EQ(createdTradeNo(Json::parse(R"({"status":"fail","data":"T9"})")), std::nullopt);
}

TEST_F(OrderServiceCalls, OrdersDetailCancelAndCoupon) {
  // The type is text with blanks around it, as the order reader allows, and must still be
  // recognised as 11 below. The second order belongs to another token and must not appear in the
  // list.
  shop_->addOrder(kToken, {{"trade_no", "A+B/1"}, {"status", 0}, {"type", " 11 "}, {"total_amount", 1990}});
  shop_->addOrder("other", {{"trade_no", "X"}, {"status", 0}});
  shop_->book().coupons["SAVE"] = {{"type", 2}, {"value", 20}, {"name", "Twenty"}};
  OrderService orders(HttpService(context_), &handler_);
  auto list = RunTask(orders.fetchUserOrders(kToken));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(isPendingDedicatedOrder(list[0]));
  EXPECT_EQ(list[0].totalAmount, 1990.0);

  RunTask(orders.getOrderDetails("A+B/1", kToken));
  auto detail = To("/api/v1/user/order/detail");
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0].target, "/api/v1/user/order/detail?trade_no=A+B/1");
  // The shared get() sends no content type, in contrast to the POST calls.
  EXPECT_FALSE(detail[0].header("Content-Type"));

  RunTask(orders.cancelOrder("A+B/1", kToken));
  EXPECT_EQ(To("/api/v1/user/order/cancel").at(0).body, R"({"trade_no":"A+B/1"})");
  Json checked = RunTask(orders.couponCheck(kToken, 3, "month_price", "SAVE"));
  EXPECT_EQ(To("/api/v1/user/coupon/check").at(0).body, R"({"plan_id":3,"period":"month_price","code":"SAVE"})");
  EXPECT_EQ(checked["data"]["name"], "Twenty");

  // The HTTP status is 200, so only the "status" field marks the refusal and the error must come
  // from fetchUserOrders itself.
  panel_->script("GET", "/api/v1/user/order/fetch", PanelAnswer::json(200, R"({"status":"fail","message":"x"})"));
  try {
    RunTask(orders.fetchUserOrders(kToken));
    ADD_FAILURE() << "a refused list must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to fetch user orders: x");
  }
  // The first order is valid and the second has text where the plan object belongs. The whole call
  // fails; there is no shortened list.
  panel_->script("GET", "/api/v1/user/order/fetch",
                 PanelAnswer::json(200, R"({"status":"success","data":[{"trade_no":"a"},{"plan":"Pro"}]})"));
  EXPECT_THROW(RunTask(orders.fetchUserOrders(kToken)), common::JsonReadError);
}

TEST_F(OrderServiceCalls, PlansAndTheSessionWrapping) {
  shop_->book().plans = Json::parse(R"([{"id":1,"name":"A","month_price":1500,"sort":2},{"id":2,"sort":1}])");
  PurchaseService purchase(HttpService(context_), [this] { return token_; }, &handler_);
  auto plans = RunTask(purchase.fetchPlanData());
  ASSERT_EQ(plans.size(), 2u);
  auto sent = To("/api/v1/user/plan/fetch");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), kToken);
  EXPECT_EQ(sent[0].header("app"), "client");

  // The token source reads token_ at the time of the call, so the same service notices the loss.
  // The request count stays at 1, which shows that the empty list was returned without asking the
  // panel.
  token_.reset();
  EXPECT_TRUE(RunTask(purchase.fetchPlanData()).empty());
  EXPECT_EQ(To("/api/v1/user/plan/fetch").size(), 1u);

  // Null data, missing data and a price in quotes must all raise an error, although the status
  // says success. An empty list here would look like a panel without plans.
  for (const char* body : {R"({"status":"success","data":null})", R"({"status":"success"})",
                           R"({"status":"success","data":[{"month_price":"1"}]})"}) {
    panel_->script("GET", "/api/v1/user/plan/fetch", PanelAnswer::json(200, body));
    EXPECT_ANY_THROW(RunTask(PlanService(HttpService(context_), &handler_).fetchPlanData(kToken))) << body;
  }

  // The order calls start the session's end on a 401; the checkout does not.
  panel_->revokeToken(kToken, 401);
  EXPECT_THROW(RunTask(OrderService(HttpService(context_), &handler_).fetchUserOrders(kToken)), ApiException);
  // The sign-out may finish after the failed call has returned, so the test waits for it instead
  // of checking at once.
  EXPECT_TRUE(panel_->waitFor([&] { return signOuts_ == 1; }));
  // From here on a sign-out adds 100, so one started by the checkout would stand out. The count is
  // taken only after the clock has moved and pending work is drained, so leftovers of the first
  // 401 are not blamed on the checkout.
  handler_.signOutHook = [this] { signOuts_ += 100; };
  clock_.advance(std::chrono::seconds(5));
  Drain();
  const int before = signOuts_;
  // The token is still revoked, so the checkout fails with the same exception type as the order
  // call, but the count must not change.
  EXPECT_THROW(RunTask(PaymentService(HttpService(context_)).submitOrder("T1", "1", kToken, false)), ApiException);
  Drain();
  EXPECT_EQ(signOuts_, before);
}

TEST_F(OrderServiceCalls, PaymentMinimumNeverFails) {
  // min is what the fake shop reports, with none for a missing key; status is the HTTP status of
  // the answer; want is in cents.
  struct Case {
    std::optional<Json> min;
    int status;
    std::int64_t want;
  };
  // The fraction in 12.9 is cut, while a text, a missing value and a failed request give the
  // default of 200. The last row has a valid 350 in the shop, which the error answer must hide.
  const Case cases[] = {
      {Json(350), 200, 350}, {Json(12.9), 200, 12}, {Json("300"), 200, 200}, {std::nullopt, 200, 200},
      {Json(350), 500, 200},
  };
  PaymentService payments{HttpService(context_)};
  for (const auto& c : cases) {
    shop_->book().minAmount = c.min;
    if (c.status != 200) panel_->script("GET", "/api/v1/user/comm/config", PanelAnswer::json(c.status, "{}"));
    EXPECT_EQ(RunTask(payments.getPaymentMinAmount(kToken)), c.want) << (c.min ? c.min->dump() : "none") << c.status;
  }
  shop_->book().methods = Json::parse(R"([{"id":1,"name":"Card"}])");
  EXPECT_EQ(RunTask(payments.getPaymentMethods(kToken)).size(), 1u);
  // An empty object has no entries either, but it must raise an error and not pass for an empty
  // list of methods.
  panel_->script("GET", "/api/v1/user/order/getPaymentMethod", PanelAnswer::json(200, R"({"data":{}})"));
  EXPECT_THROW(RunTask(payments.getPaymentMethods(kToken)), PanelTypeError);
}

// Pins the search for the machine of a paid order: up to five lookups, the first at once and the
// others two seconds apart. A lookup that throws is retried like one that finds nothing, and the
// first id found ends the search. Five failures give an empty result, not an error.
TEST(OrderMachineSearch, FiveAttemptsTwoSecondsApart) {
  struct Case {
    std::vector<std::optional<std::int64_t>> answers;  // none: yields none; -1: throws
    std::optional<std::int64_t> want;
    int calls;
  };
  const Case cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7}, 7, 5},
      {{-1, -1, -1, -1, -1}, std::nullopt, 5},
      {{3}, 3, 1},
      {{-1, 9}, 9, 2},
  };
  for (const auto& c : cases) {
    zup::testing::FakeClock clock;
    int calls = 0;
    // The lambda works on calls and c by reference, and the search uses the clock. All of them are
    // declared before run, so they outlive it.
    MachineLookup lookup = [&](std::string trade) -> QCoro::Task<std::optional<std::int64_t>> {
      EXPECT_EQ(trade, "T1");
      // The counter rises before at() can throw. A sixth lookup would therefore show in the count
      // below even if the search swallowed the exception.
      const std::optional<std::int64_t> a = c.answers.at(static_cast<std::size_t>(calls++));
      if (a == -1) throw std::runtime_error("detail failed");
      co_return a;
    };
    Started<std::optional<std::int64_t>> run(resolvePaidMachineId("T1", lookup, &clock));
    // The first lookup needs no wait, so five calls take four rounds, or 8 seconds of fake time.
    // Each round stops 1 ms short to prove that the next lookup has not started, then adds that
    // last millisecond.
    for (int i = 1; i < c.calls; ++i) {
      EXPECT_EQ(calls, i);
      clock.advance(std::chrono::milliseconds(1999));
      EXPECT_EQ(calls, i) << "waited less than 2 s";
      clock.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(calls, c.calls);
    // The outer value says that the task returned without an exception; the inner one is the
    // machine id, empty when the search gave up.
    EXPECT_EQ(run.outcome().value.value(), c.want);
    // A timer left here would mean that the search still waits after an early hit or after its
    // last attempt.
    EXPECT_EQ(clock.pendingTimers(), 0);
  }
}

class OrderSegment : public OrderFlowTest {};

// The saved segment is loaded in the background while build() answers at once with the shared one.
// A choice made before the loading ends must win over the saved value.
TEST_F(OrderSegment, RestoreLosesToAnEarlierChoice) {
  RunTask(prefs_->saveStringByKey(prefs::keys::purchaseSegment, "dedicated"));
  {
    PurchaseSegmentNotifier restored(prefs_.get());
    EXPECT_EQ(restored.build(), PurchaseSegment::shared);
    RunTask(restored.restored());
    EXPECT_EQ(restored.segment(), PurchaseSegment::dedicated);
  }
  {
    PurchaseSegmentNotifier chosen(prefs_.get());
    chosen.build();
    // Chosen while the store still holds "dedicated". If the restore ignored the choice, the
    // segment would turn to dedicated below.
    chosen.select(PurchaseSegment::shared);
    RunTask(chosen.restored());
    EXPECT_EQ(chosen.segment(), PurchaseSegment::shared);
    EXPECT_TRUE(chosen.userChose());
  }
  // The choice is saved without being awaited, so the store is polled. This also keeps a late save
  // from replacing "other" below, which would let the last check pass for the wrong reason.
  EXPECT_TRUE(panel_->waitFor([&] { return RunTask(prefs_->getStringByKey(prefs::keys::purchaseSegment)) == "shared"; }));
  RunTask(prefs_->saveStringByKey(prefs::keys::purchaseSegment, "other"));
  PurchaseSegmentNotifier unknown(prefs_.get());
  unknown.build();
  RunTask(unknown.restored());
  // A saved text that names no known segment leaves the shared default in place.
  EXPECT_EQ(unknown.segment(), PurchaseSegment::shared);
}

}  // namespace
}  // namespace zup::pannel::ordertest
