// The payment page's flow against the fake panel on the fake clock: the watcher, the
// methods and balance switch, the checkout's routing, and the follow-ups once paid.
#include <gtest/gtest.h>

#include "client/pannel/order/order_flow_fixture.h"
#include "client/pannel/order/purchase_payment.h"

namespace zup::pannel::ordertest {
namespace {

using testsupport::Drain;
using testsupport::Started;
using zup::testing::PanelAnswer;
using zup::testing::RunTask;

// The tests count polls and follow-up rounds by how many requests the fake panel got under these
// two paths.
constexpr const char* kDetail = "/api/v1/user/order/detail";
constexpr const char* kSubscribe = "/api/v1/user/getSubscribe";

// Builds payment pages and records what they emit, so a test can check which signals came and how
// often. Page(), Funds() and RunAttempts() each wait for the fake panel's answer before they
// return, which keeps the steps of a test in a fixed order.
class PaymentFlow : public OrderFlowTest {
 protected:
  // The page takes its trade number from trade_, so a test that needs another order must set
  // trade_ before this call. The amount is in whole currency units while the funds are in cents:
  // 30 here is 3000 there.
  std::unique_ptr<PurchasePaymentModel> Page(double amount, PaymentOrderKind kind = PaymentOrderKind::plan,
                                             std::optional<std::int64_t> machine = std::nullopt) {
    auto page = std::make_unique<PurchasePaymentModel>(
        PaymentPageArgs{.tradeNo = trade_, .amount = amount, .name = "Plan purchase: Pro", .kind = kind, .machineId = machine},
        env_);
    // The connections come before start(), so a signal sent while the page starts is recorded too.
    QObject::connect(page.get(), &PurchasePaymentModel::finishedToFirstPage,
                     [this](const QString& key) { finished_.push_back(key.toStdString()); });
    QObject::connect(page.get(), &PurchasePaymentModel::openPaymentWebView,
                     [this](const QString& url) { webViews_.push_back(url.toStdString()); });
    QObject::connect(page.get(), &PurchasePaymentModel::dismissPaymentWebView, [this] { ++dismissed_; });
    page->start();
    // Returns only once the methods have loaded. EXPECT is used because a gtest ASSERT needs a
    // function that returns void.
    EXPECT_TRUE(panel_->waitFor([&] { return !page->loadingMethods(); }));
    return page;
  }
  // Changes the balance on the panel's side, then fetches the user info so that the client sees it
  // as well. Both values are in cents.
  void Funds(double balance, double commission = 0) {
    shop_->setFunds(kToken, balance, commission);
    RunTask(userInfo_->fetchUserInfo());
  }
  // Runs the follow-up's waits: each attempt's delay, then its request's answer.
  void RunAttempts(PurchasePaymentModel& page, int attempts, const std::function<void(int)>& beforeAnswer = {}) {
    // The wait doubles with each attempt: 400, 800, 1600, 3200, 6400 and 12800 ms for six
    // attempts.
    common::Milliseconds delay(400);
    for (int k = 1; k <= attempts; ++k) {
      // The clock may move only once attempt k is announced, so that the advance falls into that
      // attempt's own wait. A failed ASSERT leaves this helper only; the calling test goes on.
      ASSERT_TRUE(panel_->waitFor([&] { return page.syncAttempt() == k; })) << k;
      // Runs before the clock moves, so a changed panel answer is in place for exactly attempt k.
      if (beforeAnswer) beforeAnswer(k);
      // Counted afresh each round, so fetches made before the follow-up don't satisfy the wait
      // below.
      const int before = static_cast<int>(To(kSubscribe).size());
      clock_.advance(delay);
      ASSERT_TRUE(panel_->waitForRequests(kSubscribe, before + 1)) << k;
      delay *= 2;
    }
  }

