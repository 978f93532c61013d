// The account's notifiers and the three forms' view models against the fake panel; the
// subscription profile is downloaded over HTTPS and checked by the stand-in core.
#include "client/pages/login/account_view_models.h"

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QPointer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/controller/core_controller.h"
#include "client/core/core_service.h"
#include "client/http/request.h"
#include "client/models/profile.h"
#include "client/pannel/account/validators.h"
#include "client/pannel/panel_test_support.h"
#include "client/prefs/preferences.h"
#include "client/profile/profile_files.h"
#include "client/state/profile_services.h"
#include "client/testing/fake_core_script.h"

namespace zup::login {
namespace account_view_models_test {

using pannel::testsupport::Started;
using zup::testing::FakePanel;
using zup::testing::PanelAnswer;
using zup::testing::RunTask;
using Json = nlohmann::json;

// The fake panel serves this text as each profile, and ProfileText compares the stored file with
// it as a whole. A change to the downloaded bytes on their way to disk would therefore fail the
// tests that read a profile back.
constexpr const char* kYaml = "mixed-port: 7890\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
// Expiry times in the sign-in cases are built from this value, for example one second before it
// for "expired". It has to move together with the fake clock's start, or that case would stop
// being expired.
constexpr std::int64_t kNowSeconds = 1704164645;  // the fake clock's start, 2024-01-02 03:04:05 local (UTC+0 here)

// Builds the JSON object that serves both as the panel's "data" answer and as the cached
// preference. The whole consumption goes into "u" while "d" stays 0, so used 1000 with limit 1000
// describes an exhausted plan. The plan id appears twice, at the top level and inside "plan", and
// both come from the same argument.
std::string SubscribeData(std::int64_t plan, const std::string& name, const std::string& token, std::int64_t used,
                          std::int64_t limit, std::int64_t expiry) {
  return Json{{"plan_id", plan}, {"token", token},  {"expired_at", expiry},
              {"u", used},       {"d", 0},          {"transfer_enable", limit},
              {"email", "u@zup.io"}, {"plan", {{"id", plan}, {"name", name}}}}
      .dump();
}

// Needed because the controller and the fixture refer to each other: the controller keeps a
// reference to the fixture, and the fixture holds the controller by value. The controller's longer
// methods are defined below the fixture, where its members are known.
class AccountFlows;

// The controller's profile operations as the account uses them: a download through the
// client's profile update into a list with a current profile.
class TestController : public pannel::AccountController {
 public:
  // Only binds the reference. The fixture constructs this object in the middle of its own member
  // list, so members declared after it do not exist yet and must not be touched from here.
  explicit TestController(AccountFlows& f) : f_(f) {}
  QCoro::Task<bool> autoAddProfileFromURL() override;
  QCoro::Task<bool> replaceProfileFromSubscription(pannel::UserSubscribe subscription) override;
  QCoro::Task<void> recordSyncedPlanId(std::int64_t planId) override;
  // Stores the message and finishes without suspending, so a test can count the prompts as soon as
  // the calling coroutine ends.
  QCoro::Task<void> showReloginPromptIfNeeded(std::string message) override {
    prompts.push_back(message);
    co_return;
  }
  void toPage(enums::PageLabel page) override { pages.push_back(page); }
  // The seeded addresses come first, then those of the downloaded profiles. Seeding lets a test
  // present any spelling of an address without a download.
  std::vector<std::string> profileUrls() const override {
    std::vector<std::string> out = extraUrls;
    for (const auto& p : profiles) out.push_back(p.url());
    return out;
  }
  QCoro::Task<bool> download(pannel::UserSubscribe subscription);
  // Returns the controller to a state without profiles. Without this, a profile downloaded in one
  // sign-in case would still be listed in the next, and `current` would suggest a download that
  // did not take place there.
  void Reset() {
    profiles.clear();
    current.reset();
    calls.clear();
    prompts.clear();
    pages.clear();
    extraUrls.clear();
  }

  std::vector<models::Profile> profiles;
  // The id of the last profile that was downloaded successfully; it stays empty when no download
  // took place or when it failed.
  std::optional<std::string> current;
  // The calls in the order they started: "autoAdd", "replace:8" or "record:8", with the plan id
  // after the colon. A successful download adds its own "record:" entry, so a replacement by plan
  // 8 leaves two entries.
  std::vector<std::string> calls;
  std::vector<std::string> prompts;
  std::vector<enums::PageLabel> pages;
  // Addresses reported by profileUrls() in addition to the real profiles; nothing is downloaded
  // for them.
  std::vector<std::string> extraUrls;

