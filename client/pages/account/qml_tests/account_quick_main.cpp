// The Qt Quick Test runner of the account pages: the process's account and account-page
// environments over a fake panel (HTTPS under a CA made for this run), preferences in a
// temporary folder, a fake clock and a recording share sheet; `bench` lets the tests sign
// in and out, script the panel and read what it received.
#include <memory>
#include <optional>
#include <string>

#include <QJsonDocument>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <nlohmann/json.hpp>

#include "client/http/http_overrides.h"
#include "client/pages/account/account_pages_env.h"
#include "client/pages/login/account_view_models.h"
#include "client/pannel/account/fake_panel_stack.h"
#include "client/pannel/http_service.h"
#include "client/prefs/preferences.h"
#include "client/qml/testing/screens.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_panel.h"
#include "client/testing/run_task.h"
#include "client/theme/theme.h"

// Takes the place of the C library's dlclose for calls that bind to this executable's symbol: it
// reports success and unloads nothing, so a plugin's code and static data stay mapped until the
// process ends.
extern "C" int dlclose(void*) { return 0; }

namespace zup::accountpages::quicktest {

// An account controller whose actions finish at once without effect: no profile is added or
// replaced, no prompt appears and no page changes, so the tests see just what the account pages do
// themselves.
class QuietController : public pannel::AccountController {
 public:
  QCoro::Task<bool> autoAddProfileFromURL() override { co_return false; }
  QCoro::Task<bool> replaceProfileFromSubscription(pannel::UserSubscribe) override { co_return false; }
  QCoro::Task<void> recordSyncedPlanId(std::int64_t) override { co_return; }
  QCoro::Task<void> showReloginPromptIfNeeded(std::string) override { co_return; }
  void toPage(enums::PageLabel) override {}
  std::vector<std::string> profileUrls() const override { return {}; }
};

// Joins both kinds of share into one list of texts with "|" between the parts. The order differs:
// a text "hello" with subject "Invite" is kept as "Invite|hello", while a file is kept with its
// text first and its path last.
class RecordingShare : public ShareSheet {
 public:
  void shareText(const std::string& text, const std::string& subject) override {
    shared.push_back(QString::fromStdString(subject + "|" + text));
  }
  void shareFile(const std::string& path, const std::string& text) override {
    shared.push_back(QString::fromStdString(text + "|" + path));
  }
  QStringList shared;
};

// The tests' handle on the C++ side, set in the QML context as "bench". It owns the fake clock,
// the login state and the token, while the panel, preferences and notifiers belong to Setup's
// stack; its invokables may be used only after Setup::applicationAvailable has filled those
// pointers.
class Bench : public QObject {
  Q_OBJECT

 public:
  // Signs the account in (token, information, subscription) or out.
  Q_INVOKABLE void signIn(const QString& token, const QString& infoJson, const QString& subscribeJson) {
    const std::string t = token.toStdString();
    panel->addAccount(t, "user@zup.io");
    // The login name is built from the token, so two tokens used in one run get separate passport
    // accounts.
    panel->addPassportAccount("user-" + t + "@zup.io", "pw", t);
    // Must precede the fetches below, which read this data from the panel. An empty text leaves
    // what the panel holds for the token as it is.
    if (!infoJson.isEmpty()) panel->setUserInfoData(t, infoJson.toStdString());
    if (!subscribeJson.isEmpty()) panel->setSubscribeData(t, subscribeJson.toStdString());
    this->token = t;
    testing::RunTask(preferences->saveStringByKey(prefs::keys::accessToken, t));
    testing::RunTask(userInfo->fetchUserInfo());
    testing::RunTask(subscription->fetchSubscription());
    // Set last, so whoever reacts to the login finds the token, the user information and the
    // subscription in place.
    loginState.set(true);
  }
  Q_INVOKABLE void signOut() {
    token.reset();
    userInfo->clearUserInfo();
    subscription->clearSubscription();
    // The stored texts go together with the notifiers' values; otherwise a page opened by a later
    // test could start from the previous user's data.
    testing::RunTask(preferences->clearStringByKey(prefs::keys::userInvite));
    testing::RunTask(preferences->clearStringByKey(prefs::keys::userInfo));
    loginState.set(false);
  }
  Q_INVOKABLE void setInviteData(const QString& dataJson) {
    // The data is kept per token, so this does nothing while signed out: call signIn first.
    if (token) panel->setInviteData(*token, dataJson.toStdString());
  }
  Q_INVOKABLE void script(const QString& method, const QString& path, int status, const QString& body) {
    panel->script(method.toStdString(), path.toStdString(), testing::PanelAnswer::json(status, body.toStdString()));
  }
  Q_INVOKABLE int count(const QString& path) const { return panel->countTo(path.toStdString()); }
  // The body of the latest request to the path, read as JSON; an invalid value when there was no
  // request or the body does not parse.
  Q_INVOKABLE QVariant lastBody(const QString& path) const {
    auto all = panel->requestsTo(path.toStdString());
    if (all.empty()) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(all.back().body)).toVariant();
  }
  Q_INVOKABLE QStringList calls() const { return calls_; }
  Q_INVOKABLE void clearCalls() { calls_.clear(); }
  Q_INVOKABLE QStringList shared() const { return share->shared; }
  // Moves the fake clock only, so no real waiting is needed: 7200000 passes one refresh period of
  // the invite page and fits an int.
  Q_INVOKABLE void advance(int ms) { clock.advance(common::Milliseconds(ms)); }
  Q_INVOKABLE QString documents() const { return documentsPath; }
  Q_INVOKABLE QString pref(const QString& key) {
    auto v = testing::RunTask(preferences->getStringByKey(key.toStdString()));
    // The marker lets a test tell a key that is absent from one that holds an empty text.
    return v ? QString::fromStdString(*v) : QStringLiteral("<none>");
  }
  // Only emits the signal; the language changes only if something connected to it acts.
  Q_INVOKABLE void setLocale(const QString& locale) { emit localeRequested(locale); }