  std::string trade_ = "T1";
  std::vector<std::string> finished_, webViews_;
  int dismissed_ = 0;
};

// With a tick every 5 s, ticks 1 to 239 each send one request. Tick 240 falls at 240 * 5 = 1200 s,
// the twenty minutes, and reports the limit instead of polling.
TEST_F(PaymentFlow, WatcherPollsEveryFiveSecondsForTwentyMinutes) {
  shop_->addOrder(kToken, {{"trade_no", "T1"}, {"status", 0}});
  int limits = 0, paid = 0, cancelled = 0;
  OrderService detail(HttpService(context_), &handler_);
  OrderPaymentWatcher watcher({.fetcher = [detail](std::string t, std::string k) mutable -> QCoro::Task<Json> {
                                 // The lambda is a coroutine, so it reaches `detail` through the
                                 // closure, which must still exist while a poll is running.
                                 co_return co_await detail.getOrderDetails(std::move(t), std::move(k));
                               },
                               .clock = &clock_});
  watcher.start(kToken, [&] { ++cancelled; }, [&] { ++paid; }, [&] { ++limits; }, "T1");
  for (int n = 1; n <= 239; ++n) {
    clock_.advance(std::chrono::seconds(5));
    ASSERT_TRUE(panel_->waitForRequests(kDetail, n)) << n;
    // The request's arrival is not enough: a tick that comes while the watcher is busy is skipped,
    // and the count would then fall short of 239.
    ASSERT_TRUE(panel_->waitFor([&] { return !watcher.busy(); })) << n;
    if (n == 3) shop_->order("T1")->operator[]("status") = 4;  // credited: goes on
  }
  EXPECT_EQ(limits, 0);
  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(limits, 1);
  EXPECT_TRUE(watcher.stopped());
  // Five more minutes would hold 60 ticks, so an unchanged count of 239 shows that the watch has
  // really ended.
  clock_.advance(std::chrono::minutes(5));
  Drain();
  EXPECT_EQ(To(kDetail).size(), 239u);
  EXPECT_EQ(paid + cancelled, 0);

  // An answer that arrives after a stop is dropped, though it says paid.
  shop_->order("T1")->operator[]("status") = 3;
  // The held answer keeps the poll in flight until release(), which leaves room for stop() in
  // between.
  panel_->script("GET", kDetail, PanelAnswer{.status = 200, .body = R"({"status":"success","data":{"status":3}})", .hold = true});
  watcher.start(kToken, [&] { ++cancelled; }, [&] { ++paid; }, [&] { ++limits; }, "T1");
  clock_.advance(std::chrono::seconds(5));
  // Makes sure the poll is under way before the stop; otherwise there would be no late answer to
  // drop.
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  watcher.stop();
  panel_->release();
  // Waits until the late answer has been dealt with. Checking `paid` earlier would pass even if
  // the answer were still to be counted.
  ASSERT_TRUE(panel_->waitFor([&] { return !watcher.busy(); }));
  EXPECT_EQ(paid, 0);
  // A new watch sees the paid order.
  watcher.start(kToken, [&] { ++cancelled; }, [&] { ++paid; }, [&] { ++limits; }, "T1");
  // One paid answer is enough: it calls the paid callback and stops the watcher.
  clock_.advance(std::chrono::seconds(5));
  EXPECT_TRUE(panel_->waitFor([&] { return paid == 1; }));
  EXPECT_TRUE(watcher.stopped());
}

TEST_F(PaymentFlow, MethodsAndTheBalanceSwitch) {
  // Two of the four entries are dropped: one has its id as text, the other has a number for a
  // name. "Card" stays although it has no icon or payment field.
  shop_->book().methods = Json::parse(R"([{"id":1,"name":"Alipay","payment":"alipay","icon":"https://x/a.svg","extra":1},
      {"id":"2","name":"Bad id"},{"id":3,"name":5},{"id":4,"name":"Card"}])");
  shop_->book().minAmount = 100;
  // The order costs 3000 cents, so 2900 leave 100, exactly the gateway minimum, and the switch is
  // still allowed.
  Funds(2900);
  auto page = Page(30);
  ASSERT_EQ(page->methods().size(), 2);
  EXPECT_EQ(page->methods()[0].toMap().value("icon").toString(), "https://x/a.svg");
  // The minimum arrives separately from the methods that Page() waits for, so it needs its own
  // wait.
  EXPECT_TRUE(panel_->waitFor([&] { return page->gatewayMinimum() == 100; }));
  EXPECT_TRUE(page->canUseBalance());
  page->setUseBalance(true);
  EXPECT_EQ(page->amountDueCentsReal(), 100);
  // The minimum rises above the remainder: the switch goes off.
  shop_->book().minAmount = 200;
  auto again = Page(30);
  again->setUseBalance(true);
  // The remainder is still 3000 - 2900 = 100, now below the minimum of 200, so the balance can't
  // be used for a part of the price.
  EXPECT_TRUE(panel_->waitFor([&] { return again->gatewayMinimum() == 200; }));
  EXPECT_FALSE(again->useBalance());
  EXPECT_TRUE(again->belowMinimum());
  // So does a change of the funds.
  page->selectMethod(4);
  // The first page is still open and reacts to the new user info without a call of its own.
  Funds(0);
  EXPECT_FALSE(page->useBalance());
  // The chosen method disappears: the selection is cleared and paying asks for one.
  shop_->book().methods = Json::parse(R"([{"id":1,"name":"Alipay"}])");
  // The new list lacks method 4, which was selected, so the selection falls back to -1.
  RunTask(page->fetchPaymentMethods());
  EXPECT_EQ(page->selectedMethodId(), -1);
  RunTask(page->submitPayment());
  EXPECT_EQ(notices_.back(), "paymentSelectMethodHint");
  // The missing selection is noticed before anything is sent to the panel.
  EXPECT_TRUE(To("/api/v1/user/order/checkout").empty());
}

// Drives submitPayment() through refused replies, a panel error and an outside payment, then
// follows the last one until the watcher sees the order paid.
TEST_F(PaymentFlow, CheckoutRouting) {
  shop_->book().methods = Json::parse(R"([{"id":1,"name":"Alipay"}])");
  trade_ = shop_->addOrder(kToken, {{"status", 0}, {"period", "month_price"}});
  ServeSubscription(R"({"plan_id":1,"token":"s1"})");
  RunTask(subscription_->fetchSubscription());

  // Checkout replies that carry no usable payment: each is refused with the failure notice.
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"type 0", R"({"type":0,"data":"x"})"},
      {"type -1 without true", R"({"type":-1,"data":false})"},
      {"type 1 empty", R"({"type":1,"data":""})"},
      {"no data", R"({"type":1})"},
      {"ftp address", R"({"type":1,"data":"ftp://pay.example/x"})"},
      {"script address", R"x({"type":1,"data":"javascript:alert(1)"})x"},
  };
  for (const auto& c : cases) {
    // Each case gets a new page, so no state of an earlier submission carries over.
    auto page = Page(15);
    page->selectMethod(1);
    panel_->script("POST", "/api/v1/user/order/checkout", PanelAnswer::json(200, c.reply));
    RunTask(page->submitPayment());
    EXPECT_EQ(notices_.back(), "paymentSubmitFailed") << c.name;
    EXPECT_FALSE(page->awaitingOutsidePayment()) << c.name;
    // No refused address may reach the browser. The check for exactly one opened address further
    // down relies on this too.
    EXPECT_TRUE(opened_.empty()) << c.name;
  }
  panel_->script("POST", "/api/v1/user/order/checkout", PanelAnswer::json(500, R"({"message":"Gateway down"})"));
  {
    auto page = Page(15);
    page->selectMethod(1);
    RunTask(page->submitPayment());
    // When the panel sends a message with its error, that text is shown instead of the general
    // failure notice.
    EXPECT_EQ(notices_.back(), "text:Gateway down");
  }