 private:
  AccountFlows& f_;
};

// Wires the notifiers, the preferences and the forms' environment to one fake panel and one fake
// clock. The objects refer to each other through raw pointers and through lambdas over the
// fixture, so the member order matters: what is used is declared before its user and is destroyed
// after it.
class AccountFlows : public pannel::testsupport::PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    panel_ = NewPanel();
    panel_->enableAccountRoutes();
    // The notifiers, the environment and the tests share this context, so the panel has to exist
    // with its routes before the context settles on it, and the context has to exist before the
    // services below are built.
    context_ = SettledOn(*panel_);
    const std::string path = dir_.filePath("shared_preferences.json").toStdString();
    // The path is captured by value because the coroutine that returns it runs later, when the
    // local variable may be gone. The preferences write into the temporary directory, so each test
    // starts without stored values.
    prefs_ = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [path]() -> QCoro::Task<std::string> { co_return path; }, .clock = &clock_, .log = {}});
    handler_.clock = &clock_;
    // Replaces a real sign-out with a counter. Both notifiers use this one handler, so a refused
    // session raises the same count whichever of them met it.
    handler_.signOutHook = [this] { ++signOuts_; };
    userInfo_ = std::make_unique<pannel::UserInfoNotifier>(pannel::UserService(pannel::HttpService(context_), &handler_),
                                                           prefs_.get());
    // The controller and the panel's origin are passed as functions and are therefore read at the
    // time of use, not at construction.
    subscription_ = std::make_unique<pannel::UserSubscribeNotifier>(
        pannel::UserService(pannel::HttpService(context_), &handler_),
        pannel::UserSubscribeOptions{.preferences = prefs_.get(),
                                     .controller = [this] { return static_cast<pannel::AccountController*>(&controller_); },
                                     .panelOrigin = [this] { return context_->baseUrl(); },
                                     .clock = &clock_});
    // The environment borrows what the fixture owns. `text` stays unset, so messages come from the
    // English table, and that is why the tests compare English sentences. Copies of the
    // environment share one GuestConfigOnce unless a test replaces it.
    env_.panel = context_;
    env_.preferences = prefs_.get();
    env_.userInfo = userInfo_.get();
    env_.subscription = subscription_.get();
    env_.controller = [this] { return static_cast<pannel::AccountController*>(&controller_); };
    env_.login = [this](const std::string& token) { signedInWith_.push_back(token); };
    env_.clock = &clock_;
  }

  void TearDown() override {
    // The service exists only in tests that called StartCore. It is shut down while its clock,
    // script and paths are still alive, and the fake clock is then moved on an hour so that
    // shorter timers still waiting on it come due before the members are destroyed.
    if (service_) {
      RunTask(service_->shutdown());
      clock_.advance(std::chrono::hours(1));
    }
  }

  // The profile download path: HTTPS under the test CA, validation by the stand-in core.
  void StartCore() {
    // Profile downloads go through the process-wide overrides, as in the running client.
    overrides_->install();
    // Turns the proxy off for the process-wide overrides, so that the download connects to the
    // local panel directly and does not depend on proxy state set elsewhere.
    http::HttpOverrides::setProxyState(false, 0);
    const std::string home = dir_.filePath("home").toStdString();
    // Wraps a path in a future that is already complete, so AppPath has nothing to wait for when
    // it is asked for its directories.
    auto at = [](std::string v) {
      common::Completer<std::string> c;
      c.complete(std::move(v));
      return c.future();
    };
    paths_ = std::make_unique<common::AppPath>(at(home), at(home), dir_.path().toStdString());
    script_ = std::make_unique<testing::FakeCoreScript>(std::vector<testing::FakeCoreScript::Json>{
        {{"on", "validateConfig"}, {"data", ""}}});
    core::CoreServiceOptions o;
    o.corePath = ZUP_FAKE_CORE;
    o.clock = &clock_;
    o.onEvent = [](models::CoreEvent) {};
    o.coreEnvironment = script_->environment();
    service_ = std::make_unique<core::CoreService>(std::move(o));
    core_ = std::make_unique<controller::CoreController>(
        controller::CoreControllerOptions{.service = service_.get(), .paths = paths_.get(), .assetsDir = "", .onGeoFailure = {}});
    RunTask(service_->start());
    request_ = std::make_unique<http::Request>(http::RequestOptions{
        .overrides = &*overrides_, .endpoints = {}, .clock = &clock_, .userAgent = [] { return std::string("Zup/v1"); }});
    // Set last, because it takes references to the three objects built above.
    // TestController::download also reads this pointer as the sign that StartCore has run. It is
    // declared last in the fixture and is thus released before the objects it refers to.
    services_ = std::make_shared<state::ClientProfileServices>(*request_, *core_, *paths_);
  }

  std::optional<std::string> Pref(const char* key) { return RunTask(prefs_->getStringByKey(key)); }
  void SetPref(const char* key, const std::string& value) { RunTask(prefs_->saveStringByKey(key, value)); }

  // Reads the stored file itself and not the profile record, so it shows what reached the disk. A
  // missing file gives an empty text, which a comparison with kYaml reports as a difference.
  std::string ProfileText(const std::string& id) {
    std::ifstream in(dir_.filePath("home").toStdString() + "/profiles/" + id + ".yaml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // An account signed in with the access token, its subscription and profile served.
  void Account(const std::string& email, const std::string& password, const std::string& access,
               const std::string& subscribeData) {
    // Registers the account first, then ties the subscription answer to its access token. The
    // profile is served under the subscription's own token, which is a different value from the
    // access token.
    panel_->addPassportAccount(email, password, access);
    panel_->setSubscribeData(access, subscribeData);
    const Json data = Json::parse(subscribeData);
    // A subscription given as "{}" has no token, so there is no address under which a profile
    // could be served.
    if (data.contains("token")) {
      // The two headers carry figures and a name that differ from the subscription data. When a
      // test finds the total 3 and the label "Zup Pro" on a profile, these can only stem from the
      // download's headers.
      panel_->setProfile(data["token"].get<std::string>(), kYaml,
                         {{"subscription-userinfo", "upload=1; download=2; total=3; expire=4"},
                          {"content-disposition", "attachment; filename=\"Zup Pro\""}});
    }
  }

  // TestController reads the fixture's protected members, which a separate class may not do
  // without this.
  friend class TestController;
  // Declared first among the fixture's own members and so destroyed last, after the objects that
  // keep files in it.
  QTemporaryDir dir_;
  std::unique_ptr<FakePanel> panel_;
  std::shared_ptr<pannel::PanelContext> context_;
  std::unique_ptr<prefs::Preferences> prefs_;
  pannel::AuthResponseHandler handler_;
  int signOuts_ = 0;
  std::unique_ptr<pannel::UserInfoNotifier> userInfo_;
  std::unique_ptr<pannel::UserSubscribeNotifier> subscription_;
  // Receives the fixture while that is still under construction, which is fine because the
  // constructor only keeps the reference. The lambdas given to the notifier and the environment
  // return the address of this member.
  TestController controller_{*this};
  AccountEnvironment env_;
  std::vector<std::string> signedInWith_;
  std::unique_ptr<common::AppPath> paths_;
  std::unique_ptr<testing::FakeCoreScript> script_;
  std::unique_ptr<core::CoreService> service_;
  std::unique_ptr<controller::CoreController> core_;
  std::unique_ptr<http::Request> request_;
  std::shared_ptr<profile::ProfileServices> services_;
};

QCoro::Task<bool> TestController::download(pannel::UserSubscribe subscription) {
  // Without StartCore a request to add or replace a profile is only logged and answered with
  // false. This lets the address-matching test check the decision alone, with no download behind
  // it.
  if (!f_.services_) co_return false;
  const std::string url = pannel::subscriptionProfileUrl(f_.context_->baseUrl(), subscription.token);
  try {
    // Runs the client's own update on a new profile: it fetches the address through the shared
    // request object and has the core validate the result. An exception from either step ends in
    // the handler below.
    models::Profile added = co_await profile::update(models::Profile::normal(url, f_.clock_), f_.services_, &f_.clock_);
    // Old subscription profiles are dropped only after the new one has arrived, so a failed
    // download leaves the list as it was. Afterwards the list holds one subscription profile, also
    // when the plan changed from 7 to 8.
    std::erase_if(profiles, [](const models::Profile& p) {
      return p.url().find("/api/v1/client/subscribe") != std::string::npos;
    });
    profiles.push_back(added);
    current = added.id();
  } catch (const std::exception& e) {
    // Marks the test as failed but does not throw, so the caller sees an ordinary false and the
    // coroutine chain still ends in order.
    ADD_FAILURE() << "profile download: " << e.what();
    co_return false;
  }
  // Recorded only after the download succeeded. If the plan were stored earlier, a failed download
  // would look like a finished sync.
  co_await recordSyncedPlanId(subscription.planId);
  co_return true;
}

QCoro::Task<bool> TestController::autoAddProfileFromURL() {
  // Logged before the validity check, so an entry shows that the notifier asked for a profile, not
  // that one was added.
  calls.push_back("autoAdd");
  auto s = f_.subscription_->state().subscription;
  if (!s || !f_.subscription_->isSubscriptionValid(*s)) co_return false;
  co_return co_await download(*s);
}

// Downloads the subscription it is handed and does not look at the notifier's state, unlike
// autoAddProfileFromURL, which takes the held subscription and checks that it is valid.
QCoro::Task<bool> TestController::replaceProfileFromSubscription(pannel::UserSubscribe subscription) {
  calls.push_back("replace:" + std::to_string(subscription.planId));
  co_return co_await download(subscription);
}

QCoro::Task<void> TestController::recordSyncedPlanId(std::int64_t planId) {
  calls.push_back("record:" + std::to_string(planId));
  // Plan 0 is logged but not stored, so a plan recorded earlier keeps its place in the
  // preferences.
  if (planId != 0) co_await f_.prefs_->saveStringByKey(prefs::keys::lastSyncedPlanId, std::to_string(planId));
}

// ---- the subscription notifier

TEST_F(AccountFlows, SubscriptionFetchOutcomes) {
  // `status` is compared only when the outcome is "auth invalid", and `keepsLoaded` only when the
  // fetch failed. It tells whether the record loaded before the fetch must survive it.
  struct Case {
    std::string name;
    std::optional<PanelAnswer> answer;  // none: the account's default answer
    bool token;
    int kind;  // the variant index: 0 ok, 1 transient, 2 auth invalid, 3 malformed
    int status;
    bool keepsLoaded;
  };
  // The cases separate a refused session from other failures. An answer of 401 or 403 drops the
  // held record, while a busy server, a failed status, data of the wrong shape or unreadable text
  // keeps it. A missing token is reported as 401 too, yet it keeps the record and sends no
  // request.
  const std::vector<Case> cases = {
      {"ok", std::nullopt, true, 0, 0, false},
      {"no token", std::nullopt, false, 2, 401, true},
      {"403", PanelAnswer::json(403, R"({"message":"expired"})"), true, 2, 403, false},
      {"401", PanelAnswer::json(401, R"({"message":"expired"})"), true, 2, 401, false},
      {"500", PanelAnswer::json(500, R"({"message":"busy"})"), true, 1, 0, true},
      {"status fail", PanelAnswer::json(200, R"({"status":"fail","data":{}})"), true, 1, 0, true},
      {"data list", PanelAnswer::json(200, R"({"status":"success","data":[]})"), true, 1, 0, true},
      {"wrong kind", PanelAnswer::json(200, R"({"status":"success","data":{"plan_id":"7"}})"), true, 1, 0, true},
      {"not json", PanelAnswer::json(200, "<html>"), true, 3, 0, true},
  };
  for (const auto& c : cases) {
    panel_->addPassportAccount("u@zup.io", "pw", "acc-1");
    panel_->setSubscribeData("acc-1", SubscribeData(7, "Pro", "sub-7", 0, 0, 0));
    // The cache holds plan 3 and the panel serves plan 7, so the plan id found afterwards tells
    // which of the two records is held. Loading the cache first gives every case a record that
    // could be lost.
    const std::string cached = SubscribeData(3, "Old", "sub-3", 0, 0, 0);
    SetPref(prefs::keys::userSubscribe, cached);
    RunTask(subscription_->loadSubscription());
    ASSERT_TRUE(subscription_->state().subscription) << c.name;
    if (c.token) {
      SetPref(prefs::keys::accessToken, "acc-1");
    } else {
      RunTask(prefs_->clearStringByKey(prefs::keys::accessToken));
    }
    if (c.answer) panel_->script("GET", "/api/v1/user/getSubscribe", *c.answer);
    // The panel's counter runs on through all cases, so only the difference belongs to this one.
    const int before = panel_->countTo("/api/v1/user/getSubscribe");
    pannel::SubscriptionFetch got = RunTask(subscription_->fetchSubscription());
    EXPECT_EQ(static_cast<int>(got.index()), c.kind) << c.name;
    if (auto* auth = std::get_if<pannel::FetchResultAuthInvalid>(&got)) {
      EXPECT_EQ(auth->statusCode, c.status) << c.name;
    }
    EXPECT_EQ(panel_->countTo("/api/v1/user/getSubscribe") - before, c.token ? 1 : 0) << c.name;
    EXPECT_FALSE(subscription_->state().isLoading) << c.name;
    const auto& held = subscription_->state().subscription;
    if (c.kind == 0) {
      ASSERT_TRUE(held) << c.name;
      EXPECT_EQ(held->planId, 7) << c.name;
      EXPECT_EQ(Json::parse(*Pref(prefs::keys::userSubscribe))["token"], "sub-7") << c.name;
    } else if (c.keepsLoaded) {
      ASSERT_TRUE(held) << c.name;
      EXPECT_EQ(held->planId, 3) << c.name;
      EXPECT_EQ(*Pref(prefs::keys::userSubscribe), cached) << c.name;
    } else {
      EXPECT_FALSE(held) << c.name;
    }
  }
}

TEST_F(AccountFlows, SubscriptionTimeOutKeepsTheLoadedRecord) {
  panel_->addPassportAccount("u@zup.io", "pw", "acc-1");
  SetPref(prefs::keys::accessToken, "acc-1");
  SetPref(prefs::keys::userSubscribe, SubscribeData(3, "Old", "sub-3", 0, 0, 0));
  RunTask(subscription_->loadSubscription());
  PanelAnswer held = PanelAnswer::json(200, "{}");
  // Keeps the answer back until release(), which leaves the fetch waiting for as long as the test
  // needs.
  held.hold = true;
  panel_->script("GET", "/api/v1/user/getSubscribe", held);
  Started<pannel::SubscriptionFetch> fetch(subscription_->fetchSubscription());
  ASSERT_TRUE(panel_->waitForRequests("/api/v1/user/getSubscribe", 1));
  // The clock may move only when the request has reached the panel and is being held. Otherwise
  // the test would not be sure to time out a request that is under way.
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  EXPECT_TRUE(subscription_->state().isLoading);
  // Moves the fake clock beyond the fetch's time limit without any real waiting. The fetch then
  // ends as transient although the panel has not answered.
  clock_.advance(std::chrono::seconds(21));
  ASSERT_TRUE(fetch.finish());
  auto out = fetch.outcome();
  ASSERT_TRUE(out.value);
  EXPECT_TRUE(std::holds_alternative<pannel::FetchResultTransient>(*out.value));
  ASSERT_TRUE(subscription_->state().subscription);
  EXPECT_EQ(subscription_->state().subscription->planId, 3);
  panel_->release();
}

TEST_F(AccountFlows, ReconcileStepPerStoredPlan) {
  StartCore();
  struct Case {
    std::int64_t plan;
    std::optional<std::string> stored;
    std::vector<std::string> calls;
    std::optional<std::string> after;
  };
  // With no stored plan the current one is only recorded, and an equal plan needs no call. A
  // change from 7 to 8 replaces the profile and then records 8. Plan 0 causes no call and leaves
  // the stored 7 in place.
  const std::vector<Case> cases = {
      {7, std::nullopt, {"record:7"}, "7"},
      {7, "", {"record:7"}, "7"},
      {7, "7", {}, "7"},
      {8, "7", {"replace:8", "record:8"}, "8"},
      {0, "7", {}, "7"},
  };
  for (const auto& c : cases) {
    controller_.calls.clear();
    Account("u@zup.io", "pw", "acc-1", SubscribeData(c.plan, "Pro", "sub-" + std::to_string(c.plan), 0, 0, 0));
    SetPref(prefs::keys::accessToken, "acc-1");
    if (c.stored) {
      SetPref(prefs::keys::lastSyncedPlanId, *c.stored);
    } else {
      RunTask(prefs_->clearStringByKey(prefs::keys::lastSyncedPlanId));
    }
    auto result = RunTask(subscription_->fetchSubscription());
    EXPECT_EQ(result.index(), 0u) << c.plan;
    // The reconcile step runs on after the fetch returned.
    EXPECT_TRUE(panel_->waitFor([&] { return controller_.calls.size() >= c.calls.size() && Pref(prefs::keys::lastSyncedPlanId) == c.after; }))
        << c.plan;
    // Compares the whole list, so both an additional call and a changed order count as a failure,
    // for example "record:8" ahead of "replace:8".
    EXPECT_EQ(controller_.calls, c.calls) << c.plan;
  }
  // The resync put the new plan's profile in place, checked by the core.
  ASSERT_EQ(controller_.profiles.size(), 1u);
  EXPECT_EQ(ProfileText(controller_.profiles[0].id()), kYaml);
}

TEST_F(AccountFlows, EnsureSubscriptionProfileMatchesTheExactUrl) {
  const std::string origin = context_->baseUrl();
  // Parsed only for the port. The two cases that spell the host differently need the panel's real
  // port, so that the spelling of scheme and host is all that differs.
  QUrl parsed(QString::fromStdString(origin));
  struct Case {
    std::string name;
    std::string token;
    std::int64_t limit, used;
    std::vector<std::string> profiles;
    bool asks;
  };
  // A profile counts as present only if its address equals the expected one character by
  // character. An added slash, capital letters in the host or a longer token such as "tok2" lead
  // to a new request, even where the address would reach the same panel. A plan with 10 of 10 used
  // asks for nothing.
  const std::vector<Case> cases = {
      {"no profile", "tok", 0, 0, {}, true},
      {"exact", "tok", 0, 0, {origin + "/api/v1/client/subscribe?token=tok"}, false},
      {"trailing slash", "tok", 0, 0, {origin + "/api/v1/client/subscribe/?token=tok"}, true},
      {"host case", "tok", 0, 0, {"HTTPS://127.0.0.1:" + std::to_string(parsed.port()) + "/api/v1/client/subscribe?token=tok"}, true},
      {"host name", "tok", 0, 0, {"https://LOCALHOST:" + std::to_string(parsed.port()) + "/api/v1/client/subscribe?token=tok"}, true},
      {"other token", "tok", 0, 0, {origin + "/api/v1/client/subscribe?token=tok2"}, true},
      {"empty token", "", 0, 0, {}, false},
      {"exhausted", "tok", 10, 10, {}, false},
  };
  for (const auto& c : cases) {
    controller_.calls.clear();
    controller_.extraUrls = c.profiles;
    pannel::UserSubscribe s;
    s.token = c.token;
    s.transferEnable = c.limit;
    s.u = c.used;
    // The subscription is passed in directly and the notifier holds none, so autoAddProfileFromURL
    // logs its entry and returns false. The list is therefore exactly "autoAdd" when a profile was
    // asked for.
    RunTask(subscription_->ensureSubscriptionProfile(s));
    EXPECT_EQ(controller_.calls, c.asks ? std::vector<std::string>{"autoAdd"} : std::vector<std::string>{}) << c.name;
  }
  RunTask(subscription_->ensureSubscriptionProfile(std::nullopt));
  EXPECT_TRUE(controller_.calls.empty());
}

TEST_F(AccountFlows, ClearSubscriptionLeavesTheCache) {
  SetPref(prefs::keys::userSubscribe, SubscribeData(3, "Old", "sub-3", 0, 0, 0));
  RunTask(subscription_->loadSubscription());
  int notified = 0;
  // Connected after the load, so the one notification counted below comes from clearSubscription.
  QObject::connect(subscription_.get(), &pannel::UserSubscribeNotifier::stateChanged, [&] { ++notified; });
  subscription_->clearSubscription();
  EXPECT_FALSE(subscription_->state().subscription);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(Pref(prefs::keys::userSubscribe));
  // A cache that cannot be parsed leaves the subscription empty and raises no exception. The user
  // information behaves differently: its loader throws on a damaged cache.
  SetPref(prefs::keys::userSubscribe, "{not json");
  RunTask(subscription_->loadSubscription());
  EXPECT_FALSE(subscription_->state().subscription);
}

// ---- the user information notifier

TEST_F(AccountFlows, UserInfoFetchAfterClearStoresNothing) {
  panel_->addPassportAccount("u@zup.io", "pw", "acc-1");
  SetPref(prefs::keys::accessToken, "acc-1");
  PanelAnswer held = PanelAnswer::json(200, R"({"data":{"email":"u@zup.io","balance":100}})");
  held.hold = true;
  panel_->script("GET", "/api/v1/user/info", held);
  Started<void> fetch(userInfo_->fetchUserInfo());
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  // Clears while the request is on its way, as a sign-out during a fetch would. The answer that
  // arrives afterwards must reach neither the state nor the preferences, or the previous user's
  // data would come back.
  userInfo_->clearUserInfo();
  panel_->release();
  ASSERT_TRUE(fetch.finish());
  EXPECT_FALSE(userInfo_->state().userInfo);
  EXPECT_FALSE(userInfo_->state().isLoading);
  EXPECT_FALSE(Pref(prefs::keys::userInfo));

  // Without a clear the result lands and is cached.
  RunTask(userInfo_->fetchUserInfo());
  ASSERT_TRUE(userInfo_->state().userInfo);
  EXPECT_EQ(userInfo_->state().userInfo->email, "u@zup.io");
  EXPECT_EQ(Json::parse(*Pref(prefs::keys::userInfo))["email"], "u@zup.io");
}

TEST_F(AccountFlows, UserInfoFailuresKeepTheHeldRecord) {
  panel_->addPassportAccount("u@zup.io", "pw", "acc-1");
  SetPref(prefs::keys::accessToken, "acc-1");
  // Stores a good record first, so that each failure below has something it could wrongly
  // overwrite.
  RunTask(userInfo_->fetchUserInfo());
  ASSERT_TRUE(userInfo_->state().userInfo);
  struct Case {
    std::string name;
    PanelAnswer answer;
    int signOuts;
  };
  // An amount sent as text makes the whole answer unusable, so the held record stays and no field
  // of the new one is taken over. Of these failures only the 403 ends the session.
  const std::vector<Case> cases = {
      {"text balance", PanelAnswer::json(200, R"({"data":{"email":"x","balance":"1234"}})"), 0},
      {"no data", PanelAnswer::json(200, R"({"status":"fail"})"), 0},
      {"500", PanelAnswer::json(500, R"({"message":"x"})"), 0},
      {"403", PanelAnswer::json(403, R"({"message":"x"})"), 1},
  };
  for (const auto& c : cases) {
    const int before = signOuts_;
    panel_->script("GET", "/api/v1/user/info", c.answer);
    RunTask(userInfo_->fetchUserInfo());
    ASSERT_TRUE(userInfo_->state().userInfo) << c.name;
    EXPECT_EQ(userInfo_->state().userInfo->email, "u@zup.io") << c.name;
    // The sign-out runs on after the fetch has returned. Waiting until the handler is idle keeps
    // it from being missed here or counted in the next case.
    EXPECT_TRUE(panel_->waitFor([&] { return !handler_.busy(); })) << c.name;
    EXPECT_EQ(signOuts_ - before, c.signOuts) << c.name;
  }
  // A status-less answer with a data object is a success.
  panel_->script("GET", "/api/v1/user/info", PanelAnswer::json(200, R"({"data":{"email":"new@zup.io"}})"));
  RunTask(userInfo_->fetchUserInfo());
  EXPECT_EQ(userInfo_->state().userInfo->email, "new@zup.io");
}

TEST_F(AccountFlows, UpdateInfoSendsTheSwitchAndEndsTheSessionOn403) {
  panel_->addPassportAccount("u@zup.io", "pw", "acc-1");
  // Answers only while the access token is valid. After the revocation below the same handler
  // refuses with 403, so one route serves both halves of the test.
  panel_->setHandler("POST", "/api/v1/user/update", [this](const testing::PanelRequest& r) {
    if (auto refused = panel_->rejectUnlessSignedIn(r)) return *refused;
    return PanelAnswer::json(200, R"({"status":"success","data":true})");
  });
  pannel::UserService service(pannel::HttpService(context_), &handler_);
  Json answer = RunTask(service.updateInfo("acc-1", "remind_expire", 1));
  EXPECT_EQ(answer["status"], "success");
  const auto sent = panel_->requestsTo("/api/v1/user/update");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the complete body: the changed switch is sent alone, without the other settings.
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"remind_expire", 1}}));
  EXPECT_EQ(sent[0].header("Authorization"), "acc-1");
  EXPECT_EQ(sent[0].header("app"), "client");
  EXPECT_EQ(signOuts_, 0);
  panel_->revokeToken("acc-1", 403);
  EXPECT_THROW(RunTask(service.updateInfo("acc-1", "auto_renewal", 0)), pannel::ApiException);
  // The exception reaches the caller at once, while the sign-out is the handler's own task and may
  // finish later; hence the wait for both the count and the idle handler.
  EXPECT_TRUE(panel_->waitFor([&] { return signOuts_ == 1 && !handler_.busy(); }));
}

