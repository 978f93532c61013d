// The file actions of the chat's attachment views: sizes and durations as texts, the safe
// local name of an attachment, its download into the private folder "support/<id>", Save as
// (through the save dialog, never replacing the target before the copy is whole), Open (with
// the desktop's default application, launchers and programs refused) and Share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <QUrl>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/http/http_overrides.h"
#include "client/pannel/support/support_records.h"

namespace zup::accountpages {
class ShareSheet;
}

namespace zup::pannel::support {

// "512 B", "1.5 KB", "20.0 MB", "2048.0 GB".
std::string formatAttachmentSize(std::int64_t bytes);
// "m:ss" of the whole seconds; none for none, not a number or negative.
std::optional<std::string> formatAttachmentDuration(std::optional<double> seconds);
// The nine reserved characters and the control characters as "_", blanks trimmed, "attachment"
// for nothing or dots only, at most 255 bytes keeping the extension.
std::string safeAttachmentFileName(const std::string& name);

// A file the chat refuses to hand to the desktop: its message is the text key.
class SupportOpenBlockedError : public std::runtime_error {
 public:
  SupportOpenBlockedError() : std::runtime_error("supportOpenBlocked") {}
};
// The desktop could not open the file ("Unable to open file", with the path).
class SupportFileSystemError : public std::runtime_error {
 public:
  SupportFileSystemError(const std::string& message, std::string path)
      : std::runtime_error(message), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether Open refuses the file: launchers, programs, libraries, scripts, installers and
// archives that run, by its name and by its content.
bool isBlockedForOpen(const std::string& path);

struct DownloadOptions {
  const http::HttpOverrides* overrides = nullptr;  // required
  common::Clock* clock = nullptr;                  // the process clock when none
  common::Milliseconds stall{30000};
};

// The local file of the attachment: reused when its length equals a known size, else
// downloaded through "<target>.part" (removed on failure) and renamed over the target.
QCoro::Task<std::string> downloadSupportAttachment(SupportAttachment attachment, std::string url,
                                                   std::function<void(std::int64_t, std::int64_t)> progress,
                                                   DownloadOptions options);

// The save dialog: the chosen path for the suggested name, none when cancelled.
using SaveDialog = std::function<QCoro::Task<std::optional<std::string>>(std::string suggested)>;
QCoro::Task<bool> saveSupportFileAs(std::string file, std::string suggestedName, SaveDialog dialog);
// Copies `from` over `to` through a temporary file beside it; the old file stays on failure.
void replaceFileWithCopy(const std::string& from, const std::string& to);

// The desktop's opener: false when it could not open the address.
using DesktopOpener = std::function<bool(const QUrl&)>;
QCoro::Task<void> openSupportFile(std::string file, DesktopOpener opener);
QCoro::Task<void> shareSupportFile(std::string file, accountpages::ShareSheet& sheet);

}  // namespace zup::pannel::support
