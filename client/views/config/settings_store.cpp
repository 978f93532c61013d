/*
 * Serves one settings interface from two sources: provider state reached through a container, or
 * plain fields kept in memory. The container-backed store reads the current value on each call and
 * writes through the matching notifier, whose listeners come back as the changed signal; the
 * memory store assigns its field, logs the write and emits the signal itself. A process-wide slot
 * owns whichever store is in use and falls back to the memory one. The JSON helpers turn records
 * into QVariant maps for the log and back again for presets.
 */
#include "client/views/config/settings_store.h"

#include <QJsonDocument>
#include <QtGlobal>

#include "client/controller/app_controller.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"

namespace zup::config {

using providers::FirstConnectStage;

QVariant jsonToVariant(const common::Json& json) {
  // Wrapped in an array so that scalars survive QJsonDocument, which takes only containers.
  const common::Json wrapped = common::Json::array({json});
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(wrapped.dump()));
  const QVariantList list = doc.toVariant().toList();
  // Text that QJsonDocument rejects gives a null document, so the list is empty and the caller
  // gets an invalid QVariant.
  return list.isEmpty() ? QVariant() : list.front();
}

common::Json variantToJson(const QVariant& value) {
  // The same wrapping in reverse: the value 5 is written as [5], parsed, and its first element
  // returned.
  const QJsonDocument doc = QJsonDocument::fromVariant(QVariantList{value});
  // The last argument turns parse exceptions off; a failure then yields a discarded value, which
  // is not an array and so ends as JSON null below.
  const common::Json parsed = common::Json::parse(doc.toJson(QJsonDocument::Compact).toStdString(), nullptr, false);
  if (!parsed.is_array() || parsed.empty()) return nullptr;
  return parsed.front();
}

// ---- ContainerSettingsStore

ContainerSettingsStore::ContainerSettingsStore(providers::Container& container,
                                               std::function<void(enums::Mode)> changeMode, QObject* parent)
    : SettingsStore(parent), container_(container), changeMode_(std::move(changeMode)) {
  // Builds a listener that ignores the old and new values and sends only which record changed, so
  // receivers read the value back through the store. The source travels as an int: orvex is 0,
  // stage is 5.
  auto tell = [this](SettingsSource s) { return [this, s](const auto&, const auto&) { emit changed(static_cast<int>(s)); }; };
  watches_.push_back(container_.listen(providers::patchOrvexConfigProvider, tell(SettingsSource::orvex)));
  watches_.push_back(container_.listen(providers::networkSettingProvider, tell(SettingsSource::network)));
  watches_.push_back(container_.listen(providers::appSettingProvider, tell(SettingsSource::app)));
  watches_.push_back(container_.listen(providers::vpnSettingProvider, tell(SettingsSource::vpn)));
  watches_.push_back(container_.listen(providers::overrideDnsProvider, tell(SettingsSource::overrideDns)));
  watches_.push_back(container_.listen(providers::firstConnectStateProvider, tell(SettingsSource::stage)));
}

ContainerSettingsStore::~ContainerSettingsStore() = default;