TEST_F(AccountFlows, LoadUserInfoFailsOnADamagedCache) {
  for (const std::string damaged : {"{nope", "[1]", R"({"plan_id":"x"})"}) {
    // Empties the state before each round, so the check after the failed load cannot meet a record
    // from an earlier one.
    userInfo_->clearUserInfo();
    SetPref(prefs::keys::userInfo, damaged);
    EXPECT_ANY_THROW(RunTask(userInfo_->loadUserInfo())) << damaged;
    EXPECT_FALSE(userInfo_->state().userInfo) << damaged;
  }
  SetPref(prefs::keys::userInfo, R"({"email":"c@zup.io"})");
  RunTask(userInfo_->loadUserInfo());
  EXPECT_EQ(userInfo_->state().userInfo->email, "c@zup.io");
}

// ---- sign-in

TEST_F(AccountFlows, SignInLandsByTheSubscription) {
  StartCore();
  // `profile` tells whether a download must take place, `page` where the user ends up, and
  // `prompt` whether the controller is asked to show the sign-in prompt.
  struct Case {
    std::string name;
    std::string subscribe;  // empty: the subscription call fails
    bool profile;
    enums::PageLabel page;
    bool prompt;
  };
  const std::int64_t future = kNowSeconds + 86400;
  // A valid paid plan downloads a profile and opens the dashboard. The trial also gets its profile
  // but lands on the purchase page. With 1000 of 1000 used, or an expiry one second in the past,
  // there is no download. If the subscription call fails, the purchase page comes with a prompt.
  const std::vector<Case> cases = {
      {"paid", SubscribeData(7, "Pro", "sub-paid", 0, 0, future), true, enums::PageLabel::dashboard, false},
      {"trial", SubscribeData(2, "Free Trial", "sub-trial", 0, 1000, future), true, enums::PageLabel::purchase, false},
      {"exhausted", SubscribeData(7, "Pro", "sub-used", 1000, 1000, future), false, enums::PageLabel::purchase, false},
      {"expired", SubscribeData(7, "Pro", "sub-old", 0, 0, kNowSeconds - 1), false, enums::PageLabel::purchase, false},
      {"no subscription", "", false, enums::PageLabel::purchase, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own address and access token, so stored values left by an earlier sign-in
    // cannot satisfy the checks of this one.
    const std::string email = "user" + std::to_string(++n) + "@zup.io";
    const std::string access = "acc-" + std::to_string(n);
    Account(email, "pw", access, c.subscribe.empty() ? "{}" : c.subscribe);
    if (c.subscribe.empty()) panel_->script("GET", "/api/v1/user/getSubscribe", PanelAnswer::json(500, "{}"));
    // A failed subscription call keeps the record already held. Without this step the last case
    // would go on with the subscription of the case before it and would not behave as an account
    // without one.
    subscription_->clearSubscription();
    // A sign-in follows a sign-out, which removed the synced plan.
    RunTask(prefs_->clearStringByKey(prefs::keys::lastSyncedPlanId));
    controller_.Reset();
    LoginViewModel model(env_);
    // Stands in for the sign-in form and lives until the end of the round, so login() finds its
    // guard alive after each wait.
    QObject form;
    std::vector<QString> notices;
    QObject::connect(&model, &LoginViewModel::notice, [&](const QString& t) { notices.push_back(t); });
    const int downloads = panel_->countTo("/api/v1/client/subscribe");
    RunTask(model.login(QPointer<QObject>(&form), email, "pw", true));
    EXPECT_FALSE(model.loading()) << c.name;
    EXPECT_FALSE(model.hasError()) << c.name << " " << model.error().toStdString();
    EXPECT_EQ(signedInWith_.back(), access) << c.name;
    EXPECT_EQ(Pref(prefs::keys::accessToken), access) << c.name;
    EXPECT_EQ(Pref(prefs::keys::userToken), "user-" + access) << c.name;
    EXPECT_EQ(Pref(prefs::keys::rememberedEmail), email) << c.name;
    ASSERT_EQ(controller_.pages.size(), 1u) << c.name;
    EXPECT_EQ(controller_.pages[0], c.page) << c.name;
    EXPECT_EQ(controller_.current.has_value(), c.profile) << c.name;
    EXPECT_EQ(panel_->countTo("/api/v1/client/subscribe") - downloads, c.profile ? 1 : 0) << c.name;
    if (c.profile) {
      EXPECT_EQ(ProfileText(*controller_.current), kYaml) << c.name;
      // The label and the traffic figures come from the profile answer's headers.
      ASSERT_EQ(controller_.profiles.size(), 1u) << c.name;
      EXPECT_EQ(controller_.profiles[0].label(), "Zup Pro") << c.name;
      ASSERT_TRUE(controller_.profiles[0].subscriptionInfo()) << c.name;
      EXPECT_EQ(controller_.profiles[0].subscriptionInfo()->total(), 3) << c.name;
    }
    EXPECT_EQ(controller_.prompts.size(), c.prompt ? 1u : 0u) << c.name;
    EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("Signed in successfully!")}) << c.name;
    // The user information came before the subscription.
    std::vector<std::string> order;
    // The panel keeps the requests of all cases, so only the end of the filtered list belongs to
    // this sign-in. Its last but one entry must be the user information.
    for (const auto& r : panel_->requests()) {
      if (r.path == "/api/v1/user/info" || r.path == "/api/v1/user/getSubscribe") order.push_back(r.path);
    }
    ASSERT_GE(order.size(), 2u) << c.name;
    EXPECT_EQ(order[order.size() - 2], "/api/v1/user/info") << c.name;
    // The reconcile step only records the plan; let it end before the next case.
    EXPECT_TRUE(panel_->waitFor([&] {
      // With a profile two "record:" entries are due, one from the reconcile step and one from the
      // end of the download; without a profile there is just the first. An entry that came after
      // the next Reset would be counted in the wrong case.
      return c.subscribe.empty() || std::count_if(controller_.calls.begin(), controller_.calls.end(), [](const std::string& call) {
               return call.rfind("record:", 0) == 0;
             }) >= (c.profile ? 2 : 1);
    })) << c.name;
    EXPECT_EQ(std::count(controller_.calls.begin(), controller_.calls.end(), std::string("autoAdd")), c.profile ? 1 : 0) << c.name;
  }
}