  // An outside payment: the address goes to the system browser, the watcher follows the order.
  shop_->book().checkout = testing::FakeShop::Checkout::outside;
  auto page = Page(15);
  page->selectMethod(1);
  RunTask(page->submitPayment());
  auto sent = To("/api/v1/user/order/checkout");
  // The method id goes out as text, "1", though the method list holds it as a number.
  EXPECT_EQ(BodyOf(sent.back()), Json::parse(R"({"trade_no":")" + trade_ + R"(","method":"1","use_balance":false})"));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], shop_->paymentUrl(trade_));
  // The same address is also offered to the payment web view.
  EXPECT_EQ(webViews_, opened_);
  EXPECT_TRUE(page->awaitingOutsidePayment());
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(panel_->waitForRequests(kDetail, 1));
  // The order turns paid only after the first poll has reached the panel, so it is the watcher
  // that has to discover the change.
  shop_->order(trade_)->operator[]("status") = 3;
  // A tick that comes while the first poll's answer is on its way is skipped: tick on.
  for (int i = 0; i < 20 && !page->syncDialogOpen(); ++i) {
    // Each round moves one poll interval and then gives the answer time to arrive; 20 rounds bound
    // the loop if the dialog never opens.
    clock_.advance(std::chrono::seconds(5));
    panel_->waitFor([&] { return page->syncDialogOpen(); }, 500);
  }
  ASSERT_TRUE(page->syncDialogOpen());
  // Finding the order paid closes the web view, once.
  EXPECT_EQ(dismissed_, 1);
  EXPECT_TRUE(page->handled());
  // The outside page's own report changes nothing now.
  page->reportPaid();
  clock_.advance(std::chrono::minutes(30));
  page->close();
}

