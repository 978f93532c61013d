// The purchase pages' C++ side against the fake shop: the plan list's rows and failure, the
// payment address check and the payment model the factory makes.
#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include "client/pages/purchase/plan_list_model.h"
#include "client/pages/purchase/purchase_pages.h"
#include "client/pannel/order/order_flow_fixture.h"
#include "client/pannel/order/purchase_payment.h"

namespace zup::purchase {
namespace {

using pannel::Json;
using zup::testing::PanelAnswer;

class PurchasePagesTest : public pannel::ordertest::OrderFlowTest {
 protected:
  void SetUp() override {
    OrderFlowTest::SetUp();
    saved_ = pannel::processOrderEnvironment();
    pannel::processOrderEnvironment() = env_;
  }
  void TearDown() override {
    pannel::processOrderEnvironment() = saved_;
    OrderFlowTest::TearDown();
  }
  // Waits (bounded) until the list is no longer loading.
  static bool settle(const PlanListModel& model) {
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
  shop_->book().plans = Json::parse(R"([
    {"id":1,"name":"Later","show":true,"sell":true,"sort":2,"month_price":1500,"onetime_price":9900,"year_price":15000},
    {"id":2,"name":"First","show":true,"sell":true,"sort":1,"transfer_enable":50,"speed_limit":100,"device_limit":3},
    {"id":3,"name":"Withdrawn","show":true,"sell":false,"sort":0,"month_price":100}])");
  PlanListModel model;
  model.load();
  EXPECT_TRUE(model.loading());
  ASSERT_TRUE(settle(model));
  EXPECT_FALSE(model.failed());
  const QVariantList rows = model.plans();
  ASSERT_EQ(rows.size(), 2);
  const QVariantMap first = rows[0].toMap();
  EXPECT_EQ(first["name"].toString(), "First");
  EXPECT_FALSE(first["hasPrice"].toBool());
  EXPECT_EQ(first["speedLimit"].toLongLong(), 100);
  EXPECT_EQ(first["deviceLimit"].toLongLong(), 3);
  const QVariantMap later = rows[1].toMap();
  EXPECT_DOUBLE_EQ(later["lowestPrice"].toDouble(), 15.0);
  // The list's period order: one-time first, then month, then year; prices in yuan.
  const QVariantList prices = later["prices"].toList();
  ASSERT_EQ(prices.size(), 3);
  EXPECT_EQ(prices[0].toMap()["key"].toString(), "onetime_price");
  EXPECT_DOUBLE_EQ(prices[0].toMap()["price"].toDouble(), 99.0);
  EXPECT_EQ(prices[1].toMap()["key"].toString(), "month_price");
  EXPECT_EQ(prices[2].toMap()["labelKey"].toString(), "periodYear");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(PurchasePagesTest, PlanListFailureIsShownAndNoticed) {
  panel_->script("GET", "/api/v1/user/plan/fetch", PanelAnswer::json(500, R"({"message":"down"})"));
  PlanListModel model;
  model.load();
  ASSERT_TRUE(settle(model));
  EXPECT_TRUE(model.failed());
  EXPECT_TRUE(model.plans().isEmpty());
  ASSERT_FALSE(notices_.empty());
  EXPECT_EQ(notices_.back(), "planListLoadFailed");
}

TEST_F(PurchasePagesTest, PaymentAddressesAndModels) {
  PurchasePages pages;
  struct Case {
    const char* url;
    bool accepted;
  };
  for (const Case& c : {Case{"https://pay.example.test/x?y=1", true}, Case{"http://pay.example.test/", true},
                        Case{"javascript:alert(1)", false}, Case{"file:///etc/passwd", false}, Case{"", false}}) {
    EXPECT_EQ(pages.isPaymentUrl(QString::fromUtf8(c.url)), c.accepted) << c.url;
  }
  QObject owner;
  struct KindCase {
    const char* given;
    const char* made;
    bool balance;
  };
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

}  // namespace
}  // namespace zup::purchase