TEST_F(AccountFlows, SignInRefusalsShowTheirText) {
  struct Case {
    std::string name;
    PanelAnswer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fail alone", PanelAnswer::json(200, R"({"status":"fail"})"), "Sign in failed"},
      {"escaped CJK", PanelAnswer::json(200, R"({"status":"fail","message":"\\u90ae\\u7bb1\\u9519\\u8bef"})"), "邮箱错误"},
      {"success without data", PanelAnswer::json(200, R"({"status":"success","data":null})"), "Sign in failed"},
      {"500 with message", PanelAnswer::json(500, R"({"message":"Server busy"})"), "Server busy"},
      {"500 without message", PanelAnswer::json(500, "{}"), "Sign in failed, please try again later"},
      {"bad escape", PanelAnswer::json(200, R"({"status":"fail","message":"a\\\\ b\\u12"})"),
       "Sign in failed, please try again later"},
      {"tokens not texts", PanelAnswer::json(200, R"({"status":"success","data":{"token":1,"auth_data":2}})"),
       "Sign in failed, please try again later"},
      {"wrong password", PanelAnswer::json(400, R"({"message":"Incorrect email or password"})"),
       "Incorrect email or password"},
  };
  for (const auto& c : cases) {
    LoginViewModel model(env_);
    QObject form;
    // Both values are stored anew for each case, so their absence afterwards is the work of this
    // sign-in.
    SetPref(prefs::keys::rememberedEmail, "old@zup.io");
    SetPref(prefs::keys::rememberedPassword, "legacy");
    panel_->script("POST", "/api/v1/passport/auth/login", c.answer);
    RunTask(model.login(QPointer<QObject>(&form), "who@zup.io", "pw", false));
    EXPECT_FALSE(model.loading()) << c.name;
    EXPECT_EQ(model.error().toStdString(), c.error) << c.name;
    // Remember-me off removes the address also when the sign-in fails.
    EXPECT_FALSE(Pref(prefs::keys::rememberedEmail)) << c.name;
    EXPECT_FALSE(Pref(prefs::keys::rememberedPassword)) << c.name;
    EXPECT_TRUE(signedInWith_.empty()) << c.name;
  }
}