TEST_F(PaymentFlow, BalanceCoversTheOrder) {
  // Balance and commission count together: 2000 + 1000 = 3000 cents cover the price of 30 in full,
  // so no gateway is needed.
  Funds(2000, 1000);
  ServeSubscription(R"({"plan_id":1,"token":"s1"})");
  RunTask(subscription_->fetchSubscription());
  auto page = Page(30);
  page->setUseBalance(true);
  EXPECT_FALSE(page->gatewayRequired());
  // Funds() has already fetched the user info, so the refresh after paying is measured from this
  // count.
  const int infoBefore = static_cast<int>(To("/api/v1/user/info").size());
  RunTask(page->submitPayment());
  // With nothing left for a gateway, the method is sent as "0" and no method has to be selected.
  EXPECT_EQ(BodyOf(To("/api/v1/user/order/checkout").back()),
            Json::parse(R"({"trade_no":"T1","method":"0","use_balance":true})"));
  EXPECT_TRUE(panel_->waitForRequests("/api/v1/user/info", infoBefore + 1));
  EXPECT_TRUE(page->syncDialogOpen());  // type -1: the follow-up runs
  // The plan changes from 1 to 2 after the payment, and the first attempt finds the difference
  // from the subscription fetched earlier.
  ServeSubscription(R"({"plan_id":2,"token":"s1"})");
  RunAttempts(*page, 1);
  ASSERT_TRUE(panel_->waitFor([&] { return !finished_.empty(); }));
  EXPECT_EQ(finished_, (std::vector<std::string>{"paymentPlanApplied"}));
}

