// The account and referral pages' view models against the fake panel over HTTPS, their
// formatting tables, the invite records, and the saved QR code read back by zbarimg.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/common/json_read.h"
#include "client/pages/account/account_page_model.h"
#include "client/pages/account/account_pages_wiring.h"
#include "client/pages/account/invite_code_service.h"
#include "client/pages/account/invite_page_model.h"
#include "client/pages/account/invite_records.h"
#include "client/pages/account/qr_code.h"
#include "client/pannel/panel_test_support.h"
#include "client/prefs/preferences.h"
#include "client/state/global_state.h"
#include "tests/interop/dialer/peer_rule.h"

namespace zup::accountpages {
namespace account_pages_test {

using pannel::testsupport::Started;
using zup::testing::FakePanel;
using zup::testing::PanelAnswer;
using zup::testing::RunTask;
using Json = common::Json;

// The fixture registers this token with the panel and hands it to the pages. Tests compare it with
// the whole Authorization header, so it travels bare, without a scheme word in front.
constexpr const char* kToken = "acc-token";

// The subscription's controller side: records what the account asks of it.
class RecordingController : public pannel::AccountController {
 public:
  // Reports success and leaves one entry, so a test can tell how often a sync went on to the
  // profile as well as whether it did.
  QCoro::Task<bool> autoAddProfileFromURL() override {
    calls.push_back("autoAdd");
    co_return true;
  }
  QCoro::Task<bool> replaceProfileFromSubscription(pannel::UserSubscribe) override {
    calls.push_back("replace");
    co_return true;
  }
  // This call and the two after it leave no entry, so exact comparisons of calls see only the work
  // on profiles.
  QCoro::Task<void> recordSyncedPlanId(std::int64_t) override { co_return; }
  QCoro::Task<void> showReloginPromptIfNeeded(std::string) override { co_return; }
  void toPage(enums::PageLabel) override {}
  std::vector<std::string> profileUrls() const override { return {}; }
  std::vector<std::string> calls;
};

// Stands in for the share sheet and keeps each request as a pair: text with subject, or file path
// with text. Tests hold it through share_ and read the pairs after the model has shared.
class RecordingShare : public ShareSheet {
 public:
  void shareText(const std::string& text, const std::string& subject) override { texts.push_back({text, subject}); }
  void shareFile(const std::string& path, const std::string& text) override { files.push_back({path, text}); }
  std::vector<std::pair<std::string, std::string>> texts, files;
};

// Joins real notifiers and preferences to a fake panel and a hand-driven clock. The environment's
// hooks write to calls_ and debug_, so a test builds a model over env_, runs one of its tasks and
// then reads those lists, the model's signals and the panel's request log.
class AccountPages : public pannel::testsupport::PanelTest {
 protected:
  // The order matters: the context needs the running panel, and the notifiers take the context,
  // the preferences and the handler. The environment comes last because it points to all of them.
  void SetUp() override {
    PanelTest::SetUp();
    panel_ = NewPanel();
    panel_->enableAccountRoutes();
    panel_->enableUserRoutes();
    panel_->addAccount(kToken, "alice@zup.io");
    context_ = SettledOn(*panel_);
    // The store lies in the test's own temporary folder, so cached values from one test never
    // reach another.
    const std::string path = dir_.filePath("shared_preferences.json").toStdString();
    prefs_ = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [path]() -> QCoro::Task<std::string> { co_return path; }, .clock = &clock_, .log = {}});
    handler_.clock = &clock_;
    userInfo_ = std::make_unique<pannel::UserInfoNotifier>(pannel::UserService(pannel::HttpService(context_), &handler_),
                                                           prefs_.get());
    subscription_ = std::make_unique<pannel::UserSubscribeNotifier>(
        pannel::UserService(pannel::HttpService(context_), &handler_),
        pannel::UserSubscribeOptions{.preferences = prefs_.get(),
                                     .controller = [this] { return static_cast<pannel::AccountController*>(&controller_); },
                                     .panelOrigin = [this] { return context_->baseUrl(); },
                                     .clock = &clock_});
    // The token lives in two places: the stored preference and token_, which env_.accessToken
    // returns. Resetting token_ alone is enough to make the pages' calls run without a token.
    RunTask(prefs_->saveStringByKey(prefs::keys::accessToken, kToken));
    token_ = kToken;
    login_.set(true);
    env_.panel = context_;
    env_.authHandler = &handler_;
    env_.preferences = prefs_.get();
    env_.userInfo = userInfo_.get();
    env_.subscription = subscription_.get();
    env_.loginState = &login_;
    env_.accessToken = [this] { return token_; };
    // Clears the token before the login state changes, so anything that reacts to the change
    // already finds no token. The entry in calls_ lets a test check the order against the profile
    // deletion.
    env_.logout = [this] {
      token_.reset();
      login_.set(false);
      calls_.push_back("logout");
    };
    env_.deleteSubscriptionProfiles = [this]() -> QCoro::Task<void> {
      calls_.push_back("deleteSubscriptionProfiles");
      co_return;
    };
    env_.openUrl = [this](const std::string& url) { calls_.push_back("open " + url); };
    env_.share = share_;
    env_.debugLog = [this](const std::string& line) { debug_.push_back(line); };
    env_.documentsFolder = [this] { return dir_.filePath("documents").toStdString(); };
    env_.temporaryFolder = [this] { return dir_.path().toStdString(); };
    env_.userProfile = [this] { return userProfile_; };
    env_.clock = &clock_;
    // Differs from the build's default origin, so an expected invite link proves that the address
    // was read from the environment.
    env_.links.inviteWebOrigin = "https://web.zup.example";
    // Saving a QR code does not create its folder, so the documents folder has to exist
    // beforehand.
    QDir(dir_.path()).mkpath("documents");
  }

  // Waits (real time, bounded) until the predicate holds.
  bool Until(const std::function<bool()>& predicate) { return panel_->waitFor(predicate, 15000); }

