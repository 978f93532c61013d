#include "client/pages/support/support_view_texts.h"

#include <memory>

#include <algorithm>

#include <QFileInfo>
#include <QTimeZone>
#include <QTextBoundaryFinder>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace zup::supportpages {
namespace {

// Formats the local time with the pattern in the locale; empty when ICU refuses.
QString formatWith(const QDateTime& time, const char* pattern, const QString& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale loc(locale.toUtf8().constData());
  icu::SimpleDateFormat format(icu::UnicodeString(pattern, -1, US_INV), loc, status);
  if (U_FAILURE(status)) return {};
  // The time is formatted as the wall-clock time it shows here.
  format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  const QDateTime wall(time.date(), time.time(), Qt::UTC);
  icu::UnicodeString out;
  format.format(static_cast<UDate>(wall.toMSecsSinceEpoch()), out);
  return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

// The offsets of the user-perceived characters' starts, and the length at the end.
std::vector<int> graphemeBounds(const QString& text) {
  std::vector<int> bounds;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (int at = 0; at >= 0 && at <= text.size(); at = finder.toNextBoundary()) {
    bounds.push_back(at);
    if (at == text.size()) break;
  }
  if (bounds.empty() || bounds.back() != text.size()) bounds.push_back(static_cast<int>(text.size()));
  return bounds;
}

}  // namespace

QString formatSupportTime(const QDateTime& time, const QDateTime& now, const QString& locale) {
  const QDate d = time.date();
  const QDate n = now.date();
  const char* pattern = d == n ? "HH:mm" : d.year() == n.year() ? "MM-dd HH:mm" : "yyyy-MM-dd HH:mm";
  QString text = formatWith(time, pattern, locale);
  if (text.isEmpty()) text = formatWith(time, pattern, QStringLiteral("en"));
  return text;
}

QSize thumbnailSize(std::optional<std::int64_t> width, std::optional<std::int64_t> height) {
  if (!width || !height || *width <= 0 || *height <= 0) return {200, 200};
  const double scale = 240.0 / static_cast<double>(std::max(*width, *height));
  return {static_cast<int>(static_cast<double>(*width) * scale + 0.5),
          static_cast<int>(static_cast<double>(*height) * scale + 0.5)};
}

QString ellipsizeMiddle(const QString& name) {
  const std::vector<int> b = graphemeBounds(name);
  const int count = static_cast<int>(b.size()) - 1;
  if (count <= 28) return name;
  return name.left(b[14]) + QChar(0x2026) + name.mid(b[count - 13]);
}

QString draftExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0 || dot == name.size() - 1) return {};
  return name.mid(dot + 1).toUpper();
}

std::vector<pannel::support::PickedFile> droppedFiles(const QList<QUrl>& urls) {
  std::vector<pannel::support::PickedFile> out;
  for (const QUrl& url : urls) {
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    if (path.isEmpty()) continue;
    const QFileInfo info(path);
    if (!info.exists() || info.isDir() || !info.isFile() || !info.isReadable()) continue;
    // The file's own name: on this platform a backslash is an ordinary character of a name,
    // so the text after the last one would be the whole path with the user's folders.
    out.push_back({path.toStdString(), info.fileName().toStdString(), info.size()});
  }
  return out;
}

}  // namespace zup::supportpages
