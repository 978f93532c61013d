// The Qt Quick Test runner of the proxies screen: the client's state (global state,
// container, preferences in a temporary home) with the application controller over the
// stand-in core, installed as the screen's environment, and `host`, through which the
// tests put groups, delays, providers and styles into the state and read what reached the
// core.
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>

#include "client/common/app_path.h"
#include "client/common/async.h"
#include "client/controller/app_controller.h"
#include "client/controller/core_controller.h"
#include "client/core/core_service.h"
#include "client/models/core.h"
#include "client/prefs/preferences.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/settings_notifiers.h"
#include "client/qml/testing/screens.h"
#include "client/state/global_state.h"
#include "client/testing/fake_core_script.h"
#include "client/theme/theme.h"
#include "client/views/proxies/proxies_view_model.h"

// Calls that bind to this definition unload nothing and get 0, the success code, so a library
// opened with dlopen stays mapped, with its code and static data, until the process ends.
extern "C" int dlclose(void*) { return 0; }

namespace zup::views::proxies::quicktest {

using Json = common::Json;

// The value is stored before the future is handed out, so whoever waits on it finds the result
// already there.
common::Future<std::string> Ready(std::string v) {
  common::Completer<std::string> c;
  c.complete(std::move(v));
  return c.future();
}

// Owns the client's objects, which hold raw pointers to one another taken with get(). The
// constructor builds from the paths up to the controller, each object after the ones it points to,
// and the destructor takes the larger ones down by hand in an order of its own.
class Host : public QObject {
  Q_OBJECT