models::OrvexConfig ContainerSettingsStore::orvex() const { return container_.read(providers::patchOrvexConfigProvider); }
void ContainerSettingsStore::updateOrvex(const Update<models::OrvexConfig>& fn) {
  // This notifier takes a function returning an optional, so the plain update is wrapped and
  // always yields a value. The lambda holds fn by reference and must not outlive this call.
  container_.notifier(providers::patchOrvexConfigProvider)
      ->updateState([&fn](const models::OrvexConfig& c) -> std::optional<models::OrvexConfig> { return fn(c); });
}
models::NetworkProps ContainerSettingsStore::network() const { return container_.read(providers::networkSettingProvider); }
void ContainerSettingsStore::updateNetwork(const Update<models::NetworkProps>& fn) {
  container_.notifier(providers::networkSettingProvider)->updateState(fn);
}
models::AppSettingProps ContainerSettingsStore::app() const { return container_.read(providers::appSettingProvider); }
void ContainerSettingsStore::updateApp(const Update<models::AppSettingProps>& fn) {
  container_.notifier(providers::appSettingProvider)->updateState(fn);
}
models::VpnProps ContainerSettingsStore::vpn() const { return container_.read(providers::vpnSettingProvider); }
void ContainerSettingsStore::updateVpn(const Update<models::VpnProps>& fn) {
  container_.notifier(providers::vpnSettingProvider)->update(fn);
}
bool ContainerSettingsStore::overrideDns() const { return container_.read(providers::overrideDnsProvider); }
void ContainerSettingsStore::setOverrideDns(bool value) {
  container_.notifier(providers::overrideDnsProvider)->setValue(value);
}
FirstConnectStage ContainerSettingsStore::stage() const {
  return container_.read(providers::firstConnectStateProvider).stage();
}

// Tries three routes in order and stops at the first available: the function given to the
// constructor, the process's controller, then a plain write of the mode into the record.
void ContainerSettingsStore::changeMode(enums::Mode mode) {
  if (changeMode_) {
    changeMode_(mode);
    return;
  }
  // The cast gives null both when no controller is set and when the object is of another type;
  // both cases go on to the plain write.
  if (auto* controller = dynamic_cast<controller::AppController*>(state::GlobalState::instance().appController)) {
    controller->changeMode(mode);
    return;
  }
  // Before the controller exists the mode is only stored.
  updateOrvex([mode](const models::OrvexConfig& c) { return c.copyWith({.mode = mode}); });
}

// ---- MemorySettingsStore

MemorySettingsStore::MemorySettingsStore(QObject* parent) : SettingsStore(parent) {}

// Appends to the log before the callers emit changed, so a listener of that signal already sees
// the new entry in updates.
void MemorySettingsStore::record(const QString& source, const QVariant& value) {
  updates_.append(QVariantMap{{QStringLiteral("source"), source}, {QStringLiteral("value"), value}});
  emit updatesChanged();
}

void MemorySettingsStore::updateOrvex(const Update<models::OrvexConfig>& fn) {
  // The field is assigned first because the log entry is built from it and must show the state
  // after the write. There is no comparison with the old value: a write that changes nothing is
  // still logged and signalled.
  orvex_ = fn(orvex_);
  record(QStringLiteral("orvex"), jsonToVariant(orvex_.toJson()));
  emit changed(static_cast<int>(SettingsSource::orvex));
}
void MemorySettingsStore::updateNetwork(const Update<models::NetworkProps>& fn) {
  network_ = fn(network_);
  record(QStringLiteral("network"), jsonToVariant(network_.toJson()));
  emit changed(static_cast<int>(SettingsSource::network));
}
void MemorySettingsStore::updateApp(const Update<models::AppSettingProps>& fn) {
  app_ = fn(app_);
  record(QStringLiteral("app"), jsonToVariant(app_.toJson()));
  emit changed(static_cast<int>(SettingsSource::app));
}
void MemorySettingsStore::updateVpn(const Update<models::VpnProps>& fn) {
  vpn_ = fn(vpn_);
  record(QStringLiteral("vpn"), jsonToVariant(vpn_.toJson()));
  emit changed(static_cast<int>(SettingsSource::vpn));
}
void MemorySettingsStore::setOverrideDns(bool value) {
  overrideDns_ = value;
  record(QStringLiteral("overrideDns"), value);
  emit changed(static_cast<int>(SettingsSource::overrideDns));
}
void MemorySettingsStore::changeMode(enums::Mode mode) {
  // Logs just the mode's name instead of the whole record, yet the signal names orvex, because the
  // mode is a member of that record.
  record(QStringLiteral("mode"), QString::fromUtf8(enums::Name(mode).data()));
  orvex_ = orvex_.copyWith({.mode = mode});
  emit changed(static_cast<int>(SettingsSource::orvex));
}

