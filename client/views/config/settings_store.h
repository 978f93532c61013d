// Where the engine settings screens read and write: the engine-settings patch, the network,
// application and VPN settings, the override-DNS flag, the first-connect stage and the
// mode change. `ContainerSettingsStore` is the program's, over the providers' notifiers
// (each write one `updateState`/`update` with a function of the current record);
// `MemorySettingsStore` holds the records itself and records every write, for tests and for
// screens shown without the program's state.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/models/config.h"
#include "client/models/engine_settings.h"
#include "client/providers/first_connect.h"
#include "client/providers/store.h"

namespace zup::config {

// The records a screen watches, one change signal each.
enum class SettingsSource { orvex, network, app, vpn, overrideDns, stage };

class SettingsStore : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a settings store is made in C++ or as a MemorySettingsStore")

 public:
  template <class T>
  using Update = std::function<T(const T&)>;

  using QObject::QObject;
  virtual models::OrvexConfig orvex() const = 0;
  virtual void updateOrvex(const Update<models::OrvexConfig>& fn) = 0;
  virtual models::NetworkProps network() const = 0;
  virtual void updateNetwork(const Update<models::NetworkProps>& fn) = 0;
  virtual models::AppSettingProps app() const = 0;
  virtual void updateApp(const Update<models::AppSettingProps>& fn) = 0;
  virtual models::VpnProps vpn() const = 0;
  virtual void updateVpn(const Update<models::VpnProps>& fn) = 0;
  virtual bool overrideDns() const = 0;
  virtual void setOverrideDns(bool value) = 0;
  virtual providers::FirstConnectStage stage() const = 0;
  // The outbound mode through the application controller (stores it, then its side effects).
  virtual void changeMode(enums::Mode mode) = 0;

 signals:
  // One record changed.
  void changed(int source);
};

class ContainerSettingsStore : public SettingsStore {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  // `changeMode` defaults to the process's application controller.
  explicit ContainerSettingsStore(providers::Container& container, std::function<void(enums::Mode)> changeMode = {},
                                  QObject* parent = nullptr);
  ~ContainerSettingsStore() override;

  models::OrvexConfig orvex() const override;
  void updateOrvex(const Update<models::OrvexConfig>& fn) override;
  models::NetworkProps network() const override;
  void updateNetwork(const Update<models::NetworkProps>& fn) override;
  models::AppSettingProps app() const override;
  void updateApp(const Update<models::AppSettingProps>& fn) override;
  models::VpnProps vpn() const override;
  void updateVpn(const Update<models::VpnProps>& fn) override;
  bool overrideDns() const override;
  void setOverrideDns(bool value) override;
  providers::FirstConnectStage stage() const override;
  void changeMode(enums::Mode mode) override;

 private:
  providers::Container& container_;
  std::function<void(enums::Mode)> changeMode_;
  std::vector<providers::Subscription> watches_;
};

class MemorySettingsStore : public SettingsStore {
  Q_OBJECT
  QML_ELEMENT
  // Every write as {source, value}: the record's JSON form after the write (the flag as a
  // boolean, a mode change as {source: "mode", value: name}).
  Q_PROPERTY(QVariantList updates READ updates NOTIFY updatesChanged)
  Q_PROPERTY(int updateCount READ updateCount NOTIFY updatesChanged)
  // "unauthenticated", "syncing" or "ready".
  Q_PROPERTY(QString stage READ stageName WRITE setStageName NOTIFY stageNameChanged)

 public:
  explicit MemorySettingsStore(QObject* parent = nullptr);

  models::OrvexConfig orvex() const override { return orvex_; }
  void updateOrvex(const Update<models::OrvexConfig>& fn) override;
  models::NetworkProps network() const override { return network_; }
  void updateNetwork(const Update<models::NetworkProps>& fn) override;
  models::AppSettingProps app() const override { return app_; }
  void updateApp(const Update<models::AppSettingProps>& fn) override;
  models::VpnProps vpn() const override { return vpn_; }
  void updateVpn(const Update<models::VpnProps>& fn) override;
  bool overrideDns() const override { return overrideDns_; }
  void setOverrideDns(bool value) override;
  providers::FirstConnectStage stage() const override { return stage_; }
  void changeMode(enums::Mode mode) override;

  void setStage(providers::FirstConnectStage stage);
  QVariantList updates() const { return updates_; }
  int updateCount() const { return static_cast<int>(updates_.size()); }
  QString stageName() const;
  void setStageName(const QString& name);
  // The record's JSON form ("orvex", "network", "app", "vpn").
  Q_INVOKABLE QVariantMap record(const QString& source) const;
  // Sets members of a record from their JSON form without counting it as a write (a value
  // changed elsewhere).
  Q_INVOKABLE void preset(const QString& source, const QVariantMap& members);
  Q_INVOKABLE void clearUpdates();

 signals:
  void updatesChanged();
  void stageNameChanged();

 private:
  void record(const QString& source, const QVariant& value);
  models::OrvexConfig orvex_;
  models::NetworkProps network_;
  models::AppSettingProps app_;
  models::VpnProps vpn_;
  bool overrideDns_ = false;
  providers::FirstConnectStage stage_ = providers::FirstConnectStage::unauthenticated;
  QVariantList updates_;
};

// The program's container; until it is set the screens use one memory store of the process.
void setProcessSettingsContainer(providers::Container* container);
SettingsStore& processSettingsStore();

QVariant jsonToVariant(const common::Json& json);
common::Json variantToJson(const QVariant& value);

}  // namespace zup::config
