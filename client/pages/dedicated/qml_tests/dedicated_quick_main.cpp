// The Qt Quick Test runner of the dedicated tab over the real dedicated notifier and sync
// watcher: the fake panel's shop and dedicated machines (HTTPS under a CA made for this
// run), the process's order environment over it for the payment page, preferences in a
// temporary folder and a fake clock; `bench` signs in and out, fills the catalog, the
// machines and the orders, makes routes fail and reads what the panel received.
#include <memory>
#include <optional>
#include <string>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <nlohmann/json.hpp>

#include "client/common/detached.h"
#include "client/pages/dedicated/dedicated_about_state.h"
#include "client/pages/dedicated/dedicated_page_env.h"
#include "client/pages/dedicated/dedicated_view_texts.h"
#include "client/pannel/account/fake_panel_stack.h"
#include "client/pannel/dedicated/dedicated_notifier.h"
#include "client/pannel/dedicated/dedicated_service.h"
#include "client/pannel/dedicated/dedicated_sync.h"
#include "client/pannel/dedicated/dedicated_wiring.h"
#include "client/pannel/order/order_environment.h"
#include "client/pannel/order/order_service.h"
#include "client/qml/testing/screens.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_panel.h"
#include "client/testing/fake_panel_dedicated.h"
#include "client/testing/fake_panel_shop.h"
#include "client/theme/texts.h"
#include "client/theme/theme.h"

extern "C" int dlclose(void*) { return 0; }

namespace zup::dedicatedpages::quicktest {

namespace dd = pannel::dedicated;
using Jo = nlohmann::ordered_json;

// The subscription update after a machine is ready: counted, and failing while told to.
class CountingRefresher : public dd::DedicatedSubscriptionRefresher {
 public:
  QCoro::Task<bool> refresh() override {
    ++calls;
    co_return succeed;
  }
  int calls = 0;
  bool succeed = true;
};

class Bench : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kToken = "tok-dedicated-ui";

