// The payment page's follow-up of a new dedicated machine over the real notifier and sync
// watcher: the machine the paid order made is not named by the panel, so the watcher expects
// a new one; when it appears and runs, the subscription is fetched through the fake panel, the
// profile of its address is added and the ready notice shows.
#include <gtest/gtest.h>

#include <algorithm>

#include <QString>
#include <QStringList>

#include "client/l10n/l10n.h"
#include "client/pannel/dedicated/dedicated_wiring.h"
#include "client/pannel/order/order_flow_fixture.h"
#include "client/pannel/order/purchase_payment.h"
#include "client/testing/fake_panel_dedicated.h"

namespace zup::pannel::ordertest {
namespace {

using testsupport::Started;
using zup::testing::RunTask;
namespace d = dedicated;

// Joins the payment page to the real dedicated parts. The page reaches the adapter through `env_`,
// the adapter hands over to the notifier and the watcher, and the watcher reports through
// callbacks that only record what they were given. Machine 7 exists before the purchase, so the
// new machine has to be told apart from it.
class DedicatedPaymentFollowUp : public OrderFlowTest {
 protected:
  void SetUp() override {
    OrderFlowTest::SetUp();
    fake_ = std::make_unique<zup::testing::FakeDedicated>(*panel_, *shop_);
    fake_->addOffer({{"id", 3}, {"name", "Tokyo Pro"}, {"provider", "lightsail"},
                     {"prices", {{"monthly", 3000}}},
                     {"regions", {{{"id", "ap-northeast-1"}, {"city", "tokyo"}, {"country_code", "jp"}}}}});
    fake_->addMachine(kToken, {{"id", 7}, {"status", "active"}, {"kind", "lightsail"}, {"region", "ap-northeast-1"}});
    auto service = std::make_shared<d::DedicatedService>(
        HttpService(context_), [] { return std::string("Zup/v1.0.0+7 Platform/windows"); },
        [] { return QLocale(QStringLiteral("en_US")); }, &handler_);
    // No foreground test is given, which counts as foreground, so the polls in this test do load.
    d::DedicatedNotifierOptions n;
    n.service = service;
    n.token = [this]() -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> copy = token_;
      co_return copy;
    };
    n.clock = &clock_;
    notifier_ = std::make_unique<d::DedicatedNotifier>(std::move(n));
    d::DedicatedSyncOptions s;
    s.notifier = notifier_.get();
    // The outcome is turned into its final English text, so the test compares the words a user
    // would read.
    s.notice = [this](d::DedicatedSyncOutcome outcome, const std::string& label) {
      dedicatedNotices_.push_back(
          l10n::textOfKey(QString::fromLatin1(d::noticeKey(outcome)), {QString::fromStdString(label)}).toStdString());
    };
    s.refreshBalance = [this] { ++balanceRefreshes_; };
    s.refresher = std::make_shared<d::AppSubscriptionRefresher>(
        [this] { return subscription_.get(); }, [this] { return context_->baseUrl(); }, [this]() -> std::optional<d::SubscriptionProfileOps> {
          d::SubscriptionProfileOps ops;
          // This answer decides between `add` and `update`; `profiles_` starts empty, so the first
          // address must be added.
          ops.hasProfile = [this](const std::string& url) {
            return std::find(profiles_.begin(), profiles_.end(), url) != profiles_.end();
          };
          ops.update = [this](std::string url) -> QCoro::Task<void> {
            updated_.push_back(url);
            co_return;
          };
          ops.add = [this](std::string url) -> QCoro::Task<bool> {
            profiles_.push_back(url);
            co_return true;
          };
          return ops;
        });
    watcher_ = std::make_unique<d::DedicatedSyncWatcher>(std::move(s));
    access_ = std::make_unique<d::DedicatedAccessAdapter>(notifier_.get(), watcher_.get(),
                                                         [this](std::int64_t id) { opened_.push_back(id); });
    // The environment keeps a plain pointer. The page that uses it is local to the test and is
    // gone before the fixture's members.
    env_.dedicated = access_.get();
  }