  // One parsed body per request to the path, with the latest at the back. A body that is not JSON
  // makes parse throw, which fails the test.
  std::vector<Json> Bodies(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : panel_->requestsTo(path)) out.push_back(Json::parse(r.body));
    return out;
  }

  // Members are destroyed from the last to the first, so the notifiers go before the controller,
  // handler, preferences and context they use. Keep that order when adding a member that points to
  // another.
  QTemporaryDir dir_;
  std::unique_ptr<FakePanel> panel_;
  std::shared_ptr<pannel::PanelContext> context_;
  std::unique_ptr<prefs::Preferences> prefs_;
  pannel::AuthResponseHandler handler_;
  RecordingController controller_;
  std::unique_ptr<pannel::UserInfoNotifier> userInfo_;
  std::unique_ptr<pannel::UserSubscribeNotifier> subscription_;
  state::LoginState login_;
  std::optional<std::string> token_;
  // Nullopt by default, which the pages read as no USERPROFILE at all; the hook keeps the variable
  // of the machine running the test out of the results.
  std::optional<std::string> userProfile_;
  std::shared_ptr<RecordingShare> share_ = std::make_shared<RecordingShare>();
  std::vector<std::string> calls_, debug_;
  AccountPagesEnvironment env_;
};

// ---- formatting

TEST(AccountFormat, ExpiryTags) {
  // A fixed moment passed in as now, so the expired and future rows do not depend on the day the
  // test runs.
  const common::DateTime now = common::DateTime::local(2024, 1, 2, 3, 4, 5);
  const std::int64_t nowSeconds = now.millisecondsSinceEpoch() / 1000;
  const std::int64_t future = nowSeconds + 86400 * 30;
  // Formatted through Qt's local time just as the page shows it, so the expected text holds in
  // whatever time zone the test runs.
  const std::string futureText =
      QDateTime::fromMSecsSinceEpoch(future * 1000).toString("yyyy-MM-dd HH:mm").toStdString();
  auto sub = [](std::int64_t expiry) {
    pannel::UserSubscribe s;
    s.expiredAt = expiry;
    return std::optional<pannel::UserSubscribe>(s);
  };
  auto info = [](std::optional<std::int64_t> expiry) {
    pannel::UserInfo i;
    i.expiredAt = expiry;
    return std::optional<pannel::UserInfo>(i);
  };
  struct Case {
    const char* what;
    std::optional<pannel::UserSubscribe> subscription;
    std::optional<pannel::UserInfo> info;
    std::string want;
  };
  // A subscription's 0 is an answer, not a gap: the first row says no expiry although the
  // information has a date 30 days ahead. The second is one second past and likewise beats that
  // date. The information counts only once there is no subscription.
  const Case cases[] = {
      {"subscription without expiry", sub(0), info(future), "Validity: No expiry"},
      {"subscription expired", sub(nowSeconds - 1), info(future), "Expires: Plan expired, please purchase a plan"},
      {"subscription in the future", sub(future), std::nullopt, "Expires: " + futureText},
      {"information only", std::nullopt, info(future), "Expires: " + futureText},
      {"information without expiry", std::nullopt, info(std::nullopt), "Validity: No expiry"},
      {"nothing at all", std::nullopt, std::nullopt, "Validity: No expiry"},
  };
  for (const auto& c : cases) EXPECT_EQ(expiryTag(c.subscription, c.info, now), c.want) << c.what;
  // Four digits, two dashes, a space, a colon and four pairs of digits make 16. An empty text from
  // a bad format would otherwise match on both sides of the rows above.
  EXPECT_EQ(futureText.size(), 16u);
}

TEST(AccountFormat, AmountsTrafficAndAvatar) {
  // Fen divided by 100 with trailing zeros dropped: 12345 gives 123.45, 10000 gives 100 and 250
  // gives 2.5. At most two decimals remain, so 1234.5 fen, which is 12.345 yuan, shows as 12.35.
  const std::tuple<double, double, const char*> amounts[] = {
      {12345, 0, "¥123.45 / 0"}, {10000, 250, "¥100 / 2.5"}, {12340, 1234.5, "¥123.4 / 12.35"}};
  for (const auto& [b, c, want] : amounts) EXPECT_EQ(balanceText(b, c), want) << b;

  pannel::UserSubscribe s;
  // Upload and download together are 1.6 GiB, which rounds to 2 against a limit of 100.
  s.u = static_cast<std::int64_t>(1.0 * 1073741824);
  s.d = static_cast<std::int64_t>(0.6 * 1073741824);
  s.transferEnable = 100LL * 1073741824;
  EXPECT_EQ(trafficText(s), "2 GB / 100 GB");
  // A third of a GiB rounds down to 0. A limit of 0 is shown as a number too; only a missing
  // subscription gives the loading text.
  s.u = 1073741824 / 3;
  s.d = 0;
  s.transferEnable = 0;
  EXPECT_EQ(trafficText(s), "0 GB / 0 GB");
  EXPECT_EQ(trafficText(std::nullopt), "Loading...");

  // The third address starts with a letter of two UTF-8 bytes, so taking the first byte instead of
  // the first character would break it. A digit has no upper case and stays as it is.
  const std::pair<const char*, const char*> letters[] = {{"alice@zup.io", "A"}, {"", "U"}, {"Ünal@x.y", "Ü"}, {"9@x.y", "9"}};
  for (const auto& [email, want] : letters) EXPECT_EQ(avatarLetter(email), want) << email;
}

// ---- the top-up

