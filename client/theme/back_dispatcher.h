// The one back dispatcher of the client: the top bar's back button, Escape (unless a text
// field or a pop-up takes it), Alt+Left and the mouse's back button all ask the innermost
// `CommonPopScope` that is shown, which decides whether its page is left.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace zup::theme {

class BackDispatcher : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int scopeCount READ scopeCount NOTIFY scopesChanged)

 public:
  using QObject::QObject;

  // Scopes register while they exist; the last registered one that is visible is innermost.
  Q_INVOKABLE void registerScope(QQuickItem* scope);
  Q_INVOKABLE void unregisterScope(QQuickItem* scope);
  int scopeCount() const { return static_cast<int>(scopes_.size()); }

  // Asks the innermost visible scope (its `handleBack()`); true when one was asked.
  // Without one, `unhandled` lets the shell go back or exit.
  Q_INVOKABLE bool back();
  // Routes the window's Escape, Alt+Left and mouse back button to back().
  Q_INVOKABLE void install(QQuickWindow* window);
  // The nearest StackView above the item, or null.
  Q_INVOKABLE QQuickItem* navigatorOf(QQuickItem* item) const;

 signals:
  void scopesChanged();
  void unhandled();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QList<QPointer<QQuickItem>> scopes_;
};

// The standard cubic Bézier easing curves by name, for animations that drive a raw
// progress and place items by the eased value.
class Curves : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // "ease", "easeOut", "easeInOut", "easeOutBack", "easeInBack", "fastOutSlowIn",
  // "decelerate" (0, 0, 0.2, 1) and "standardDecelerate" (0, 0, 0, 1); t outside 0..1 is
  // clamped, an unknown name is linear.
  Q_INVOKABLE static qreal transform(const QString& curve, qreal t);
};

}  // namespace zup::theme
