#include "client/manager/ui_probe.h"

#include <QColor>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>

namespace zup::manager {

namespace {

constexpr int kProbeIntervalMs = 200;

bool shown(const QQuickItem* item) {
  for (const QQuickItem* i = item; i != nullptr; i = i->parentItem()) {
    if (!i->isVisible() || i->opacity() <= 0.0) return false;
  }
  return true;
}

}  // namespace

UiProbe::UiProbe(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {
  timer_.setInterval(kProbeIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &UiProbe::write);
  timer_.start();
}

void UiProbe::watch(QQuickWindow* window) {
  if (window != nullptr) windows_.push_back(window);
}

void UiProbe::collect(QQuickItem* item, QJsonArray& out) const {
  if (!shown(item)) return;
  const QString title = item->property("title").toString();
  const QString text = item->property("text").toString();
  const QString label = item->property("label").toString();
  // Named items, and the unnamed ones a person finds by their words (rows, labels).
  if ((!item->objectName().isEmpty() || !title.isEmpty() || !text.isEmpty() || !label.isEmpty()) && item->width() > 0 &&
      item->height() > 0) {
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    QJsonObject o{{"name", item->objectName()}, {"type", QString::fromLatin1(item->metaObject()->className())},
                  {"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}, {"focus", item->hasActiveFocus()}};
    for (const char* property : {"text", "title", "label", "checked", "visualFocus", "isSelected", "color"}) {
      const QVariant v = item->property(property);
      if (!v.isValid()) continue;
      if (v.metaType() == QMetaType::fromType<QColor>()) {
        o.insert(QString::fromLatin1(property), v.value<QColor>().name(QColor::HexArgb));
      } else {
        o.insert(QString::fromLatin1(property), QJsonValue::fromVariant(v));
      }
    }
    out.append(o);
  }
  for (QQuickItem* child : item->childItems()) collect(child, out);
}

void UiProbe::write() {
  QJsonArray windows;
  for (const QPointer<QQuickWindow>& w : windows_) {
    if (!w) continue;
    QJsonArray items;
    if (w->isVisible()) collect(w->contentItem(), items);
    windows.append(QJsonObject{{"title", w->title()},
                               {"visible", w->isVisible()},
                               {"width", w->width()},
                               {"height", w->height()},
                               {"visibility", static_cast<int>(w->visibility())},
                               {"items", items}});
  }
  const QByteArray bytes = QJsonDocument(QJsonObject{{"windows", windows}}).toJson(QJsonDocument::Compact);
  if (bytes == last_) return;
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(bytes);
  if (file.commit()) last_ = bytes;
}

UiProbe* startUiProbeFromEnvironment(QObject* parent) {
  const QString path = qEnvironmentVariable("ZUP_UI_PROBE");
  if (path.isEmpty()) return nullptr;
  return new UiProbe(path, parent);
}

}  // namespace zup::manager
