/*
 * Gives QML objects their colours, fonts and text measures through attached Theme objects. Setting
 * an input turns a Theme into a scope with state of its own; the others follow the nearest scope
 * above their owner, or the process-wide root. When a scope rebuilds, its schemeChanged makes the
 * scopes below rebuild and the plain followers signal in turn. ScopeHub tells the Themes to search
 * again when scopes come or go or items move. Whether effects are drawn is decided for the whole
 * process.
 */
#include "client/theme/theme.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextLayout>
#include <atomic>
#include <cmath>
#include <optional>

namespace zup::theme {
namespace theme_detail {

struct TypeStyle {
  const char* name;
  qreal size, lineHeight;
  int weight;
  qreal letterSpacing;
};

// The Material 3 type scale in logical pixels.
constexpr TypeStyle kTypeScale[] = {
    {"displayLarge", 57, 64, 400, -0.25}, {"displayMedium", 45, 52, 400, 0},  {"displaySmall", 36, 44, 400, 0},
    {"headlineLarge", 32, 40, 400, 0},    {"headlineMedium", 28, 36, 400, 0}, {"headlineSmall", 24, 32, 400, 0},
    {"titleLarge", 22, 28, 400, 0},       {"titleMedium", 16, 24, 500, 0.15}, {"titleSmall", 14, 20, 500, 0.1},
    {"bodyLarge", 16, 24, 400, 0.5},      {"bodyMedium", 14, 20, 400, 0.25},  {"bodySmall", 12, 16, 400, 0.4},
    {"labelLarge", 14, 20, 500, 0.1},     {"labelMedium", 12, 16, 500, 0.5},  {"labelSmall", 11, 16, 500, 0.5},
};

const TypeStyle& findStyle(const QString& name) {
  for (const auto& s : kTypeScale) {
    if (name == QLatin1String(s.name)) return s;
  }
  // The index counts from displayLarge at 0, so inserting or moving rows above bodyMedium changes
  // this fallback.
  return kTypeScale[10];  // bodyMedium, the toolkit's default text
}

// Told whenever a scope appears or goes, so every attached object looks for its scope again.
class ScopeHub : public QObject {
  Q_OBJECT
 public:
  static ScopeHub& get() {
    // Never deleted, so a Theme destroyed late during exit still has a hub to signal.
    static ScopeHub* hub = new ScopeHub;
    return *hub;
  }
 signals:
  void scopesChanged();
  void effectsChanged();
};

// Set on the render thread once a window's renderer is known to be a CPU rasterizer.
std::atomic<bool> cpuRasterizer{false};

// One step up the tree: the visual parent; a pop-up's item goes on at the pop-up's own
// parent (not the overlay it is shown in); a window's content item goes on at the window.
QObject* nextUp(QObject* obj) {
  if (auto* item = qobject_cast<QQuickItem*>(obj)) {
    if (item->parent() && item->parent()->inherits("QQuickPopup")) return item->parent();
    if (item->parentItem()) return item->parentItem();
    if (item->window() && item == item->window()->contentItem()) return item->window();
    // An item not yet placed in a scene has no visual parent, so the search goes on through its
    // QObject parent.
    return item->parent();
  }
  if (obj->inherits("QQuickPopup")) {
    if (auto* parentItem = obj->property("parent").value<QQuickItem*>()) return parentItem;
  }
  return obj->parent();
}

}  // namespace theme_detail

namespace td = theme_detail;

QStringList styleNames() {
  QStringList out;
  for (const auto& s : td::kTypeScale) out << QString::fromLatin1(s.name);
  return out;
}

QFont styleFont(const QString& style, qreal scale) {
  const auto& s = td::findStyle(style);
  QFont font = QGuiApplication::font();
  // Pixel sizes are whole numbers of at least 1: bodyMedium at scale 1.4 is 14 * 1.4 = 19.6, set
  // as 20. The line height keeps its fraction, and the letter spacing is not scaled.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(s.size * scale))));
  font.setWeight(static_cast<QFont::Weight>(s.weight));
  font.setLetterSpacing(QFont::AbsoluteSpacing, s.letterSpacing);
  return font;
}

void installFontSubstitutions() {
  QFont::insertSubstitution(QStringLiteral("JetBrainsMono"), QStringLiteral("JetBrains Mono"));
  QFont::insertSubstitution(QStringLiteral("Twemoji"), QStringLiteral("Noto Color Emoji"));
  QFont::insertSubstitution(QStringLiteral("Icons"), QStringLiteral("Material Icons"));
}

qreal styleLineHeight(const QString& style, qreal scale) { return td::findStyle(style).lineHeight * scale; }

Measure* Measure::forScale(qreal scale) {
  // Measures live as long as the process; the cache is never destroyed, so they stay held.
  static auto* cache = new QHash<qint64, Measure*>;
  // Scales are told apart by thousandths: 1.2 gives the key 1200, while 1.0004 shares the key 1000
  // with 1.0 and gets whichever Measure was made first.
  qint64 key = std::llround(scale * 1000);
  auto it = cache->find(key);
  if (it != cache->end()) return it.value();
  auto* m = new Measure(scale);
  // Without this the QML engine could collect a parentless object handed to it, leaving a dangling
  // pointer in the cache.
  QQmlEngine::setObjectOwnership(m, QQmlEngine::CppOwnership);
  cache->insert(key, m);
  return m;
}

qreal Measure::lineHeight(const QString& style) const {
  // The scale of a Measure is fixed, so the style name alone is enough as the key.
  auto it = heights_.find(style);
  if (it != heights_.end()) return it.value();
  // One line of "X": the style's line height, or the font's own when that is taller.
  QFontMetricsF metrics(styleFont(style, scale_));
  qreal h = std::max(styleLineHeight(style, scale_), metrics.height());
  heights_.insert(style, h);
  return h;
}

QSizeF Measure::computeTextSize(const QString& text, const QString& style, int maxLines) const {
  QFont font = styleFont(style, scale_);
  // Lines break only at newlines, never by width. Empty text still splits into one empty line, so
  // its size is zero wide and one line high. A maxLines of 0 or less sets no limit; "a\nb\nc" with
  // 2 is measured as two lines, and "c" does not count for the width.
  QStringList lines = text.split(QLatin1Char('\n'));
  if (maxLines > 0 && lines.size() > maxLines) lines = lines.mid(0, maxLines);
  qreal width = 0;
  for (const QString& line : lines) {
    QTextLayout layout(line, font);
    layout.beginLayout();
    QTextLine l = layout.createLine();
    if (l.isValid()) {
      // A width no real line reaches keeps the layout from wrapping, so the natural width covers
      // the whole line.
      l.setLineWidth(1e7);
      width = std::max(width, l.naturalTextWidth());
    }
    layout.endLayout();
  }
  return {width, lines.size() * lineHeight(style)};
}

// Present only on a Theme that is a scope. An empty optional means the input is inherited; a set
// one wins even if it equals the value above. The two maps are handed out by pointer and updated
// in place, so they must live as long as the scope.
struct Theme::ScopeState {
  std::optional<QColor> seed;
  std::optional<bool> dark;
  std::optional<QString> variant;
  std::optional<bool> pureBlack;
  std::optional<qreal> scale;
  QPointer<Theme> parent;
  QMetaObject::Connection parentConnection;
  QQmlPropertyMap colors;
  QQmlPropertyMap fonts;
  common::MaterialColors scheme;
  bool built = false;
};

Theme* Theme::rootScope() {
  static Theme* root = [] {
    auto* t = new Theme(new QObject);
    t->scope_ = std::make_unique<ScopeState>();
    // The state has to be set first, as rebuild() does nothing without it. resolve() is avoided
    // here and in the constructor: its search ends in rootScope() and would enter this static's
    // initialiser again.
    t->rebuild();
    return t;
  }();
  return root;
}

Theme::Theme(QObject* owner) : QObject(owner), owner_(owner) {
  connect(&td::ScopeHub::get(), &td::ScopeHub::scopesChanged, this, &Theme::resolve);
  connect(&td::ScopeHub::get(), &td::ScopeHub::effectsChanged, this, &Theme::effectsChanged);
  // A moved item takes its whole subtree to another place, so every attached object looks
  // for its scope again (items made without a parent and placed later, sheet contents).
  if (auto* item = qobject_cast<QQuickItem*>(owner)) {
    // Not while the item is being taken apart (its parent then becomes null).
    connect(item, &QQuickItem::parentChanged, this, [](QQuickItem* parent) {
      if (parent) emit td::ScopeHub::get().scopesChanged();
    });
  }
}

Theme::~Theme() {
  if (scope_) emit td::ScopeHub::get().scopesChanged();
}

Theme* Theme::qmlAttachedProperties(QObject* object) {
  auto* t = new Theme(object);
  t->resolve();
  return t;
}

Theme* Theme::findParentScope() const {
  for (QObject* at = td::nextUp(owner_); at; at = td::nextUp(at)) {
    // Passing false only looks up attached objects that exist, so the walk does not create a Theme
    // on every ancestor.
    auto* t = qobject_cast<Theme*>(qmlAttachedPropertiesObject<Theme>(at, false));
    if (t && t->isScope()) return t;
  }
  Theme* root = rootScope();
  // Null is returned only to the root itself, which ends the chain of scopes.
  return root == this ? nullptr : root;
}

Theme* Theme::scope() const {
  if (scope_) return const_cast<Theme*>(this);
  // The pointer turns null when the followed scope is destroyed; the root then stands in until the
  // next resolve().
  return resolved_ ? resolved_.data() : rootScope();
}

void Theme::becomeScope() {
  if (scope_) return;
  // The state must exist before resolve(), which then takes the scope branch and builds it. The
  // old connection is cut first, or this object would go on repeating the signal of the scope it
  // used to follow. The hub is told last, so objects below find a finished scope when they search
  // again.
  scope_ = std::make_unique<ScopeState>();
  disconnect(resolvedConnection_);
  resolved_ = nullptr;
  resolve();
  emit td::ScopeHub::get().scopesChanged();
}

void Theme::resolve() {
  Theme* parent = findParentScope();
  if (scope_) {
    // Hub signals reach every Theme, so a scope that is built and has the same parent skips the
    // costly rebuild.
    if (scope_->parent != parent || !scope_->built) {
      disconnect(scope_->parentConnection);
      scope_->parent = parent;
      // A change above may alter any input this scope inherits, so it rebuilds; a plain follower
      // below only passes the signal on.
      if (parent) scope_->parentConnection = connect(parent, &Theme::schemeChanged, this, &Theme::rebuild);
      rebuild();
    }
    return;
  }
  if (resolved_ == parent) return;
  disconnect(resolvedConnection_);
  resolved_ = parent;
  if (parent) resolvedConnection_ = connect(parent, &Theme::schemeChanged, this, &Theme::schemeChanged);
  emit schemeChanged();
}

// An input set on the scope, else the scope above's, else the top's default.
template <typename T>
T Theme::input(std::optional<T> ScopeState::*field, T (Theme::*above)() const, T fallback) const {
  const Theme* s = scope();
  if (const auto& own = s->scope_.get()->*field) return *own;
  // The getter called on the parent does the same lookup there, so the search climbs until some
  // scope has the value set, and the fallback comes from the topmost. A scope that sets only
  // `dark` thus still takes its seed colour from above.
  return s->scope_->parent ? (s->scope_->parent->*above)() : fallback;
}

template <typename T>
void Theme::setInput(std::optional<T> ScopeState::*field, T value) {
  // Happens before the comparison, so even a value equal to the inherited one makes a scope and
  // pins it: after setDark(false) here, a later dark scheme above no longer reaches this subtree.
  becomeScope();
  auto& own = scope_.get()->*field;
  if (own == value) return;
  own = value;
  rebuild();
}

QColor Theme::seedColor() const { return input(&ScopeState::seed, &Theme::seedColor, QColor::fromRgba(0xFFD8C0C3)); }
bool Theme::dark() const { return input(&ScopeState::dark, &Theme::dark, false); }
QString Theme::variant() const { return input(&ScopeState::variant, &Theme::variant, QStringLiteral("content")); }
bool Theme::pureBlack() const { return input(&ScopeState::pureBlack, &Theme::pureBlack, false); }
qreal Theme::textScale() const { return input(&ScopeState::scale, &Theme::textScale, qreal(1.0)); }

void Theme::setSeedColor(const QColor& c) { setInput(&ScopeState::seed, c); }
void Theme::setDark(bool on) { setInput(&ScopeState::dark, on); }
void Theme::setVariant(const QString& name) { setInput(&ScopeState::variant, name); }
void Theme::setPureBlack(bool on) { setInput(&ScopeState::pureBlack, on); }
// Scales outside 0.8..1.4 are pulled to the nearer end: 2.0 is stored as 1.4.
void Theme::setTextScale(qreal scale) { setInput(&ScopeState::scale, std::clamp(scale, 0.8, 1.4)); }

QQmlPropertyMap* Theme::colors() const { return &scope()->scope_->colors; }
QQmlPropertyMap* Theme::fonts() const { return &scope()->scope_->fonts; }
Measure* Theme::measure() const { return Measure::forScale(textScale()); }
common::MaterialColors Theme::scheme() const { return scope()->scope_->scheme; }

bool Theme::effects() {
  const QString chosen = qEnvironmentVariable("ZUP_EFFECTS");
  // The order of the tests sets the priority: "0" turns effects off everywhere, the software
  // backend keeps them off even with "1", and "1" overrides only the detected CPU rasterizer. With
  // nothing set, effects stay on until such a renderer is found.
  if (chosen == QLatin1String("0")) return false;
  if (QQuickWindow::sceneGraphBackend() == QLatin1String("software")) return false;
  return chosen == QLatin1String("1") || !td::cpuRasterizer.load();
}

bool Theme::isCpuRasterizer(const QByteArray& renderer) {
  const QByteArray name = renderer.toLower();
  // Searches within the lower-cased string, since the renderer name usually comes with further
  // details around it.
  return name.contains("llvmpipe") || name.contains("softpipe") || name.contains("swrast");
}

void Theme::watchRenderer(QQuickWindow* window) {
  if (window == nullptr) return;
  // Runs on the render thread with the window's context current.
  connect(window, &QQuickWindow::sceneGraphInitialized, window, [] {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (context == nullptr) return;
    const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
    // exchange() returns the earlier value, so the change is announced once per process, however
    // many windows report a CPU rasterizer.
    if (name == nullptr || !isCpuRasterizer(QByteArray(name)) || td::cpuRasterizer.exchange(true)) return;
    // Queued, so the signal is emitted on the hub's own thread and not on the render thread.
    QMetaObject::invokeMethod(&td::ScopeHub::get(), [] { emit td::ScopeHub::get().effectsChanged(); },
                              Qt::QueuedConnection);
  }, Qt::DirectConnection);
}

// Lengths follow half of the text scale's change: at scale 1.4 the factor is 0.4 * 0.5 + 1 = 1.2,
// so 10 becomes 12; at 0.8 it is 0.9.
qreal Theme::ap(qreal length) const { return length * ((textScale() - 1.0) * 0.5 + 1.0); }

QColor Theme::withAlpha(const QColor& c, int alpha) const {
  QColor out = c;
  out.setAlpha(std::clamp(alpha, 0, 255));
  return out;
}

void Theme::rebuild() {
  if (!scope_) return;
  // Stays in force when the name matches no known variant.
  common::MaterialVariant variant = common::MaterialVariant::content;
  QString name = this->variant();
  for (int v = 0; v < common::kMaterialVariantCount; ++v) {
    if (name == QLatin1String(common::materialVariantName(static_cast<common::MaterialVariant>(v)))) {
      variant = static_cast<common::MaterialVariant>(v);
    }
  }
  bool isDark = dark();
  auto brightness = isDark ? enums::Brightness::dark : enums::Brightness::light;
  common::MaterialColors colors = common::generateMaterialColors(seedColor().rgba(), variant, brightness);
  // Pure black counts only in dark mode and replaces just these two roles; the others keep their
  // generated colours.
  if (isDark && pureBlack()) {
    common::ColorScheme black = common::toPureBlack(common::toColorScheme(colors), true);
    colors.roles[static_cast<int>(common::MaterialRole::surface)] = black.surface;
    colors.roles[static_cast<int>(common::MaterialRole::surfaceContainer)] = *black.surfaceContainer;
  }
  scope_->scheme = colors;
  for (int i = 0; i < common::kMaterialRoleCount; ++i) {
    scope_->colors.insert(QString::fromLatin1(common::materialRoleName(static_cast<common::MaterialRole>(i))),
                          QColor::fromRgba(colors.roles[i].argb()));
  }
  qreal scale = textScale();
  for (const QString& style : styleNames()) scope_->fonts.insert(style, styleFont(style, scale));
  scope_->built = true;
  applyMaterialStyle();
  // Comes last because receivers read the maps and the scheme at once, and the scopes below
  // rebuild on it.
  emit schemeChanged();
}

// The Material 2 style of the controls follows the scheme where the scope's QML file
// imports it.
void Theme::applyMaterialStyle() {
  QQmlContext* context = qmlContext(owner_);
  // An owner not created by QML, such as the root's plain QObject, has no context, so nothing is
  // written for it.
  if (!context || !context->isValid() || !qmlEngine(owner_)) return;
  const auto& c = scope_->scheme;
  auto color = [&](common::MaterialRole r) { return QColor::fromRgba(c[r].argb()); };
  auto write = [&](const char* name, const QVariant& value) {
    QQmlProperty p(owner_, QString::fromLatin1(name), context);
    // The name is resolved through the imports of the owner's context; where Material is not
    // imported the property is invalid and is skipped.
    if (p.isValid() && p.isWritable()) p.write(value);
  };
  write("Material.theme", dark() ? 1 : 0);
  write("Material.primary", color(common::MaterialRole::primary));
  write("Material.accent", color(common::MaterialRole::primary));
  write("Material.background", color(common::MaterialRole::surface));
  write("Material.foreground", color(common::MaterialRole::onSurface));
}

}  // namespace zup::theme

#include "theme.moc"