  Q_INVOKABLE void signIn() {
    shop->addAccount(kToken, "dedicated@example.com");
    token = kToken;
    login.set(true);
  }
  // Also empties the panel's book, so every test starts afresh.
  Q_INVOKABLE void signOut() {
    login.set(false);
    token.reset();
    notifier->reset();
    watcher->reset();
    refresher->succeed = true;
    panel->release();
    auto& b = fake->book();
    b.catalog = Jo{{"offers", Jo::array()}, {"terms_version", 1}, {"setup_fee", 1500}, {"ip_change_limit", 3}};
    b.machines.clear();
    b.faults.clear();
    b.terms.clear();
    b.quotes.clear();
    b.orderBodies.clear();
    b.changeIpDelay = 1;
    b.now = testing::FakeDedicated::Book{}.now;
    shop->book().orders.clear();
  }
  // The about card's stored state back to folded, as on a fresh install, so that a test that
  // leaves it unfolded does not change how the next one starts; true once written.
  Q_INVOKABLE void foldAboutInStore() {
    aboutFolded_ = false;
    auto write = [](prefs::Preferences* p, bool* done) -> QCoro::Task<void> {
      co_await p->saveBoolByKey(kAboutExpandedKey, false);
      *done = true;
    };
    common::runDetached(write(preferences, &aboutFolded_), "bench about folded");
  }
  Q_INVOKABLE bool aboutFoldedInStore() const { return aboutFolded_; }
  // The panel's clock (seconds) and the client's (ms).
  Q_INVOKABLE double now() const { return static_cast<double>(fake->book().now); }
  Q_INVOKABLE double clientNowMs() const { return static_cast<double>(clock.now().millisecondsSinceEpoch()); }
  Q_INVOKABLE void addOffer(const QString& offer) { fake->addOffer(Jo::parse(offer.toStdString())); }
  Q_INVOKABLE void setCatalogField(const QString& name, double value) {
    fake->book().catalog[name.toStdString()] = static_cast<std::int64_t>(value);
  }
  Q_INVOKABLE int addMachine(const QString& machine) {
    return static_cast<int>(fake->addMachine(kToken, Jo::parse(machine.toStdString())));
  }
  Q_INVOKABLE void setMachineField(int id, const QString& name, const QString& jsonValue) {
    if (Jo* m = fake->machine(id)) (*m)[name.toStdString()] = Jo::parse(jsonValue.toStdString());
  }
  Q_INVOKABLE void removeMachine(int id) { fake->removeMachine(id); }
  // An order of the account; its trade number.
  Q_INVOKABLE QString addOrder(const QString& order) {
    return QString::fromStdString(shop->addOrder(kToken, nlohmann::json::parse(order.toStdString())));
  }
  // The next answer of the dedicated path ("/catalog", "/machines") fails: the connection is cut.
  Q_INVOKABLE void dropNext(const QString& path) { fake->fault(path.toStdString(), testing::FakeDedicated::Fault::drop); }
  Q_INVOKABLE void holdNext(const QString& path) { fake->fault(path.toStdString(), testing::FakeDedicated::Fault::hold); }
  Q_INVOKABLE void release() { panel->release(); }
  Q_INVOKABLE int count(const QString& path) const { return panel->countTo(path.toStdString()); }
  Q_INVOKABLE void advance(int ms) { clock.advance(std::chrono::milliseconds(ms)); }
  Q_INVOKABLE bool hasPollTimer() const { return notifier->hasPollTimer(); }
  Q_INVOKABLE double pollInterval() const {
    auto i = notifier->currentInterval();
    return i ? static_cast<double>(i->count()) : -1;
  }
  Q_INVOKABLE int watchedMachines() const { return static_cast<int>(watcher->state().goals.size()); }
  Q_INVOKABLE void setSubscriptionUpdates(bool succeed) { refresher->succeed = succeed; }
  Q_INVOKABLE int subscriptionUpdates() const { return refresher->calls; }
  Q_INVOKABLE int syncFailures() const { return static_cast<int>(watcher->state().syncFailures.size()); }
  Q_INVOKABLE bool loadsIdle() const {
    return !notifier->state().catalog.isLoading() && !notifier->state().machines.isLoading();
  }
  Q_INVOKABLE void loadAll() { common::runDetached(notifier->refreshAll(), "bench load"); }
  // A machine list asked for now, whatever a poll has in flight (a joined poll's answer may
  // predate the test's last change).
  Q_INVOKABLE void reloadMachines() {
    auto reload = [](dd::DedicatedNotifier* n) -> QCoro::Task<void> { co_await n->refreshMachines(true); };
    common::runDetached(reload(notifier), "bench reload");
  }
  // The terms of a language ("en-US") as the panel answers them.
  Q_INVOKABLE void setTerms(const QString& language, int version, const QString& content) {
    fake->book().terms[language.toStdString()] = Jo{{"version", version}, {"content", content.toStdString()}};
  }
  Q_INVOKABLE void setQuote(int machineId, const QString& quote) {
    fake->book().quotes[machineId] = Jo::parse(quote.toStdString());
  }
  Q_INVOKABLE void setPanelNow(double seconds) { fake->book().now = static_cast<std::int64_t>(seconds); }
  // The next answer of the route ("POST /api/v1/user/dedicated/order"): that status and body,
  // or, with a status of 0, a reply cut before its last byte; `hold` keeps it until release().
  Q_INVOKABLE void script(const QString& method, const QString& target, int status, const QString& body, bool hold) {
    testing::PanelAnswer a = testing::PanelAnswer::json(status > 0 ? status : 200, body.toStdString());
    if (status <= 0) a.cutLastByte = true;
    a.hold = hold;
    panel->script(method.toStdString(), target.toStdString(), std::move(a));
  }
  // The order and renew bodies the panel received, as JSON texts.
  Q_INVOKABLE QStringList orderBodies() const {
    QStringList out;
    for (const auto& b : fake->book().orderBodies) out << QString::fromStdString(b.dump());
    return out;
  }
  Q_INVOKABLE int orderCount() const { return static_cast<int>(shop->book().orders.size()); }
  Q_INVOKABLE QString machineField(int id, const QString& name) const {
    Jo* m = fake->machine(id);
    return m != nullptr && m->contains(name.toStdString()) ? QString::fromStdString((*m)[name.toStdString()].dump())
                                                           : QString();
  }
  Q_INVOKABLE bool machineWatched(int id) const { return watcher->state().goals.count(id) > 0; }
  Q_INVOKABLE QString watchGoal(int id) const {
    auto it = watcher->state().goals.find(id);
    if (it == watcher->state().goals.end()) return {};
    switch (it->second.kind) {
      case dd::DedicatedSyncGoal::Kind::becomeActive: return QStringLiteral("becomeActive");
      case dd::DedicatedSyncGoal::Kind::ipChanged: return QStringLiteral("ipChanged");
      case dd::DedicatedSyncGoal::Kind::gone: return QStringLiteral("gone");
      case dd::DedicatedSyncGoal::Kind::awaitReclaim: return QStringLiteral("awaitReclaim");
    }
    return {};
  }
  // List answers until an accepted IP change shows.
  Q_INVOKABLE void setChangeIpDelay(int answers) { fake->book().changeIpDelay = answers; }
  // The payment follow-up's way: the order screens' dedicated access asked to open the page.
  Q_INVOKABLE void openMachinePageViaAccess(int id) {
    if (auto* a = pannel::processOrderEnvironment().dedicated) a->openMachinePage(id);
  }
  Q_INVOKABLE void signOutToken() { token.reset(); }
  Q_INVOKABLE void signInToken() { token = kToken; }
  Q_INVOKABLE bool hasCatalog() const { return notifier->state().catalog.data() != nullptr; }
  Q_INVOKABLE QString shortDate(double seconds, double nowSeconds, const QString& locale) const {
    return dedicatedShortDate(static_cast<std::int64_t>(seconds), static_cast<std::int64_t>(nowSeconds), locale);
  }

