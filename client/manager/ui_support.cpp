/*
 * Holds the helpers behind the interface: cached text heights and theme colours, variations of
 * text styles, the choice of route, and the reading of a file the user picked. The picker asks for
 * a start folder, then runs the chooser, then reads the result through readPickedFile(), which
 * enforces the size limit. UiSupport offers the same rules in Qt types, turning colours, fonts and
 * errors into values that QML can take.
 */
#include "client/manager/ui_support.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include <QUrl>
#include <QVariantMap>

#include "client/common/app_path.h"
#include "client/common/collections.h"
#include "client/common/common_print.h"
#include "client/models/app_state.h"

namespace zup::manager {

Measure::Measure(double scale, LineHeight lineHeight, QObject* parent)
    : QObject(parent), scale_(scale), lineHeight_(std::move(lineHeight)) {}

qreal Measure::cached(const std::string& style) const {
  // The key names the style but not the scale, so one Measure must serve one scale. Without a line
  // height function the height is 0.
  return common::updateCacheValue(cache_, style + "Height", [&] { return lineHeight_ ? lineHeight_(style, scale_) : 0.0; });
}

common::Color CommonTheme::darken3PrimaryContainer() const {
  // Both colours share one cache, so each needs a key of its own. A scheme without the container
  // colour falls back to its base colour.
  return common::updateCacheValue(cache_, std::string("darken3PrimaryContainer"), [&] {
    return scheme_.primaryContainer.value_or(scheme_.primary).blendDarken(scheme_.brightness, 0.3);
  });
}

common::Color CommonTheme::darken2SecondaryContainer() const {
  return common::updateCacheValue(cache_, std::string("darken2SecondaryContainer"), [&] {
    return scheme_.secondaryContainer.value_or(scheme_.secondary).blendDarken(scheme_.brightness, 0.2);
  });
}

TextStyle TextStyle::adjustSize(int by) const {
  // There is no default size to start from, so a style without one is refused. A size of 14
  // adjusted by -2 gives 12 in a copy; the original stays as it was.
  if (!fontSize) throw std::logic_error("adjustSize needs a style with a font size");
  TextStyle s = *this;
  s.fontSize = *fontSize + by;
  return s;
}

TextStyle TextStyle::toLight() const {
  TextStyle s = *this;
  // A style without a colour stays without one.
  if (color) s.color = color->opacity80();
  return s;
}

TextStyle TextStyle::toLighter() const {
  TextStyle s = *this;
  if (color) s.color = color->opacity60();
  return s;
}

TextStyle TextStyle::toSoftBold() const {
  TextStyle s = *this;
  s.weight = 500;
  return s;
}

TextStyle TextStyle::toBold() const {
  TextStyle s = *this;
  s.weight = 700;
  return s;
}

TextStyle TextStyle::toJetBrainsMono() const {
  TextStyle s = *this;
  s.family = "JetBrainsMono";
  return s;
}

bool needsScrollBar(bool vertical, const std::string& platform) {
  if (!vertical) return false;
  return platform != "android" && platform != "fuchsia" && platform != "ios";
}

RouteKind routeFor(double viewWidth) {
  return models::viewModeOf(viewWidth) == enums::ViewMode::mobile ? RouteKind::mobile : RouteKind::desktop;
}

int routeDurationMs(RouteKind kind) { return kind == RouteKind::mobile ? 300 : 200; }

PickedFile readPickedFile(const std::string& path, std::int64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the chosen file " + path);
  }
  // Refused before the open: a directory has no bytes to read, and opening a named pipe could
  // block until something writes to it.
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("the chosen path is not a file: " + path);
  if (st.st_size > limit) {
    throw std::runtime_error("the chosen file is too large (" + std::to_string(st.st_size) + " bytes; at most " +
                             std::to_string(limit) + " bytes can be imported)");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the chosen file " + path);
  PickedFile file;
  file.path = path;
  const auto slash = path.find_last_of('/');
  // "/home/u/a.yaml" gives "a.yaml"; a path without a slash is itself the name.
  file.name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Read at most one byte past the limit: a file that grew since the check is refused too.
  file.bytes.resize(static_cast<std::size_t>(limit) + 1);
  in.read(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
  // Cut to what was really read. With a limit of 10 the buffer holds 11 bytes: a file of 10 fills
  // 10 and passes, one that has grown to 11 or more fills 11 and is refused below.
  file.bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (static_cast<std::int64_t>(file.bytes.size()) > limit) {
    throw std::runtime_error("the chosen file is too large (over " + std::to_string(limit) + " bytes)");
  }
  file.size = static_cast<std::int64_t>(file.bytes.size());
  return file;
}

Picker::Picker(Chooser chooser, StartFolder startFolder, std::int64_t limit)
    : chooser_(std::move(chooser)), startFolder_(std::move(startFolder)), limit_(limit) {}

// Gives no value when there is no chooser or nothing was chosen. A chosen file that cannot be read
// or is too large throws instead, so the awaiting caller can tell the two apart.
QCoro::Task<std::optional<PickedFile>> Picker::pickerFile() {
  if (!chooser_) co_return std::nullopt;
  // Copied: the picker may go while the chooser is open.
  Chooser chooser = chooser_;
  StartFolder startFolder = startFolder_;
  const std::int64_t limit = limit_;
  std::string folder;
  try {
    if (startFolder) {
      folder = co_await startFolder();
    } else {
      folder = co_await common::AppPath::instance().downloadDirPath();
    }
  } catch (const std::exception& e) {
    // Without a downloads folder the chooser starts where it likes.
    common::commonPrint().log(std::string("file picker: no downloads folder: ") + e.what(), enums::LogLevel::warning);
  }
  // After a failed lookup the folder is still the empty string it began as.
  std::optional<std::string> path = co_await chooser(std::move(folder));
  if (!path || path->empty()) co_return std::nullopt;
  co_return readPickedFile(*path, limit);
}

namespace {
// fromRgba() keeps the alpha byte, which the QColor constructor taking a QRgb ignores; the lighter
// shades depend on it.
QColor qcolorOf(common::Color c) { return QColor::fromRgba(c.argb()); }
common::Color colorOf(const QColor& c) { return common::Color(c.rgba()); }
}  // namespace

QColor UiSupport::toLight(const QColor& c) const { return qcolorOf(colorOf(c).opacity80()); }
QColor UiSupport::toLighter(const QColor& c) const { return qcolorOf(colorOf(c).opacity60()); }
QFont UiSupport::toSoftBold(const QFont& f) const {
  QFont out = f;
  // Medium is weight 500 in Qt 6, the same as TextStyle::toSoftBold().
  out.setWeight(QFont::Medium);
  return out;
}
QFont UiSupport::toBold(const QFont& f) const {
  QFont out = f;
  out.setWeight(QFont::Bold);
  return out;
}
QFont UiSupport::toJetBrainsMono(const QFont& f) const {
  QFont out = f;
  out.setFamily(QStringLiteral("JetBrainsMono"));
  return out;
}
// With the platform fixed here, the answer is true exactly for vertical views.
bool UiSupport::scrollBarFor(bool vertical) const { return needsScrollBar(vertical, "linux"); }
QString UiSupport::routeFor(qreal viewWidth) const {
  // Qualified because the member of the same name hides the free function.
  return manager::routeFor(viewWidth) == RouteKind::mobile ? QStringLiteral("mobile") : QStringLiteral("desktop");
}

// Exceptions end here as an "error" entry. A URL that is not a local file gives an empty path,
// which fails in stat() and is reported the same way.
QVariantMap UiSupport::readPicked(const QUrl& file) const {
  QVariantMap out;
  try {
    PickedFile f = readPickedFile(file.toLocalFile().toStdString());
    out[QStringLiteral("name")] = QString::fromStdString(f.name);
    out[QStringLiteral("path")] = QString::fromStdString(f.path);
    out[QStringLiteral("size")] = static_cast<qint64>(f.size);
    // The contents can hold any byte, including zeros, which plain text would not carry intact.
    // Base64 makes four characters of every three bytes, while "size" remains the count of the raw
    // bytes.
    out[QStringLiteral("bytes")] = QString::fromLatin1(QByteArray::fromStdString(f.bytes).toBase64());
  } catch (const std::exception& e) {
    out[QStringLiteral("error")] = QString::fromStdString(e.what());
  }
  return out;
}

}  // namespace zup::manager