TEST_F(AccountPages, TopUpAmountsAgainstTheOrders) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> fen;  // the order sent, none when nothing is sent
    const char* notice;               // the snack bar, "" when the payment page opens
  };
  // 9.99 and 10 lie on either side of the minimum, and the spaces around 12.5 are ignored. Text
  // that is no number reads as below the minimum, whereas Infinity and NaN do parse and get the
  // general failure text. 10.29 yuan must become exactly 1029 fen.
  const Case cases[] = {
      {"9.99", std::nullopt, "Top-up amount must be at least 10 CNY"},
      {"10", 1000, ""},
      {" 12.5 ", 1250, ""},
      {"10.29", 1029, ""},
      {"ten", std::nullopt, "Top-up amount must be at least 10 CNY"},
      {"", std::nullopt, "Top-up amount must be at least 10 CNY"},
      {"Infinity", std::nullopt, "Top-up failed, please try again later"},
      {"NaN", std::nullopt, "Top-up failed, please try again later"},
  };
  // One model serves all rows, so each row also shows that the one before left it ready for
  // another order.
  AccountPageModel model(&env_);
  std::vector<QString> notices;
  struct Payment {
    QString tradeNo;
    double amount;
    QString title, kind;
  };
  std::vector<Payment> payments;
  QObject::connect(&model, &AccountPageModel::notice, [&](const QString& t) { notices.push_back(t); });
  QObject::connect(&model, &AccountPageModel::paymentRequested,
                   [&](const QString& n, double a, const QString& t, const QString& k) { payments.push_back({n, a, t, k}); });
  for (const auto& c : cases) {
    // The panel counts over the whole test, so each row compares with the count just before its
    // own call.
    const int orders = panel_->countTo("/api/v1/user/order/save");
    notices.clear();
    payments.clear();
    RunTask(model.rechargeTask(QString::fromUtf8(c.text)));
    // The flag has to fall on the refused paths as well; left set, it would keep the page showing
    // an order under way.
    EXPECT_FALSE(model.ordering()) << c.text;
    if (!c.fen) {
      EXPECT_EQ(panel_->countTo("/api/v1/user/order/save"), orders) << c.text;
      ASSERT_EQ(notices.size(), 1u) << c.text;
      EXPECT_EQ(notices[0].toStdString(), c.notice) << c.text;
      continue;
    }
    // An assertion that stops the test, because the next line takes the last body and there must
    // be one.
    ASSERT_EQ(panel_->countTo("/api/v1/user/order/save"), orders + 1) << c.text;
    const Json body = Bodies("/api/v1/user/order/save").back();
    // The whole object is compared, so a missing or an extra key fails. The coupon is sent as null
    // rather than left out, and the amount is in fen.
    EXPECT_EQ(body, (Json{{"plan_id", 0}, {"period", "deposit"}, {"coupon_code", nullptr}, {"deposit_amount", *c.fen},
                          {"defer_balance", false}}))
        << c.text;
    EXPECT_EQ(panel_->requestsTo("/api/v1/user/order/save").back().header("Authorization"), kToken);
    EXPECT_TRUE(notices.empty()) << c.text;
    ASSERT_EQ(payments.size(), 1u) << c.text;
    EXPECT_FALSE(payments[0].tradeNo.isEmpty());
    // The payment page gets yuan while the order got fen: for " 12.5 " that is 12.5 here and 1250
    // in the body.
    EXPECT_DOUBLE_EQ(payments[0].amount, QString::fromUtf8(c.text).trimmed().toDouble()) << c.text;
    EXPECT_EQ(payments[0].title, "Account top-up");
    EXPECT_EQ(payments[0].kind, "deposit");
  }
}

TEST_F(AccountPages, TopUpRefusalsAndErrors) {
  AccountPageModel model(&env_);
  std::vector<std::string> notices;
  QObject::connect(&model, &AccountPageModel::notice, [&](const QString& t) { notices.push_back(t.toStdString()); });
  // Scripted answers are used up one per request, in this order. They cover a refusal inside a
  // 200, an error status with a message and one without, and each leads to its own notice. The
  // markup in the message has to come through untouched.
  panel_->script("POST", "/api/v1/user/order/save", PanelAnswer::json(200, R"({"status":"fail","data":""})"));
  panel_->script("POST", "/api/v1/user/order/save", PanelAnswer::json(400, R"({"message":"<b>limit</b> reached"})"));
  panel_->script("POST", "/api/v1/user/order/save", PanelAnswer::json(500, R"({})"));
  RunTask(model.rechargeTask("20"));
  RunTask(model.rechargeTask("20"));
  RunTask(model.rechargeTask("20"));
  EXPECT_EQ(notices, (std::vector<std::string>{"Failed to create the top-up order, please try again later",
                                               "<b>limit</b> reached", "Top-up failed, please try again later"}));
  // Signed out: nothing is sent and nothing shown.
  token_.reset();
  notices.clear();
  RunTask(model.rechargeTask("20"));
  EXPECT_TRUE(notices.empty());
  // Still the three orders from above, so the attempt without a token never reached the panel.
  EXPECT_EQ(panel_->countTo("/api/v1/user/order/save"), 3);
}

// ---- the switches