  testing::FakeClock clock;
  testing::FakePanel* panel = nullptr;
  std::unique_ptr<testing::FakeShop> shop;
  std::unique_ptr<testing::FakeDedicated> fake;
  state::LoginState login;
  std::optional<std::string> token;
  dd::DedicatedNotifier* notifier = nullptr;
  dd::DedicatedSyncWatcher* watcher = nullptr;
  prefs::Preferences* preferences = nullptr;
  std::shared_ptr<CountingRefresher> refresher;

 private:
  bool aboutFolded_ = false;
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    theme::installFontSubstitutions();
    stack_.start(dir_, {.clock = &bench_.clock,
                        .controller = {},
                        .requestTimeout = std::chrono::hours(100),
                        .routes = [this](testing::FakePanel& panel) {
                          bench_.shop = std::make_unique<testing::FakeShop>(panel);
                          bench_.fake = std::make_unique<testing::FakeDedicated>(panel, *bench_.shop);
                        }});
    bench_.panel = stack_.panel.get();
    auto service = std::make_shared<dd::DedicatedService>(
        pannel::HttpService(stack_.context), [] { return std::string("Zup/v1.0.0+7 Platform/linux"); },
        [] { return QLocale(QStringLiteral("en_US")); }, &stack_.handler);
    dd::DedicatedNotifierOptions n;
    n.service = service;
    n.token = [this]() -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> copy = bench_.token;
      co_return copy;
    };
    n.foreground = []() -> QCoro::Task<bool> { co_return true; };
    n.orders = [this](std::string token) -> QCoro::Task<std::vector<pannel::Order>> {
      pannel::OrderService orders(pannel::HttpService(stack_.context), &stack_.handler);
      co_return co_await orders.fetchUserOrders(std::move(token));
    };
    n.clock = &bench_.clock;
    notifier_ = std::make_unique<dd::DedicatedNotifier>(std::move(n));
    dd::DedicatedSyncOptions s;
    s.notifier = notifier_.get();
    s.notice = [](dd::DedicatedSyncOutcome, const std::string&) {};
    s.refreshBalance = [] {};
    s.refresher = refresher_;
    watcher_ = std::make_unique<dd::DedicatedSyncWatcher>(std::move(s));
    watcher_->start();
    bench_.notifier = notifier_.get();
    bench_.watcher = watcher_.get();
    bench_.refresher = refresher_;
    bench_.preferences = stack_.preferences.get();

    DedicatedPageEnvironment& env = dedicatedPageEnvironment();
    env.notifier = notifier_.get();
    env.watcher = watcher_.get();
    env.loginState = &bench_.login;
    env.preferences = stack_.preferences.get();

    // The payment page and payOrder over the same panel.
    pannel::OrderEnvironment& orders = pannel::processOrderEnvironment();
    orders.panel = stack_.context;
    orders.authHandler = &stack_.handler;
    orders.clock = &bench_.clock;
    orders.preferences = stack_.preferences.get();
    orders.accessToken = [this] { return bench_.token; };
    orders.loggedIn = [this] { return bench_.token.has_value(); };
    orders.panelOrigin = [this] { return stack_.context->baseUrl(); };
    orders.notify = [](const std::string&, const std::vector<std::string>&) {};
    orders.notifyText = [](const std::string&) {};
    orders.userInfo = stack_.userInfo.get();
    orders.subscription = stack_.subscription.get();
    // The payment follow-up reaches the machine page through the installed opener.
    access_ = std::make_unique<dd::DedicatedAccessAdapter>(notifier_.get(), watcher_.get(), dd::openDedicatedMachinePage);
    orders.dedicated = access_.get();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("screens"), &screens_);
    engine->rootContext()->setContextProperty(QStringLiteral("bench"), &bench_);
  }
  void cleanupTestCase() {
    dedicatedPageEnvironment() = DedicatedPageEnvironment{};
    pannel::processOrderEnvironment() = pannel::OrderEnvironment{};
    watcher_->stop();
  }

 private:
  QTemporaryDir dir_;
  testing::FakePanelStack stack_;
  Bench bench_;
  std::shared_ptr<CountingRefresher> refresher_ = std::make_shared<CountingRefresher>();
  std::unique_ptr<dd::DedicatedNotifier> notifier_;
  std::unique_ptr<dd::DedicatedSyncWatcher> watcher_;
  std::unique_ptr<dd::DedicatedAccessAdapter> access_;
  qmltesting::Screens screens_;
};

}  // namespace zup::dedicatedpages::quicktest

QUICK_TEST_MAIN_WITH_SETUP(zup_dedicated_quick, zup::dedicatedpages::quicktest::Setup)

#include "dedicated_quick_main.moc"
