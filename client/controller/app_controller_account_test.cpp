#include "client/controller/app_controller_fixture.h"
#include "client/pannel/account/account_records.h"

namespace zup::controller {
namespace app_controller_account_test {

using namespace fixture;  // NOLINT: the fixture's names, within this file's namespace only

const Steps kAccountAnswers = {
    {{"on", "deleteFile"}, {"data", ""}},
};

constexpr const char* kPanel = "https://panel.example";

pannel::UserSubscribe Subscription(std::string token, std::int64_t planId = 7) {
  pannel::UserSubscribe s;
  s.token = std::move(token);
  s.planId = planId;
  s.transferEnable = 100;
  s.u = 10;
  s.d = 10;
  return s;
}

class Account : public ControllerFixture {
 protected:
  // The controller over a signed-in (or not) state with the subscription the test holds.
  void StartAccount(bool signedIn = true) {
    AppControllerOptions extra;
    extra.subscription = [this] { return subscription; };
    extra.reportProfileFetchFailure = [this] { ++fetchFailures; };
    extra.hasRootContext = [this] { return hasContext; };
    Start(kAccountAnswers, true, std::move(extra));
    global->panelBaseUrl = kPanel;
    if (signedIn) global->login("access");
  }
  std::optional<std::string> storedPlan() { return RunTask(prefs->getStringByKey(prefs::keys::lastSyncedPlanId)); }
  std::string subscribeUrl(const std::string& token) const {
    return std::string(kPanel) + "/api/v1/client/subscribe?token=" + token;
  }

