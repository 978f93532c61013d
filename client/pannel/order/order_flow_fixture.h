// The order tests' fixture: a fake panel with the shop's routes, preferences in a
// temporary folder, the account's notifiers over them, a recording controller and
// dedicated-machine fake, and an order environment that records its notices.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "client/pannel/account/account_services.h"
#include "client/pannel/order/order_environment.h"
#include "client/pannel/order/purchase_segment.h"
#include "client/pannel/panel_test_support.h"
#include "client/prefs/preferences.h"
#include "client/testing/fake_panel_shop.h"

namespace zup::pannel::ordertest {

// Stands in for the account controller: each operation succeeds at once, and the tests read back
// the tokens and pages it was given, in call order.
class RecordingController : public AccountController {
 public:
  QCoro::Task<bool> autoAddProfileFromURL() override { co_return true; }
  QCoro::Task<bool> replaceProfileFromSubscription(UserSubscribe subscription) override {
    replaced.push_back(subscription.token);
    co_return true;
  }
  QCoro::Task<void> recordSyncedPlanId(std::int64_t) override { co_return; }
  QCoro::Task<void> showReloginPromptIfNeeded(std::string) override { co_return; }
  void toPage(enums::PageLabel page) override { pages.push_back(page); }
  std::vector<std::string> profileUrls() const override { return {}; }

  std::vector<std::string> replaced;
  std::vector<enums::PageLabel> pages;
};

// Plays the dedicated machines from `list` and writes each refresh, watch and page call as a text
// into `calls`, so a test can compare both the arguments and the order. Plain reads through
// machines() and machine() are not recorded.
class RecordingDedicated : public DedicatedAccess {
 public:
  std::optional<std::vector<DedicatedMachine>> machines() const override { return list; }
  // Gives none both when no list is loaded and when the id is not in it.
  std::optional<DedicatedMachine> machine(std::int64_t id) const override {
    if (list) {
      for (const auto& m : *list) {
        if (m.id == id) return m;
      }
    }
    return std::nullopt;
  }
  QCoro::Task<bool> refreshMachines(bool force) override {
    calls.push_back(force ? "refresh(force)" : "refresh");
    // Lets a test stage machines that appear only after a refresh. An unset afterRefresh leaves
    // the list as it was; a set one is applied again on each refresh.
    if (afterRefresh) list = afterRefresh;
    co_return true;
  }
  void watch(std::int64_t id) override { calls.push_back("watch(" + std::to_string(id) + ")"); }
  void watchProvisioning(std::vector<DedicatedMachine> machines) override {
    calls.push_back("watchProvisioning(" + std::to_string(machines.size()) + ")");
  }
  void watchForNewMachine(std::set<std::int64_t> known) override {
    std::string ids;
    // The set iterates in ascending order, so the ids 7 and 3 are recorded as
    // watchForNewMachine(3,7) whatever order they were added in.
    for (auto id : known) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    calls.push_back("watchForNewMachine(" + ids + ")");
  }
  void openMachinePage(std::int64_t id) override { calls.push_back("open(" + std::to_string(id) + ")"); }

  std::optional<std::vector<DedicatedMachine>> list;
  std::optional<std::vector<DedicatedMachine>> afterRefresh;
  std::vector<std::string> calls;

};

// Builds the whole chain for each test: fake panel, shop, panel context, preferences, notifiers
// and finally env_, which the code under test receives. Tests steer it through token_, dedicated_
// and the subscription members, and check notices_, opened_, signOuts_ and the two recorders.
class OrderFlowTest : public testsupport::PanelTest {
 protected:
  static constexpr const char* kToken = "acc-1";

