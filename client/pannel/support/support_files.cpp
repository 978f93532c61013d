/*
 * Brings support attachments onto the disk and hands them on to the user. A download goes into a
 * folder named by the attachment's id, under a cleaned file name, and yields the path that the
 * save, open and share functions take as `file`. Files are filled under a temporary name and moved
 * into place when complete, both for downloads and for saved copies. Failures are thrown, while a
 * dismissed save dialog is an ordinary `false`. Two helpers turn sizes and durations into display
 * text.
 */
#include "client/pannel/support/support_files.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>

#include "client/http/request.h"
#include "client/pages/account/share_sheet.h"
#include "client/pannel/support/support_picking.h"

namespace zup::pannel::support {
namespace support_files_detail {

constexpr std::size_t kMaxNameBytes = 255;
// 512 MiB, the limit for a download whose attachment states no size.
constexpr std::size_t kUnknownSizeCap = std::size_t{512} << 20;

// Besides control characters this covers the path separators, so a cleaned name cannot reach into
// another folder.
bool IsReserved(char32_t c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// The longest prefix of the UTF-8 text within `bytes` that ends on a character boundary.
std::string CutUtf8(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // `text[end]` is the first byte to be dropped. If it continues a character, the cut would split
  // that character, so `end` moves back to its first byte. "aé" has three bytes; cut to two, `end`
  // goes from 2 to 1 and "a" is left.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

const char* const kBlocked[] = {
    "application/x-desktop",        "application/x-executable", "application/x-pie-executable",
    "application/x-sharedlib",      "application/x-shellscript", "application/x-ms-dos-executable",
    "application/x-msi",            "application/java-archive",  "application/vnd.appimage",
};

// `inherits` also matches types derived from a listed one, so these need no entry of their own.
bool Blocked(const QMimeType& type) {
  for (const char* name : kBlocked) {
    if (type.inherits(QString::fromLatin1(name))) return true;
  }
  return false;
}

}  // namespace support_files_detail

// Units step by 1024: 1023 gives "1023 B" and 1536 gives "1.5 KB". GB is the last unit, so 2048 GB
// stays "2048.0 GB".
std::string formatAttachmentSize(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 2) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::optional<std::string> formatAttachmentDuration(std::optional<double> seconds) {
  // Has to come before the cast below, since converting NaN or infinity to an integer is
  // undefined.
  if (!seconds || std::isnan(*seconds) || *seconds < 0 || std::isinf(*seconds)) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::floor(*seconds));
  char text[64];
  // Minutes do not roll over into hours: 3725.9 s becomes 3725 and then "62:05".
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(whole / 60), static_cast<long long>(whole % 60));
  return std::string(text);
}

std::string safeAttachmentFileName(const std::string& name) {
  using namespace support_files_detail;
  QString replaced;
  // Goes by code points, so a character outside the basic plane is copied whole and not as two
  // surrogates.
  for (char32_t c : QString::fromStdString(name).toStdU32String()) {
    if (IsReserved(c)) {
      replaced += QLatin1Char('_');
    } else {
      replaced += QString::fromUcs4(&c, 1);
    }
  }
  std::string out = replaced.trimmed().toStdString();
  // Nothing, "." and ".." (and other dots only) name no file of their own.
  if (out.find_first_not_of('.') == std::string::npos) return "attachment";
  if (out.size() > kMaxNameBytes) {
    const std::size_t dot = out.rfind('.');
    // The extension is kept so that the shortened file still has its type. It counts only up to 32
    // bytes with its dot, and a leading dot starts none. 300 letters and ".pdf" become 251 letters
    // and ".pdf", 255 bytes in all.
    std::string ext = dot != std::string::npos && dot > 0 && out.size() - dot <= 32 ? out.substr(dot) : std::string();
    out = CutUtf8(out.substr(0, out.size() - ext.size()), kMaxNameBytes - ext.size()) + ext;
  }
  return out;
}

// The type is guessed by name and by content separately, and either one is enough to block, so a
// harmless extension does not hide what the content shows.
bool isBlockedForOpen(const std::string& path) {
  QMimeDatabase db;
  const QString p = QString::fromStdString(path);
  return support_files_detail::Blocked(db.mimeTypeForFile(p, QMimeDatabase::MatchExtension)) ||
         support_files_detail::Blocked(db.mimeTypeForFile(p, QMimeDatabase::MatchContent));
}

QCoro::Task<std::string> downloadSupportAttachment(SupportAttachment attachment, std::string url,
                                                   std::function<void(std::int64_t, std::int64_t)> progress,
                                                   DownloadOptions options) {
  const std::string folder = supportFolder({std::to_string(attachment.id)});
  const std::string target = folder + "/" + safeAttachmentFileName(attachment.originalName);
  // The name stays inside the attachment's own folder.
  if (QFileInfo(QString::fromStdString(target)).absolutePath() != QFileInfo(QString::fromStdString(folder)).absoluteFilePath()) {
    throw SupportStateError("The attachment's name leaves its folder");
  }
  // An earlier download is reused only if it is a regular file of exactly the stated size. `lstat`
  // does not follow links, so a link in its place does not count. Without a stated size the file
  // is loaded again.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && attachment.fileSize > 0 &&
      st.st_size == attachment.fileSize) {
    co_return target;
  }
  const std::string part = target + ".part";
  http::RequestOptions requestOptions;
  requestOptions.overrides = options.overrides;
  requestOptions.clock = options.clock;
  requestOptions.endpoints = {};
  requestOptions.downloadInactivity = options.stall;
  auto request = std::make_shared<http::Request>(std::move(requestOptions));
  const std::size_t cap = attachment.fileSize > 0 ? static_cast<std::size_t>(attachment.fileSize)
                                                  : support_files_detail::kUnknownSizeCap;
  // The exception is kept until the partial file is gone and is then passed on. A failed rename
  // takes the same way, so the target name only ever receives a finished download.
  std::exception_ptr failure;
  try {
    co_await request->downloadToFile(url, part, cap, std::move(progress));
    if (std::rename(part.c_str(), target.c_str()) != 0) throw SupportStateError("The download cannot be kept");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    QFile::remove(QString::fromStdString(part));
    std::rethrow_exception(failure);
  }
  co_return target;
}