TEST_F(AccountFlows, SignInSendsThePasswordAsTypedAndOneRequestPerPress) {
  panel_->addPassportAccount("blank@zup.io", "secret ", "acc-b");
  LoginViewModel model(env_);
  QObject form;
  model.submit(&form, QStringLiteral("  blank@zup.io  "), QStringLiteral("secret "), true);
  // Pressed again before the event loop has run, so submit must have set the loading state before
  // it returned the first time. The second press is then dropped, and one request reaches the
  // panel.
  model.submit(&form, QStringLiteral("  blank@zup.io  "), QStringLiteral("secret "), true);
  EXPECT_TRUE(model.loading());
  ASSERT_TRUE(panel_->waitFor([&] { return !model.loading(); }));
  EXPECT_FALSE(model.hasError()) << model.error().toStdString();
  const auto logins = panel_->requestsTo("/api/v1/passport/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  const Json body = Json::parse(logins[0].body);
  EXPECT_EQ(body["email"], "blank@zup.io");
  // The blank at the end belongs to the password. If it were trimmed as the address is, this
  // account could not sign in.
  EXPECT_EQ(body["password"], "secret ");
  EXPECT_EQ(logins[0].header("app"), "client");
  EXPECT_FALSE(logins[0].header("Authorization"));
  EXPECT_EQ(Pref(prefs::keys::rememberedEmail), "blank@zup.io");
}

TEST_F(AccountFlows, SignInWithTheFormGoneLeavesTheState) {
  panel_->addPassportAccount("u@zup.io", "pw", "acc-1");
  LoginViewModel model(env_);
  // Kept on the heap so that it can be destroyed during the request. The QPointer given to login()
  // then turns null, which is how the view model learns that the form is gone.
  auto form = std::make_unique<QObject>();
  PanelAnswer held = PanelAnswer::json(200, R"({"status":"fail","message":"nope"})");
  held.hold = true;
  panel_->script("POST", "/api/v1/passport/auth/login", held);
  Started<void> run(model.login(QPointer<QObject>(form.get()), "u@zup.io", "pw", false));
  // The form may go only after the request has been sent; otherwise the test would cover a form
  // that was missing from the start.
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  form.reset();
  panel_->release();
  ASSERT_TRUE(run.finish());
  // With the form gone, login() returns without writing any state, so loading stays set and the
  // refusal is not shown. The view model outlives its forms, so resetState() is needed before the
  // next one can submit.
  EXPECT_TRUE(model.loading());
  EXPECT_FALSE(model.hasError());
  model.resetState();
  EXPECT_FALSE(model.loading());
}

TEST(AccountEmail, IsValidEmail) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"a@b.co", true},     {"  a@b.co  ", true},   {"a@b.c", false},     {"a@b.c1", true},
      {"a@b.c-1", true},    {"a@@b.co", false},     {"a@b@c.co", false},  {"a b@c.co", false},
      {"a@b.1co", false},   {"a@sub.b.co", true},   {"@b.co", false},     {"a@.co", false},
      {"a@b.co\n", true},   {"a@b.co x", false},    {"", false},          {"a@b.Co", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pannel::isValidEmail(QString::fromUtf8(c.text)), c.ok) << c.text;
}