void MemorySettingsStore::setStage(FirstConnectStage stage) {
  // Unlike the writes above, setting the current stage again is silent, and a stage change is not
  // added to the log.
  if (stage == stage_) return;
  stage_ = stage;
  emit stageNameChanged();
  emit changed(static_cast<int>(SettingsSource::stage));
}
QString MemorySettingsStore::stageName() const { return QString::fromUtf8(enums::Name(stage_).data()); }
void MemorySettingsStore::setStageName(const QString& name) {
  // A name that matches no stage leaves the current one in place and emits nothing.
  for (FirstConnectStage s : enums::Values<FirstConnectStage>()) {
    if (name == QString::fromUtf8(enums::Name(s).data())) setStage(s);
  }
}

// Answers for the four JSON records only; other names, including "overrideDns" and "stage", give
// an empty map.
QVariantMap MemorySettingsStore::record(const QString& source) const {
  if (source == QLatin1String("orvex")) return jsonToVariant(orvex_.toJson()).toMap();
  if (source == QLatin1String("network")) return jsonToVariant(network_.toJson()).toMap();
  if (source == QLatin1String("app")) return jsonToVariant(app_.toJson()).toMap();
  if (source == QLatin1String("vpn")) return jsonToVariant(vpn_.toJson()).toMap();
  return {};
}

// Merges the given members over the current record and rebuilds it from the result. With a record
// {a: 1, b: 2} and members {b: 3}, the record is read back from {a: 1, b: 3}. The merge is one
// level deep, so a nested object is replaced whole.
void MemorySettingsStore::preset(const QString& source, const QVariantMap& members) {
  common::Json json = variantToJson(record(source));
  for (auto it = members.begin(); it != members.end(); ++it) json[it.key().toStdString()] = variantToJson(it.value());
  SettingsSource which{};
  if (source == QLatin1String("orvex")) {
    orvex_ = models::OrvexConfig::fromJson(json);
    which = SettingsSource::orvex;
  } else if (source == QLatin1String("network")) {
    network_ = models::NetworkProps::fromJson(&json);
    which = SettingsSource::network;
  } else if (source == QLatin1String("app")) {
    app_ = models::AppSettingProps::fromJson(json);
    which = SettingsSource::app;
  } else if (source == QLatin1String("vpn")) {
    vpn_ = models::VpnProps::fromJson(&json);
    which = SettingsSource::vpn;
  } else {
    // An unknown source changes no record and emits no signal.
    return;
  }
  emit changed(static_cast<int>(which));
}

void MemorySettingsStore::clearUpdates() {
  // Empties the log only; the records keep their values.
  updates_.clear();
  emit updatesChanged();
}

// ---- the process's store

namespace {

struct ProcessStores {
  std::unique_ptr<SettingsStore> store;
};

ProcessStores& processStores() {
  static ProcessStores stores;
  return stores;
}

}  // namespace

// Replaces the process's store and destroys the previous one, so references obtained earlier from
// processSettingsStore end here, and edits held in a memory store are dropped, not carried over.
// Null empties the slot, and the next access creates a fresh memory store. The container is held
// by reference and must outlive the store.
void setProcessSettingsContainer(providers::Container* container) {
  auto& s = processStores();
  if (container == nullptr) {
    s.store.reset();
  } else {
    s.store = std::make_unique<ContainerSettingsStore>(*container);
  }
}

SettingsStore& processSettingsStore() {
  auto& s = processStores();
  if (!s.store) {
    // Screens shown before the program hands over its container edit a copy of the defaults.
    qWarning("engine settings: no settings container set; the screens edit a memory store");
    // Kept in the slot, so later calls share the same edits and the warning is not repeated until
    // the slot is emptied again.
    s.store = std::make_unique<MemorySettingsStore>();
  }
  return *s.store;
}

}  // namespace zup::config
