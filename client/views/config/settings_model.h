// The view model of the engine settings screens (basic configuration, ports, DNS, network,
// the dashboard's mode and capture cards). Each row binds one `cell(key)`: an object whose
// `value` changes only when that one setting changes, so only that row rebuilds. A write
// hands the row's new value to `write(key, value)`, which ignores an absent value (a
// dismissed dialog) and stores a copy of the record with only that member replaced.
//
// Keys (value forms): the OrvexConfig members "logLevel", "mode", "tun.stack",
// "dns.enhancedMode" (names), "keepAliveInterval", "mixedPort" (numbers), "ports" (the five
// ports), "hosts", "dns.nameserverPolicy" (lists of {key, value}), "ipv6", "allowLan",
// "unifiedDelay", "tcpConcurrent", "findProcess", "geodataLoader", "externalController",
// "tun.enable", "dns.enable", "dns.preferH3", "dns.useHosts", "dns.useSystemHosts",
// "dns.respectRules", "dns.ipv6", "fallbackFilter.geoip" (switches), "dns.listen",
// "dns.fakeIpRange", "fallbackFilter.geoipCode" (texts), "dns.fakeIpFilter",
// "dns.defaultNameserver", "dns.nameserver", "dns.fallback", "dns.proxyServerNameserver",
// "fallbackFilter.geosite", "fallbackFilter.ipcidr", "fallbackFilter.domain" (lists of
// texts); "systemProxy", "bypassDomain", "appendSystemDns" (network settings); "testUrl"
// (application settings); "vpn.enable", "vpn.systemProxy"; "overrideDns"; and "ready"
// (read only: the first-connect stage is `ready`).
#pragma once

#include <functional>
#include <map>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "client/views/config/settings_checks.h"
#include "client/views/config/settings_store.h"

namespace zup::config {

class SettingCell : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)
  Q_PROPERTY(QString key READ key CONSTANT)

 public:
  SettingCell(QString key, QObject* parent) : QObject(parent), key_(std::move(key)) {}
  QVariant value() const { return value_; }
  QString key() const { return key_; }
  // Stores the value; tells the binding only when it differs.
  void refresh(const QVariant& next) {
    if (next == value_ && next.isValid() == value_.isValid()) return;
    value_ = next;
    emit valueChanged();
  }

 signals:
  void valueChanged();

 private:
  QString key_;
  QVariant value_;
};

class SettingsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The store written through; the process's when not set.
  Q_PROPERTY(zup::config::SettingsStore* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(QString preReadyHint READ preReadyHintText CONSTANT)

 public:
  explicit SettingsModel(QObject* parent = nullptr);

  SettingsStore* store() const;
  void setStore(SettingsStore* store);
  QString preReadyHintText() const { return preReadyHint(); }

  // The cell of a key (made once per model); null for an unknown key.
  Q_INVOKABLE QObject* cell(const QString& key);
  // The current value once, without a cell.
  Q_INVOKABLE QVariant read(const QString& key) const;
  // Stores the value of a row; false when it is absent, of the wrong form, refused by the
  // key's check, or the key is unknown (nothing is stored then).
  Q_INVOKABLE bool write(const QString& key, const QVariant& value);
  // A capture switch held back before the first connection is ready: with `readyAtBuild`
  // false nothing is stored and `preReadyHintRequested` asks the row to show the hint.
  Q_INVOKABLE bool writeGated(const QString& key, const QVariant& value, bool readyAtBuild);
  // The check of an input row ("keepAliveInterval", "testUrl", "dns.listen",
  // "dns.fakeIpRange", "fallbackFilter.geoipCode"): its message, empty when accepted.
  Q_INVOKABLE QString check(const QString& key, const QString& text) const;
  // The choices of an options row ("logLevel", "dns.enhancedMode", "tun.stack"), by name.
  Q_INVOKABLE QStringList options(const QString& key) const;

  // The ports dialog: the five ports as texts when it opens; a field's message; the submit
  // (one write of all five, false when a check fails or a field does not parse); the reset.
  Q_INVOKABLE QStringList portTexts() const;
  Q_INVOKABLE QString portError(int field, const QStringList& texts) const;
  Q_INVOKABLE bool submitPorts(const QStringList& texts, bool expanded);
  Q_INVOKABLE void resetPorts();

  // The outbound mode through the controller; an absent or unknown mode changes nothing.
  Q_INVOKABLE bool changeMode(const QVariant& mode);

  struct Field {
    SettingsSource source;
    std::function<QVariant(const SettingsStore&)> get;
    std::function<bool(SettingsStore&, const QVariant&)> set;  // none: read only
  };
  static const std::map<QString, Field>& fields();

 signals:
  void storeChanged();
  void preReadyHintRequested(const QString& text);

 private:
  void sourceChanged(int source);
  void refreshAll();
  void attach(SettingsStore* store);

  QPointer<SettingsStore> store_;
  bool ownStore_ = false;
  std::map<QString, SettingCell*> cells_;
  QMetaObject::Connection connection_;
};

}  // namespace zup::config