// ---- registration

TEST_F(AccountFlows, RegistrationPageFollowsTheGuestConfiguration) {
  struct Case {
    std::string name;
    std::string data;  // empty: the configuration call fails
    QStringList suffixes;
    bool invite;
    bool codeRow;
  };
  const QStringList builtIn = RegisterViewModel::builtInSuffixes();
  // Listed domains get an "@" in front and replace the built-in ones, but an empty or malformed
  // list leaves the built-in ones in place. The flags count only as numbers: "1" as text does not
  // make the invitation code mandatory.
  const std::vector<Case> cases = {
      {"whitelist", R"({"email_whitelist_suffix":["zup.io","mail.example"],"is_invite_force":1})",
       {"@zup.io", "@mail.example"}, true, false},
      {"empty list", R"({"email_whitelist_suffix":[]})", builtIn, false, false},
      {"invite as text", R"({"is_invite_force":"1"})", builtIn, false, false},
      {"code row", R"({"is_email_verify":1})", builtIn, false, true},
      {"broken", R"({"email_whitelist_suffix":{}})", builtIn, false, false},
      {"unreachable", "", builtIn, false, false},
  };
  for (const auto& c : cases) {
    AccountEnvironment env = env_;
    // A copied environment still shares the original's GuestConfigOnce, which fetches a single
    // time. Without a new one, each later case would see the first case's configuration.
    env.guestConfig = std::make_shared<GuestConfigOnce>();
    if (c.data.empty()) {
      panel_->script("GET", "/api/v1/guest/comm/config", PanelAnswer::json(502, "{}"));
    } else {
      panel_->setGuestConfigData(c.data);
    }
    RegisterViewModel model(env);
    RunTask(model.loadConfig());
    EXPECT_FALSE(model.configLoading()) << c.name;
    EXPECT_EQ(model.suffixes(), c.suffixes) << c.name;
    EXPECT_EQ(model.selectedSuffix(), c.suffixes.front()) << c.name;
    EXPECT_EQ(model.inviteRequired(), c.invite) << c.name;
    EXPECT_EQ(model.emailCodeShown(), c.codeRow) << c.name;
    // A second page of the same run does not fetch again, also after a failure.
    const int fetches = panel_->countTo("/api/v1/guest/comm/config");
    // Built over the same environment, so it shares the finished fetch and still has to apply the
    // result to its own fields.
    RegisterViewModel again(env);
    RunTask(again.loadConfig());
    EXPECT_EQ(panel_->countTo("/api/v1/guest/comm/config"), fetches) << c.name;
    EXPECT_EQ(again.suffixes(), c.suffixes) << c.name;
  }
}