TEST_F(AccountPages, SwitchMovesOnlyAfterTheRefetch) {
  // Both switches start off, so a change in one can be told from a change in the other.
  panel_->setUserInfoData(kToken, R"({"email":"alice@zup.io","remind_expire":0,"auto_renewal":0})");
  // This is the first request for the information; the count of 1 checked after the refusal refers
  // to it.
  RunTask(userInfo_->fetchUserInfo());
  AccountPageModel model(&env_);
  std::vector<std::string> notices;
  QObject::connect(&model, &AccountPageModel::notice, [&](const QString& t) { notices.push_back(t.toStdString()); });

  // A refusal shows the panel's message as it is, and the switch stays.
  panel_->script("POST", "/api/v1/user/update",
                 PanelAnswer::json(200, R"({"status":"fail","message":"Too <i>many</i> changes"})"));
  // Started leaves the task running while the test goes on, so sending can be seen set before the
  // answer is in.
  Started<void> refused(model.updateSettingTask("remind_expire", true));
  EXPECT_TRUE(model.sending());
  ASSERT_TRUE(refused.finish());
  EXPECT_EQ(notices, std::vector<std::string>{"Too <i>many</i> changes"});
  EXPECT_FALSE(model.remindExpire());
  EXPECT_FALSE(model.sending());
  // A refused change fetches nothing: the switch shows what the panel last reported, and that has
  // not moved.
  EXPECT_EQ(panel_->countTo("/api/v1/user/info"), 1);

  // Without a message: the update-failed text; a transport error: the network text.
  panel_->script("POST", "/api/v1/user/update", PanelAnswer::json(200, R"({"status":"fail"})"));
  // The empty refusal and the 502 are both failures but carry different texts, so the user can
  // tell a refusal from a connection problem.
  RunTask(model.updateSettingTask("remind_expire", true));
  panel_->script("POST", "/api/v1/user/update", PanelAnswer::json(502, "{}"));
  RunTask(model.updateSettingTask("remind_expire", true));
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[1], "Update failed");
  EXPECT_EQ(notices[2], "Network error, update failed");

  // Accepted: the panel gets 1 and the switch follows the information fetched after.
  RunTask(model.updateSettingTask("remind_expire", true));
  EXPECT_EQ(Bodies("/api/v1/user/update").back(), (Json{{"remind_expire", 1}}));
  EXPECT_TRUE(model.remindExpire());
  EXPECT_FALSE(model.autoRenewal());
  RunTask(model.updateSettingTask("remind_expire", false));
  EXPECT_EQ(Bodies("/api/v1/user/update").back(), (Json{{"remind_expire", 0}}));
  EXPECT_FALSE(model.remindExpire());
  // Still the three failure notices: an accepted change is shown by the switch alone.
  EXPECT_EQ(notices.size(), 3u);
}

// ---- the sync, the timer and the page's end

TEST_F(AccountPages, SyncFetchesBothThenEnsuresTheProfile) {
  panel_->addPassportAccount("alice@zup.io", "pw", kToken);
  panel_->setSubscribeData(kToken, R"({"plan_id":3,"token":"sub-3","expired_at":0,"u":0,"d":0,"transfer_enable":1073741824,"plan":{"id":3,"name":"Pro"}})");
  panel_->setUserInfoData(kToken, R"({"email":"alice@zup.io","balance":12345,"commission_balance":0})");
  AccountPageModel model(&env_);
  // The fixture is signed in, yet no information has been fetched, and without it the view stays
  // on signIn.
  EXPECT_EQ(model.view(), "signIn");
  // Both requests are under way before either answers.
  panel_->script("GET", "/api/v1/user/info", PanelAnswer{.status = 200, .body = "", .hold = true});
  panel_->script("GET", "/api/v1/user/getSubscribe", PanelAnswer{.status = 200, .body = "", .hold = true});
  Started<void> sync(model.syncTask());
  // Two held requests at once prove that the sync does not wait for one answer before asking for
  // the other. Done in sequence, the count would stop at 1 and this wait would run out.
  ASSERT_TRUE(Until([&] { return panel_->heldCount() == 2; }));
  EXPECT_TRUE(model.syncing());
  RunTask(model.syncTask());  // a second sync while one runs does nothing
  // The count did not move, so the second call returned without a request while syncing was set.
  EXPECT_EQ(panel_->countTo("/api/v1/user/info"), 1);
  panel_->release();
  ASSERT_TRUE(sync.finish());
  EXPECT_FALSE(model.syncing());
  // The held answers were empty: nothing changed; a real sync now.
  RunTask(model.syncTask());
  EXPECT_EQ(model.view(), "account");
  EXPECT_EQ(model.email(), "alice@zup.io");
  EXPECT_EQ(model.avatar(), "A");
  EXPECT_EQ(model.planTag(), "Plan: Pro");
  EXPECT_EQ(model.expiry(), "Validity: No expiry");
  EXPECT_EQ(model.balance(), "¥123.45 / 0");
  EXPECT_EQ(model.traffic(), "0 GB / 1 GB");
  // Two syncs ran to their end but only one reached the profile; the one with empty answers had no
  // subscription to go on with.
  EXPECT_EQ(controller_.calls, std::vector<std::string>{"autoAdd"});
}

TEST_F(AccountPages, PeriodicSyncEndsItselfOnceSignedOut) {
  AccountPageModel model(&env_);
  // Awaited directly, so its fetch is complete when the count is read. The start() that follows
  // returns at once and has to be waited for.
  RunTask(model.startTask());
  const int first = panel_->countTo("/api/v1/user/info");
  EXPECT_EQ(first, 1);
  model.start();
  ASSERT_TRUE(Until([&] { return panel_->countTo("/api/v1/user/info") == 2 && !model.syncing(); }));
  // The page has been started twice by now, yet one period brings a single fetch, from 2 to 3, so
  // starting again must not multiply the periodic syncs.
  clock_.advance(AccountPageModel::kSyncPeriod);
  ASSERT_TRUE(Until([&] { return panel_->countTo("/api/v1/user/info") == 3 && !model.syncing(); }));
  EXPECT_TRUE(model.timerActive());
  // Signing out does not stop the timer at once. The next tick finds the account signed out, drops
  // the timer and sends nothing.
  login_.set(false);
  clock_.advance(AccountPageModel::kSyncPeriod);
  EXPECT_FALSE(model.timerActive());
  // Signing in again does not bring the timer back: two more periods pass and the count stays at
  // 3. Only a new start arms it.
  login_.set(true);
  clock_.advance(AccountPageModel::kSyncPeriod * 2);
  pannel::testsupport::Drain();
  EXPECT_EQ(panel_->countTo("/api/v1/user/info"), 3);
}

