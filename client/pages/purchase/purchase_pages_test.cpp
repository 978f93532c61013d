// The purchase pages' C++ side against the fake shop: the plan list's rows, failure,
// header, pull-down guard and segment, the payment address check and the payment model the
// factory makes, the plan purchase page's model with its dialogs, and the recharge card
// page's model.
#include <QDateTime>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include "client/pages/purchase/plan_list_model.h"
#include "client/pages/purchase/plan_purchase_model.h"
#include "client/pages/purchase/purchase_pages.h"
#include "client/pages/purchase/recharge_card_model.h"
#include "client/pannel/order/order_flow_fixture.h"
#include "client/pannel/order/purchase_payment.h"
#include "client/testing/run_task.h"

namespace zup::purchase {
namespace {

using pannel::Json;
using zup::testing::PanelAnswer;
using zup::testing::RunTask;

// Puts the fixture's environment in place of the process's own, since the factory's models and the
// plan list take theirs from there and not from a constructor argument.
class PurchasePagesTest : public pannel::ordertest::OrderFlowTest {
 protected:
  void SetUp() override {
    OrderFlowTest::SetUp();
    saved_ = pannel::processOrderEnvironment();
    pannel::processOrderEnvironment() = env_;
  }
  void TearDown() override {
    // The saved environment returns before the base teardown, so the process's environment no
    // longer points at the fixture's objects while those are taken down.
    pannel::processOrderEnvironment() = saved_;
    OrderFlowTest::TearDown();
  }
  // Waits (bounded) until the list is no longer loading.
  static bool settle(const PlanListModel& model) {
    // Only loading() is watched here. A fetch may still run behind a list that already shows, so
    // tests that need the fetch finished wait for refreshing() as well.
    QDeadlineTimer deadline(10000);
    while (model.loading()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
  }
  pannel::OrderEnvironment saved_;
};

TEST_F(PurchasePagesTest, PlanListShowsThePlansOnSaleInOrder) {
  // The input order is the reverse of the expected one, so the result depends on sort. The
  // withdrawn plan has the lowest sort and would come first if sell were ignored.
  shop_->book().plans = Json::parse(R"([
    {"id":1,"name":"Later","show":true,"sell":true,"sort":2,"month_price":1500,"onetime_price":9900,"year_price":15000},
    {"id":2,"name":"First","show":true,"sell":true,"sort":1,"transfer_enable":50,"speed_limit":100,"device_limit":3},
    {"id":3,"name":"Withdrawn","show":true,"sell":false,"sort":0,"month_price":100}])");
  PlanListModel model;
  model.load();
  // No events have been processed since load(), so the flag must be set within the call itself.
  EXPECT_TRUE(model.loading());
  ASSERT_TRUE(settle(model));
  EXPECT_FALSE(model.failed());
  const QVariantList rows = model.plans();
  ASSERT_EQ(rows.size(), 2);
  const QVariantMap first = rows[0].toMap();
  EXPECT_EQ(first["name"].toString(), "First");
  // A plan on sale without a price still gets its row; only the flag tells the page.
  EXPECT_FALSE(first["hasPrice"].toBool());
  EXPECT_EQ(first["speedLimit"].toLongLong(), 100);
  EXPECT_EQ(first["deviceLimit"].toLongLong(), 3);
  const QVariantMap later = rows[1].toMap();
  // The lowest of 1500, 9900 and 15000 cents is the monthly price, 15.0 yuan.
  EXPECT_DOUBLE_EQ(later["lowestPrice"].toDouble(), 15.0);
  // The list's period order: one-time first, then month, then year; prices in yuan.
  const QVariantList prices = later["prices"].toList();
  // Periods the plan has no price for add no entry, so three prices make three entries.
  ASSERT_EQ(prices.size(), 3);
  EXPECT_EQ(prices[0].toMap()["key"].toString(), "onetime_price");
  EXPECT_DOUBLE_EQ(prices[0].toMap()["price"].toDouble(), 99.0);
  EXPECT_EQ(prices[1].toMap()["key"].toString(), "month_price");
  EXPECT_EQ(prices[2].toMap()["labelKey"].toString(), "periodYear");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(PurchasePagesTest, PlanListFailureIsShownAndNoticed) {
  // The scripted answer replaces the shop's for one request. With no cached plans to fall back on,
  // the failed list is empty; the cache test below covers the other case.
  panel_->script("GET", "/api/v1/user/plan/fetch", PanelAnswer::json(500, R"({"message":"down"})"));
  PlanListModel model;
  model.load();
  ASSERT_TRUE(settle(model));
  EXPECT_TRUE(model.failed());
  EXPECT_TRUE(model.plans().isEmpty());
  ASSERT_FALSE(notices_.empty());
  EXPECT_EQ(notices_.back(), "purchaseLoadFailed");
}

TEST_F(PurchasePagesTest, PaymentAddressesAndModels) {
  PurchasePages pages;
  struct Case {
    const char* url;
    bool accepted;
  };
  // Only the scheme decides between these addresses: script and file addresses are refused, and so
  // is an empty one.
  for (const Case& c : {Case{"https://pay.example.test/x?y=1", true}, Case{"http://pay.example.test/", true},
                        Case{"javascript:alert(1)", false}, Case{"file:///etc/passwd", false}, Case{"", false}}) {
    EXPECT_EQ(pages.isPaymentUrl(QString::fromUtf8(c.url)), c.accepted) << c.url;
  }
  // The models made below become children of this object and are deleted with it at the end of the
  // test.
  QObject owner;
  struct KindCase {
    const char* given;
    const char* made;
    bool balance;
  };
  // The unknown kind falls back to a plan order and so also allows paying by balance; among these
  // kinds only a deposit does not.
  for (const KindCase& k : {KindCase{"deposit", "deposit", false}, KindCase{"plan", "plan", true},
                            KindCase{"dedicatedNew", "dedicatedNew", true}, KindCase{"bogus", "plan", true}}) {
    QObject* made = pages.createPaymentModel("T9", 12.5, "Pro", QString::fromUtf8(k.given), &owner);
    auto* model = qobject_cast<pannel::PurchasePaymentModel*>(made);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->parent(), &owner);
    EXPECT_EQ(model->tradeNo(), "T9");
    EXPECT_DOUBLE_EQ(model->amount(), 12.5);
    EXPECT_EQ(model->kindName(), QString::fromUtf8(k.made)) << k.given;
    EXPECT_EQ(model->allowBalance(), k.balance) << k.given;
  }
}


TEST_F(PurchasePagesTest, PlanListSignedOutSendsNothingAndHeaderFollowsTheAccount) {
  shop_->book().plans = Json::parse(R"([{"id":1,"name":"Only","show":true,"sell":true,"month_price":100}])");
  // Without a token the model counts as signed out, so load() has to end with an empty list and no
  // request.
  token_.reset();
  PlanListModel model;
  model.load();
  ASSERT_TRUE(settle(model));
  EXPECT_FALSE(model.signedIn());
  EXPECT_TRUE(model.plans().isEmpty());
  EXPECT_TRUE(To("/api/v1/user/plan/fetch").empty());
  model.askSignIn();
  EXPECT_EQ(notices_.back(), "purchasePleaseLogin");

  // Signing in (the user information arrives) fetches the plans.
  token_ = std::string(kToken);
  RunTask(userInfo_->fetchUserInfo());
  // Nothing calls load() a second time: the model reacts to the account's notifier, and the events
  // are pumped until the plans have arrived.
  QDeadlineTimer deadline(10000);
  while (model.plans().isEmpty() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(model.plans().size(), 1);
  // Exactly one request shows that the signed-out load() sent none and that signing in did not
  // fetch twice.
  EXPECT_EQ(To("/api/v1/user/plan/fetch").size(), 1u);
  EXPECT_TRUE(model.signedIn());
  EXPECT_FALSE(model.hasSubscription());
  EXPECT_EQ(model.trafficText(), QStringLiteral("—"));
  EXPECT_EQ(model.expiryText(), "");  // no subscription, no expiry in the information

  // Used traffic is u plus d: 1073741824 + 536870912 = 1610612736 bytes, which is 1.5 GiB, out of
  // 107374182400 bytes, which is 100 GiB. An expired_at of 0 means no expiry.
  ServeSubscription(R"({"plan_id":3,"token":"sub","expired_at":0,"u":1073741824,"d":536870912,)"
                    R"("transfer_enable":107374182400,"plan":{"id":3,"name":"Pro"}})");
  RunTask(subscription_->fetchSubscription());
  EXPECT_TRUE(model.hasSubscription());
  EXPECT_EQ(model.planName(), "Pro");
  EXPECT_EQ(model.trafficText(), "1.5 / 100.0 GB");
  EXPECT_EQ(model.expiryText(), "");

  // Signing out empties the list without a request.
  userInfo_->clearUserInfo();
  token_.reset();
  ASSERT_TRUE(settle(model));
  // The model may not be loading at all here, in which case settle() returns at once; this extra
  // round lets queued work run, so that a stray request would be counted below.
  QCoreApplication::processEvents();
  EXPECT_TRUE(model.plans().isEmpty());
  EXPECT_EQ(To("/api/v1/user/plan/fetch").size(), 1u);
}

TEST(PlanCache, Reading) {
  EXPECT_FALSE(plansFromCache(""));
  EXPECT_FALSE(plansFromCache("  \n "));
  EXPECT_FALSE(plansFromCache(" [] "));
  EXPECT_FALSE(plansFromCache("not json"));
  EXPECT_FALSE(plansFromCache(R"({"id":1})"));
  // One element that is not an object voids the whole cache instead of being skipped, and so does
  // the unreadable price in the next case.
  EXPECT_FALSE(plansFromCache(R"([{"id":1},5])"));
  EXPECT_FALSE(plansFromCache(R"([{"id":1,"month_price":"x"}])"));
  // Plans 1 and 2 carry no sell field and are kept, so a missing field counts as on sale. Plan 3
  // is dropped although its sort would put it first.
  auto plans = plansFromCache(R"([{"id":2,"sort":2},{"id":1,"sort":1},{"id":3,"sort":0,"sell":false}])");
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].id, 1);
  EXPECT_EQ((*plans)[1].id, 2);
}

// Three models in turn stand for three openings of the page over the same preferences, so what one
// leaves in the cache is what the next one starts with.
TEST_F(PurchasePagesTest, PlanListCacheFirstThenTheNetworkAndEveryDay) {
  auto cached = [this] {
    auto v = RunTask(prefs_->getStringByKey(prefs::keys::purchasePlans));
    return v.value_or("<none>");
  };
  RunTask(prefs_->saveStringByKey(prefs::keys::purchasePlans, R"([{"id":8,"name":"Cached","sell":true}])"));
  // The network fails: the cached list stays shown, with the notice.
  panel_->script("GET", "/api/v1/user/plan/fetch", PanelAnswer::json(500, R"({"message":"down"})"));
  {
    PlanListModel model;
    model.load();
    // The wait is for failed() and not for the end of loading, because the cached list can end the
    // loading before the network has answered.
    QDeadlineTimer deadline(10000);
    while (!model.failed() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(model.failed());
    // A failure and a filled list go together here: failed() reports the last fetch and does not
    // mean there is nothing to show.
    ASSERT_EQ(model.plans().size(), 1);
    EXPECT_EQ(model.plans()[0].toMap()["name"], "Cached");
    ASSERT_FALSE(notices_.empty());
    EXPECT_EQ(notices_.back(), "purchaseLoadFailed");
  }
  // Nothing on sale: an empty list, the cache kept for the next opening.
  shop_->book().plans = Json::parse(R"([{"id":1,"name":"Off","sell":false}])");
  {
    PlanListModel model;
    model.load();
    QDeadlineTimer deadline(10000);
    // The cached plan shows first, then the network's empty list.
    while (model.plans().isEmpty() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    while (!model.plans().isEmpty() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(model.plans().isEmpty());
    // A successful answer with nothing on sale is no failure, although the list ends up empty.
    EXPECT_FALSE(model.failed());
    EXPECT_NE(cached().find("Cached"), std::string::npos);
  }
  // Plans on sale replace the cache; a day later they are fetched again.
  shop_->book().plans = Json::parse(R"([{"id":2,"name":"Two","sort":2},{"id":1,"name":"One","sort":1}])");
  // This model stays alive to the end of the test, because its daily timer is needed after the
  // clock moves.
  PlanListModel model;
  model.load();
  QDeadlineTimer deadline(10000);
  while (cached().find("Two") == std::string::npos && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(model.plans().size(), 2);
  // The shop sends "Two" first; the sort puts "One" ahead of it.
  EXPECT_EQ(model.plans()[0].toMap()["name"], "One");
  auto again = plansFromCache(cached());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at(0).name, "One");
  // The earlier openings' requests are in the log too, so the count is compared with its value
  // from just before the clock moves.
  const std::size_t fetches = To("/api/v1/user/plan/fetch").size();
  // The timer runs on the test's clock, so the day passes without waiting; the loop below only
  // gives the request time to arrive.
  clock_.advance(std::chrono::hours(24));
  while (To("/api/v1/user/plan/fetch").size() == fetches && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(To("/api/v1/user/plan/fetch").size(), fetches + 1);
  ASSERT_TRUE(settle(model));
}

// A pull-down while the list shows: one fetch; pulls and the daily tick while it runs add
// none; the list stays shown until the new one arrives.
TEST_F(PurchasePagesTest, PlanListPullDownFetchesOneAtATime) {
  shop_->book().plans = Json::parse(R"([{"id":1,"name":"Old","sell":true}])");
  PlanListModel model;
  model.load();
  ASSERT_TRUE(settle(model));
  ASSERT_EQ(model.plans().size(), 1);
  // The end of loading does not promise the end of the fetch. If it were still running, the pull
  // below would be turned away by the guard.
  ASSERT_TRUE(panel_->waitFor([&] { return !model.refreshing(); }));
  ASSERT_EQ(To("/api/v1/user/plan/fetch").size(), 1u);
  int changes = 0;
  // Connected only after the first fetch has ended, so that its signals are not counted as the
  // pull's.
  QObject::connect(&model, &PlanListModel::changed, [&] { ++changes; });

  // The held answer keeps the fetch running until release(), which gives the further pulls and the
  // daily tick something to run into.
  panel_->script("GET", "/api/v1/user/plan/fetch",
                 PanelAnswer{.status = 200,
                             .body = R"({"status":"success","data":[{"id":1,"name":"Old","sell":true,"sort":1},)"
                                     R"({"id":2,"name":"New","sell":true,"sort":2}]})",
                             .hold = true});
  model.load();
  EXPECT_TRUE(model.refreshing());
  EXPECT_FALSE(model.loading());  // the list stays; only the pull's indicator runs
  EXPECT_GT(changes, 0);
  // The request has to have reached the panel before the next pulls, otherwise the count below
  // could be right merely because nothing had arrived yet.
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  model.load();
  model.load();
  // Makes the daily refresh due while the pull's fetch is still open; it has to respect the same
  // guard as the two calls above.
  clock_.advance(std::chrono::hours(24));
  QCoreApplication::processEvents();
  // One request from the first load and one from the held pull; the two further pulls and the tick
  // add nothing.
  EXPECT_EQ(To("/api/v1/user/plan/fetch").size(), 1u + 1u);
  EXPECT_EQ(model.plans().size(), 1);
  EXPECT_TRUE(model.refreshing());

  panel_->release();
  ASSERT_TRUE(panel_->waitFor([&] { return !model.refreshing(); }));
  ASSERT_EQ(model.plans().size(), 2);
  EXPECT_EQ(model.plans()[1].toMap()["name"], "New");
  EXPECT_FALSE(model.failed());
  // Nothing queued behind the guard: no fetch follows.
  QCoreApplication::processEvents();
  EXPECT_EQ(To("/api/v1/user/plan/fetch").size(), 2u);
  // Once it ended, a pull fetches again.
  model.load();
  // The third request shows that the guard is lifted when a fetch ends. The scripted answer is
  // used up, so the shop answers this one.
  ASSERT_TRUE(panel_->waitForRequests("/api/v1/user/plan/fetch", 3));
  ASSERT_TRUE(panel_->waitFor([&] { return !model.refreshing(); }));
}

// The segment: chosen through the page's model, kept by the holder under "purchase_segment",
// and read back by the next run's holder; choosing sends nothing.
TEST_F(PurchasePagesTest, PlanListSegmentChosenAndRestored) {
  const auto stored = [this] { return RunTask(prefs_->getStringByKey(prefs::keys::purchaseSegment)).value_or("<none>"); };
  // The holder's reading of the stored value is finished first, so that the one change counted
  // below can come only from the choice.
  RunTask(segment_->restored());
  PlanListModel model;
  EXPECT_EQ(model.segment(), 0);
  int changes = 0;
  QObject::connect(&model, &PlanListModel::segmentChanged, [&] { ++changes; });
  // The baseline for the two checks that choosing a segment, in this run or the next, sends
  // nothing to the panel.
  const std::size_t requests = panel_->requests().size();
  model.selectSegment(1);
  EXPECT_EQ(model.segment(), 1);
  EXPECT_EQ(segment_->segment(), pannel::PurchaseSegment::dedicated);
  EXPECT_EQ(changes, 1);
  // The model changes at once but the preference is written asynchronously, so the stored value is
  // polled for.
  ASSERT_TRUE(panel_->waitFor([&] { return stored() == "dedicated"; }));
  EXPECT_EQ(panel_->requests().size(), requests);

  // The next run: shared at first, then the stored choice once it is read.
  pannel::PurchaseSegmentNotifier restarted(prefs_.get());
  // Has to happen before the next model is made, because a model takes its holder from the
  // process's environment. The first model stays with the old one.
  pannel::processOrderEnvironment().segment = &restarted;
  // Declared after the holder it listens to, and therefore destroyed before it.
  PlanListModel next;
  EXPECT_EQ(next.segment(), 0);
  int nextChanges = 0;
  QObject::connect(&next, &PlanListModel::segmentChanged, [&] { ++nextChanges; });
  EXPECT_EQ(restarted.build(), pannel::PurchaseSegment::shared);
  RunTask(restarted.restored());
  EXPECT_EQ(next.segment(), 1);
  // The restored value reaches the page as a change signal, so a page that already showed segment
  // 0 switches to 1.
  EXPECT_EQ(nextChanges, 1);
  // Back to shared: stored again, and the earlier run's model is not touched.
  next.selectSegment(0);
  EXPECT_EQ(next.segment(), 0);
  EXPECT_EQ(nextChanges, 2);
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(panel_->waitFor([&] { return stored() == "shared"; }));
  EXPECT_EQ(panel_->requests().size(), requests);
  // The restarted holder is a local of this test, so the environment must not keep pointing at it
  // once the test returns.
  pannel::processOrderEnvironment().segment = segment_.get();
}

TEST(PlanHeaderTexts, ExpiryAndTraffic) {
  pannel::UserSubscribe sub;
  sub.expiredAt = 1767225600;  // 2026-01-01 00:00 UTC
  sub.transferEnable = 0;
  pannel::UserInfo info;
  info.expiredAt = 1767225600;
  // The expected text is computed in the machine's own time zone, as the header shows a local
  // date. A fixed "2026-01-01" would be wrong west of UTC, where that moment still falls on the
  // day before.
  const QString day = QDateTime::fromSecsSinceEpoch(1767225600).toString("yyyy-MM-dd");
  EXPECT_EQ(planHeaderTexts(sub, std::nullopt).expiry, day);
  // A subscription with no allowance still gives figures; the dash is kept for having no
  // subscription.
  EXPECT_EQ(planHeaderTexts(sub, std::nullopt).traffic, "0.0 / 0.0 GB");
  // A subscription without expiry decides alone.
  sub.expiredAt = 0;
  EXPECT_EQ(planHeaderTexts(sub, info).expiry, "");
  // With no subscription the user information's date counts, the same date that was ignored in the
  // line above.
  EXPECT_EQ(planHeaderTexts(std::nullopt, info).expiry, day);
  info.expiredAt.reset();
  EXPECT_EQ(planHeaderTexts(std::nullopt, info).expiry, "");
  EXPECT_EQ(planHeaderTexts(std::nullopt, std::nullopt).traffic, QStringLiteral("—"));
}

class PlanPurchaseModelTest : public PurchasePagesTest {
 protected:
  std::unique_ptr<PlanPurchaseModel> Make(const char* planJson) {
    PurchasePages pages;
    // No owner is passed, so the returned pointer is the model's only owner. Unreadable JSON gives
    // a null pointer here, not an exception.
    QObject* made = pages.createPlanPurchaseModel(QString::fromUtf8(planJson), nullptr);
    return std::unique_ptr<PlanPurchaseModel>(qobject_cast<PlanPurchaseModel*>(made));
  }
  // The periods are listed in an order unlike the page's, so the expected order cannot come from
  // the text.
  static constexpr const char* kAllPeriods =
      R"({"id":5,"name":"All","transfer_enable":100,"device_limit":3,"three_year_price":30000,"two_year_price":20000,)"
      R"("year_price":10000,"half_year_price":5500,"quarter_price":3000,"onetime_price":9900,"month_price":1050})";
};

TEST_F(PlanPurchaseModelTest, PeriodsSummaryAndCouponTexts) {
  PurchasePages pages;
  // The two refusals take different paths: the first text fails to parse, the second parses but is
  // no object.
  EXPECT_EQ(pages.createPlanPurchaseModel("not json", nullptr), nullptr);
  EXPECT_EQ(pages.createPlanPurchaseModel("[1]", nullptr), nullptr);

  auto model = Make(kAllPeriods);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->planName(), "All");
  EXPECT_EQ(model->deviceLimit(), 3);
  QStringList keys, yuan;
  for (const auto& p : model->periods()) {
    keys << p.toMap()["key"].toString();
    yuan << p.toMap()["yuan"].toString();
    EXPECT_EQ(p.toMap()["recommended"].toBool(), keys.back() == "year_price");
  }
  // This page puts the monthly price before the one-time price, unlike the plan list, which starts
  // with the one-time price.
  EXPECT_EQ(keys, (QStringList{"month_price", "onetime_price", "quarter_price", "half_year_price", "year_price",
                               "two_year_price", "three_year_price"}));
  EXPECT_EQ(yuan, (QStringList{"10.5", "99", "30", "55", "100", "200", "300"}));
  // The yearly price is chosen first.
  EXPECT_EQ(model->period(), "year_price");
  EXPECT_TRUE(model->canBuy());
  EXPECT_EQ(model->orderText(), "100");
  EXPECT_EQ(model->payableText(), "100");

  // The coupon takes off 15000 cents from an order of 10000. The discount is still shown in full
  // as "150", while the payable stops at 0 and does not become -50. The name's markup passes
  // through the model unchanged.
  shop_->book().coupons["TAKE150"] = {{"type", 1}, {"value", 15000}, {"name", "<b>Big</b>"}};
  model->setCouponText("TAKE150");
  // The detail's task is run directly, because the model's verifyCoupon() starts it detached and
  // leaves nothing to wait on.
  RunTask(model->detail().verifyCoupon());
  EXPECT_TRUE(model->hasCoupon());
  EXPECT_EQ(model->couponName(), "<b>Big</b>");
  EXPECT_EQ(model->discountText(), "150");
  EXPECT_EQ(model->payableText(), "0");  // clamped
  // Another period drops the checked coupon but keeps the typed text, so the user can check it
  // again; the payable returns to the full 1050 cents, "10.5".
  model->choosePeriod("month_price");
  EXPECT_FALSE(model->hasCoupon());
  EXPECT_EQ(model->couponText(), "TAKE150");
  EXPECT_EQ(model->discountCents(), 0);
  EXPECT_EQ(model->payableText(), "10.5");

  // Only the yearly price is chosen in advance. A plan without one starts with no period and
  // cannot be bought until the user picks one.
  auto monthly = Make(R"({"id":6,"month_price":1500})");
  EXPECT_EQ(monthly->period(), "");
  EXPECT_FALSE(monthly->canBuy());
}

TEST_F(PlanPurchaseModelTest, BuyingOpensThePaymentPageUnawaited) {
  auto model = Make(kAllPeriods);
  std::vector<QVariantList> payments;
  QObject::connect(model.get(), &PlanPurchaseModel::openPayment,
                   [&](const QString& tradeNo, double amount, const QString& name, const QString& nameKey,
                       const QString& kind, qint64, bool wait) {
                     // The machine id is left out of the recorded list, so index 5 is the wait
                     // flag.
                     payments.push_back({tradeNo, amount, name, nameKey, kind, wait});
                   });
  RunTask(model->detail().purchase());
  ASSERT_EQ(payments.size(), 1u);
  const QVariantList args = payments.at(0);
  EXPECT_FALSE(args.at(0).toString().isEmpty());
  EXPECT_DOUBLE_EQ(args.at(1).toDouble(), 100);
  EXPECT_EQ(args.at(2).toString(), "All");
  EXPECT_EQ(args.at(3).toString(), "planDetailOrderDescription");
  EXPECT_EQ(args.at(4).toString(), "plan");
  // The flow does not wait for this page: the purchase has ended and busy() is false although
  // pushedPageClosed() was never called.
  EXPECT_FALSE(args.at(5).toBool());
  EXPECT_FALSE(model->busy());
}

TEST_F(PlanPurchaseModelTest, DialogsAnsweredByThePage) {
  // An order being set up: the processing dialog, nothing created until and after it closes.
  shop_->addOrder(kToken, {{"trade_no", "busy"}, {"status", 1}, {"type", 1}});
  auto model = Make(kAllPeriods);
  int processing = 0;
  QObject::connect(model.get(), &PlanPurchaseModel::processingDialogRequested, [&] { ++processing; });
  // Started detached, because the flow suspends on the dialog until answerProcessing() is called
  // below; waiting for the whole task here would never reach that call.
  model->purchase();
  QDeadlineTimer deadline(10000);
  while (processing == 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(processing, 1);
  // The flow is suspended in showProcessingDialog() at this point, so the purchase still counts as
  // running.
  EXPECT_TRUE(model->busy());
  model->answerProcessing();
  while (model->busy() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(model->busy());
  EXPECT_TRUE(To("/api/v1/user/order/save").empty());

  // An unpaid dedicated order answered "cancel and continue": cancelled, then the plan order.
  shop_->order("busy")->operator[]("status") = 3;
  shop_->addOrder(kToken, {{"trade_no", "ded"}, {"status", 0}, {"type", 11}, {"total_amount", 900}});
  // The answer is given from inside the signal. That works because askPendingDedicated() starts
  // its wait before emitting, and it lets the purchase below run to its end in one call.
  QObject::connect(model.get(), &PlanPurchaseModel::pendingDedicatedRequested,
                   [&] { model->answerPendingDedicated("cancelContinue"); });
  int payments = 0;
  QObject::connect(model.get(), &PlanPurchaseModel::openPayment, [&] { ++payments; });
  RunTask(model->detail().purchase());
  ASSERT_EQ(To("/api/v1/user/order/cancel").size(), 1u);
  EXPECT_EQ(BodyOf(To("/api/v1/user/order/cancel")[0])["trade_no"], "ded");
  EXPECT_EQ(payments, 1);
  // The count covers the whole test: the one order saved belongs to this second purchase, since
  // the first created none.
  EXPECT_EQ(To("/api/v1/user/order/save").size(), 1u);
}

TEST_F(PlanPurchaseModelTest, ClosingThePageEndsAnOpenDialog) {
  shop_->addOrder(kToken, {{"trade_no", "ded"}, {"status", 0}, {"type", 11}});
  auto model = Make(kAllPeriods);
  int asked = 0;
  QObject::connect(model.get(), &PlanPurchaseModel::pendingDedicatedRequested, [&] { ++asked; });
  model->purchase();
  QDeadlineTimer deadline(10000);
  while (asked == 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(asked, 1);
  // Ends the open question with nullopt. The flow resumes with the model already closed and must
  // neither cancel the dedicated order nor create a new one.
  model->close();
  // Gives the resumed flow several rounds to run to its end while the model still exists; the
  // rounds after the reset would bring out anything that was left behind.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  model.reset();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(To("/api/v1/user/order/cancel").empty());
  EXPECT_TRUE(To("/api/v1/user/order/save").empty());
}

// Counts the requests to add the subscription's profile and reports success for each, so that a
// test can tell whether a redeemed gift led to one.
class RecordingProfiles : public pannel::ordertest::RecordingController {
 public:
  QCoro::Task<bool> autoAddProfileFromURL() override {
    ++added;
    co_return true;
  }
  int added = 0;
};

class RechargeCardModelTest : public PurchasePagesTest {
 protected:
  void SetUp() override {
    PurchasePagesTest::SetUp();
    // The subscription's profile goes through this controller.
    subscription_ = std::make_unique<pannel::UserSubscribeNotifier>(
        pannel::UserService(pannel::HttpService(context_), &handler_),
        pannel::UserSubscribeOptions{.preferences = prefs_.get(),
                                     .controller = [this] { return static_cast<pannel::AccountController*>(&profiles_); },
                                     .panelOrigin = [this] { return context_->baseUrl(); },
                                     .clock = &clock_});
    // The base setup has already put the replaced notifier's address into both environments, so
    // the new address is set in env_ and then copied to the process's environment.
    env_.subscription = subscription_.get();
    pannel::processOrderEnvironment() = env_;
    shop_->setFunds(kToken, 12345, 250);
  }
  RecordingProfiles profiles_;
};

TEST_F(RechargeCardModelTest, LoadCreateAndShare) {
  // The limits come in mixed forms: min as text, max as a fraction. They show as "2.5" and "120"
  // yuan. No number of days is given, so the expected 30 is the model's default.
  shop_->book().cardConfig = {{"enable", true}, {"min", "250"}, {"max", 12000.9}, {"daily_limit", 5}};
  shop_->book().cards = Json::parse(R"([{"code":"RCAAAA","amount":1990,"status":"unused","expires_at":0},
                                         {"code":"RCBBBB","amount":500,"status":"Unused","expires_at":1800000000}])");
  RechargeCardModel model(env_);
  EXPECT_EQ(model.minYuan(), "1");  // the defaults until the settings arrive
  RunTask(model.loadAll());
  EXPECT_EQ(model.minYuan(), "2.5");
  EXPECT_EQ(model.maxYuan(), "120");
  EXPECT_EQ(model.dailyLimit(), 5);
  EXPECT_EQ(model.expireDays(), 30);
  const QVariantList cards = model.cards();
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(cards[0].toMap()["yuan"], "19.9");
  EXPECT_EQ(cards[0].toMap()["status"], "unused");
  EXPECT_EQ(cards[0].toMap()["validUntil"], "-");
  // The status is matched by exact case: "Unused" is not "unused" and shows as unknown.
  EXPECT_EQ(cards[1].toMap()["status"], "unknown");

  // The code is percent-encoded within the link, so the blank becomes %20 and the slash %2F and
  // neither can break the address.
  EXPECT_EQ(rechargeShareLink("https://panel.test", "RC A/B"), "https://panel.test/#/recharge-card?redeem=RC%20A%2FB");
  EXPECT_EQ(model.shareLink("RCAAAA"), QString::fromStdString(context_->baseUrl()) + "/#/recharge-card?redeem=RCAAAA");

  // Zero, less than one cent, a decimal comma and an empty field are all turned away before a
  // request is sent.
  for (const char* bad : {"0", "0.001", "1,5", ""}) {
    RunTask(model.runCreate(QString::fromUtf8(bad)));
    EXPECT_EQ(notices_.back(), "rechargeCardInvalidAmount") << bad;
  }
  EXPECT_TRUE(To("/api/v1/user/recharge-card/create").empty());

  std::vector<QStringList> created;
  QObject::connect(&model, &RechargeCardModel::created,
                   [&](const QString& code, const QString& yuan, const QString& link) { created.push_back({code, yuan, link}); });
  int cleared = 0;
  QObject::connect(&model, &RechargeCardModel::amountCleared, [&] { ++cleared; });
  // Loading may already have fetched the account's information, so the check below counts only the
  // fetch that follows the new card.
  const std::size_t infoFetches = To("/api/v1/user/info").size();
  // The blanks around the amount are dropped, and 500 yuan goes out as 50000 cents.
  RunTask(model.runCreate(" 500 "));  // above the max: still the panel's to refuse
  EXPECT_EQ(BodyOf(To("/api/v1/user/recharge-card/create").at(0))["amount"], 50000);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created.at(0).at(1), "500");
  EXPECT_TRUE(created.at(0).at(2).endsWith("/#/recharge-card?redeem=" + created.at(0).at(0)));
  EXPECT_EQ(cleared, 1);
  // The two cards loaded before and the new one, without another loadAll() from the test.
  EXPECT_EQ(model.cards().size(), 3);
  EXPECT_EQ(To("/api/v1/user/info").size(), infoFetches + 1);
  EXPECT_FALSE(model.creating());

  // A refusal shows the panel's message; the switch-off, its own notice.
  panel_->script("POST", "/api/v1/user/recharge-card/create", PanelAnswer::json(400, R"({"message":"Daily limit reached"})"));
  RunTask(model.runCreate("5"));
  EXPECT_EQ(notices_.back(), "text:Daily limit reached");
  shop_->book().cardConfig = {{"enable", false}};
  // The model learns of the switch-off only by loading the settings again; until then it would go
  // on with the earlier ones.
  RunTask(model.loadAll());
  EXPECT_FALSE(model.enabled());
  RunTask(model.runCreate("5"));
  EXPECT_EQ(notices_.back(), "rechargeCardDisabled");
}

TEST_F(RechargeCardModelTest, RedeemsRechargeAndGiftCodes) {
  RechargeCardModel model(env_);
  int cleared = 0;
  QObject::connect(&model, &RechargeCardModel::codeCleared, [&] { ++cleared; });
  RunTask(model.runRedeem("   "));
  EXPECT_EQ(notices_.back(), "rechargeCardRedeemPlaceholder");

  // A recharge card code, typed in lower case with blanks: normalised, never checked as a gift.
  shop_->book().rechargeRedeems["RCABCDEFGHJKMNPQRS"] = {{"amount", 2050}};
  // The shop knows the code only in upper case without blanks, so success proves that it was
  // normalised before sending. The 2050 cents are announced as 20.5.
  RunTask(model.runRedeem(" rcabcdefghjkmnpqrs "));
  EXPECT_EQ(notices_.back(), "rechargeCardRedeemSuccess|20.5");
  EXPECT_TRUE(To("/api/v1/user/gift-card/check").empty());
  EXPECT_EQ(cleared, 1);
  EXPECT_FALSE(model.redeeming());

  // A gift card that cannot be redeemed, without a reason: the fallback, no preview.
  QStringList previews;
  // The handler below captures this by reference and answers inside the signal, so setting it
  // later changes the answer from cancel to confirm.
  bool confirm = false;
  QObject::connect(&model, &RechargeCardModel::giftPreviewRequested,
                   [&](const QString& title, const QString&, const QStringList& lines) {
                     previews << title + "|" + lines.join(",");
                     model.answerGiftPreview(confirm);
                   });
  shop_->book().giftChecks["NOPE"] = {{"can_redeem", false}, {"reason", ""}};
  RunTask(model.runRedeem("nope"));
  EXPECT_EQ(notices_.back(), "redeemFailed");
  EXPECT_TRUE(previews.isEmpty());

  // Previewed and cancelled: nothing redeemed, the code stays.
  shop_->book().giftChecks["GIFT42"] = {
      {"can_redeem", true},
      {"code_info", {{"template", {{"name", "Welcome"}, {"description", "For new users"}}}}},
      {"reward_preview", {{"transfer_enable", 429496730}, {"expire_days", 7}}}};
  shop_->book().giftRedeems["GIFT42"] = {{"template_name", "Welcome"},
                                         {"rewards", {{"transfer_enable", 1610612736}, {"balance", 100}}}};
  RunTask(model.runRedeem("gift42"));
  ASSERT_EQ(previews.size(), 1);
  // Traffic is rounded to whole GB: 429496730 bytes are about 0.4 GiB and show as 0.
  EXPECT_EQ(previews[0], "Welcome|Subscription +7 days,Traffic +0 GB");
  EXPECT_TRUE(To("/api/v1/user/gift-card/redeem").empty());
  // Still 1 from the recharge card: neither the refused code nor the cancelled one clears the
  // field.
  EXPECT_EQ(cleared, 1);

  // Confirmed: redeemed, funds and subscription fetched, the profile ensured.
  ServeSubscription(R"({"plan_id":3,"token":"sub-9","expired_at":0,"u":0,"d":0,"transfer_enable":107374182400,)"
                    R"("plan":{"id":3,"name":"Pro"}})");
  confirm = true;
  const std::size_t subscriptionFetches = To("/api/v1/user/getSubscribe").size();
  RunTask(model.runRedeem("GIFT42"));
  EXPECT_EQ(BodyOf(To("/api/v1/user/gift-card/redeem").at(0))["code"], "GIFT42");
  // The rewards actually granted are announced, not the preview's: 100 cents give ¥1, and
  // 1610612736 bytes are 1.5 GiB, rounded to 2 GB.
  EXPECT_EQ(notices_.back(), "giftCardRedeemSuccess|Balance +¥1 · Traffic +2 GB");
  EXPECT_EQ(To("/api/v1/user/getSubscribe").size(), subscriptionFetches + 1);
  EXPECT_EQ(profiles_.added, 1);
  EXPECT_EQ(cleared, 2);

  // No reward lines: the template's name; a failure: the panel's message.
  shop_->book().giftChecks["BARE"] = {{"can_redeem", true}};
  shop_->book().giftRedeems["BARE"] = {{"template_name", ""}};
  RunTask(model.runRedeem("BARE"));
  // With neither rewards nor a template name the notice is still shown, with nothing after its
  // separator.
  EXPECT_EQ(notices_.back(), "giftCardRedeemSuccess|");
  RunTask(model.runRedeem("UNKNOWN"));
  // A code the shop does not know fails with the panel's own words, which the notice carries as
  // plain text.
  EXPECT_EQ(notices_.back(), "text:Gift card not found");
}

TEST_F(RechargeCardModelTest, SignedOutSendsNothing) {
  token_.reset();
  RechargeCardModel model(env_);
  RunTask(model.loadAll());
  RunTask(model.runCreate("5"));
  RunTask(model.runRedeem("GIFT"));
  // Even valid input is dropped silently while signed out, with neither a request nor a notice.
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(model.cards().isEmpty());
  EXPECT_EQ(model.maxYuan(), "350");
  // Looks for "card" in each path, which covers the recharge card and the gift card addresses at
  // once.
  for (const auto& r : panel_->requests()) EXPECT_EQ(r.path.find("card"), std::string::npos) << r.path;
  // The checks that need no panel still answer.
  RunTask(model.runCreate("abc"));
  EXPECT_EQ(notices_.back(), "rechargeCardInvalidAmount");
  RunTask(model.runRedeem(""));
  EXPECT_EQ(notices_.back(), "rechargeCardRedeemPlaceholder");
}

}  // namespace
}  // namespace zup::purchase