TEST_F(AccountFlows, RegistrationValidationAndWhatIsSent) {
  panel_->setGuestConfigData(R"({"is_invite_force":1,"email_whitelist_suffix":["zup.io"]})");
  RegisterViewModel model(env_);
  RunTask(model.loadConfig());
  struct Case {
    QString local, password, invite;
    QStringList errors;
  };
  // The password's length is counted as typed, blanks included: "1234567" has seven characters and
  // fails, "1234567 " has eight and passes.
  const Case cases[] = {
      {"", "12345678", "inv", {"email"}},
      {"   ", "12345678", "inv", {}},
      {"me", "1234567", "inv", {"password"}},
      {"me", "1234567 ", "inv", {}},
      {"me", "12345678", "", {"invite"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model.validate(c.local, c.password, c.invite, "").keys(), c.errors) << c.local.toStdString() << "|"
                                                                                 << c.password.toStdString();
  }
  std::vector<std::pair<QString, bool>> notices;
  int closes = 0;
  QObject::connect(&model, &RegisterViewModel::notice, [&](const QString& t, bool e) { notices.emplace_back(t, e); });
  QObject::connect(&model, &RegisterViewModel::closeRequested, [&] { ++closes; });
  // The local part and the invitation code are trimmed, the password is not. The configuration did
  // not ask for an e-mail code, so the one given here is not passed on to the panel.
  RunTask(model.registerAccount("  me  ", "1234567 ", " inv ", "ignored"));
  const auto sent = panel_->requestsTo("/api/v1/passport/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body, (Json{{"email", "me@zup.io"}, {"password", "1234567 "}, {"invite_code", "inv"}, {"email_code", ""}}));
  EXPECT_EQ(panel_->passwordOf("me@zup.io"), "1234567 ");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], std::make_pair(QStringLiteral("Registration successful, please sign in"), false));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(model.registering());

  // The registered password signs in as typed.
  LoginViewModel login(env_);
  QObject form;
  RunTask(login.login(QPointer<QObject>(&form), "me@zup.io", "1234567 ", false));
  EXPECT_FALSE(login.hasError()) << login.error().toStdString();

  struct Refusal {
    std::string name;
    PanelAnswer answer;
    QString text;
  };
  const std::vector<Refusal> refusals = {
      {"escaped", PanelAnswer::json(200, R"({"status":"fail","message":"\\u90ae\\u7bb1"})"), "邮箱"},
      {"lone backslash", PanelAnswer::json(200, R"({"status":"fail","message":"a \\ b"})"), "a \\ b"},
      {"no message", PanelAnswer::json(200, R"({"status":"fail"})"), "Registration failed"},
      {"422", PanelAnswer::json(422, R"({"message":"Email already exists"})"), "Email already exists"},
      {"message not text", PanelAnswer::json(200, R"({"status":"fail","message":5})"),
       "Registration failed, please try again later"},
  };
  for (const auto& r : refusals) {
    notices.clear();
    closes = 0;
    panel_->script("POST", "/api/v1/passport/auth/register", r.answer);
    RunTask(model.registerAccount("x", "12345678", "inv", ""));
    ASSERT_EQ(notices.size(), 1u) << r.name;
    EXPECT_EQ(notices[0].first, r.text) << r.name;
    EXPECT_TRUE(notices[0].second) << r.name;
    // A refused registration keeps the page open, so the user can correct the entries and try
    // again.
    EXPECT_EQ(closes, 0) << r.name;
  }
}

