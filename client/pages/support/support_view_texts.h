// The chat screen's small computations: time labels, thumbnail sizes, shortened file names,
// draft extensions and the files of a drop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QList>
#include <QSize>
#include <QString>
#include <QUrl>

#include "client/pannel/support/support_records.h"

namespace zup::supportpages {

// "HH:mm" on the same day as now, "MM-dd HH:mm" in the same year, else "yyyy-MM-dd HH:mm",
// with the locale's digits; the "en" locale when the locale's date data fails.
QString formatSupportTime(const QDateTime& time, const QDateTime& now, const QString& locale);

// 200 × 200 without both sides above 0; else the longer side made 240 px.
QSize thumbnailSize(std::optional<std::int64_t> width, std::optional<std::int64_t> height);

// The name whole up to 28 user-perceived characters, else its first 14, "…" and its last 13.
QString ellipsizeMiddle(const QString& name);

// The part after the last "." in upper case; empty without a dot or with a final one.
QString draftExtension(const QString& name);

// The regular files of a drop in order: empty paths, folders and items that cannot be
// examined are skipped. The name is the file's own name (never a folder of its path).
std::vector<pannel::support::PickedFile> droppedFiles(const QList<QUrl>& urls);

}  // namespace zup::supportpages
