// The Qt Quick Test runner of the purchase pages over their real view models: the process's
// order environment over a fake panel with the shop's routes (HTTPS under a CA made for this
// run), preferences in a temporary folder, the account's notifiers and a fake clock; `bench`
// signs in and out, fills the shop's book and reads what the panel received and the notices.
#include <memory>
#include <optional>
#include <string>

#include <QDir>
#include <QJsonDocument>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <nlohmann/json.hpp>

#include "client/http/http_overrides.h"
#include "client/pannel/account/account_services.h"
#include "client/pannel/account/fake_panel_stack.h"
#include "client/pannel/http_service.h"
#include "client/pannel/order/order_environment.h"
#include "client/prefs/preferences.h"
#include "client/qml/testing/screens.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_panel.h"
#include "client/testing/fake_panel_shop.h"
#include "client/testing/run_task.h"
#include "client/theme/texts.h"
#include "client/theme/theme.h"

// The executable's own dlclose takes the place of the C library's for calls resolved at run time,
// so libraries and plugins opened with dlopen stay mapped until the process ends. The zero tells
// the caller that the close succeeded.
extern "C" int dlclose(void*) { return 0; }

namespace zup::purchase::panelquicktest {

// Stands in for the account controller without touching any profile. Adding a profile counts and
// succeeds, replacing one answers false, and the list of profile addresses is empty, so a test can
// tell from the count alone whether a purchase led to a new profile.
class QuietController : public pannel::AccountController {
 public:
  QCoro::Task<bool> autoAddProfileFromURL() override {
    ++added;
    co_return true;
  }
  QCoro::Task<bool> replaceProfileFromSubscription(pannel::UserSubscribe) override { co_return false; }
  QCoro::Task<void> recordSyncedPlanId(std::int64_t) override { co_return; }
  QCoro::Task<void> showReloginPromptIfNeeded(std::string) override { co_return; }
  void toPage(enums::PageLabel) override {}
  std::vector<std::string> profileUrls() const override { return {}; }
  int added = 0;
};

class Bench : public QObject {
  Q_OBJECT

 public:
  using json = nlohmann::json;

  // The order matters: the shop must know the account and the preferences must hold the token
  // before the user info is fetched. signedIn turns true last, so the environment reports a login
  // only once that fetch has run.
  Q_INVOKABLE void signIn(const QString& token, double balance) {
    const std::string t = token.toStdString();
    shop->addAccount(t, "user-" + t + "@zup.io", balance, 0);
    this->token = t;
    // The notifiers read the token the sign-in stored.
    testing::RunTask(preferences->saveStringByKey(prefs::keys::accessToken, t));
    testing::RunTask(userInfo->fetchUserInfo());
    signedIn = true;
  }
  // Clears the notifiers and the stored token together with the stored plans, so the next account
  // does not start from them. The shop's book, the recorded notices and the profile count stay, so
  // tests must compare with earlier values or use fresh codes.
  Q_INVOKABLE void signOut() {
    token.reset();
    signedIn = false;
    userInfo->clearUserInfo();
    subscription->clearSubscription();
    testing::RunTask(preferences->clearStringByKey(prefs::keys::accessToken));
    testing::RunTask(preferences->clearStringByKey(prefs::keys::purchasePlans));
  }
  // The shop's book, as JSON texts.
  Q_INVOKABLE void setPlans(const QString& plans) { shop->book().plans = json::parse(plans.toStdString()); }
  // A code that is already in the book gets the new coupon in place of the old. The text must be
  // valid JSON, since parse throws otherwise.
  Q_INVOKABLE void addCoupon(const QString& code, const QString& coupon) {
    shop->book().coupons[code.toStdString()] = json::parse(coupon.toStdString());
  }
  // Orders belong to the current token, so signIn() has to come first; without a token the call
  // does nothing.
  Q_INVOKABLE void addOrder(const QString& order) {
    if (token) shop->addOrder(*token, json::parse(order.toStdString()));
  }
  Q_INVOKABLE void setCards(const QString& config, const QString& cards) {
    shop->book().cardConfig = json::parse(config.toStdString());
    shop->book().cards = json::parse(cards.toStdString());
  }
  Q_INVOKABLE void addRechargeRedeem(const QString& code, const QString& data) {
    shop->book().rechargeRedeems[code.toStdString()] = json::parse(data.toStdString());
  }
  // A gift card is redeemed in two requests, a check and then the redemption, so both answers are
  // stored under the same code.
  Q_INVOKABLE void addGift(const QString& code, const QString& check, const QString& redeem) {
    shop->book().giftChecks[code.toStdString()] = json::parse(check.toStdString());
    shop->book().giftRedeems[code.toStdString()] = json::parse(redeem.toStdString());
  }
  // The handler outlives this call and therefore keeps its own copy of the text. The data goes
  // into the answer unparsed: "null" gives {"status":"success","data":null}.
  Q_INVOKABLE void serveSubscription(const QString& data) {
    const std::string d = data.toStdString();
    panel->setHandler("GET", "/api/v1/user/getSubscribe", [d](const testing::PanelRequest&) {
      return testing::PanelAnswer::json(200, R"({"status":"success","data":)" + d + "}");
    });
  }
  Q_INVOKABLE int count(const QString& path) const { return panel->countTo(path.toStdString()); }
  // Gives an invalid variant when the path was never requested, and also when the last body is not
  // JSON.
  Q_INVOKABLE QVariant lastBody(const QString& path) const {
    auto all = panel->requestsTo(path.toStdString());
    if (all.empty()) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(all.back().body)).toVariant();
  }
  Q_INVOKABLE QStringList notices() const { return notices_; }
  Q_INVOKABLE QString lastNotice() const { return notices_.isEmpty() ? QString() : notices_.back(); }
  Q_INVOKABLE int profilesAdded() const { return controller.added; }