// Plan, expiry and traffic stay equal throughout; only the token moves from s1 to s2, in time for
// the second attempt. That alone must count as the purchase taking effect.
TEST_F(PaymentFlow, FollowUpTokenOnlyChangeActivates) {
  ServeSubscription(R"({"plan_id":1,"token":"s1","expired_at":100,"transfer_enable":5})");
  RunTask(subscription_->fetchSubscription());
  auto page = Page(15);
  // Started lets the follow-up run beside the test, which has to move the clock for it to get on.
  Started<void> run(page->onPaymentSuccess());
  ServeSubscription(R"({"plan_id":1,"token":"s1","expired_at":100,"transfer_enable":5})");
  RunAttempts(*page, 2, [&](int k) {
    if (k == 2) ServeSubscription(R"({"plan_id":1,"token":"s2","expired_at":100,"transfer_enable":5})");
  });
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(finished_, (std::vector<std::string>{"paymentPlanApplied"}));
  EXPECT_FALSE(page->syncDialogOpen());
  EXPECT_TRUE(panel_->waitFor([&] { return controller_.replaced == std::vector<std::string>{"s2"}; }));
  // Handled once per page.
  Started<void> second(page->onPaymentSuccess());
  // The clock isn't moved here, so the second call has to end without any waits and without
  // another finish signal.
  ASSERT_TRUE(second.finish());
  EXPECT_EQ(finished_.size(), 1u);
}

TEST_F(PaymentFlow, FollowUpTimesOutAndRefetchesLater) {
  ServeSubscription(R"({"plan_id":1,"token":"s1"})");
  RunTask(subscription_->fetchSubscription());
  // Set after the first fetch, so the page knows the old subscription while every attempt meets a
  // server error.
  subscriptionStatus_ = 500;
  auto page = Page(15);
  Started<void> run(page->onPaymentSuccess());
  // The six waits add up to 400 * 63 = 25200 ms, after which the follow-up gives up.
  RunAttempts(*page, 6);
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(To(kSubscribe).size(), 7u);  // the first fetch and six attempts
  EXPECT_EQ(finished_, (std::vector<std::string>{"paymentSyncTimeout"}));
  EXPECT_TRUE(controller_.replaced.empty());
  // The page goes; the refetches belong to no page.
  page.reset();
  // The later refetches come 30 s after the timeout and a further 60 s on. Each is awaited before
  // the clock moves again, and ten more minutes bring no third.
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(panel_->waitForRequests(kSubscribe, 8));
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(panel_->waitForRequests(kSubscribe, 9));
  clock_.advance(std::chrono::minutes(10));
  Drain();
  EXPECT_EQ(To(kSubscribe).size(), 9u);
}

// The third wait lasts 400 * 4 = 1600 ms. The cancel falls inside it, so the third request is
// never sent and the total stays at the first fetch plus two attempts.
TEST_F(PaymentFlow, FollowUpCancelledInTheThirdWait) {
  ServeSubscription(R"({"plan_id":1,"token":"s1"})");
  RunTask(subscription_->fetchSubscription());
  auto page = Page(15);
  Started<void> run(page->onPaymentSuccess());
  RunAttempts(*page, 2);
  ASSERT_TRUE(panel_->waitFor([&] { return page->syncAttempt() == 3; }));
  page->cancelSync();
  // Lets the pending wait run out so that the follow-up can end.
  clock_.advance(std::chrono::milliseconds(1600));
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(finished_, (std::vector<std::string>{"paymentSyncCancelled"}));
  clock_.advance(std::chrono::minutes(5));
  Drain();
  EXPECT_EQ(To(kSubscribe).size(), 3u);
}

// A top-up is followed through the user's funds, not the subscription, so the subscription count
// stays at the one fetch made here. RunAttempts() waits for subscription requests and can't be
// used.
TEST_F(PaymentFlow, PaidTopUpEndsWithTheCreditedNotice) {
  ServeSubscription(R"({"plan_id":1,"token":"s1"})");
  RunTask(subscription_->fetchSubscription());
  Funds(500);
  auto page = Page(10, PaymentOrderKind::deposit);
  // A top-up can't be paid from the balance, even though there are funds.
  EXPECT_FALSE(page->canUseBalance());
  Started<void> run(page->onPaymentSuccess());
  ASSERT_TRUE(panel_->waitFor([&] { return page->syncAttempt() == 1; }));
  clock_.advance(std::chrono::milliseconds(400));
  ASSERT_TRUE(panel_->waitFor([&] { return page->syncAttempt() == 2; }));
  // Changes only the panel's side, without Funds(), so the follow-up must fetch the new balance
  // itself: 500 + 1000 cents for the top-up of 10.
  shop_->setFunds(kToken, 1500);
  clock_.advance(std::chrono::milliseconds(800));
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(finished_, (std::vector<std::string>{"paymentDepositApplied"}));
  EXPECT_EQ(To(kSubscribe).size(), 1u);
}

