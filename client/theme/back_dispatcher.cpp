/*
 * Turns back gestures in the installed windows into one call on the latest registered scope that
 * is visible. The event filter picks out the key and mouse presses that mean back, leaves them
 * alone while a pop-up or a text field needs them, and otherwise calls back(), which walks the
 * scope list from its end and emits `unhandled` when no scope qualifies. Curves stands apart and
 * evaluates named Bézier easings.
 */
#include "client/theme/back_dispatcher.h"

#include <QEasingCurve>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointF>

namespace zup::theme {

void BackDispatcher::registerScope(QQuickItem* scope) {
  if (!scope) return;
  // Removing first means a second registration moves the scope to the end, making it innermost,
  // instead of listing it twice.
  scopes_.removeAll(scope);
  scopes_.append(scope);
  emit scopesChanged();
}

void BackDispatcher::unregisterScope(QQuickItem* scope) {
  scopes_.removeAll(scope);
  emit scopesChanged();
}

bool BackDispatcher::back() {
  // A scope destroyed without unregistering leaves a null pointer behind; it must go before the
  // loop dereferences the entries.
  scopes_.removeAll(nullptr);
  for (auto it = scopes_.crbegin(); it != scopes_.crend(); ++it) {
    QQuickItem* scope = *it;
    if (!scope->isVisible() || !scope->window()) continue;
    QMetaObject::invokeMethod(scope, "handleBack");
    return true;
  }
  emit unhandled();
  return false;
}

void BackDispatcher::install(QQuickWindow* window) {
  if (window) window->installEventFilter(this);
}

QQuickItem* BackDispatcher::navigatorOf(QQuickItem* item) const {
  // The search starts at the parent, so a StackView passed in finds the one around it, not itself.
  for (QQuickItem* at = item ? item->parentItem() : nullptr; at; at = at->parentItem()) {
    if (at->inherits("QQuickStackView")) return at;
  }
  return nullptr;
}

namespace back_detail {

// An open pop-up shows its items in the window's overlay; it handles Escape itself.
bool popupOpen(QQuickWindow* window) {
  for (QQuickItem* child : window->contentItem()->childItems()) {
    if (!child->inherits("QQuickOverlay")) continue;
    for (QQuickItem* shown : child->childItems()) {
      if (shown->isVisible()) return true;
    }
  }
  return false;
}

// A field that is composing text, or holds a selection, takes Escape.
bool fieldTakesEscape(QQuickWindow* window) {
  QQuickItem* focus = window->activeFocusItem();
  if (!focus || !(focus->inherits("QQuickTextInput") || focus->inherits("QQuickTextEdit"))) return false;
  return focus->property("inputMethodComposing").toBool() || !focus->property("selectedText").toString().isEmpty();
}

}  // namespace back_detail

bool BackDispatcher::eventFilter(QObject* watched, QEvent* event) {
  // Only input events are looked at: others also come while the window is being destroyed,
  // when it is no QQuickWindow any more.
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::MouseButtonPress) return false;
  auto* window = qobject_cast<QQuickWindow*>(watched);
  if (!window) return false;
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    bool escape = key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier;
    bool altLeft = key->key() == Qt::Key_Left && key->modifiers() == Qt::AltModifier;
    bool backKey = key->key() == Qt::Key_Back;
    if (!escape && !altLeft && !backKey) return false;
    // Holds for all three keys: Alt+Left does not leave the page under an open pop-up either.
    // Returning false lets the event travel on to the pop-up.
    if (back_detail::popupOpen(window)) return false;
    if (escape && back_detail::fieldTakesEscape(window)) return false;
    back();
    // The press is consumed even when back() found no scope, since `unhandled` has then been
    // emitted for it.
    return true;
  }
  if (event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::BackButton || back_detail::popupOpen(window)) return false;
    back();
    return true;
  }
  return false;
}

qreal Curves::transform(const QString& curve, qreal t) {
  struct Named {
    const char* name;
    qreal x1, y1, x2, y2;
  };
  static constexpr Named kCurves[] = {
      {"ease", 0.25, 0.1, 0.25, 1.0},         {"easeOut", 0.0, 0.0, 0.58, 1.0},
      {"easeInOut", 0.42, 0.0, 0.58, 1.0},    {"easeOutBack", 0.175, 0.885, 0.32, 1.275},
      {"easeInBack", 0.6, -0.28, 0.735, 0.045}, {"fastOutSlowIn", 0.4, 0.0, 0.2, 1.0},
      {"decelerate", 0.0, 0.0, 0.2, 1.0},     {"standardDecelerate", 0.0, 0.0, 0.0, 1.0},
  };
  // Clamped before the lookup, so an unknown name also returns a value within 0..1.
  t = std::clamp(t, 0.0, 1.0);
  for (const auto& c : kCurves) {
    if (curve != QLatin1String(c.name)) continue;
    QEasingCurve easing(QEasingCurve::BezierSpline);
    // The curve runs from (0, 0) to (1, 1); t is taken as x and the result is y. The result is not
    // clamped: easeOutBack, with a control point at y 1.275, overshoots 1 on its way.
    easing.addCubicBezierSegment(QPointF(c.x1, c.y1), QPointF(c.x2, c.y2), QPointF(1, 1));
    return easing.valueForProgress(t);
  }
  return t;
}

}  // namespace zup::theme