  // The order matters: the base set-up comes first, the context needs the panel's origin, the
  // notifiers need the context and the preferences, and env_ takes pointers to all of them.
  void SetUp() override {
    PanelTest::SetUp();
    panel_ = NewPanel();
    shop_ = std::make_unique<testing::FakeShop>(*panel_);
    shop_->addAccount(kToken, "u@zup.io");
    // Requests never time out on the fake clock, which the tests move by minutes.
    panel_->setOriginList({panel_->origin()});
    PanelSettings settings;
    // The .invalid names are reserved and never resolve, so a request to either origin fails
    // instead of reaching a real host. The working origin comes from the list served by the fake
    // panel.
    settings.defaultOrigin = "https://default.invalid";
    settings.fallbackOrigin = "https://fallback.invalid";
    settings.originListUrl = panel_->origin() + zup::testing::FakePanel::kListPath;
    settings.overrides = &*overrides_;
    settings.clock = &clock_;
    settings.recordOrigin = [](const std::string&) {};
    settings.addAuthHost = [](const std::string&) {};
    settings.requestTimeout = std::chrono::hours(100);
    context_ = std::make_shared<PanelContext>(std::move(settings));
    // Runs to its end here, before the services below are built on the context.
    zup::testing::RunTask(context_->initialize());
    const std::string path = dir_.filePath("shared_preferences.json").toStdString();
    prefs_ = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [path]() -> QCoro::Task<std::string> { co_return path; }, .clock = &clock_, .log = {}});
    // The token is held twice: here in the preferences and in token_, which env_ reads. Resetting
    // token_ alone leaves the stored copy in place.
    zup::testing::RunTask(prefs_->saveStringByKey(prefs::keys::accessToken, kToken));
    handler_.clock = &clock_;
    handler_.signOutHook = [this] { ++signOuts_; };
    userInfo_ = std::make_unique<UserInfoNotifier>(UserService(HttpService(context_), &handler_), prefs_.get());
    // This notifier gets a null controller, while env_.controller returns controller_. What
    // controller_ records therefore comes from code that uses env_, not from the subscription
    // notifier.
    subscription_ = std::make_unique<UserSubscribeNotifier>(
        UserService(HttpService(context_), &handler_),
        UserSubscribeOptions{.preferences = prefs_.get(),
                             .controller = [] { return static_cast<AccountController*>(nullptr); },
                             .panelOrigin = [this] { return context_->baseUrl(); },
                             .clock = &clock_});
    segment_ = std::make_unique<PurchaseSegmentNotifier>(prefs_.get());
    env_.panel = context_;
    env_.authHandler = &handler_;
    env_.clock = &clock_;
    env_.preferences = prefs_.get();
    // Reads token_ at each call, so a test can sign the user out halfway by resetting it, and
    // loggedIn follows.
    env_.accessToken = [this] { return token_; };
    env_.loggedIn = [this] { return token_.has_value(); };
    env_.panelOrigin = [this] { return context_->baseUrl(); };
    // Joins the key and its arguments with bars, so key k with a and b is recorded as k|a|b.
    // Localised texts go into the same list with the prefix "text:", which keeps the order of both
    // kinds visible.
    env_.notify = [this](const std::string& key, const std::vector<std::string>& args) {
      std::string line = key;
      for (const auto& a : args) line += "|" + a;
      notices_.push_back(line);
    };
    env_.notifyText = [this](const std::string& text) { notices_.push_back("text:" + text); };
    env_.openUrl = [this](const std::string& url) { opened_.push_back(url); };
    env_.userInfo = userInfo_.get();
    env_.subscription = subscription_.get();
    env_.controller = [this] { return static_cast<AccountController*>(&controller_); };
    env_.segment = segment_.get();
    env_.dedicated = &dedicated_;
  }

  // The subscription answer from now on (the "data" object).
  void ServeSubscription(const std::string& dataJson) {
    subscriptionData_ = dataJson;
    subscriptionStatus_ = 200;
    // The handler reads the members on each request, so a test can set subscriptionStatus_ to 500
    // later and the next answer is an error. Calling ServeSubscription again restores 200.
    panel_->setHandler("GET", "/api/v1/user/getSubscribe", [this](const zup::testing::PanelRequest&) {
      if (subscriptionStatus_ != 200) return zup::testing::PanelAnswer::json(subscriptionStatus_, R"({"message":"down"})");
      // The data is pasted in unparsed, so it must be valid JSON by itself; "{}" gives
      // {"status":"success","data":{}}.
      return zup::testing::PanelAnswer::json(200, R"({"status":"success","data":)" + subscriptionData_ + "}");
    });
  }

  std::vector<zup::testing::PanelRequest> To(const std::string& path) const { return panel_->requestsTo(path); }
  // Throws when the recorded body is not JSON, for example the empty body of a GET.
  Json BodyOf(const zup::testing::PanelRequest& r) const { return Json::parse(r.body); }

  QTemporaryDir dir_;
  std::unique_ptr<zup::testing::FakePanel> panel_;
  std::unique_ptr<zup::testing::FakeShop> shop_;
  std::shared_ptr<PanelContext> context_;
  // Declared before the notifiers, which are given raw pointers to it and to handler_: members are
  // destroyed in reverse order, so the notifiers go first.
  std::unique_ptr<prefs::Preferences> prefs_;
  AuthResponseHandler handler_;
  int signOuts_ = 0;
  std::unique_ptr<UserInfoNotifier> userInfo_;
  std::unique_ptr<UserSubscribeNotifier> subscription_;
  std::unique_ptr<PurchaseSegmentNotifier> segment_;
  RecordingController controller_;
  RecordingDedicated dedicated_;
  OrderEnvironment env_;
  std::optional<std::string> token_ = std::string(kToken);
  std::vector<std::string> notices_;
  std::vector<std::string> opened_;
  std::string subscriptionData_ = "{}";
  int subscriptionStatus_ = 200;
};

}  // namespace zup::pannel::ordertest