TEST_F(AccountPages, OperationsEndingAfterThePageClosedChangeNothing) {
  // On the heap, so that the test can end the page's life while its operations are still waiting.
  auto* model = new AccountPageModel(&env_);
  int fired = 0;
  // Both signals feed one counter, so any late notice or payment request shows up as a number
  // other than 0.
  QObject::connect(model, &AccountPageModel::notice, [&] { ++fired; });
  QObject::connect(model, &AccountPageModel::paymentRequested, [&] { ++fired; });
  panel_->setSubscribeData(kToken, R"({"plan_id":3,"token":"sub-3","plan":{"id":3,"name":"Pro"}})");
  // The held answers are successes. With the page still open they would lead to the payment page
  // and on to the profile, so silence here is due to the closed page.
  PanelAnswer held = PanelAnswer::json(200, R"({"status":"success","data":"T1"})");
  held.hold = true;
  panel_->script("POST", "/api/v1/user/order/save", held);
  PanelAnswer heldSub = PanelAnswer::json(200, R"({"status":"success","data":{"plan_id":3,"token":"sub-3","plan":{"id":3,"name":"Pro"}}})");
  heldSub.hold = true;
  panel_->script("GET", "/api/v1/user/getSubscribe", heldSub);
  Started<void> order(model->rechargeTask("15"));
  Started<void> sync(model->syncTask());
  // Both operations must be waiting on the panel before the delete; otherwise the test would not
  // cover an answer that arrives late.
  ASSERT_TRUE(Until([&] { return panel_->heldCount() == 2; }));
  delete model;
  panel_->release();
  // The tasks still have to run to their end without their model; one that hung would fail here.
  ASSERT_TRUE(order.finish());
  ASSERT_TRUE(sync.finish());
  EXPECT_EQ(fired, 0);
  // The closed page's sync does not go on to the profile.
  EXPECT_TRUE(controller_.calls.empty());
}

TEST_F(AccountPages, SignOutDeletesOnlySubscriptionProfiles) {
  RunTask(userInfo_->fetchUserInfo());
  AccountPageModel model(&env_);
  EXPECT_EQ(model.view(), "account");
  RunTask(model.logoutTask());
  // The order is part of the check: signed out first, then the profiles deleted.
  EXPECT_EQ(calls_, (std::vector<std::string>{"logout", "deleteSubscriptionProfiles"}));
  EXPECT_FALSE(userInfo_->state().userInfo.has_value());
  EXPECT_EQ(model.view(), "signIn");

  // The program's deletion picks the panel's subscription profiles, never the user's own.
  auto profile = [](std::string id, std::string url) {
    return models::Profile({.id = std::move(id), .url = models::UrlText(std::move(url))});
  };
  // A profile counts only when its address has both the panel's origin and the subscription path.
  // "imported" has another host, "local" has no address, and "panel-file" has the right host but a
  // different path, so all three stay.
  const std::vector<models::Profile> profiles = {
      profile("sub", "https://panel.example/api/v1/client/subscribe?token=a"),
      profile("imported", "https://other.example/config.yaml"),
      profile("local", ""),
      profile("panel-file", "https://panel.example/files/mine.yaml"),
      profile("sub-2", "https://panel.example/api/v1/client/subscribe?token=b"),
  };
  EXPECT_EQ(subscriptionProfileIds(profiles, "https://panel.example", {}), (std::vector<std::string>{"sub", "sub-2"}));
  // Without a panel origin nothing is picked, so an unknown panel leads to no deletion instead of
  // a wide one.
  EXPECT_TRUE(subscriptionProfileIds(profiles, "", {}).empty());
}

TEST_F(AccountPages, OutsideLinksOpenThroughTheGlobalState) {
  AccountPageModel model(&env_);
  model.openLink(model.officialWebsite());
  // The address reaches the hook unchanged, and opening it is left entirely to the environment.
  EXPECT_EQ(calls_, std::vector<std::string>{"open " + env_.links.officialWebsite});
  EXPECT_FALSE(model.userGroup().isEmpty());
  EXPECT_FALSE(model.clientDownload().isEmpty());
}

// ---- the invite records

TEST(InviteRecords, ParseIntCompat) {
  // Yes, no, true and false are read in any case. A string must be a whole integer, so "7.5" gives
  // 0, while a JSON number is cut towards zero: 3.9 gives 3 and -2.7 gives -2. Null, lists and
  // objects give 0.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"("yes")", 1}, {R"("No")", 0}, {R"("TRUE")", 1}, {R"("false")", 0}, {R"("7")", 7},  {R"("-3")", -3},
      {R"("abc")", 0}, {R"("7.5")", 0}, {"true", 1},     {"false", 0},      {"3.9", 3},     {"-2.7", -2},
      {"null", 0},     {"[1]", 0},      {"{}", 0},       {"42", 42},
  };
  for (const auto& [text, want] : cases) {
    const Json j = Json::parse(text);
    EXPECT_EQ(parseIntCompat(&j), want) << text;
  }
  // A null pointer stands for a key that is not there and reads as 0.
  EXPECT_EQ(parseIntCompat(nullptr), 0);
}

