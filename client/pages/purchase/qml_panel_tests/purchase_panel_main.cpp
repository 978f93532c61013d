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

extern "C" int dlclose(void*) { return 0; }

namespace zup::purchase::panelquicktest {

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

  Q_INVOKABLE void signIn(const QString& token, double balance) {
    const std::string t = token.toStdString();
    shop->addAccount(t, "user-" + t + "@zup.io", balance, 0);
    this->token = t;
    // The notifiers read the token the sign-in stored.
    testing::RunTask(preferences->saveStringByKey(prefs::keys::accessToken, t));
    testing::RunTask(userInfo->fetchUserInfo());
    signedIn = true;
  }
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
  Q_INVOKABLE void addCoupon(const QString& code, const QString& coupon) {
    shop->book().coupons[code.toStdString()] = json::parse(coupon.toStdString());
  }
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
  Q_INVOKABLE void addGift(const QString& code, const QString& check, const QString& redeem) {
    shop->book().giftChecks[code.toStdString()] = json::parse(check.toStdString());
    shop->book().giftRedeems[code.toStdString()] = json::parse(redeem.toStdString());
  }
  Q_INVOKABLE void serveSubscription(const QString& data) {
    const std::string d = data.toStdString();
    panel->setHandler("GET", "/api/v1/user/getSubscribe", [d](const testing::PanelRequest&) {
      return testing::PanelAnswer::json(200, R"({"status":"success","data":)" + d + "}");
    });
  }
  Q_INVOKABLE int count(const QString& path) const { return panel->countTo(path.toStdString()); }
  Q_INVOKABLE QVariant lastBody(const QString& path) const {
    auto all = panel->requestsTo(path.toStdString());
    if (all.empty()) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(all.back().body)).toVariant();
  }
  Q_INVOKABLE QStringList notices() const { return notices_; }
  Q_INVOKABLE QString lastNotice() const { return notices_.isEmpty() ? QString() : notices_.back(); }
  Q_INVOKABLE int profilesAdded() const { return controller.added; }

  void notice(const QString& text) { notices_.push_back(text); }

  std::unique_ptr<testing::FakePanel> panel;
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

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    theme::installFontSubstitutions();
    ca_ = testing::TestCa::create(dir_.path().toStdString());
    overrides_.emplace(http::HttpOverrides::create({ca_->caPath()}));
    bench_.panel = std::make_unique<testing::FakePanel>(ca_);
    bench_.panel->listen();
    bench_.shop = std::make_unique<testing::FakeShop>(*bench_.panel);
    bench_.panel->setOriginList({bench_.panel->origin()});

    pannel::PanelSettings s;
    s.defaultOrigin = "https://default.invalid";
    s.fallbackOrigin = "https://fallback.invalid";
    s.originListUrl = bench_.panel->origin() + testing::FakePanel::kListPath;
    s.overrides = &*overrides_;
    s.clock = &bench_.clock;
    s.addAuthHost = [](const std::string&) {};
    // Requests never time out on the fake clock.
    s.requestTimeout = std::chrono::hours(100);
    context_ = std::make_shared<pannel::PanelContext>(std::move(s));
    testing::RunTask(context_->initialize());
    handler_.clock = &bench_.clock;

    const std::string path = dir_.filePath("shared_preferences.json").toStdString();
    preferences_ = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [path]() -> QCoro::Task<std::string> { co_return path; }, .clock = &bench_.clock, .log = {}});
    bench_.preferences = preferences_.get();
    userInfo_ = std::make_unique<pannel::UserInfoNotifier>(pannel::UserService(pannel::HttpService(context_), &handler_),
                                                           preferences_.get());
    subscription_ = std::make_unique<pannel::UserSubscribeNotifier>(
        pannel::UserService(pannel::HttpService(context_), &handler_),
        pannel::UserSubscribeOptions{.preferences = preferences_.get(),
                                     .controller = [this] { return static_cast<pannel::AccountController*>(&bench_.controller); },
                                     .panelOrigin = [this] { return context_->baseUrl(); },
                                     .clock = &bench_.clock});
    bench_.userInfo = userInfo_.get();
    bench_.subscription = subscription_.get();

    pannel::OrderEnvironment& env = pannel::processOrderEnvironment();
    env.panel = context_;
    env.authHandler = &handler_;
    env.clock = &bench_.clock;
    env.preferences = preferences_.get();
    env.accessToken = [this] { return bench_.token; };
    env.loggedIn = [this] { return bench_.signedIn; };
    env.panelOrigin = [this] { return context_->baseUrl(); };
    env.notify = [this](const std::string& key, const std::vector<std::string>& args) {
      QVariantList list;
      for (const auto& a : args) list.push_back(QString::fromStdString(a));
      bench_.notice(theme::lookupText(QString::fromStdString(key), list));
    };
    env.notifyText = [this](const std::string& text) { bench_.notice(QString::fromStdString(text)); };
    env.userInfo = userInfo_.get();
    env.subscription = subscription_.get();
    env.controller = [this] { return static_cast<pannel::AccountController*>(&bench_.controller); };
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("screens"), &screens_);
    engine->rootContext()->setContextProperty(QStringLiteral("bench"), &bench_);
  }
  void cleanupTestCase() { pannel::processOrderEnvironment() = pannel::OrderEnvironment{}; }

 private:
  QTemporaryDir dir_;
  std::shared_ptr<testing::TestCa> ca_;
  std::optional<http::HttpOverrides> overrides_;
  std::shared_ptr<pannel::PanelContext> context_;
  pannel::AuthResponseHandler handler_;
  std::unique_ptr<prefs::Preferences> preferences_;
  std::unique_ptr<pannel::UserInfoNotifier> userInfo_;
  std::unique_ptr<pannel::UserSubscribeNotifier> subscription_;
  Bench bench_;
  qmltesting::Screens screens_;
};

}  // namespace zup::purchase::panelquicktest

QUICK_TEST_MAIN_WITH_SETUP(zup_purchase_panel_quick, zup::purchase::panelquicktest::Setup)

#include "purchase_panel_main.moc"