void replaceFileWithCopy(const std::string& from, const std::string& to) {
  QFile source(QString::fromStdString(from));
  if (!source.open(QIODevice::ReadOnly)) throw SupportFileSystemError("Unable to read file", from);
  // The copy goes to a temporary file beside the target and replaces it only when whole.
  QSaveFile out(QString::fromStdString(to));
  if (!out.open(QIODevice::WriteOnly)) throw SupportFileSystemError("Unable to write file", to);
  QByteArray chunk;
  while (!(chunk = source.read(1 << 20)).isEmpty()) {
    if (out.write(chunk) != chunk.size()) {
      out.cancelWriting();
      throw SupportFileSystemError("Unable to write file", to);
    }
  }
  // `read` returns an empty chunk at the end of the file and on an error alike. Without this check
  // a copy cut short would be committed over the target.
  if (source.error() != QFileDevice::NoError) {
    out.cancelWriting();
    throw SupportFileSystemError("Unable to read file", from);
  }
  if (!out.commit()) throw SupportFileSystemError("Unable to write file", to);
}

QCoro::Task<bool> saveSupportFileAs(std::string file, std::string suggestedName, SaveDialog dialog) {
  if (!dialog) co_return false;
  std::optional<std::string> chosen = co_await dialog(safeAttachmentFileName(suggestedName));
  if (!chosen || chosen->empty()) co_return false;
  // Choosing the file itself counts as saved and copies nothing. The canonical path resolves links
  // and is empty for a file that does not exist yet, so the empty case must not count as equal.
  const QString a = QFileInfo(QString::fromStdString(*chosen)).canonicalFilePath();
  const QString b = QFileInfo(QString::fromStdString(file)).canonicalFilePath();
  if (!a.isEmpty() && a == b) co_return true;
  replaceFileWithCopy(file, *chosen);
  co_return true;
}

QCoro::Task<void> openSupportFile(std::string file, DesktopOpener opener) {
  // The check comes before the opener is called, so a blocked file never reaches the desktop. A
  // missing opener and one that refuses end in the same error.
  if (isBlockedForOpen(file)) throw SupportOpenBlockedError();
  if (!opener || !opener(QUrl::fromLocalFile(QString::fromStdString(file)))) {
    throw SupportFileSystemError("Unable to open file", file);
  }
  co_return;
}

QCoro::Task<void> shareSupportFile(std::string file, accountpages::ShareSheet& sheet) {
  sheet.shareFile(file, "");
  co_return;
}

}  // namespace zup::pannel::support