TEST(InviteRecords, ReadAndWrite) {
  // The panel sends stat as five numbers known only by position: invited, total, pending, rate and
  // balance. The status "yes" goes through the tolerant integer reading, and keys not known to the
  // reader are passed over.
  const common::Json data = common::Json::parse(
      R"({"codes":[{"user_id":5,"code":"A&B#1","pv":2,"status":"yes","created_at":1,"updated_at":2,"extra":1}],"stat":[3,1234,5,30,99],"more":true})");
  const InviteCodesData d = InviteCodesData::fromJson(data);
  ASSERT_EQ(d.codes.size(), 1u);
  EXPECT_EQ(d.codes[0].status, 1);
  EXPECT_EQ(d.stat.totalCommission, 1234);
  // Written data must read back equal, so what toJson produces has to stay a form that fromJson
  // accepts.
  EXPECT_EQ(InviteCodesData::fromJson(common::Json::parse(d.toJson().dump())), d);
  // Compared as text, so the order of the names counts as well as the values.
  EXPECT_EQ(d.stat.toJson().dump(),
            R"({"invitedCount":3,"totalCommission":1234,"pendingCommission":5,"commissionRate":30,"commissionBalance":99})");
  // In turn: no stat, four numbers instead of five, a string among them, a fraction among them, a
  // code entry without user_id and status, and codes that is no list. Each has to throw; none may
  // be filled up with zeros.
  const char* bad[] = {
      R"({"codes":[]})",
      R"({"codes":[],"stat":[1,2,3,4]})",
      R"({"codes":[],"stat":[1,2,"3",4,5]})",
      R"({"codes":[],"stat":[1,2,3.5,4,5]})",
      R"({"codes":[{"code":"x","pv":0,"created_at":0,"updated_at":0}],"stat":[1,2,3,4,5]})",
      R"({"codes":{},"stat":[1,2,3,4,5]})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(InviteCodesData::fromJson(common::Json::parse(text)), common::JsonReadError) << text;
  }
  // The usable answer: success with a non-empty code list.
  EXPECT_TRUE(usableInviteData(common::Json::parse(R"({"status":"success","data":{"codes":[1]}})")));
  EXPECT_FALSE(usableInviteData(common::Json::parse(R"({"status":"fail","data":{"codes":[1]}})")));
  EXPECT_FALSE(usableInviteData(common::Json::parse(R"({"status":"success","data":{"codes":[]}})")));
  EXPECT_FALSE(usableInviteData(common::Json::parse(R"({"status":"success","data":{}})")));
  // A missing list is simply not usable, but one of the wrong type is an error and throws.
  EXPECT_THROW(usableInviteData(common::Json::parse(R"({"status":"success","data":{"codes":"x"}})")),
               common::JsonReadError);
  EXPECT_EQ(getInviteLink("https://web.example", "A&B#1"), "https://web.example/#/register?code=A&B#1");
}

// ---- the referral page

std::string InviteData(const std::string& code, std::int64_t invited = 2, std::int64_t commission = 1234) {
  // The stat numbers follow the positions fromJson expects, with the commission in fen. The key
  // "extra" is not read by the page and is there to show that the cache keeps the whole object.
  return Json{{"codes", {{{"user_id", 1}, {"code", code}, {"pv", 0}, {"status", 1}, {"created_at", 1}, {"updated_at", 2}}}},
              {"stat", {invited, commission, 0, 30, 0}},
              {"extra", "kept"}}
      .dump();
}

TEST_F(AccountPages, InviteCacheThenPanel) {
  struct Case {
    const char* what;
    std::optional<std::string> cached;
    bool shownFromCache;
    bool debugLine;
  };
  // A missing cache and an empty list are normal and pass silently. Broken JSON and JSON of the
  // wrong shape also show nothing, but each leaves one debug line.
  const Case cases[] = {
      {"no cache", std::nullopt, false, false},
      {"an empty list", " [] ", false, false},
      {"not JSON", "{oops", false, true},
      {"not invite data", R"({"codes":[]})", false, true},
      {"good cache", InviteData("CACHED"), true, false},
  };
  panel_->setInviteData(kToken, InviteData("FRESH", 4, 250));
  for (const auto& c : cases) {
    if (c.cached) {
      RunTask(prefs_->saveStringByKey(prefs::keys::userInvite, *c.cached));
    } else {
      RunTask(prefs_->clearStringByKey(prefs::keys::userInvite));
    }
    debug_.clear();
    // A new model for each row, so data shown for the row before cannot pass for cached data.
    InvitePageModel model(&env_);
    RunTask(model.loadInviteDataFromPrefs());
    EXPECT_EQ(model.hasData(), c.shownFromCache) << c.what;
    if (c.shownFromCache) EXPECT_EQ(model.code(), "CACHED") << c.what;
    ASSERT_EQ(debug_.size(), c.debugLine ? 1u : 0u) << c.what;
    // Finding the text at position 0 makes this a prefix check; the rest of the line is the
    // error's own wording and may vary.
    if (c.debugLine) EXPECT_EQ(debug_[0].rfind("解析邀请信息失败: ", 0), 0u) << debug_[0];
    // The panel's data replaces whatever the cache gave, in the good row too, where CACHED turns
    // into FRESH. 250 fen show as ¥2.5.
    RunTask(model.updateInviteDataFromServer());
    EXPECT_EQ(model.code(), "FRESH") << c.what;
    EXPECT_EQ(model.invitedCount(), 4);
    EXPECT_EQ(model.totalCommission(), "¥2.5");
    EXPECT_FALSE(model.loadFailed());
    // The whole data object is cached, keys the page does not read included.
    const auto stored = RunTask(prefs_->getStringByKey(prefs::keys::userInvite));
    ASSERT_TRUE(stored);
    // Both sides are parsed before comparing, so spacing and key order in the stored text do not
    // matter while each key and value does.
    EXPECT_EQ(nlohmann::json::parse(*stored), nlohmann::json::parse(InviteData("FRESH", 4, 250))) << c.what;
  }
  // The calls carry the token as "Authorization" and no other header of the client's own.
  for (const auto& r : panel_->requestsTo("/api/v1/user/invite/fetch")) {
    EXPECT_EQ(r.header("Authorization"), kToken);
    EXPECT_FALSE(r.header("Content-Type"));
    EXPECT_FALSE(r.header("app"));
  }
}

TEST_F(AccountPages, FailedRefreshUnderCachedDataShowsNoFailure) {
  RunTask(prefs_->saveStringByKey(prefs::keys::userInvite, InviteData("CACHED")));
  InvitePageModel model(&env_);
  panel_->script("GET", "/api/v1/user/invite/fetch", PanelAnswer::json(500, R"({"message":"down"})"));
  // The start shows the cache first and then refreshes. The 500 therefore meets data already on
  // the page and goes only to the debug log.
  RunTask(model.startTask());
  EXPECT_TRUE(model.hasData());
  EXPECT_EQ(model.code(), "CACHED");
  EXPECT_FALSE(model.loadFailed());
  ASSERT_EQ(debug_.size(), 1u);
  EXPECT_EQ(debug_[0].rfind("更新邀请信息失败: ", 0), 0u) << debug_[0];

  // Nothing shown: the failure state; a retry clears it and loads.
  InvitePageModel empty(&env_);
  RunTask(prefs_->clearStringByKey(prefs::keys::userInvite));
  // The answer passes as usable, since its list is not empty, but the entry lacks most of its
  // fields. Reading it fails, and with nothing cached that becomes the failure state.
  panel_->script("GET", "/api/v1/user/invite/fetch",
                 PanelAnswer::json(200, R"({"status":"success","data":{"codes":[{"code":"x"}],"stat":[1,2,3,4,5]}})"));
  RunTask(empty.startTask());
  EXPECT_TRUE(empty.loadFailed());
  panel_->setInviteData(kToken, InviteData("AFTER"));
  empty.retry();
  // The failure is cleared as soon as the retry begins, before an answer is in, so the page does
  // not show it while loading.
  EXPECT_FALSE(empty.loadFailed());
  ASSERT_TRUE(Until([&] { return empty.hasData(); }));
  EXPECT_EQ(empty.code(), "AFTER");
}

TEST_F(AccountPages, OneGeneratePerRefresh) {
  // No code: one generate and a second fetch, which now has the new one.
  panel_->setNextInviteCode("GEN&1#");
  InvitePageModel model(&env_);
  RunTask(model.updateInviteDataFromServer());
  EXPECT_EQ(panel_->countTo("/api/v1/user/invite/save"), 1);
  EXPECT_EQ(panel_->countTo("/api/v1/user/invite/fetch"), 2);
  EXPECT_EQ(model.code(), "GEN&1#");
  EXPECT_EQ(model.inviteLink(), "https://web.zup.example/#/register?code=GEN&1#");
  // A panel that never has a code: still one generate per refresh, then the failure state.
  for (int i = 0; i < 2; ++i) {
    // Each pass scripts what one refresh will use up: first a refusal, which triggers the generate
    // call, then a success with an empty list for the second fetch.
    panel_->script("GET", "/api/v1/user/invite/fetch", PanelAnswer::json(200, R"({"status":"fail"})"));
    panel_->script("GET", "/api/v1/user/invite/fetch",
                   PanelAnswer::json(200, R"({"status":"success","data":{"codes":[],"stat":[0,0,0,0,0]}})"));
  }
  InvitePageModel never(&env_);
  RunTask(never.updateInviteDataFromServer());
  EXPECT_EQ(panel_->countTo("/api/v1/user/invite/save"), 2);
  EXPECT_TRUE(never.loadFailed());
  RunTask(never.updateInviteDataFromServer());
  EXPECT_EQ(panel_->countTo("/api/v1/user/invite/save"), 3);
  // Two fetches for each of the three refreshes make 6, with one generate each making 3. A loop
  // that went on until a code appeared would exceed both.
  EXPECT_EQ(panel_->countTo("/api/v1/user/invite/fetch"), 6);
}

TEST_F(AccountPages, InviteRefreshTimerAndClosedPage) {
  panel_->setInviteData(kToken, InviteData("T"));
  auto* model = new InvitePageModel(&env_);
  model->start();
  ASSERT_TRUE(Until([&] { return model->hasData(); }));
  const int fetches = panel_->countTo("/api/v1/user/invite/fetch");
  // One full period gives exactly one more fetch. The count is taken after the first data arrived,
  // so the start's own request is not mixed in.
  clock_.advance(InvitePageModel::kRefreshPeriod);
  ASSERT_TRUE(Until([&] { return panel_->countTo("/api/v1/user/invite/fetch") == fetches + 1; }));
  // An answer that arrives after the page closed changes nothing (the cache keeps "T").
  PanelAnswer held = PanelAnswer::json(200, Json{{"status", "success"}, {"data", Json::parse(InviteData("LATE"))}}.dump());
  held.hold = true;
  panel_->script("GET", "/api/v1/user/invite/fetch", held);
  // Called directly and left waiting, so the test knows precisely which request is open when the
  // model is deleted.
  Started<void> late(model->updateInviteDataFromServer());
  ASSERT_TRUE(Until([&] { return panel_->heldCount() == 1; }));
  delete model;
  panel_->release();
  ASSERT_TRUE(late.finish());
  const auto stored = RunTask(prefs_->getStringByKey(prefs::keys::userInvite));
  ASSERT_TRUE(stored);
  // The late answer was a complete success, so only the check for the closed page kept LATE out of
  // the store.
  EXPECT_EQ(Json::parse(*stored)["codes"][0]["code"], "T");
  // Deleting the model has to cancel its refresh timer as well; one left behind would fire for a
  // page that is gone.
  EXPECT_EQ(clock_.pendingTimers(), 0);
}

// ---- the QR code

std::string ZbarRead(const std::string& path) {
  QProcess p;
  // All code types are switched off and only QR is switched on again, so no other pattern can be
  // read by chance. The raw option prints the content without a type name in front.
  p.start("zbarimg", {"--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", QString::fromStdString(path)});
  // On a timeout the returned text cannot equal any link, so the comparison fails and its message
  // tells why.
  if (!p.waitForFinished(30000)) return "<zbarimg did not finish>";
  QString out = QString::fromUtf8(p.readAllStandardOutput());
  // zbarimg ends its output with a line break. Just one is removed, so a break belonging to the
  // content would still show as a difference.
  if (out.endsWith('\n')) out.chop(1);
  return out.toStdString();
}

TEST_F(AccountPages, SavedQrCodeReadsBackAndGoesWhereItShould) {
  ZUP_NEED_PROGRAMS("zbarimg");
  panel_->setInviteData(kToken, InviteData("Z&9#x"));
  InvitePageModel model(&env_);
  RunTask(model.updateInviteDataFromServer());
  const std::string link = model.inviteLink().toStdString();
  EXPECT_EQ(link, "https://web.zup.example/#/register?code=Z&9#x");
  auto matrix = encodeQr(link);
  ASSERT_TRUE(matrix);
  // The grab of the item stands in: the item draws the same painter output.
  QImage grabbed = renderQr(*matrix, 200, 10).convertToFormat(QImage::Format_ARGB32);
  std::vector<std::string> notices;
  QObject::connect(&model, &InvitePageModel::notice, [&](const QString& t) { notices.push_back(t.toStdString()); });

  struct Case {
    const char* what;
    std::optional<std::string> userProfile;
    std::string folder;
  };
  const std::string home = dir_.filePath("home").toStdString();
  // The Desktop folder is made by hand because saving expects it to be there.
  QDir().mkpath(QString::fromStdString(home + "/Desktop"));
  // An empty USERPROFILE counts as none and leads to the documents folder; a set one leads to its
  // Desktop folder.
  const Case cases[] = {
      {"no USERPROFILE", std::nullopt, dir_.filePath("documents").toStdString()},
      {"an empty USERPROFILE", std::string(), dir_.filePath("documents").toStdString()},
      {"USERPROFILE set", home, home + "/Desktop"},
  };
  for (const auto& c : cases) {
    userProfile_ = c.userProfile;
    notices.clear();
    const std::string path = model.saveQrCode(grabbed).toStdString();
    // The file name carries the clock's milliseconds. clock_ stands still during the save, so the
    // exact path can be worked out here.
    const std::string want = c.folder + "/qr_code_" + std::to_string(clock_.now().millisecondsSinceEpoch()) + ".png";
    EXPECT_EQ(path, want) << c.what;
    EXPECT_EQ(notices, std::vector<std::string>{"QR code saved to: " + want}) << c.what;
    QImage saved(QString::fromStdString(path));
    ASSERT_FALSE(saved.isNull()) << c.what;
    EXPECT_EQ(saved.size(), QSize(200, 200));
    EXPECT_FALSE(saved.hasAlphaChannel());
    // The four corners and a point on the left edge at half height must be white, which a scanner
    // needs around the code.
    for (QPoint corner : {QPoint(0, 0), QPoint(199, 0), QPoint(0, 199), QPoint(199, 199), QPoint(5, 100)}) {
      EXPECT_EQ(saved.pixelColor(corner), QColor(Qt::white)) << c.what;
    }
    EXPECT_EQ(ZbarRead(path), link) << c.what;
    // The first two rows save into the same folder, so the clock moves on to give the next file
    // another name.
    clock_.advance(common::Milliseconds(7));
  }
  // The folder is never created: a profile without a Desktop folder fails the save.
  userProfile_ = dir_.filePath("nobody").toStdString();
  notices.clear();
  EXPECT_TRUE(model.saveQrCode(grabbed).isEmpty());
  EXPECT_EQ(notices, std::vector<std::string>{"Failed to save the QR code"});
  EXPECT_FALSE(QDir(dir_.filePath("nobody")).exists());
  // A failed grab: the capture message.
  notices.clear();
  // The profile still points to the missing folder, yet the capture text appears, so the image is
  // checked before the folder comes into play.
  EXPECT_TRUE(model.saveQrCode(QImage()).isEmpty());
  EXPECT_EQ(notices, std::vector<std::string>{"Failed to capture the QR code image"});
  // A transparent grab is composed on white.
  QImage clear(200, 200, QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so it is filled before the check relies on them being
  // transparent.
  clear.fill(Qt::transparent);
  EXPECT_EQ(composeOnWhite(clear).pixelColor(50, 50), QColor(Qt::white));
}

TEST_F(AccountPages, ShareGoesToTheShareSheet) {
  panel_->setInviteData(kToken, InviteData("S1"));
  InvitePageModel model(&env_);
  RunTask(model.updateInviteDataFromServer());
  std::vector<std::string> notices;
  QObject::connect(&model, &InvitePageModel::notice, [&](const QString& t) { notices.push_back(t.toStdString()); });
  QImage grabbed = renderQr(*encodeQr(model.inviteLink().toStdString()));
  const std::string path = model.shareQrCode(grabbed).toStdString();
  ASSERT_EQ(share_->files.size(), 1u);
  EXPECT_EQ(share_->files[0].first, path);
  // A shared code goes to the temporary folder, unlike a saved one, under the same kind of name.
  EXPECT_EQ(share_->files[0].first.rfind(dir_.path().toStdString() + "/qr_code_", 0), 0u);
  EXPECT_EQ(share_->files[0].second, "My invitation QR code");
  EXPECT_TRUE(QFile::exists(QString::fromStdString(path)));
  model.shareInvitation();
  ASSERT_EQ(share_->texts.size(), 1u);
  EXPECT_EQ(share_->texts[0].second, "VPN Invitation");
  // Only the parts that carry the code and the download address are checked, so the wording around
  // them may change.
  EXPECT_NE(share_->texts[0].first.find("Enter my ID: S1 after the installation!"), std::string::npos);
  EXPECT_NE(share_->texts[0].first.find("Download link: " + env_.links.downloadLink + "\n"), std::string::npos);
  EXPECT_TRUE(notices.empty());

  // Linux has no share sheet: the QR share shows its failure, the text share does nothing.
  env_.share = std::make_shared<LinuxShareSheet>();
  // The model looks up the share sheet at each call, so replacing it in the environment affects
  // the model already built.
  model.shareQrCode(grabbed);
  EXPECT_EQ(notices, std::vector<std::string>{"Failed to share the QR code"});
  model.shareInvitation();
  // Still the one notice from the QR share, so the text share added none.
  EXPECT_EQ(notices.size(), 1u);
}

}  // namespace account_pages_test
}  // namespace zup::accountpages
