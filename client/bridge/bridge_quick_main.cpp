// The Qt Quick Test of the state bridge: a global state and a container behind the `State`
// singleton, and a `driver` through which the QML cases change the state from C++ and
// read the global state back.
#include <memory>

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "client/bridge/state_bridge.h"
#include "client/providers/app_notifiers.h"
#include "client/state/global_state.h"

namespace zup::bridge {

class BridgeTestDriver : public QObject {
  Q_OBJECT

 public:
  explicit BridgeTestDriver(providers::Container& c) : container_(c) {}

  Q_INVOKABLE void setLoading(bool on) { container_.notifier(providers::loadingProvider)->setValue(on); }
  Q_INVOKABLE void addLog(const QString& payload) {
    container_.notifier(providers::logsProvider)->addLog(models::Log({.payload = payload.toStdString()}));
  }
  Q_INVOKABLE bool globalIsInit() const { return container_.globalState().appState().isInit(); }
  Q_INVOKABLE int globalSortNum() const { return static_cast<int>(container_.globalState().appState().sortNum()); }
  Q_INVOKABLE int globalLogCount() const { return static_cast<int>(container_.globalState().appState().logs().size()); }
  // A member of a settings record as the global state holds it, in its stored JSON form.
  Q_INVOKABLE QVariant globalSetting(const QString& provider, const QString& member) const {
    const models::Config& config = container_.globalState().config();
    common::Json record;
    if (provider == "appSettingProvider") record = config.appSetting().toJson();
    if (provider == "themeSettingProvider") record = config.themeProps().toJson();
    const auto it = record.find(member.toStdString());
    if (it == record.end()) return {};
    return toVariant(*it);
  }

 private:
  providers::Container& container_;
};

class BridgeTestSetup : public QObject {
  Q_OBJECT

 public:
  BridgeTestSetup() {
    global_ = std::make_unique<state::GlobalState>(state::GlobalStateOptions{});
    global_->setConfig(models::Config());
    global_->setAppState(models::AppState());
    container_ = std::make_unique<providers::Container>(*global_);
    bridge_ = std::make_unique<StateBridge>(*container_);
    driver_ = std::make_unique<BridgeTestDriver>(*container_);
    registerStateBridge(bridge_.get());
  }

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) { engine->rootContext()->setContextProperty("driver", driver_.get()); }

 private:
  std::unique_ptr<state::GlobalState> global_;
  std::unique_ptr<providers::Container> container_;
  std::unique_ptr<StateBridge> bridge_;
  std::unique_ptr<BridgeTestDriver> driver_;
};

}  // namespace zup::bridge

QUICK_TEST_MAIN_WITH_SETUP(state_bridge, zup::bridge::BridgeTestSetup)

#include "bridge_quick_main.moc"
