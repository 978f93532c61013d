// Formatting helpers the display widgets call from QML: byte counts, the subscription
// line and the checks on icon sources, each the client's shared helper.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace zup::display {

// "<used> / <total> · <expiry>": used and total by the traffic formatting, the expiry as
// its local date, or `infinite` when expire is 0.
QString subscriptionText(double upload, double download, double total, qint64 expire, const QString& infinite);

class DisplayTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // 1536 gives "1.5KB".
  Q_INVOKABLE static QString traffic(double bytes);
  Q_INVOKABLE static QString subscription(double upload, double download, double total, double expire,
                                          const QString& infinite) {
    return subscriptionText(upload, download, total, static_cast<qint64>(expire), infinite);
  }
  // The text after "base64," when it decodes as Base64, else "".
  Q_INVOKABLE static QString base64Data(const QString& src);
  Q_INVOKABLE static bool isSvg(const QString& src);
};

}  // namespace zup::display
