/*
 * Turns files chosen in the open dialog, or a PNG from the clipboard, into picked files and then
 * into drafts for upload, and makes the private folders for the chat's temporary files. Dialog
 * paths are filtered down to regular files, while clipboard bytes are first written to the paste
 * folder. Folders are made and checked one level at a time below a base directory. The override of
 * that base is shared state behind a mutex and has to be set before a folder is asked for.
 */
#include "client/pannel/support/support_picking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "client/pannel/support/attachment_service.h"

namespace zup::pannel::support {
namespace support_picking_detail {

std::mutex baseMutex;
std::string baseOverride;

// Takes the override first, then XDG_RUNTIME_DIR, then the cache folder. The runtime directory
// counts if it is an absolute path to a real directory of this user; a link or another owner leads
// to the cache folder instead of an error.
std::string Base() {
  {
    std::lock_guard lock(baseMutex);
    if (!baseOverride.empty()) return baseOverride;
  }
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(runtime))) {
    struct stat st {};
    if (::lstat(runtime.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      return runtime.toStdString();
    }
  }
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString() + "/zup";
}

// Creates first and accepts EEXIST, which leaves no gap between a test for existence and the
// creation. A folder found in place passes the same checks as a new one.
void MakePrivate(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw SupportStateError("The folder " + path + " cannot be made");
  }
  checkPrivateDirectory(path);
}

}  // namespace support_picking_detail

void setSupportTempBase(std::string base) {
  std::lock_guard lock(support_picking_detail::baseMutex);
  support_picking_detail::baseOverride = std::move(base);
}

void checkPrivateDirectory(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a proper directory is still refused.
  if (::lstat(path.c_str(), &st) != 0) throw SupportStateError("The folder " + path + " is missing");
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) throw SupportStateError("The folder " + path + " is not a directory");
  if (st.st_uid != ::geteuid()) throw SupportStateError("The folder " + path + " belongs to another user");
  // 077 covers the group and other bits: 0755 & 077 is 055, so the mode is tightened to 0700,
  // while 0700 gives 0 and needs no change.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    throw SupportStateError("The folder " + path + " cannot be made private");
  }
}

std::string supportFolder(const std::vector<std::string>& segments) {
  const std::string base = support_picking_detail::Base();
  // A base that could not be made shows up in the next step, since mkdir cannot create a folder
  // without its parent.
  QDir().mkpath(QString::fromStdString(base));
  std::string path = base + "/support";
  support_picking_detail::MakePrivate(path);
  for (const std::string& s : segments) {
    // A slash or ".." would reach a level that this loop has not checked. Levels made before a
    // refused segment stay in place.
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos) {
      throw SupportStateError("Not a folder name: " + s);
    }
    path += "/" + s;
    support_picking_detail::MakePrivate(path);
  }
  return path;
}

QCoro::Task<SupportPickSource> showSupportAttachSheet() { co_return SupportPickSource::file; }

QCoro::Task<bool> ensureCameraPermission() { co_return true; }

std::vector<PickedFile> pickedFilesFromPaths(const std::vector<std::string>& paths) {
  std::vector<PickedFile> out;
  for (const std::string& p : paths) {
    const QFileInfo info(QString::fromStdString(p));
    // Missing paths and directories are skipped without an error, so the result can be shorter
    // than the input.
    if (!info.exists() || !info.isFile()) continue;
    out.push_back(PickedFile{info.absoluteFilePath().toStdString(), info.fileName().toStdString(), info.size()});
  }
  return out;
}

QCoro::Task<std::vector<PickedFile>> pickSupportAttachments(SupportPickSource source, OpenFilesDialog dialog) {
  if (source != SupportPickSource::file) {
    throw SupportStateError(toString(source) + " is not available on this platform");
  }
  if (!dialog) co_return std::vector<PickedFile>{};
  std::vector<std::string> paths = co_await dialog();
  co_return pickedFilesFromPaths(paths);
}

// Exceptions, including those from supportFolder, end as none, so a caller cannot tell an empty
// clipboard from a failed write.
std::optional<PickedFile> readClipboardImage(const ClipboardPng& clipboard, common::Clock* clock) {
  try {
    if (!clipboard) return std::nullopt;
    std::optional<QByteArray> png = clipboard();
    if (!png || png->isEmpty()) return std::nullopt;
    const std::string folder = supportFolder({"paste"});
    common::Clock& c = clock != nullptr ? *clock : common::processClock();
    const std::string name = "paste-" + std::to_string(c.now().millisecondsSinceEpoch()) + ".png";
    const std::string path = folder + "/" + name;
    // O_NOFOLLOW makes the open fail if the final name is a link, so the image is not written
    // through it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    qsizetype written = 0;
    // write may take fewer bytes than asked, so the loop goes on from what was written. Zero
    // counts as failure, otherwise the loop could spin forever.
    while (written < png->size()) {
      const ssize_t n = ::write(fd, png->constData() + written, static_cast<size_t>(png->size() - written));
      if (n <= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return std::nullopt;
      }
      written += n;
    }
    const bool synced = ::fsync(fd) == 0;
    // The file is closed whether or not the flush worked, and either failure gives none.
    if (::close(fd) != 0 || !synced) return std::nullopt;
    return PickedFile{path, name, static_cast<std::int64_t>(png->size())};
  } catch (...) {
    return std::nullopt;
  }
}

// The counter is shared by the whole process, so two drafts made in the same microsecond still get
// different ids. The generator is not safe to use from several threads at once, hence the mutex
// around the draw.
PendingAttachmentPtr toPending(const PickedFile& file, common::Clock* clock) {
  static std::atomic<std::uint64_t> counter{0};
  static std::mutex randomMutex;
  static std::mt19937 random{std::random_device{}()};
  std::uint32_t draw = 0;
  {
    std::lock_guard lock(randomMutex);
    draw = static_cast<std::uint32_t>(random());
  }
  common::Clock& c = clock != nullptr ? *clock : common::processClock();
  auto a = std::make_shared<PendingAttachment>();
  a->id = "att-" + std::to_string(c.now().microsecondsSinceEpoch()) + "-" + std::to_string(++counter) + "-" +
          std::to_string(draw);
  a->path = file.path;
  a->name = file.name;
  a->mimeType = resolveUploadMime(file.name);
  return a;
}

}  // namespace zup::pannel::support