TEST_F(AccountFlows, RegistrationWithTheEmailCodeRow) {
  panel_->setGuestConfigData(R"({"is_email_verify":1,"email_whitelist_suffix":["zup.io"]})");
  RegisterViewModel model(env_);
  RunTask(model.loadConfig());
  ASSERT_TRUE(model.emailCodeShown());
  // The code is judged after trimming, so a single blank counts as missing. The invitation code
  // raises no error because this configuration does not require one.
  EXPECT_EQ(model.validate("me", "12345678", "", " ").keys(), QStringList{"emailCode"});
  EXPECT_FALSE(model.canSendCode(""));
  EXPECT_TRUE(model.canSendCode(" me "));
  RunTask(model.sendEmailCode(model.address(" me ").toStdString()));
  const auto sent = panel_->requestsTo("/api/v1/passport/comm/sendEmailVerify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["email"], "me@zup.io");
  EXPECT_TRUE(model.counting());
  EXPECT_FALSE(model.canSendCode("me"));
  // The countdown starts at the full 60 and takes its first step a second later. After 59 further
  // steps it reaches 0 and stops, and sending is possible again.
  EXPECT_EQ(model.secondsLeft(), 60);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(model.secondsLeft(), 59);
  clock_.advance(std::chrono::seconds(59));
  EXPECT_FALSE(model.counting());
  EXPECT_TRUE(model.canSendCode("me"));

  // A wrong code is refused by the panel, the mailed one accepted.
  RunTask(model.registerAccount("me", "12345678", "", "000000"));
  EXPECT_FALSE(panel_->passwordOf("me@zup.io"));
  // If no code was mailed, the placeholder is refused by the panel and the checks below report it;
  // the test does not read an empty optional.
  const std::string code = panel_->sentEmailCode("me@zup.io").value_or("?");
  RunTask(model.registerAccount("me", "12345678", "", " " + code + " "));
  EXPECT_EQ(panel_->passwordOf("me@zup.io"), "12345678");
  EXPECT_EQ(Json::parse(panel_->requestsTo("/api/v1/passport/auth/register").back().body)["email_code"], code);
}

// ---- password reset

TEST_F(AccountFlows, ResetSendButtonAndCountdown) {
  ForgetPasswordViewModel model(env_);
  struct Case {
    const char* email;
    bool enabled;
  };
  // The last address stays in the model and serves the rest of the test. Its surrounding blanks
  // neither disable the button nor keep the later requests from going out.
  for (const Case c : {Case{"a@b.c", false}, Case{"a@b.co", true}, Case{"", false}, Case{" a@b.co ", true}}) {
    model.setEmail(QString::fromUtf8(c.email));
    EXPECT_EQ(model.sendEnabled(), c.enabled) << c.email;
  }
  panel_->addPassportAccount("a@b.co", "old", "acc-r");
  QObject page;
  std::vector<QString> notices;
  QObject::connect(&model, &ForgetPasswordViewModel::notice,
                   [&](QObject*, const QString& t, bool) { notices.push_back(t); });

  // Unreachable: the notice, and the button reads "Send" again at once.
  // Qt sends a request once more when the connection closes unanswered.
  for (int i = 0; i < 2; ++i) {
    panel_->script("POST", "/api/v1/passport/comm/sendEmailVerify", PanelAnswer{.closeUnanswered = true});
  }
  RunTask(model.sendVerificationCode(QPointer<QObject>(&page)));
  EXPECT_FALSE(model.counting());
  EXPECT_TRUE(model.sendEnabled());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], QStringLiteral("Failed to send verification code, please try again later"));

  // A 200 the panel marks as failed is a failure with its message.
  notices.clear();
  panel_->script("POST", "/api/v1/passport/comm/sendEmailVerify",
                 PanelAnswer::json(200, R"({"status":"fail","message":"\\u592a\\u5feb"})"));
  RunTask(model.sendVerificationCode(QPointer<QObject>(&page)));
  EXPECT_FALSE(model.counting());
  EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("太快")});

  // No answer is scripted this time, so the panel accepts the request. Unlike the two failures
  // before it, this starts the countdown.
  RunTask(model.sendVerificationCode(QPointer<QObject>(&page)));
  EXPECT_TRUE(model.counting());
  EXPECT_FALSE(model.sendEnabled());
  clock_.advance(std::chrono::seconds(30));
  EXPECT_EQ(model.secondsLeft(), 30);
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(model.secondsLeft(), 1);
  EXPECT_TRUE(model.counting());
  clock_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(model.counting());
  // Once the countdown has stopped, secondsLeft() gives the full count again and not 0, so the
  // next run begins its display at 60.
  EXPECT_EQ(model.secondsLeft(), 60);
  EXPECT_TRUE(model.sendEnabled());
}

TEST_F(AccountFlows, ResetValidationAndOutcomes) {
  ForgetPasswordViewModel model(env_);
  struct Case {
    QString email, code, password;
    QStringList errors;
  };
  // Here the password's length is taken after trimming: "12345 " counts as five characters and
  // fails, "123456 " as six and passes. This differs from the registration form, where blanks
  // count.
  const Case cases[] = {
      {"", "1", "123456", {"email"}},
      {"a@b.c", "1", "123456", {"email"}},
      {"a@b.co", " ", "123456", {"emailCode"}},
      {"a@b.co", "1", "12345 ", {"password"}},
      {"a@b.co", "1", "123456 ", {}},
  };
  // The last case leaves a valid address and the password "123456 " in the model, and the reset
  // requests further down are sent with them.
  for (const auto& c : cases) {
    model.setEmail(c.email);
    model.setEmailCode(c.code);
    model.setPassword(c.password);
    EXPECT_EQ(model.validate().keys(), c.errors) << c.email.toStdString() << "|" << c.password.toStdString();
  }
  panel_->addPassportAccount("a@b.co", "old", "acc-r");
  // Without a page the request still goes out and the panel mails a code, although no notice can
  // be shown.
  RunTask(model.sendVerificationCode(QPointer<QObject>()));
  const std::string code = panel_->sentEmailCode("a@b.co").value_or("?");

  // On the heap, so that the page can be destroyed at the end while the view model lives on.
  auto page = std::make_unique<QObject>();
  std::vector<std::pair<QString, bool>> notices;
  int closes = 0;
  QObject::connect(&model, &ForgetPasswordViewModel::notice,
                   [&](QObject*, const QString& t, bool e) { notices.emplace_back(t, e); });
  QObject::connect(&model, &ForgetPasswordViewModel::closeRequested, [&](QObject*) { ++closes; });

  // A 200 with "status" fail shows its message and keeps the page.
  panel_->script("POST", "/api/v1/passport/auth/forget", PanelAnswer::json(200, R"({"status":"fail","message":"Code expired"})"));
  model.setEmailCode(QString::fromStdString(code));
  RunTask(model.resetPassword(QPointer<QObject>(page.get())));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], std::make_pair(QStringLiteral("Code expired"), true));
  EXPECT_EQ(closes, 0);
  // The scripted refusal answers in place of the panel's reset route, so the account's password is
  // unchanged and the code can still be used for the successful attempt.
  EXPECT_EQ(panel_->passwordOf("a@b.co"), "old");

  notices.clear();
  panel_->script("POST", "/api/v1/passport/auth/forget", PanelAnswer::json(500, "{}"));
  RunTask(model.resetPassword(QPointer<QObject>(page.get())));
  EXPECT_EQ(notices[0].first, QStringLiteral("Password reset failed, please try again later"));

  // Success: the page closes, one notice, and the new password is the typed one.
  notices.clear();
  RunTask(model.resetPassword(QPointer<QObject>(page.get())));
  EXPECT_FALSE(model.resetting());
  EXPECT_EQ(closes, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], std::make_pair(QStringLiteral("Password reset successful"), false));
  // The blank at the end is sent along although validation did not count it, so the user has to
  // sign in with exactly what was typed.
  EXPECT_EQ(panel_->passwordOf("a@b.co"), "123456 ");
  // Destroys the page and moves the clock on half a second, to show that nothing still pending
  // asks for a second close.
  page.reset();
  clock_.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(closes, 1);
}

}  // namespace account_view_models_test
}  // namespace zup::login