// Checks the calls that each kind of dedicated order makes on the machine list. An active machine
// is opened at once, an expired or newly named one is watched first, and a new order whose detail
// names no machine ends in a watch for a machine other than the known ones.
TEST_F(PaymentFlow, DedicatedFollowUps) {
  struct Case {
    const char* name;
    PaymentOrderKind kind;
    std::optional<std::int64_t> machine;
    std::optional<std::string> detailMachine;
    std::vector<DedicatedMachine> before;
    std::vector<std::string> calls;
    int waits;  // the machine search's 2 s waits
  };
  const DedicatedMachine active{5, DedicatedStatus::active, {}};
  const DedicatedMachine expired{5, DedicatedStatus::blocked, {DedicatedBlockReason::expired}};
  const Case cases[] = {
      {"renew active", PaymentOrderKind::dedicatedRenew, 5, std::nullopt, {active}, {"refresh(force)", "open(5)"}, 0},
      {"renew expired", PaymentOrderKind::dedicatedRenew, 5, std::nullopt, {expired},
       {"refresh(force)", "watch(5)", "open(5)"}, 0},
      {"new named", PaymentOrderKind::dedicatedNew, std::nullopt, std::string("42"), {active},
       {"refresh(force)", "watch(42)", "open(42)"}, 0},
      {"new unnamed", PaymentOrderKind::dedicatedNew, std::nullopt, std::nullopt, {active},
       {"refresh(force)", "watchProvisioning(1)", "watchForNewMachine(5)"}, 4},
  };
  for (const auto& c : cases) {
    dedicated_.list = c.before;
    dedicated_.calls.clear();
    controller_.pages.clear();
    finished_.clear();
    trade_ = shop_->addOrder(kToken, {{"status", 0}, {"type", 11}});
    // The id is stored as text, and the expected calls show that "42" is read as machine 42.
    if (c.detailMachine) shop_->book().machineIds[trade_] = nlohmann::json(*c.detailMachine);
    auto page = Page(20, c.kind, c.machine);
    // The known ids come from the list as it was when the page was made, so a machine added later
    // can be told apart.
    EXPECT_EQ(page->knownMachineIds(), (std::set<std::int64_t>{5})) << c.name;
    // Starts from the other segment, so the check below proves that the follow-up switched it.
    segment_->select(PurchaseSegment::shared);
    Started<void> run(page->onPaymentSuccess());
    // The machine search asks the detail up to five times; the clock moves it on.
    const auto base = To(kDetail).size();
    for (int guard = 0; guard < 200 && !run.ready(); ++guard) {
      panel_->waitFor([&] { return run.ready(); }, 40);
      // One step equals the search's 2 s wait, so four waits give at most five detail requests.
      clock_.advance(std::chrono::seconds(2));
    }
    if (c.kind == PaymentOrderKind::dedicatedNew) {
      // A search that succeeds at once asks once (0 + 1); one that never succeeds asks five times
      // (4 + 1).
      EXPECT_EQ(To(kDetail).size() - base, static_cast<std::size_t>(c.waits + 1)) << c.name;
    }
    ASSERT_TRUE(run.finish()) << c.name;
    EXPECT_EQ(dedicated_.calls, c.calls) << c.name;
    EXPECT_EQ(controller_.pages, (std::vector<enums::PageLabel>{enums::PageLabel::purchase})) << c.name;
    EXPECT_EQ(segment_->segment(), PurchaseSegment::dedicated) << c.name;
    EXPECT_EQ(finished_, (std::vector<std::string>{""})) << c.name;
  }
}

}  // namespace
}  // namespace zup::pannel::ordertest
