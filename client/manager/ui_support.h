// Small helpers the shell and the screens share: text heights with a cache that lives as
// long as the theme manager's build that made it, two derived theme colours, text-style
// shortcuts, the scroll-bar rule, the route a pushed page gets, and the single-file picker
// with the reading of its file (refused over 32 MiB instead of read whole).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "client/common/color.h"

namespace zup::manager {

// One line of "X" per text style at one text scale, computed on first use and cached under
// the style's name ("bodyMediumHeight"); a new Measure starts with an empty cache.
class Measure : public QObject {
  Q_OBJECT
  Q_PROPERTY(qreal scale READ scale CONSTANT)
  Q_PROPERTY(qreal labelSmallHeight READ labelSmallHeight CONSTANT)
  Q_PROPERTY(qreal bodySmallHeight READ bodySmallHeight CONSTANT)
  Q_PROPERTY(qreal bodyMediumHeight READ bodyMediumHeight CONSTANT)
  Q_PROPERTY(qreal titleSmallHeight READ titleSmallHeight CONSTANT)
  Q_PROPERTY(qreal titleMediumHeight READ titleMediumHeight CONSTANT)

 public:
  // The height of one line of "X" in a type-scale style ("bodyMedium") at a scale.
  using LineHeight = std::function<double(const std::string& style, double scale)>;
  explicit Measure(double scale, LineHeight lineHeight = {}, QObject* parent = nullptr);

  qreal scale() const { return scale_; }
  qreal labelSmallHeight() const { return cached("labelSmall"); }
  qreal bodySmallHeight() const { return cached("bodySmall"); }
  qreal bodyMediumHeight() const { return cached("bodyMedium"); }
  qreal titleSmallHeight() const { return cached("titleSmall"); }
  qreal titleMediumHeight() const { return cached("titleMedium"); }
  std::size_t cacheSize() const { return cache_.size(); }

 private:
  qreal cached(const std::string& style) const;
  double scale_;
  LineHeight lineHeight_;
  mutable std::map<std::string, std::optional<double>> cache_;
};

// The theme colours two dashboard cards use: primary container (or primary) blended 30 %
// towards white on dark and black on light; secondary container (or secondary) by 20 %.
class CommonTheme {
 public:
  explicit CommonTheme(common::ColorScheme scheme) : scheme_(std::move(scheme)) {}
  common::Color darken3PrimaryContainer() const;
  common::Color darken2SecondaryContainer() const;
  std::size_t cacheSize() const { return cache_.size(); }

 private:
  common::ColorScheme scheme_;
  mutable std::map<std::string, std::optional<common::Color>> cache_;
};

// A text style: what the shortcuts change of it.
struct TextStyle {
  std::optional<double> fontSize;
  std::optional<common::Color> color;
  int weight = 400;
  std::string family;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;

  TextStyle adjustSize(int by) const;    // needs a font size
  TextStyle toLight() const;             // alpha 204; no colour stays none
  TextStyle toLighter() const;           // alpha 153; no colour stays none
  TextStyle toSoftBold() const;          // weight 500
  TextStyle toBold() const;              // weight 700
  TextStyle toJetBrainsMono() const;     // family "JetBrainsMono"
};

// Vertical scrollables get a scroll bar except on the mobile platforms; horizontal ones never.
bool needsScrollBar(bool vertical, const std::string& platform);

// The route of a pushed page: the mobile shared-axis route (300 ms) in the mobile view mode,
// else the desktop fade route (200 ms).
enum class RouteKind { mobile, desktop };
RouteKind routeFor(double viewWidth);
int routeDurationMs(RouteKind kind);

inline constexpr std::int64_t kPickedFileLimit = 32 * 1024 * 1024;

struct PickedFile {
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::string bytes;
};

// Reads a chosen file into memory; a file over the limit (or unreadable) is refused with a
// clear error instead of being read whole.
PickedFile readPickedFile(const std::string& path, std::int64_t limit = kPickedFileLimit);

// The single-file picker of the screens: a chooser opened in the downloads folder, then the
// chosen file read into memory.
class Picker {
 public:
  // Lets the user choose one file, starting in `folder` (empty: the chooser's own start);
  // gives its local path, none when the user cancelled.
  using Chooser = std::function<QCoro::Task<std::optional<std::string>>(std::string folder)>;
  // The folder the chooser starts in; none uses the downloads folder of the application paths.
  using StartFolder = std::function<QCoro::Task<std::string>()>;

  explicit Picker(Chooser chooser, StartFolder startFolder = {}, std::int64_t limit = kPickedFileLimit);

  // The chosen file with its name, path, size and bytes; none when the user cancelled or no
  // chooser is there. A file that cannot be read or is over the limit is an error (thrown),
  // so the caller can say why nothing was imported.
  QCoro::Task<std::optional<PickedFile>> pickerFile();

 private:
  Chooser chooser_;
  StartFolder startFolder_;
  std::int64_t limit_;
};

// The screens' shortcuts for QML (`UiSupport`): the text-style colours and weights, the
// scroll-bar rule and the route of a view width.
class UiSupport : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  Q_INVOKABLE QColor toLight(const QColor& c) const;
  Q_INVOKABLE QColor toLighter(const QColor& c) const;
  Q_INVOKABLE QFont toSoftBold(const QFont& f) const;
  Q_INVOKABLE QFont toBold(const QFont& f) const;
  Q_INVOKABLE QFont toJetBrainsMono(const QFont& f) const;
  Q_INVOKABLE bool scrollBarFor(bool vertical) const;
  Q_INVOKABLE QString routeFor(qreal viewWidth) const;
  // {name, path, size, bytes (Base64)} or {error} for the file the picker gave.
  Q_INVOKABLE QVariantMap readPicked(const QUrl& file) const;
};

}  // namespace zup::manager
