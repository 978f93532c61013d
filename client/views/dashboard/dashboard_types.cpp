/*
 * Translates between QML's names and variants and the enum-based dashboard rules. A list of names
 * is parsed, handed to the matching rule and rendered as names again, while maps carry the small
 * result structs. A memory card's source relays the shared value's change signal and owns a cycle
 * only while it is active.
 */
#include "client/views/dashboard/dashboard_types.h"

#include <QTimer>

#include "client/common/values.h"
#include "client/models/config.h"
#include "client/providers/first_connect.h"

namespace zup::dashboard {

namespace dashboard_types_detail {

// Names that match no enumerator are dropped, so the result can be shorter than the input.
std::vector<enums::DashboardWidget> widgetsOf(const QStringList& names) {
  std::vector<enums::DashboardWidget> out;
  for (const QString& n : names) {
    if (auto w = enums::FromStored<enums::DashboardWidget>(n.toStdString())) out.push_back(*w);
  }
  return out;
}

QStringList namesOf(const std::vector<enums::DashboardWidget>& widgets) {
  QStringList out;
  for (auto w : widgets) out.push_back(QString::fromLatin1(enums::Name(w).data(), enums::Name(w).size()));
  return out;
}

template <class E>
std::optional<E> enumOf(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return enums::FromStored<E>(v.toString().toStdString());
}

}  // namespace dashboard_types_detail

QVariantList DashboardLogic::tiles() {
  QVariantList out;
  for (const auto& t : dashboardTiles()) {
    out.push_back(QVariantMap{{"name", dashboard_types_detail::namesOf({t.widget}).front()}, {"span", t.span}});
  }
  return out;
}

QStringList DashboardLogic::storedWidgets(const QVariant& setting) {
  common::Json j = common::Json::array();
  bool isList = setting.canConvert<QVariantList>() && setting.typeId() != QMetaType::QString;
  if (isList) {
    for (const QVariant& v : setting.toList()) {
      // An entry that is not a string becomes null instead of being skipped: the null gets the
      // whole list rejected, whereas skipping would let ["networkSpeed", 3] pass as
      // ["networkSpeed"].
      if (v.typeId() == QMetaType::QString) j.push_back(v.toString().toStdString());
      else j.push_back(nullptr);
    }
  }
  // A null pointer means there was no list and yields the defaults; an empty array is passed on as
  // such and stays empty.
  return dashboard_types_detail::namesOf(models::dashboardWidgetsSafeFormJson(isList ? &j : nullptr));
}

QStringList DashboardLogic::shownWidgets(const QStringList& stored) {
  return dashboard_types_detail::namesOf(
      dashboard::shownWidgets(dashboard_types_detail::widgetsOf(stored), currentPlatform()));
}

QStringList DashboardLogic::addableWidgets(const QStringList& shown) {
  return dashboard_types_detail::namesOf(
      dashboard::addableWidgets(dashboard_types_detail::widgetsOf(shown), currentPlatform()));
}

int DashboardLogic::span(const QString& name) {
  auto w = enums::FromStored<enums::DashboardWidget>(name.toStdString());
  return w ? tileSpec(*w).span : 4;
}

QVariantMap DashboardLogic::traffic(double bytes) {
  const TrafficText t = trafficText(bytes);
  return {{"value", QString::fromStdString(t.value)}, {"unit", QString::fromStdString(t.unit)}};
}

QString DashboardLogic::speedText(double up, double down) {
  return QString::fromStdString(dashboard::speedText(up, down));
}

QVariantMap DashboardLogic::startButtonFace(const QVariantMap& state, bool running) {
  using namespace providers;
  using dashboard_types_detail::enumOf;
  FirstConnectState::Fields f;
  // An absent or unknown stage counts as unauthenticated and such an error kind as none. The phase
  // may stay empty, which ends up as the key "prog-null" while syncing.
  f.stage = enumOf<FirstConnectStage>(state.value("stage")).value_or(FirstConnectStage::unauthenticated);
  f.phase = enumOf<SyncPhase>(state.value("phase"));
  f.errorKind = enumOf<FirstConnectErrorKind>(state.value("errorKind")).value_or(FirstConnectErrorKind::none);
  f.hasError = state.value("hasError").toBool();
  f.failureCount = state.value("failureCount").toLongLong();
  const StartButtonVariant v = startButtonVariant(FirstConnectState(f), running);
  // Indexed by the numeric value of `v.kind`, so the order and length must match that enumeration.
  static const char* const kinds[] = {"startStop", "login", "subscriptionInvalid", "error", "progress"};
  return {{"kind", QString::fromLatin1(kinds[static_cast<int>(v.kind)])},
          {"key", QString::fromStdString(v.key)},
          {"text", QString::fromStdString(v.textKey)},
          {"semantics", QString::fromStdString(v.semanticsKey)}};
}

void DashboardLogic::requestGc() {
  // Calling an empty std::function throws, so without an installed hook the request does nothing.
  if (memorySources().requestGc) memorySources().requestGc();
}

MemoryInfoSource::MemoryInfoSource(QObject* parent) : QObject(parent) {
  connect(&sharedMemoryValue(), &MemoryValue::changed, this, &MemoryInfoSource::valueChanged);
}

MemoryInfoSource::~MemoryInfoSource() = default;

void MemoryInfoSource::setActive(bool on) {
  if (on == active()) return;
  if (!on) {
    cycle_.reset();
    emit activeChanged();
    return;
  }
  // The cycle takes its own copy of the sources, so ones installed later reach a card only after
  // it is switched off and on again.
  cycle_ = std::make_unique<MemoryCycle>(sharedMemoryValue(), memorySources());
  emit activeChanged();
  // The first reading after the frame that shows the card.
  QTimer::singleShot(0, this, [this] {
    // The card may have been switched off before this runs. The context argument `this` already
    // drops the call if the source itself is destroyed.
    if (cycle_) cycle_->read();
  });
}

}  // namespace zup::dashboard