  // Members are destroyed in reverse order: the adapter goes before the watcher and the notifier
  // it points to, and the watcher before the notifier.
  std::unique_ptr<zup::testing::FakeDedicated> fake_;
  std::unique_ptr<d::DedicatedNotifier> notifier_;
  std::unique_ptr<d::DedicatedSyncWatcher> watcher_;
  std::unique_ptr<d::DedicatedAccessAdapter> access_;
  std::vector<std::string> dedicatedNotices_, profiles_, updated_;
  std::vector<std::int64_t> opened_;
  int balanceRefreshes_ = 0;
};

TEST_F(DedicatedPaymentFollowUp, NewMachineFoundByTheExpectation) {
  ServeSubscription(R"({"plan_id":1,"token":"s1"})");
  // Signed in: the watcher starts, the list loads and nothing is in transition.
  watcher_->start();
  RunTask(d::resumeDedicatedWatch(*notifier_, *watcher_, [] { return true; }));
  ASSERT_TRUE(RunTask(notifier_->refreshCatalog()));
  // Machine 7 is already active, so it gives the watcher nothing to follow.
  EXPECT_TRUE(watcher_->state().goals.empty());

  const std::string trade = shop_->addOrder(kToken, {{"status", 0}, {"type", 11}});
  auto page = std::make_unique<PurchasePaymentModel>(
      PaymentPageArgs{.tradeNo = trade, .amount = 30, .name = "Dedicated node", .nameKey = {},
                      .kind = PaymentOrderKind::dedicatedNew, .machineId = std::nullopt},
      env_);
  page->start();
  ASSERT_TRUE(panel_->waitFor([&] { return !page->loadingMethods(); }));
  // The known ids come from the list loaded above, before the page started; an id outside this set
  // is what marks a machine as new.
  EXPECT_EQ(page->knownMachineIds(), (std::set<std::int64_t>{7}));
  Started<void> run(page->onPaymentSuccess());
  // The panel names no machine for the order; the search gives up after its waits.
  for (int guard = 0; guard < 200 && !run.ready(); ++guard) {
    panel_->waitFor([&] { return run.ready(); }, 40);
    clock_.advance(std::chrono::seconds(2));
  }
  ASSERT_TRUE(run.finish());
  EXPECT_TRUE(opened_.empty());
  // Instead of opening a machine, the payment leaves the expectation of one new machine, which
  // makes the watcher poll every 20 s.
  EXPECT_EQ(watcher_->state().pendingNewMachines, 1);
  EXPECT_EQ(watcher_->pollInterval(), std::chrono::seconds(20));

  // The panel makes the machine; the watcher's poll finds it and follows it.
  const std::int64_t id = fake_->addMachine(
      kToken, {{"status", "provisioning"}, {"kind", "lightsail"}, {"region", "ap-northeast-1"}, {"region_country", "JP"},
               {"provisioning", {{"started_at", 1700000000}, {"stage", "installing"}}}});
  const int lists = fake_->listAnswers();
  clock_.advance(std::chrono::seconds(20));
  ASSERT_TRUE(panel_->waitFor([&] { return watcher_->state().goals.count(id) == 1; }));
  EXPECT_GT(fake_->listAnswers(), lists);
  // The expectation has become a goal under the machine's own id; leaving it at 1 would keep the
  // watcher looking for another machine. A provisioning machine gives no notice yet.
  EXPECT_EQ(watcher_->state().pendingNewMachines, 0);
  EXPECT_TRUE(dedicatedNotices_.empty());

  (*fake_->machine(id))["status"] = "active";
  // Counted before the poll that sees the machine active, so the rise below belongs to its
  // becoming ready.
  const int subscribes = static_cast<int>(To("/api/v1/user/getSubscribe").size());
  clock_.advance(std::chrono::seconds(20));
  ASSERT_TRUE(panel_->waitFor([&] { return !dedicatedNotices_.empty(); }));
  EXPECT_EQ(dedicatedNotices_,
            (std::vector<std::string>{"Dedicated node Japan \u00B7 Tokyo is ready and your routes are updated"}));
  EXPECT_GT(static_cast<int>(To("/api/v1/user/getSubscribe").size()), subscribes);
  // The address is the panel's base with the token s1 served at the start. No profile had it, so
  // it was added and nothing was updated.
  EXPECT_EQ(profiles_, (std::vector<std::string>{context_->baseUrl() + "/api/v1/client/subscribe?token=s1"}));
  EXPECT_TRUE(updated_.empty());
  EXPECT_TRUE(watcher_->state().goals.empty());
  // With no goal and no expected machine left, the watcher withdraws its wish for polling.
  EXPECT_EQ(watcher_->pollInterval(), std::nullopt);
  EXPECT_EQ(balanceRefreshes_, 0);
}

}  // namespace
}  // namespace zup::pannel::ordertest