  std::optional<pannel::UserSubscribe> subscription;
  int fetchFailures = 0;
  bool hasContext = true;
};

// Usable means traffic left (an allowance of 0 ignores traffic) and not expired (0 never
// expires; the expiry's own millisecond still counts).
TEST_F(Account, SubscriptionValidity) {
  StartAccount();
  // The fake clock stands on a whole second.
  const std::int64_t now = clock.now().millisecondsSinceEpoch() / 1000;
  struct Case {
    const char* what;
    std::int64_t transferEnable, u, d, expiredAt;
    bool valid;
  };
  const Case cases[] = {
      {"no allowance, huge traffic", 0, 1LL << 40, 1LL << 40, 0, true},
      {"below the allowance", 100, 40, 59, 0, true},
      {"exactly the allowance", 100, 40, 60, 0, false},
      {"no expiry", 100, 0, 0, 0, true},
      {"expires this second", 100, 0, 0, now, true},
      {"expired a second ago", 100, 0, 0, now - 1, false},
  };
  for (const auto& c : cases) {
    pannel::UserSubscribe s;
    s.transferEnable = c.transferEnable;
    s.u = c.u;
    s.d = c.d;
    s.expiredAt = c.expiredAt;
    EXPECT_EQ(controller->isSubscriptionValid(s), c.valid) << c.what;
  }
  struct Trial {
    const char* name;
    bool trial;
  };
  const Trial trials[] = {{"Free TRIAL", true}, {"七天试用", true}, {"体验套餐", true}, {"Pro", false}, {"", false}};
  for (const auto& t : trials) {
    pannel::UserSubscribe s;
    s.plan.name = t.name;
    EXPECT_EQ(AppController::isTrialSubscription(s), t.trial) << t.name;
  }
}

TEST_F(Account, RecordSyncedPlanIdKeepsTheValueForZero) {
  StartAccount();
  RunTask(controller->recordSyncedPlanId(12));
  EXPECT_EQ(storedPlan(), std::optional<std::string>("12"));
  RunTask(controller->recordSyncedPlanId(0));
  EXPECT_EQ(storedPlan(), std::optional<std::string>("12"));
}

// Each reason not to add the subscription's profile: which prompt it shows, if any.
TEST_F(Account, AutoAddRefusals) {
  struct Case {
    const char* what;
    bool signedIn;
    std::optional<pannel::UserSubscribe> subscription;
    std::string panel;
    std::vector<std::string> messages;
  };
  pannel::UserSubscribe exhausted = Subscription("t");
  exhausted.u = 100;
  const Case cases[] = {
      {"signed out", false, Subscription("t"), kPanel, {}},
      {"not loaded", true, std::nullopt, kPanel, {"登录提醒|需要重新登录\n订阅信息尚未加载，请重新登录以同步订阅。"}},
      {"not usable", true, exhausted, kPanel, {}},
      {"no token", true, Subscription(""), kPanel, {"登录提醒|需要重新登录\n订阅信息异常，请重新登录以同步订阅。"}},
      {"no panel", true, Subscription("t"), "", {"登录提醒|需要重新登录\n服务初始化异常，请重新登录以同步订阅。"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    subscription = c.subscription;
    dialogs->messages.clear();
    StartAccount(c.signedIn);
    global->panelBaseUrl = c.panel;
    EXPECT_FALSE(RunTask(controller->autoAddProfileFromURL()));
    EXPECT_EQ(dialogs->messages, c.messages);
    EXPECT_TRUE(global->config().profiles().empty());
    EXPECT_TRUE(services->downloads.empty());
    EXPECT_EQ(fetchFailures, 0);
    Stop();
  }
}

// A usable subscription: its profile replaces the older subscription profiles only, becomes
// current, the plan is recorded and the profiles page shows.
TEST_F(Account, AutoAddAddsTheSubscriptionProfile) {
  config = models::Config().copyWith(
      {.profiles = std::vector<models::Profile>{
           models::Profile({.id = "old", .url = models::UrlText(subscribeUrl("old"))}),
           models::Profile({.id = "other", .url = models::UrlText("https://other.example/api/v1/client/subscribe")})},
       .currentProfileId = std::string("old")});
  subscription = Subscription("new", 42);
  StartAccount();
  services->bodies[subscribeUrl("new")] = "proxies: []\n";
  EXPECT_TRUE(RunTask(controller->autoAddProfileFromURL()));
  std::vector<std::string> urls = controller->profileUrls();
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://other.example/api/v1/client/subscribe", subscribeUrl("new")}));
  EXPECT_EQ(global->config().currentProfile()->url(), subscribeUrl("new"));
  EXPECT_EQ(storedPlan(), std::optional<std::string>("42"));
  EXPECT_EQ(global->appState().pageLabel(), enums::PageLabel::profiles);
  EXPECT_TRUE(dialogs->messages.empty());
}

// A failed download asks once to sign in again and tells the first-connect flow; "sign in
// again" goes to the account page; the prompt stays away until it is reset, without a
// window and while signed out.
TEST_F(Account, FailedDownloadPromptsOnceUntilReset) {
  subscription = Subscription("gone");
  StartAccount();
  const std::string prompt = "登录提醒|需要重新登录\n订阅配置获取失败，请重新登录以同步订阅。";
  EXPECT_FALSE(RunTask(controller->autoAddProfileFromURL()));
  EXPECT_EQ(dialogs->messages, std::vector<std::string>{prompt});
  EXPECT_EQ(fetchFailures, 1);
  EXPECT_EQ(global->appState().pageLabel(), enums::PageLabel::userInfo);
  EXPECT_EQ(storedPlan(), std::nullopt);

  EXPECT_FALSE(RunTask(controller->autoAddProfileFromURL()));
  EXPECT_EQ(dialogs->messages.size(), 1u);
  EXPECT_EQ(fetchFailures, 2);

  controller->resetReloginPrompt();
  hasContext = false;
  RunTask(controller->showReloginPromptIfNeeded("x"));
  hasContext = true;
  global->logout();
  RunTask(controller->showReloginPromptIfNeeded("x"));
  EXPECT_EQ(dialogs->messages.size(), 1u);
  EXPECT_FALSE(controller->reloginPromptShown());

  global->login("access");
  dialogs->answer = false;
  controller->toPage(enums::PageLabel::dashboard);
  RunTask(controller->showReloginPromptIfNeeded("later"));
  EXPECT_EQ(dialogs->messages.back(), "登录提醒|需要重新登录\nlater");
  EXPECT_EQ(global->appState().pageLabel(), enums::PageLabel::dashboard);
}

// Two replacements while the first downloads make one download and share its result; it
// stays on the page and records the plan; a later call downloads again.
TEST_F(Account, ReplaceFromSubscriptionIsSingleFlight) {
  StartAccount();
  const std::string url = subscribeUrl("paid");
  services->bodies[url] = "proxies: []\n";
  services->hold = true;
  auto first = Begin(controller->replaceProfileFromSubscription(Subscription("paid", 3)));
  auto second = Begin(controller->replaceProfileFromSubscription(Subscription("paid", 3)));
  ASSERT_TRUE(WaitUntil([&] { return services->downloads[url] == 1; }));
  services->release.complete(true);
  ASSERT_TRUE(WaitUntil([&] { return first->done && second->done; }));
  EXPECT_EQ(first->value, std::optional<bool>(true));
  EXPECT_EQ(second->value, std::optional<bool>(true));
  EXPECT_EQ(services->downloads[url], 1);
  EXPECT_EQ(storedPlan(), std::optional<std::string>("3"));
  EXPECT_EQ(global->appState().pageLabel(), enums::PageLabel::dashboard);
  services->hold = false;
  clock.advance(Milliseconds(5));
  EXPECT_TRUE(RunTask(controller->replaceProfileFromSubscription(Subscription("paid", 4))));
  EXPECT_EQ(services->downloads[url], 2);
  EXPECT_EQ(global->config().profiles().size(), 1u);
  EXPECT_EQ(storedPlan(), std::optional<std::string>("4"));
  // A failed replacement records nothing and shows no prompt.
  EXPECT_FALSE(RunTask(controller->replaceProfileFromSubscription(Subscription("missing", 9))));
  EXPECT_EQ(storedPlan(), std::optional<std::string>("4"));
  EXPECT_TRUE(dialogs->messages.empty());
}

// The local address goes blank at once and is read again after 300 ms; the view size lands
// after the current turn; the getters read the current profile.
TEST_F(Account, LocalIpViewSizeAndGetters) {
  config = models::Config().copyWith(
      {.profiles = std::vector<models::Profile>{models::Profile({.id = "p", .currentGroupName = std::string("G")})},
       .currentProfileId = std::string("p")});
  StartAccount();
  container->notifier(providers::localIpProvider)->setValue(std::string("1.1.1.1"));
  auto ip = Begin(controller->updateLocalIp());
  EXPECT_EQ(global->appState().localIp(), std::nullopt);
  clock.advance(Milliseconds(299));
  QCoreApplication::processEvents();
  EXPECT_FALSE(ip->done);
  clock.advance(Milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return ip->done; }));
  EXPECT_TRUE(global->appState().localIp().has_value());

  controller->updateViewSize(models::Size({.width = 640, .height = 480}));
  EXPECT_NE(global->appState().viewSize().width(), 640);
  ASSERT_TRUE(WaitUntil([&] { return global->appState().viewSize().width() == 640; }));

  EXPECT_EQ(controller->getCurrentGroupName(), std::optional<std::string>("G"));
  controller->updateCurrentUnfoldSet({"A", "B"});
  EXPECT_EQ(global->config().currentProfile()->unfoldSet(), (models::ProfileUnfoldSet{"A", "B"}));
  const std::int64_t sort = global->appState().sortNum();
  controller->addSortNum();
  EXPECT_EQ(global->appState().sortNum(), sort + 1);
  EXPECT_EQ(controller->getRealTestUrl(std::string("http://t.example")), "http://t.example");
  EXPECT_EQ(controller->getRealTestUrl(std::nullopt), global->config().appSetting().testUrl());
}

}  // namespace app_controller_account_test
}  // namespace zup::controller