 public:
  Host() {
    home_ = dir_.filePath("home").toStdString();
    QDir().mkpath(QString::fromStdString(home_));
    paths_ = std::make_unique<common::AppPath>(Ready(home_), Ready(home_), dir_.path().toStdString());
    // The only scripted step answers changeProxy with an empty text, which means the change was
    // accepted; any other text would come back as a notice.
    script_ = std::make_unique<testing::FakeCoreScript>(std::vector<testing::FakeCoreScript::Json>{
        {{"on", "changeProxy"}, {"data", ""}}});
    const std::string prefsPath = home_ + "/shared_preferences.json";
    // The path is captured by copy because prefsPath is a local of this constructor, while the
    // preferences keep the lambda for later calls.
    prefs_ = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [prefsPath]() -> QCoro::Task<std::string> { co_return prefsPath; },
        .log = [](const std::string&) {}});
    core::CoreServiceOptions o;
    o.corePath = ZUP_FAKE_CORE;
    o.onEvent = [](models::CoreEvent) {};
    o.coreEnvironment = script_->environment();
    o.exitGrace = std::chrono::milliseconds(0);
    service_ = std::make_unique<core::CoreService>(std::move(o));
    core_ = std::make_unique<controller::CoreController>(controller::CoreControllerOptions{
        .service = service_.get(), .paths = paths_.get(), .assetsDir = dir_.filePath("assets").toStdString(),
        .onGeoFailure = [](const controller::GeoFailure&) { return true; }});
    global_ = std::make_unique<state::GlobalState>(
        state::GlobalStateOptions{.preferences = prefs_.get(), .core = core_.get(), .paths = paths_.get()});
    // The profile's id must equal currentProfileId: unfold() and currentGroupName() dereference
    // currentProfile() without a check.
    const models::Profile profile({.id = "prof", .currentGroupName = std::string("Proxy")});
    global_->setConfig(models::Config().copyWith(
        {.profiles = std::vector<models::Profile>{profile}, .currentProfileId = std::string("prof")}));
    global_->setAppState(models::AppState().copyWith({.pageLabel = enums::PageLabel::proxies}));
    container_ = std::make_unique<providers::Container>(*global_);
    controller::AppControllerOptions options;
    options.global = global_.get();
    options.container = container_.get();
    options.core = core_.get();
    options.preferences = prefs_.get();
    options.paths = paths_.get();
    // Texts come back as their own keys, so what the screen shows does not depend on a language.
    options.text = [](const std::string& key) { return key; };
    options.panelOrigin = [] { return std::string(); };
    options.updateDownloadHosts = [] { return std::vector<std::string>(); };
    // The exit hooks do nothing, so a controller that asks to quit cannot end the test runner.
    options.exitProcess = [] {};
    options.lastResortExit = [] {};
    controller_ = std::make_unique<controller::AppController>(std::move(options));
    ProxiesEnvironment env;
    env.container = container_.get();
    // The controller is looked up at each call, so after controller_.reset() this gives null
    // rather than a stale pointer.
    env.controller = [this] { return controller_.get(); };
    env.pickFile = [this]() -> QCoro::Task<std::optional<QByteArray>> { co_return picked_; };
    installProxiesEnvironment(env);
  }
  ~Host() override {
    // Replacing the environment with an empty one comes first, so that it no longer hands out the
    // container and controller destroyed below.
    installProxiesEnvironment({});
    controller_.reset();
    // The link goes first: the waits it ends still store their results in the state.
    service_.reset();
    // Continuations queued by the end of the link run here, while container_ and global_ still
    // exist to take their results. The core goes after the global state, which points to it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    container_.reset();
    global_.reset();
    core_.reset();
  }

  // The core's link, for the tests whose taps must reach it.
  Q_INVOKABLE void startCore() {
    // The flag makes repeated calls harmless, and reset() does not clear it: once one test has
    // started the link, it stays up for the tests that follow.
    if (!started_) {
      started_ = true;
      service_->start();
    }
  }
  // Groups as JSON: [{name, type, now, testUrl, icon, hidden, all: [{name, type}]}].
  Q_INVOKABLE void setGroups(const QString& json) {
    models::GroupList groups;
    for (const Json& g : Json::parse(json.toStdString())) groups.push_back(models::Group::fromJson(g));
    global_->setAppState(global_->appState().copyWith({.groups = models::Shared<models::GroupList>(std::move(groups))}));
    // The list was moved into the state just above, so it is read back from there; the state and
    // the provider then get the same groups.
    container_->notifier(providers::groupsProvider)->setValue(global_->appState().groups());
  }
  // Many groups of numbered members, for the long lists.
  Q_INVOKABLE void setNumberedGroups(int groups, int members) {
    models::GroupList list;
    for (int g = 0; g < groups; ++g) {
      models::ProxyList all;
      for (int p = 0; p < members; ++p) {
        all.push_back(models::Proxy({.name = "Node " + std::to_string(g) + "-" + std::to_string(p), .type = "Shadowsocks"}));
      }
      // The members are copied, not moved, because now reads all[0] in the same expression. With
      // setNumberedGroups(2, 3) the second group is "Group 1", holding "Node 1-0" to "Node 1-2"
      // with "Node 1-0" current; with no members, now stays empty.
      list.push_back(models::Group({.all = all, .now = all.empty() ? std::nullopt : std::optional(all[0].name()),
                                    .name = "Group " + std::to_string(g)}));
    }
    container_->notifier(providers::groupsProvider)->setValue(models::Shared<models::GroupList>(std::move(list)));
  }
  // A null or undefined value becomes an empty delay, which differs from 0, stored while a test is
  // running, and from -1, stored on a timeout. An empty url stands for the default test URL.
  Q_INVOKABLE void setDelay(const QString& name, const QString& url, const QVariant& value) {
    std::optional<std::int64_t> v;
    if (value.isValid() && !value.isNull()) v = value.toLongLong();
    container_->notifier(providers::delayDataSourceProvider)
        ->setDelay(models::Delay({.name = name.toStdString(), .url = url.isEmpty() ? defaultUrl() : url.toStdString(), .value = v}));
  }
  Q_INVOKABLE QString defaultTestUrl() const { return QString::fromStdString(defaultUrl()); }
  Q_INVOKABLE void select(const QString& group, const QString& proxy) {
    controller_->updateCurrentSelectedMap(group.toStdString(), proxy.toStdString());
  }
  // Replaces the whole set rather than adding to it: groups not named are folded, and an empty
  // list folds all of them.
  Q_INVOKABLE void unfold(const QStringList& names) {
    const models::Profile p = *global_->config().currentProfile();
    models::ProfileUnfoldSet set;
    for (const QString& n : names) set.insert(n.toStdString());
    container_->notifier(providers::profilesProvider)->setProfile(p.copyWith({.unfoldSet = set}));
  }
  // Takes the names from the groups in the state at the time of the call, so the groups must be
  // set first.
  Q_INVOKABLE void unfoldAll() {
    QStringList names;
    for (const auto& g : *global_->appState().groups()) names.push_back(QString::fromStdString(g.name()));
    unfold(names);
  }
  // Providers as JSON, in the core's form.
  Q_INVOKABLE void setProviders(const QString& json) {
    models::ProviderList list;
    for (const Json& p : Json::parse(json.toStdString())) list.push_back(models::ExternalProvider::fromJson(p));
    container_->notifier(providers::providersProvider)->setValue(models::Shared<models::ProviderList>(std::move(list)));
  }
  // A short-lived model is enough, since it works on the installed environment and the style is
  // stored in the config, which outlives it.
  Q_INVOKABLE void setStyle(const QString& field, const QString& value) {
    ProxiesModel m;
    m.setStyle(field, value);
  }
  Q_INVOKABLE void setPage(const QString& label) {
    // A label that matches no page leaves the current page as it was, without an error.
    if (auto p = enums::FromStored<enums::PageLabel>(label.toStdString())) {
      container_->notifier(providers::currentPageLabelProvider)->setValue(*p);
    }
  }
  Q_INVOKABLE void setViewSize(qreal w, qreal h) {
    container_->notifier(providers::viewSizeProvider)->setValue(models::Size({.width = w, .height = h}));
  }
  Q_INVOKABLE QString currentGroupName() const {
    return QString::fromStdString(global_->config().currentProfile()->currentGroupName().value_or(""));
  }
  Q_INVOKABLE QString query() const {
    return QString::fromStdString(container_->read(providers::queryProvider(enums::QueryTag::proxies)));
  }
  // What the core received of a method, as the data texts in order.
  Q_INVOKABLE QStringList received(const QString& method) const {
    QStringList out;
    for (const auto& line : script_->received()) {
      // Requests without data are left out, so positions in the result count only those that carry
      // it. A string is returned as it is, without JSON quotes; any other value is returned as its
      // JSON text.
      if (line.value("method", "") == method.toStdString() && line.contains("data")) {
        out.push_back(QString::fromStdString(line["data"].is_string() ? line["data"].get<std::string>() : line["data"].dump()));
      }
    }
    return out;
  }
  Q_INVOKABLE void advanceClock(int ms) { (void)ms; }
  // Puts the state back between tests, but does not touch the started link, the view size or the
  // requests the script has recorded. A test that counts requests must therefore compare with what
  // received() gave earlier.
  Q_INVOKABLE void reset() {
    setGroups("[]");
    setProviders("[]");
    container_->notifier(providers::queryProvider(enums::QueryTag::proxies))->setValue("");
    container_->notifier(providers::proxiesStyleSettingProvider)->setValue(models::ProxiesStyle());
    container_->notifier(providers::delayDataSourceProvider)->setValue(models::Shared<models::DelayMap>());
    unfold({});
    setPage("proxies");
  }

 private:
  std::string defaultUrl() const { return global_->config().appSetting().testUrl(); }

  // Declared first, so destroyed last: the temporary directory is removed only after the members
  // whose files lie in it are gone.
  QTemporaryDir dir_;
  std::string home_;
  std::unique_ptr<common::AppPath> paths_;
  std::unique_ptr<testing::FakeCoreScript> script_;
  std::unique_ptr<prefs::Preferences> prefs_;
  std::unique_ptr<core::CoreService> service_;
  std::unique_ptr<controller::CoreController> core_;
  std::unique_ptr<state::GlobalState> global_;
  std::unique_ptr<providers::Container> container_;
  std::unique_ptr<controller::AppController> controller_;
  std::optional<QByteArray> picked_;
  bool started_ = false;
};

// Qt Quick Test finds these slots by name through the meta-object, so renaming one would silently
// stop it from being called.
class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    // The style has to be chosen before any QML that uses Qt Quick Controls is loaded, and this
    // slot runs before the engine exists.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    theme::installFontSubstitutions();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    // This runs again for each QML test file, with a new engine each time. The host is made once
    // and kept, so state carries over between files unless reset() is called. It is not made in
    // Setup's constructor because that runs before the application object exists.
    if (!host_) host_ = std::make_unique<Host>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("screens"), &screens_);
    engine->rootContext()->setContextProperty(QStringLiteral("host"), host_.get());
  }
  // The host must go while the application object is alive, because its destructor processes
  // events; left to Setup's own destructor, that would happen after the application is gone.
  void cleanupTestCase() { host_.reset(); }

 private:
  qmltesting::Screens screens_;
  std::unique_ptr<Host> host_;
};

}  // namespace zup::views::proxies::quicktest

// The macro defines main(), outside the namespace, hence the fully qualified name of Setup.
QUICK_TEST_MAIN_WITH_SETUP(zup_proxies_quick, zup::views::proxies::quicktest::Setup)

#include "proxies_quick_main.moc"
