// The client's theme as QML sees it: `Theme` is attached to any object and resolves to the
// nearest theme scope above it (the nearest ancestor whose Theme had a scheme input set),
// so a subtree can carry a scheme of its own. Qt 6.4 propagates no attached properties,
// hence the walk over visual parents (a pop-up's content continues at the pop-up's parent).
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QQmlPropertyMap>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

#include "client/common/material_color.h"

class QQuickWindow;

namespace zup::theme {

// One line of "X" per text style at one text scale, and text sizes laid out by the font
// engine. Made once per scale.
class Measure : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Measure comes from Theme.measure")
  Q_PROPERTY(qreal scale READ scale CONSTANT)
  Q_PROPERTY(qreal titleMediumHeight READ titleMediumHeight CONSTANT)
  Q_PROPERTY(qreal bodyMediumHeight READ bodyMediumHeight CONSTANT)
  Q_PROPERTY(qreal bodySmallHeight READ bodySmallHeight CONSTANT)
  Q_PROPERTY(qreal labelSmallHeight READ labelSmallHeight CONSTANT)
  Q_PROPERTY(qreal titleSmallHeight READ titleSmallHeight CONSTANT)

 public:
  static Measure* forScale(qreal scale);

  qreal scale() const { return scale_; }
  qreal titleMediumHeight() const { return lineHeight("titleMedium"); }
  qreal bodyMediumHeight() const { return lineHeight("bodyMedium"); }
  qreal bodySmallHeight() const { return lineHeight("bodySmall"); }
  qreal labelSmallHeight() const { return lineHeight("labelSmall"); }
  qreal titleSmallHeight() const { return lineHeight("titleSmall"); }

  // The size of the text in the style at unbounded width; maxLines 0 means no limit.
  Q_INVOKABLE QSizeF computeTextSize(const QString& text, const QString& style, int maxLines = 0) const;
  qreal lineHeight(const QString& style) const;

 private:
  explicit Measure(qreal scale) : scale_(scale) {}
  qreal scale_;
  mutable QHash<QString, qreal> heights_;
};

// The Material 3 type scale: the font of a style at a text scale, and its line height.
QFont styleFont(const QString& style, qreal scale);
qreal styleLineHeight(const QString& style, qreal scale);
QStringList styleNames();

// The font names the screens use, mapped to the installed fonts: "JetBrainsMono", "Twemoji"
// (the colour emoji font) and "Icons" (the Material icon font, drawn by ligature).
void installFontSubstitutions();

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Theme is an attached property")
  QML_ATTACHED(Theme)
  // Scheme inputs: setting any of them makes this object a scope; inputs left unset come
  // from the scope above (at the top: seed 0xFFD8C0C3, light, content, no pure black, 1.0).
  Q_PROPERTY(QColor seedColor READ seedColor WRITE setSeedColor NOTIFY schemeChanged)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY schemeChanged)
  Q_PROPERTY(QString variant READ variant WRITE setVariant NOTIFY schemeChanged)
  Q_PROPERTY(bool pureBlack READ pureBlack WRITE setPureBlack NOTIFY schemeChanged)
  Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY schemeChanged)
  Q_PROPERTY(bool isScope READ isScope NOTIFY schemeChanged)
  // Every colour role of the scheme by name ("primary", "onPrimaryFixedVariant", ...).
  Q_PROPERTY(QQmlPropertyMap* colors READ colors NOTIFY schemeChanged)
  // The type scale at the text scale: a font per style name ("titleLarge", ...).
  Q_PROPERTY(QQmlPropertyMap* fonts READ fonts NOTIFY schemeChanged)
  Q_PROPERTY(Measure* measure READ measure NOTIFY schemeChanged)
  // False under the software scene graph, which draws no shader effects (blur, masks), and
  // once a window's renderer turned out to be a CPU rasterizer (see watchRenderer).
  Q_PROPERTY(bool effects READ effects NOTIFY effectsChanged)

 public:
  explicit Theme(QObject* owner);
  ~Theme() override;
  static Theme* qmlAttachedProperties(QObject* object);

  QColor seedColor() const;
  void setSeedColor(const QColor& c);
  bool dark() const;
  void setDark(bool on);
  QString variant() const;
  void setVariant(const QString& name);
  bool pureBlack() const;
  void setPureBlack(bool on);
  qreal textScale() const;
  void setTextScale(qreal scale);
  bool isScope() const { return scope_ != nullptr; }

  QQmlPropertyMap* colors() const;
  QQmlPropertyMap* fonts() const;
  Measure* measure() const;
  static bool effects();
  // Learns the renderer of `window` when its scene graph starts: under a CPU rasterizer
  // (Mesa's llvmpipe, softpipe) effects turn off. A layer renders what it holds into a
  // texture of another format than the window's, and such a rasterizer compiles every
  // shader of that content once more for it: the first live blur over a page held the
  // window for a second and each frame after it took two cores. ZUP_EFFECTS=1 keeps the
  // effects on (tests that draw them), ZUP_EFFECTS=0 turns them off everywhere.
  static void watchRenderer(QQuickWindow* window);
  // Whether a renderer's name (GL_RENDERER) is one of the CPU rasterizers.
  static bool isCpuRasterizer(const QByteArray& renderer);

  // The length times ((s - 1) * 0.5 + 1) for the text scale s.
  Q_INVOKABLE qreal ap(qreal length) const;
  Q_INVOKABLE QColor withAlpha(const QColor& c, int alpha) const;

  // The scheme a scope resolves to (for C++ users and tests).
  common::MaterialColors scheme() const;

 signals:
  void schemeChanged();
  void effectsChanged();

 private:
  struct ScopeState;
  static Theme* rootScope();  // the top scope, every input at its default
  Theme* scope() const;  // the scope this object reads from: itself or an ancestor's
  Theme* findParentScope() const;
  void becomeScope();
  void resolve();
  void rebuild();
  void applyMaterialStyle();
  template <typename T>
  T input(std::optional<T> ScopeState::*field, T (Theme::*above)() const, T fallback) const;
  template <typename T>
  void setInput(std::optional<T> ScopeState::*field, T value);

  QObject* owner_;
  std::unique_ptr<ScopeState> scope_;
  QPointer<Theme> resolved_;
  QMetaObject::Connection resolvedConnection_;
};

}  // namespace zup::theme
