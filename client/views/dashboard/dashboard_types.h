// The dashboard's C++ for QML (`import Zup.Dashboard`): `DashboardLogic` gives the grid
// geometry, the tile table, the start button's face, traffic texts and flags;
// `MemoryInfoSource` runs one memory card's refresh cycle over the shared value.
#pragma once

#include <memory>

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/views/dashboard/dashboard_logic.h"

namespace zup::dashboard {

class DashboardLogic : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString currentPlatform READ currentPlatformText CONSTANT)

 public:
  using QObject::QObject;
  QString currentPlatformText() const { return QString::fromLatin1(platformText(currentPlatform())); }

  Q_INVOKABLE static int columns(double contentWidth) { return dashboardColumns(contentWidth); }
  Q_INVOKABLE static double spacing(double textScale) { return dashboardSpacing(textScale); }
  Q_INVOKABLE static double widgetHeight(int rows, double textScale) { return dashboard::widgetHeight(rows, textScale); }
  // [{name, span}] of every value, in enumeration order.
  Q_INVOKABLE static QVariantList tiles();
  // The stored setting (a list of names, or anything else) as names: the default list when
  // it is not a list of known names.
  Q_INVOKABLE static QStringList storedWidgets(const QVariant& setting);
  Q_INVOKABLE static QStringList shownWidgets(const QStringList& stored);
  Q_INVOKABLE static QStringList addableWidgets(const QStringList& shown);
  Q_INVOKABLE static int span(const QString& name);
  Q_INVOKABLE static QString countryCodeToEmoji(const QString& code) { return dashboard::countryCodeToEmoji(code); }
  // {value, unit} of a byte count.
  Q_INVOKABLE static QVariantMap traffic(double bytes);
  Q_INVOKABLE static QString speedText(double up, double down);
  Q_INVOKABLE static double sideWidth(bool mobile, double viewWidth, double pageAreaWidth) {
    return dashboard::sideWidth(mobile, viewWidth, pageAreaWidth);
  }
  // {kind: startStop|login|subscriptionInvalid|error|progress, key, text, semantics} of the
  // first-connect state {stage, phase, errorKind, hasError, failureCount} and the run state.
  Q_INVOKABLE static QVariantMap startButtonFace(const QVariantMap& state, bool running);
  Q_INVOKABLE static void requestGc();
};

// One memory card: `value` is the shared reading; the cycle runs while `active` (from the
// first frame after it is switched on) and stops for good when the source goes away.
class MemoryInfoSource : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double value READ value NOTIFY valueChanged)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

 public:
  explicit MemoryInfoSource(QObject* parent = nullptr);
  ~MemoryInfoSource() override;
  double value() const { return static_cast<double>(sharedMemoryValue().value()); }
  bool active() const { return cycle_ != nullptr; }
  void setActive(bool on);

 signals:
  void valueChanged();
  void activeChanged();

 private:
  std::unique_ptr<MemoryCycle> cycle_;
};

}  // namespace zup::dashboard