  void record(const QString& call) { calls_.push_back(call); }

  testing::FakeClock clock;
  // This pointer and the next three are borrowed from the stack and null until Setup has started
  // it.
  testing::FakePanel* panel = nullptr;
  prefs::Preferences* preferences = nullptr;
  pannel::UserInfoNotifier* userInfo = nullptr;
  pannel::UserSubscribeNotifier* subscription = nullptr;
  state::LoginState loginState;
  std::optional<std::string> token;
  // Shared with the page environment, so shared() reads the very list the pages write to.
  std::shared_ptr<RecordingShare> share = std::make_shared<RecordingShare>();
  QString documentsPath;

 signals:
  void localeRequested(const QString& locale);

 private:
  QStringList calls_;
};

// Builds the test world in one place. Quick Test looks these slots up by name, so a renamed slot
// is silently not called. The environments' callbacks capture this object, which therefore has to
// outlive their use.
class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    // The style has to be chosen before any Qt Quick Controls type is loaded.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    theme::installFontSubstitutions();
    // Comes before the assignments below, which take their pointers from the started stack.
    stack_.start(dir_, {.clock = &bench_.clock,
                        .controller = [this] { return static_cast<pannel::AccountController*>(&controller_); },
                        .routes = [](testing::FakePanel& panel) {
                          panel.enableAccountRoutes();
                          panel.enableUserRoutes();
                        }});
    bench_.panel = stack_.panel.get();
    bench_.preferences = stack_.preferences.get();
    bench_.userInfo = stack_.userInfo.get();
    bench_.subscription = stack_.subscription.get();
    // Made here because writeQrFile refuses a missing folder instead of creating it.
    QDir(dir_.path()).mkpath(QStringLiteral("documents"));
    bench_.documentsPath = dir_.filePath(QStringLiteral("documents"));

    login::AccountEnvironment& account = login::processAccountEnvironment();
    account.panel = stack_.context;
    account.preferences = stack_.preferences.get();
    account.userInfo = stack_.userInfo.get();
    account.subscription = stack_.subscription.get();
    account.controller = [this] { return static_cast<pannel::AccountController*>(&controller_); };
    account.clock = &bench_.clock;
    login::registerAccountTypes();

    AccountPagesEnvironment& env = processAccountPagesEnvironment();
    env.panel = stack_.context;
    env.authHandler = &stack_.handler;
    env.preferences = stack_.preferences.get();
    env.userInfo = stack_.userInfo.get();
    env.subscription = stack_.subscription.get();
    env.loginState = &bench_.loginState;
    // Asked at call time, so signIn and signOut take effect without setting up the environment
    // again.
    env.accessToken = [this] { return bench_.token; };
    // Records the call and drops the session, but leaves the notifiers' values and the stored
    // texts, which signOut clears.
    env.logout = [this] {
      bench_.record(QStringLiteral("logout"));
      bench_.token.reset();
      bench_.loginState.set(false);
    };
    env.deleteSubscriptionProfiles = [this]() -> QCoro::Task<void> {
      bench_.record(QStringLiteral("deleteSubscriptionProfiles"));
      co_return;
    };
    env.openUrl = [this](const std::string& url) { bench_.record(QString::fromStdString("open " + url)); };
    env.share = bench_.share;
    // With no user profile, qrSaveFolder picks the documents folder, here the temporary one.
    env.userProfile = [] { return std::optional<std::string>(); };
    env.documentsFolder = [this] { return bench_.documentsPath.toStdString(); };
    env.temporaryFolder = [this] { return dir_.path().toStdString(); };
    env.clock = &bench_.clock;
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The engine gets plain pointers to members of this object; both names must be set before a
    // test document that uses them loads.
    engine->rootContext()->setContextProperty(QStringLiteral("screens"), &screens_);
    engine->rootContext()->setContextProperty(QStringLiteral("bench"), &bench_);
  }

 private:
  // Declared first and so destroyed last: the folder is removed after the stack that was started
  // in it is gone.
  QTemporaryDir dir_;
  testing::FakePanelStack stack_;
  QuietController controller_;
  Bench bench_;
  qmltesting::Screens screens_;
};

}  // namespace zup::accountpages::quicktest

QUICK_TEST_MAIN_WITH_SETUP(zup_account_quick, zup::accountpages::quicktest::Setup)

#include "account_quick_main.moc"
