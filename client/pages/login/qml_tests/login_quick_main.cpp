// The Qt Quick Test runner of the account forms: the process's account environment over a
// fake panel (HTTPS under a CA made for this run), preferences in a temporary folder and a
// fake clock for the countdowns; `bench` lets the tests script the panel and move the clock.
#include <memory>
#include <optional>
#include <string>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <nlohmann/json.hpp>

#include "client/http/http_overrides.h"
#include "client/pages/login/account_view_models.h"
#include "client/pannel/account/fake_panel_stack.h"
#include "client/pannel/http_service.h"
#include "client/prefs/preferences.h"
#include "client/qml/testing/screens.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_panel.h"
#include "client/testing/run_task.h"
#include "client/theme/theme.h"

// Defined in the executable, this takes the place of the C library's dlclose for dynamically
// linked callers. It reports success and unloads nothing, so the code and static data of a loaded
// plugin stay mapped until the process exits.
extern "C" int dlclose(void*) { return 0; }

namespace zup::login::quicktest {

// The controller as the forms' tests see it: the pages chosen, no downloads.
class PagesController : public pannel::AccountController {
 public:
  QCoro::Task<bool> autoAddProfileFromURL() override { co_return false; }
  QCoro::Task<bool> replaceProfileFromSubscription(pannel::UserSubscribe) override { co_return false; }
  QCoro::Task<void> recordSyncedPlanId(std::int64_t) override { co_return; }
  QCoro::Task<void> showReloginPromptIfNeeded(std::string) override { co_return; }
  // Keeps the stored name rather than the enum value, so a QML test can compare it as a string
  // through Bench::lastPage. Nothing here empties the list, so it grows over the run.
  void toPage(enums::PageLabel page) override { pages.push_back(std::string(enums::StoredName(page))); }
  std::vector<std::string> profileUrls() const override { return {}; }
  std::vector<std::string> pages;
};

// What the QML tests reach as `bench`: each call converts between QString and std::string and goes
// to the fake panel, the clock or the preferences. The two pointers are null until
// Setup::applicationAvailable sets them, so no method that uses them may run earlier.
class Bench : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE void addAccount(const QString& email, const QString& password, const QString& access,
                              const QString& subscribeJson) {
    panel->addPassportAccount(email.toStdString(), password.toStdString(), access.toStdString());
    // With an empty subscribeJson the account is added and its subscription data is left unset.
    if (!subscribeJson.isEmpty()) panel->setSubscribeData(access.toStdString(), subscribeJson.toStdString());
  }
  // A fresh guest configuration for the next registration page.
  Q_INVOKABLE void setGuestConfig(const QString& dataJson) {
    panel->setGuestConfigData(dataJson.toStdString());
    // The holder is replaced along with the data, so the next page does not read what the previous
    // GuestConfigOnce had kept.
    processAccountEnvironment().guestConfig = std::make_shared<GuestConfigOnce>();
  }
  Q_INVOKABLE void script(const QString& method, const QString& path, int status, const QString& body) {
    panel->script(method.toStdString(), path.toStdString(), testing::PanelAnswer::json(status, body.toStdString()));
  }
  // Scripts a 200 answer marked as held, so a test can look at the form while its request is still
  // open; held() gives the number waiting and release() lets them go.
  Q_INVOKABLE void holdNext(const QString& method, const QString& path, const QString& body) {
    testing::PanelAnswer a = testing::PanelAnswer::json(200, body.toStdString());
    a.hold = true;
    panel->script(method.toStdString(), path.toStdString(), a);
  }
  Q_INVOKABLE void release() { panel->release(); }
  Q_INVOKABLE int held() const { return panel->heldCount(); }
  Q_INVOKABLE int count(const QString& path) const { return panel->countTo(path.toStdString()); }
  Q_INVOKABLE QVariant lastBody(const QString& path) const {
    auto all = panel->requestsTo(path.toStdString());
    if (all.empty()) return {};
    // With exceptions off, a malformed body parses to a discarded value. Its dump is not JSON
    // either, so Qt's reader fails in turn and the test gets an invalid QVariant, the same as when
    // no request was made.
    nlohmann::json body = nlohmann::json::parse(all.back().body, nullptr, false);
    return QJsonDocument::fromJson(QByteArray::fromStdString(body.dump())).toVariant();
  }
  Q_INVOKABLE QString passwordOf(const QString& email) const {
    return QString::fromStdString(panel->passwordOf(email.toStdString()).value_or("<none>"));
  }
  Q_INVOKABLE QString sentCode(const QString& email) const {
    return QString::fromStdString(panel->sentEmailCode(email.toStdString()).value_or(""));
  }
  Q_INVOKABLE void advance(int ms) { clock.advance(common::Milliseconds(ms)); }
  Q_INVOKABLE QString pref(const QString& key) {
    auto v = testing::RunTask(preferences->getStringByKey(key.toStdString()));
    return v ? QString::fromStdString(*v) : QStringLiteral("<none>");
  }
  Q_INVOKABLE void setPref(const QString& key, const QString& value) {
    testing::RunTask(preferences->saveStringByKey(key.toStdString(), value.toStdString()));
  }
  Q_INVOKABLE void clearPref(const QString& key) { testing::RunTask(preferences->clearStringByKey(key.toStdString())); }
  Q_INVOKABLE QString lastPage() const {
    return controller.pages.empty() ? QString() : QString::fromStdString(controller.pages.back());
  }

