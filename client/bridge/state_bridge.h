// The state as the QML screens see it (`import Zup.State`): the singleton `StateBridge` whose
// watch(name, key) gives an object with `value` (the JSON form of the provider's value) and
// `valueChanged`, setters and operations by name, and list models for the large lists.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QObject>
#include <QVariant>
#include <QVariantList>

#include "client/bridge/list_models.h"
#include "client/providers/store.h"

class QQmlEngine;

namespace zup::bridge {

// One watched provider; the watch ends with the object.
class WatchedValue : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)

 public:
  explicit WatchedValue(QObject* parent = nullptr) : QObject(parent) {}
  QVariant value() const { return value_; }
  void publish(QVariant v) {
    value_ = std::move(v);
    emit valueChanged();
  }
  providers::Subscription subscription;

 signals:
  void valueChanged();

 private:
  QVariant value_;
};

class StateBridge : public QObject {
  Q_OBJECT

 public:
  StateBridge(providers::Container& container, QObject* parent = nullptr);
  ~StateBridge() override;

  // A watch of the provider (a family member with the key); null for an unknown name.
  Q_INVOKABLE QObject* watch(const QString& name, const QVariant& key = QVariant());
  // The current value once, without watching.
  Q_INVOKABLE QVariant read(const QString& name, const QVariant& key = QVariant());
  // The notifier's setter with the value's JSON form.
  Q_INVOKABLE bool set(const QString& name, const QVariant& value, const QVariant& key = QVariant());
  // A notifier operation ("addLog", "setDelay", "start", "add", "setProfile", ...).
  Q_INVOKABLE QVariant call(const QString& name, const QString& operation, const QVariantList& args = {},
                            const QVariant& key = QVariant());

  Q_INVOKABLE QObject* logsModel();
  Q_INVOKABLE QObject* requestsModel();
  Q_INVOKABLE QObject* groupsModel();

  struct Entry {
    std::function<providers::Subscription(providers::Container&, const QVariant& key, std::function<void(QVariant)>)>
        watch;
    std::function<QVariant(providers::Container&, const QVariant& key)> read;
    std::function<void(providers::Container&, const QVariant& key, const Json&)> set;
    std::map<std::string, std::function<QVariant(providers::Container&, const QVariant& key, const QVariantList&)>>
        operations;
  };

 private:
  const Entry* entry(const QString& name);
  void fail(const QString& message);

  providers::Container& container_;
  std::map<std::string, Entry> entries_;
  std::unique_ptr<LogListModel> logs_;
  std::unique_ptr<RequestListModel> requests_;
  std::unique_ptr<GroupListModel> groups_;
};

// Registers the bridge as the singleton `StateBridge` of the module "Zup.State".
void registerStateBridge(StateBridge* bridge);

}  // namespace zup::bridge