  void notice(const QString& text) { notices_.push_back(text); }

  // The raw pointers here are borrowed from the stack in Setup and stay null until
  // applicationAvailable() has started it; no bench call that uses them may come earlier.
  testing::FakePanel* panel = nullptr;
  std::unique_ptr<testing::FakeShop> shop;
  testing::FakeClock clock;
  prefs::Preferences* preferences = nullptr;
  pannel::UserInfoNotifier* userInfo = nullptr;
  pannel::UserSubscribeNotifier* subscription = nullptr;
  QuietController controller;
  std::optional<std::string> token;
  bool signedIn = false;

 private:
  QStringList notices_;
};

// Qt Quick Test finds these slots by name, so renaming one silently stops it from being called.
// The application slot runs before any QML engine exists, and the cleanup slot after all the
// tests.
class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded; later
    // calls have no effect.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    theme::installFontSubstitutions();
    stack_.start(dir_, {.clock = &bench_.clock,
                        .controller = [this] { return static_cast<pannel::AccountController*>(&bench_.controller); },
                        // Requests never time out on the fake clock.
                        .requestTimeout = std::chrono::hours(100),
                        .routes = [this](testing::FakePanel& panel) {
                          bench_.shop = std::make_unique<testing::FakeShop>(panel);
                        }});
    // These objects exist only once start() has returned, so the pointers are copied after it.
    bench_.panel = stack_.panel.get();
    bench_.preferences = stack_.preferences.get();
    bench_.userInfo = stack_.userInfo.get();
    bench_.subscription = stack_.subscription.get();

    pannel::OrderEnvironment& env = pannel::processOrderEnvironment();
    env.panel = stack_.context;
    env.authHandler = &stack_.handler;
    env.clock = &bench_.clock;
    env.preferences = stack_.preferences.get();
    // The environment asks the bench at each call instead of holding a value, so a sign-in or
    // sign-out also reaches models created before it.
    env.accessToken = [this] { return bench_.token; };
    env.loggedIn = [this] { return bench_.signedIn; };
    env.panelOrigin = [this] { return stack_.context->baseUrl(); };
    // Keys are turned into their final wording here, so tests compare the text a user would read.
    // Plain text from the panel is recorded unchanged by the hook below, in the same list.
    env.notify = [this](const std::string& key, const std::vector<std::string>& args) {
      QVariantList list;
      for (const auto& a : args) list.push_back(QString::fromStdString(a));
      bench_.notice(theme::lookupText(QString::fromStdString(key), list));
    };
    env.notifyText = [this](const std::string& text) { bench_.notice(QString::fromStdString(text)); };
    env.userInfo = stack_.userInfo.get();
    env.subscription = stack_.subscription.get();
    env.controller = [this] { return static_cast<pannel::AccountController*>(&bench_.controller); };
  }
  // Runs once for each QML test file, with a new engine but the same bench, so state left by one
  // file is seen by the next. Context properties do not take ownership, and both objects stay
  // members of Setup.
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("screens"), &screens_);
    engine->rootContext()->setContextProperty(QStringLiteral("bench"), &bench_);
  }
  // The process-wide environment holds lambdas that capture this object and pointers into its
  // stack, so it is emptied before Setup is destroyed.
  void cleanupTestCase() { pannel::processOrderEnvironment() = pannel::OrderEnvironment{}; }

 private:
  // Members are destroyed in reverse order: the bench with its shop goes before the stack it
  // points into, and the temporary folder goes last.
  QTemporaryDir dir_;
  testing::FakePanelStack stack_;
  Bench bench_;
  qmltesting::Screens screens_;
};

}  // namespace zup::purchase::panelquicktest

QUICK_TEST_MAIN_WITH_SETUP(zup_purchase_panel_quick, zup::purchase::panelquicktest::Setup)

#include "purchase_panel_main.moc"
