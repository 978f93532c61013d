/*
 * Appends timestamped lines to the log file, shortens that file when it has grown too large, and
 * strips private parts from paths and URLs. The redaction functions are separate from writing:
 * write puts down the message as given, so callers redact before they pass it in. Errors in
 * writing and trimming are swallowed, so logging cannot break the work it reports.
 */
#include "client/updater/update_log.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include "client/common/app_path.h"
#include "client/storage/atomic_file.h"

namespace zup::appupdate {

namespace stdfs = std::filesystem;

std::string UpdateLog::filePath() const { return common::joinPath(folder_, kUpdateLogFile); }

void UpdateLog::write(const std::string& message) {
  try {
    std::error_code ec;
    // The error code is ignored here because a folder that could not be created shows up as a
    // failed open below.
    stdfs::create_directories(folder_, ec);
    std::ofstream out(filePath(), std::ios::binary | std::ios::app);
    if (!out) return;
    // The clock gives milliseconds, so 1500 is logged as second 1.
    out << "[" << (clockMs_() / 1000) << "] app: " << message << "\n";
    out.flush();
  } catch (...) {
  }
}

void UpdateLog::trimIfNeeded() {
  try {
    const std::string path = filePath();
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec)) return;
    const auto size = static_cast<std::int64_t>(stdfs::file_size(path, ec));
    if (ec || size <= kUpdateLogLimit) return;
    const std::string bytes = storage::readWholeFile(path);
    const size_t start = bytes.size() > static_cast<size_t>(kUpdateLogKeep) ? bytes.size() - kUpdateLogKeep : 0;
    // The cut moves on to the next line break so that the kept part starts with a whole line. With
    // 300000 bytes the search starts at 168928; if no break follows, nothing is kept.
    const size_t newline = bytes.find('\n', start);
    const std::string kept = newline == std::string::npos ? std::string() : bytes.substr(newline + 1);
    storage::writeFileAtomically(path, kept, storage::AtomicWriteOptions{0644, {}});
  } catch (...) {
  }
}

std::string redactPath(const std::string& path) {
  const char* env = std::getenv("HOME");
  if (env == nullptr || *env == '\0') env = std::getenv("USERPROFILE");
  std::string home = env != nullptr ? env : "";
  if (home.empty()) return path;
  while (home.size() > 3 && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  const QString lowerPath = QString::fromStdString(path).toLower();
  const QString lowerHome = QString::fromStdString(home).toLower();
  // The comparison ignores letter case, so a path spelled differently from the home variable is
  // still shortened.
  if (!lowerPath.startsWith(lowerHome)) return path;
  // The rest is taken from the path's own letters, at the home's length in UTF-16 units.
  const QString rest = QString::fromStdString(path).mid(lowerHome.size());
  // The prefix must end at a folder boundary: with home "/home/user", "/home/user2/app" stays as
  // it is.
  if (!rest.isEmpty() && rest.front() != '/' && rest.front() != '\\') return path;
  return "~" + rest.toStdString();
}

std::string redactUrl(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url).trimmed(), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return "<invalid-url>";
  static const QRegularExpression kPackageName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,80}\\.(zip|apk|exe|dmg)$"),
                                               QRegularExpression::CaseInsensitiveOption);
  const QString path = parsed.path(QUrl::FullyDecoded);
  const qsizetype slash = path.lastIndexOf('/');
  QString segment = slash < 0 ? path : path.mid(slash + 1);
  if (!kPackageName.match(segment).hasMatch()) segment = QStringLiteral("<redacted>");
  // The result is rebuilt from chosen parts, so user info, query, fragment and parent folders
  // never reach the log.
  std::string out = parsed.scheme().toStdString() + "://" + parsed.host().toStdString();
  const int port = parsed.port();
  const int defaultPort = parsed.scheme() == "https" ? 443 : parsed.scheme() == "http" ? 80 : -1;
  // Port 443 on https is left out, while 8443 is kept.
  if (port != -1 && port != defaultPort) out += ":" + std::to_string(port);
  return out + "/" + segment.toStdString();
}

}  // namespace zup::appupdate