  // The clock and the controller are owned here, and Setup hands out their addresses; the panel
  // and the preferences belong to Setup's stack and are only borrowed.
  testing::FakeClock clock;
  testing::FakePanel* panel = nullptr;
  prefs::Preferences* preferences = nullptr;
  PagesController controller;
};

// Qt Quick Test calls these slots by name: applicationAvailable once, then qmlEngineAvailable for
// each test file. The bench and the stack are shared by the whole run, so accounts, scripts and
// preferences left by one file are still there for the next.
class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    theme::installFontSubstitutions();
    // The sign-in tests see the panel's answers as they come, without the sign-out handler.
    stack_.start(dir_, {.clock = &bench_.clock,
                        .controller = [this] { return static_cast<pannel::AccountController*>(&bench_.controller); },
                        .authHandler = false,
                        .routes = [](testing::FakePanel& panel) { panel.enableAccountRoutes(); }});
    // These can be filled only after start(), which makes the objects; the stack keeps ownership.
    bench_.panel = stack_.panel.get();
    bench_.preferences = stack_.preferences.get();
    AccountEnvironment& env = processAccountEnvironment();
    env.panel = stack_.context;
    env.preferences = stack_.preferences.get();
    env.userInfo = stack_.userInfo.get();
    env.subscription = stack_.subscription.get();
    env.controller = [this] { return static_cast<pannel::AccountController*>(&bench_.controller); };
    env.clock = &bench_.clock;
    registerAccountTypes();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Each engine is new, so the properties are set again for every file. The engine does not take
    // ownership of the objects.
    engine->rootContext()->setContextProperty(QStringLiteral("screens"), &screens_);
    engine->rootContext()->setContextProperty(QStringLiteral("bench"), &bench_);
  }

 private:
  // Declared before the stack, so it is destroyed after it: the folder outlasts the preferences
  // kept in it.
  QTemporaryDir dir_;
  testing::FakePanelStack stack_;
  Bench bench_;
  qmltesting::Screens screens_;
};

}  // namespace zup::login::quicktest

// Expands to main(), with one Setup for the run. The .moc include below is needed because the
// Q_OBJECT classes are defined in a .cpp.
QUICK_TEST_MAIN_WITH_SETUP(zup_login_quick, zup::login::quicktest::Setup)

#include "login_quick_main.moc"
