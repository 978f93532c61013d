/*
 * Downloads a dashboard archive and installs it into the external UI folder, and unpacks the
 * single-file packages of the self-update. An install runs under the updater's mutex: fetch with a
 * size limit, unpack into a temporary folder, empty the dashboard folder, then move the new files
 * in. Unpacking comes before emptying, so a broken archive leaves the installed dashboard alone.
 * Entry names and modes come from the archive and are not taken as given: names are checked
 * against the destination or cut to their last element, and links are not made. The process-wide
 * updater sits in a slot behind its own mutex.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/engine/common/errors/gofmt.h"
#include "core/engine/constant/path/filepath.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/hub/route/updaters.h"
#include "core/engine/log/log.h"

namespace engine::hub::route {

namespace ui_updater_detail {

namespace fs = std::filesystem;
namespace fp = constant::filepath;

// Bytes one archive may unpack to: a small download must not fill the disk.
constexpr uint64_t kExtractLimit = 512ull << 20;
constexpr auto kDownloadTimeout = std::chrono::seconds(90);

using updaters_internal::Errno;
using updaters_internal::WriteAll;

Error PathError(std::string_view op, const std::string& path, std::error_code ec) {
  return SysError(std::string(op) + " " + path, ec);
}

// Archive modes are never taken as they are: executables 0755, everything else 0644.
mode_t FileMode(unsigned mode) { return (mode & 0111) ? 0755 : 0644; }

Result<void> MakeParents(const std::string& target) {
  std::error_code ec;
  fs::path parent = fs::path(target).parent_path();
  fs::create_directories(parent, ec);
  if (ec) return PathError("mkdir", parent.string(), ec);
  return Ok();
}

// Writes one entry's content through read(chunk) until it gives 0; never through a link.
template <class ReadFn>
Result<void> WriteEntry(const std::string& target, unsigned mode, uint64_t& budget, ReadFn read) {
  // An archive may list a file without listing its folder first, so the parents are made here.
  if (Result<void> p = MakeParents(target); !p) return p;
  // O_NOFOLLOW refuses a link as the last path element. O_TRUNC lets a later entry of the same
  // name replace an earlier one.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FileMode(mode));
  if (fd < 0) return Errno("open " + target, errno);
  std::vector<char> buf(64 * 1024);
  Result<void> result = Ok();
  for (;;) {
    Result<int64_t> n = read(buf.data(), buf.size());
    if (!n) {
      result = n.error();
      break;
    }
    if (*n == 0) break;
    // Checked before the subtraction, because the budget is unsigned and would wrap around. It is
    // passed by reference and shared by all entries of an archive, so many small files are bounded
    // like one large file. The chunk that goes over it is not written.
    if (static_cast<uint64_t>(*n) > budget) {
      result = Errorf("archive expands beyond %d bytes", kExtractLimit);
      break;
    }
    budget -= static_cast<uint64_t>(*n);
    if (Result<void> w = WriteAll(fd, buf.data(), static_cast<size_t>(*n)); !w) {
      result = w;
      break;
    }
  }
  // A delayed write error can show up at close, so it counts as a failure, but it does not replace
  // an earlier error.
  if (::close(fd) != 0 && result) result = Errno("close " + target, errno);
  return result;
}

// Unpacks a ZIP held in memory, entry by entry, and stops at the first bad one. Files already
// written stay behind; InstallArchive's caller removes the temporary folder they are in.
Result<void> unzip(std::string_view data, const std::string& dest) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free the buffer. It reads from `data` in place, so the bytes must
  // outlive the archive handle.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &zerr);
  if (!src) {
    Error e = NewError(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!z) {
    // libzip takes over the source only when the open succeeds; after a failure it still has to be
    // freed here.
    zip_source_free(src);
    Error e = NewError(std::string("zip: ") + zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  zip_error_fini(&zerr);
  // zip_discard closes the archive without trying to write anything back, on every return below.
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(z, [](zip_t* a) { zip_discard(a); });
  uint64_t budget = kExtractLimit;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; i++) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) return NewError(std::string("zip: ") + zip_strerror(z));
    const std::string name = raw;
    const std::string target = fp::Join({dest, name}, fp::Flavor::kPosix);
    // The joined path is checked, not the raw name, since the joined path is what will be opened.
    // One bad name fails the whole archive.
    if (!inDest(target, dest)) return Errorf("invalid file path: %s", target);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attrs);
    // For entries made on Unix the upper 16 bits of the attributes are the file mode: 0x81ED0000
    // gives 0100755, a regular file that FileMode turns into 0755. For other systems the mode is
    // 0, which means neither folder nor link, and the file gets 0644.
    const unsigned unix_mode = opsys == ZIP_OPSYS_UNIX ? (attrs >> 16) : 0;
    const bool is_dir = name.ends_with("/") || S_ISDIR(unix_mode);
    if (is_dir) {
      std::error_code ec;
      fs::create_directories(target, ec);
      continue;
    }
    // Links are passed over without an error, so an archive that holds some still installs.
    if (S_ISLNK(unix_mode)) continue;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) return NewError(std::string("zip: ") + zip_strerror(z));
    auto read = [f](char* b, size_t n) -> Result<int64_t> {
      zip_int64_t r = zip_fread(f, b, n);
      if (r < 0) return NewError(std::string("zip: ") + zip_error_strerror(zip_file_get_error(f)));
      return static_cast<int64_t>(r);
    };
    Result<void> w = WriteEntry(target, unix_mode ? unix_mode : 0644, budget, read);
    // Closed before the result is looked at, so that a failed write does not leak the entry
    // handle.
    zip_fclose(f);
    if (!w) return w;
  }
  return Ok();
}

// The tar.gz counterpart of unzip, with the same name check and the same kind of budget. A tar has
// no index, so entries are handled strictly in the order they come.
Result<void> untgz(std::string_view data, const std::string& dest) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return NewError("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive leaves the message unset for some broken gzip streams.
  auto why = [&a] {
    const char* s = archive_error_string(a.get());
    return std::string(s ? s : "read error");
  };
  // libarchive reads straight from `data` without a copy, so the bytes must stay valid until the
  // reader is freed.
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return NewError("gzip: " + why());
  uint64_t budget = kExtractLimit;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still yields a usable entry, so only harder results end the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return NewError("tar: " + why());
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    const std::string target = fp::Join({dest, name}, fp::Flavor::kPosix);
    if (!inDest(target, dest)) return Errorf("invalid file path: %s", target);
    const mode_t type = archive_entry_filetype(e);
    // Hard links come as regular entries naming another path; like every link they are
    // not made.
    if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
      auto read = [&a, &why](char* b, size_t n) -> Result<int64_t> {
        la_ssize_t r = archive_read_data(a.get(), b, n);
        if (r < 0) return NewError("tar: " + why());
        return static_cast<int64_t>(r);
      };
      if (Result<void> w = WriteEntry(target, archive_entry_perm(e), budget, read); !w) return w;
    } else if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return PathError("mkdir", target, ec);
      // Sets 0755 whatever the archive says: a folder recorded without owner write permission
      // would otherwise block the files that follow it.
      fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
    }
  }
  return Ok();
}

// Lists one folder level in a stable order. On an error the list may be partial, so callers look
// at `ec` before using it.
std::vector<fs::path> SortedEntries(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Copies one file, link or folder tree to a new place; moveDir falls back on it when a rename
// cannot cross file systems. Types are read without following links, so a link is recreated with
// its own text and not replaced by what it points to.
Result<void> copyAll(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  std::vector<fs::path> paths{src};
  // The walk starts at the entry itself; only a folder (not a link to one) has more below it.
  if (fs::is_directory(fs::symlink_status(src, ec))) {
    for (fs::recursive_directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec))
      paths.push_back(it->path());
  }
  if (ec) return PathError("walk", src.string(), ec);
  // Path order puts a folder ahead of what is inside it, so each target folder exists before its
  // files are created. The first element is the source itself and stays in front.
  std::sort(paths.begin() + 1, paths.end());
  for (const auto& p : paths) {
    // With src /t/a, the path /t/a/b/c becomes b/c and lands at dst/b/c. The source itself becomes
    // "." and maps to dst, without a trailing element.
    fs::path rel = p.lexically_relative(src);
    fs::path target = rel == "." ? dst : dst / rel;
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return PathError("lstat", p.string(), ec);
    const unsigned perms = static_cast<unsigned>(st.permissions()) & 0777;
    if (fs::is_symlink(st)) {
      fs::path link = fs::read_symlink(p, ec);
      if (!ec) fs::create_symlink(link, target, ec);
      if (ec) return PathError("symlink", target.string(), ec);
    } else if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
      if (ec) return PathError("mkdir", target.string(), ec);
      ::chmod(target.c_str(), perms & 0755);
    } else if (fs::is_regular_file(st)) {
      int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (in < 0) return Errno("open " + p.string(), errno);
      // O_EXCL makes an existing target an error, so the copy neither overwrites a file nor writes
      // through a link found there.
      int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FileMode(perms));
      if (out < 0) {
        ::close(in);
        return Errno("open " + target.string(), errno);
      }
      Result<void> r = Ok();
      std::vector<char> buf(64 * 1024);
      for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          r = PathError("Copy", target.string(), std::error_code(errno, std::generic_category()));
          break;
        }
        if (n == 0) break;
        if (Result<void> w = WriteAll(out, buf.data(), static_cast<size_t>(n)); !w) {
          r = Errorf("Copy %s: %w", target.string(), w.error());
          break;
        }
      }
      ::close(in);
      // Closing can report a write that failed late; it matters only when the copy had succeeded
      // until then.
      if (::close(out) != 0 && r) r = Errno("close " + target.string(), errno);
      if (!r) return r;
    } else {
      // Sockets, pipes and devices are refused, not skipped, so a copy reported as complete has
      // everything in it.
      return PathError("CopyFS", target.string(), std::make_error_code(std::errc::invalid_argument));
    }
  }
  return Ok();
}

// Allocated once and never destroyed, as is the slot below, so both can still be used while static
// objects are being torn down at exit.
std::mutex& DefaultMutex() {
  static auto* m = new std::mutex();
  return *m;
}
UIUpdaterPtr& DefaultSlot() {
  static auto* p = new UIUpdaterPtr(std::make_shared<UIUpdater>());
  return *p;
}

// The refusal for a dashboard folder that emptying would wreck: the home directory, a
// SAFE_PATHS root, or any folder holding one of them (and "/").
std::string RefusalFor(const std::string& folder) {
  std::error_code ec;
  // Resolves links in the part of the path that exists, so a link leading to a protected folder is
  // compared by its real location.
  const fs::path f = fs::weakly_canonical(fs::path(folder), ec).lexically_normal();
  if (ec || f.empty()) return Sprintf("external UI folder %s cannot be resolved", folder);
  std::vector<std::string> roots = constant::Path().SafePaths();
  roots.push_back(constant::Path().HomeDir());
  for (const auto& r : roots) {
    if (r.empty()) continue;
    const fs::path root = fs::weakly_canonical(fs::path(r), ec).lexically_normal();
    if (ec) continue;
    // Compares element by element, not by characters. With root /home/u/cfg, the folder /home/u
    // runs out first and is refused, while /home/u/ui differs at "ui" and is allowed, as is
    // /home/u/cf. A trailing slash leaves an empty last element, which counts as the end.
    auto [fe, re] = std::mismatch(f.begin(), f.end(), root.begin(), root.end());
    // f is root itself or one of its parents when all of f's elements lead the root's.
    bool leads = fe == f.end() || (std::next(fe) == f.end() && fe->empty());
    if (leads)
      return Sprintf("external UI folder %s holds the home directory or a safe path (%s): refusing to empty it",
                     folder, r);
  }
  return {};
}

// The order matters: everything that can go wrong in the archive shows up while `tmp` is filled,
// before the old dashboard is touched. The folder must be empty before the move, because a rename
// cannot replace a folder that has contents.
Result<void> InstallArchive(const std::string& data, const std::string& tmp, const std::string& folder) {
  log::Debugln("extractedFolder: %s", tmp);
  if (Result<void> x = extract(data, tmp); !x) return Wrap(x.error(), "can't extract compressed file");
  log::Debugln("cleanupFolder: %s", folder);
  // A folder that is not there yet is normal on a first install and is created below; other errors
  // stop the install before the move.
  if (Result<void> c = cleanup(folder); !c && !IsCode(c.error(), std::errc::no_such_file_or_directory))
    return Wrap(c.error(), "cleanup exist file error");
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    log::Infoln("dir %s does not exist, creating", folder);
    fs::create_directories(folder, ec);
    if (ec) log::Warnln("create dir %s error: %s", folder, ec.message());
  }
  log::Debugln("moveFolder from %s to %s", tmp, folder);
  if (Result<void> m = moveDir(tmp, folder); !m) return Wrap(m.error(), "move UI folder failed");
  return Ok();
}

}  // namespace ui_updater_detail

std::string_view ToString(compressionType t) {
  switch (t) {
    case compressionType::zip: return "zip";
    case compressionType::targz: return "tar.gz";
    default: return "unknown";
  }
}

// Goes by the leading bytes alone. ZIP needs its local file header mark, so a ZIP without entries,
// which starts differently, is unknown. For gzip two bytes decide, though at least four must be
// present.
compressionType detectCompressionType(std::string_view d) {
  if (d.size() >= 4 && d[0] == 'P' && d[1] == 'K' && d[2] == 0x03 && d[3] == 0x04) return compressionType::zip;
  if (d.size() >= 4 && static_cast<uint8_t>(d[0]) == 0x1F && static_cast<uint8_t>(d[1]) == 0x8B)
    return compressionType::targz;
  return compressionType::unknown;
}

// The content picks the unpacker; the download's address and name play no part. Data of an unknown
// kind fails before anything is written.
Result<void> extract(std::string_view data, const std::string& dest) {
  compressionType t = detectCompressionType(data);
  log::Debugln("compression Type: %s", ToString(t));
  switch (t) {
    case compressionType::zip: return ui_updater_detail::unzip(data, dest);
    case compressionType::targz: return ui_updater_detail::untgz(data, dest);
    default: return NewError("unknown or unsupported file type");
  }
}

// Tells whether a path stays below `dest`, by its text alone: the file system is not asked, so
// links are not seen. With dest /d, /d/a/b gives a/b and passes, while /x gives ../x and fails.
// Both unpackers call this before they create anything.
bool inDest(const std::string& target, const std::string& dest) {
  namespace fp = constant::filepath;
  Result<std::string> rel = fp::Rel(dest, target, fp::Flavor::kPosix);
  if (!rel) return false;
  const std::string& r = *rel;
  // A colon is refused anywhere, since on Windows it can introduce a drive or an alternate data
  // stream.
  if (r.empty() || r.front() == '/' || r.front() == '\\' || r.find(':') != std::string::npos) return false;
  // Every element is checked by both platforms' rules, so an archive made for the other
  // platform cannot climb out or name a device either.
  if (!fp::IsLocal(r, fp::Flavor::kPosix) || !fp::IsLocal(r, fp::Flavor::kWindows)) return false;
  std::string_view rest = r;
  // Splits at both separators. To POSIX "a\\nul" is one plain name, but on Windows its second
  // element names a device.
  while (!rest.empty()) {
    size_t sep = rest.find_first_of("/\\");
    std::string_view elem = rest.substr(0, sep);
    if (fp::IsReservedName(elem)) return false;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  // Cleaning by Windows rules resolves "..", including those between backslashes: a\..\..\x
  // becomes ..\x and is refused, though POSIX sees a single file name there.
  const std::string cleaned = fp::Clean(r, fp::Flavor::kWindows);
  return !(cleaned == ".." || cleaned.starts_with("..\\"));
}

// Empties the folder but keeps the folder itself. Links inside are removed, not followed. It stops
// at the first failure, and a missing folder is reported as an error that InstallArchive lets
// pass.
Result<void> cleanup(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto entries = ui_updater_detail::SortedEntries(dir, ec);
  if (ec) return ui_updater_detail::PathError("open", dir, ec);
  for (const auto& e : entries) {
    fs::remove_all(e, ec);
    if (ec) return ui_updater_detail::PathError("remove", e.string(), ec);
  }
  return Ok();
}

// Moves the contents of `src` into `dst`, which must already exist and be empty of folders with
// the same names. Entries go one at a time, so a failure can leave some of them moved.
Result<void> moveDir(const std::string& src, const std::string& dst) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = src;
  auto entries = ui_updater_detail::SortedEntries(root, ec);
  if (ec) return ui_updater_detail::PathError("open", src, ec);
  // Many archives wrap everything in one folder. With only tmp/site in the folder, its contents
  // are moved, so tmp/site/index.html ends up as dst/index.html. A link to a folder does not count
  // as such a wrapper.
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries.front(), ec))) {
    root = entries.front();
    log::Debugln("match the singleRoot: %s", root.string());
    entries = ui_updater_detail::SortedEntries(root, ec);
    if (ec) return ui_updater_detail::PathError("open", root.string(), ec);
  }
  for (const auto& e : entries) {
    const fs::path to = fs::path(dst) / e.filename();
    if (::rename(e.c_str(), to.c_str()) == 0) continue;
    int err = errno;
    // EXDEV means the temporary folder and the dashboard are on different file systems, where a
    // rename is impossible and a copy is needed. Other errors are final.
    if (err != EXDEV) return updaters_internal::Errno("rename " + e.string() + " " + to.string(), err);
    Result<void> copied = ui_updater_detail::copyAll(e, to);
    fs::remove_all(e, ec);
    if (!copied) return copied;
  }
  return Ok();
}

// Works out the folder and whether a download may start by itself. With nothing set, it is "ui"
// under the home directory without automatic download; a name alone gives ui/<name> and turns it
// on, as does a folder of one's own.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string externalUI, std::string externalUIURL, std::string externalUIName) {
  namespace fp = constant::filepath;
  std::string path;
  bool auto_download = false;
  if (!externalUI.empty()) {
    path = constant::Path().Resolve(externalUI);
    auto_download = true;
  } else {
    path = constant::Path().HomeDir() + "/ui";
  }
  if (!externalUIName.empty()) {
    path = fp::Clean(path + "/" + externalUIName, fp::Flavor::kPosix);
    auto_download = true;
  }
  // Judged on the final path, since the name can change where it leads, and before `path` is moved
  // away below. A refusal does not stop the construction; it is kept and returned by the download.
  std::string refusal = ui_updater_detail::RefusalFor(path);
  return std::make_shared<UIUpdater>(std::move(externalUIURL), std::move(path), auto_download, std::move(refusal));
}

// Hands out a shared pointer copied under the lock, so a caller's updater stays alive even if the
// default is replaced meanwhile.
UIUpdaterPtr DefaultUiUpdater() {
  std::lock_guard l(ui_updater_detail::DefaultMutex());
  return ui_updater_detail::DefaultSlot();
}

void SetDefaultUiUpdater(UIUpdaterPtr u) {
  std::lock_guard l(ui_updater_detail::DefaultMutex());
  // Null is turned into a default-built updater, so the slot always holds an object.
  ui_updater_detail::DefaultSlot() = u ? std::move(u) : std::make_shared<UIUpdater>();
}

awaitable<void> UIUpdater::AutoDownloadUI() {
  AsyncMutex::Guard guard = co_await mutex_.Lock();
  if (!autoDownloadUI) co_return;
  // A folder with any entry counts as an installed UI. A missing, unreadable or empty one does
  // not, and leads to a download. The path is captured by copy because the check runs through
  // RunBlocking.
  auto has_entry = [dir = externalUIPath] {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    return !ec && it != std::filesystem::directory_iterator();
  };
  bool exists = co_await RunBlocking(has_entry);
  if (exists) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  // Calls the inner downloadUI because the mutex is already held here. There is no result to
  // return, so a failure is only logged.
  Result<void> r = co_await downloadUI();
  if (!r) log::Errorln("Error downloading UI: %s", r.error().Message());
}

awaitable<Result<void>> UIUpdater::DownloadUI() {
  AsyncMutex::Guard guard = co_await mutex_.Lock();
  co_return co_await downloadUI();
}

// Must be called with mutex_ held, as both callers do. A refused folder is reported first, before
// anything is fetched.
awaitable<Result<void>> UIUpdater::downloadUI() {
  if (!refusal_.empty()) co_return NewError(refusal_);
  // This limit covers the compressed download; what it unpacks to is bounded separately by
  // kExtractLimit.
  Result<std::string> data = co_await FetchBounded(externalUIURL, ui_updater_detail::kDownloadTimeout,
                                                   static_cast<int64_t>(kUIArchiveLimit), false);
  if (!data) co_return Wrap(data.error(), "can't download file");
  const std::string tmp = constant::Path().Resolve("downloadUI.tmp");
  auto install = [tmp, folder = externalUIPath, bytes = std::move(*data)]() -> Result<void> {
    std::error_code ec;
    // The folder has a fixed name, so a run that was cut short may have left files in it. Without
    // this they would be moved into the dashboard with the new ones. It is removed again
    // afterwards, whether the install worked or not.
    std::filesystem::remove_all(tmp, ec);
    Result<void> r = ui_updater_detail::InstallArchive(bytes, tmp, folder);
    std::filesystem::remove_all(tmp, ec);
    return r;
  };
  co_return co_await RunBlocking(install);
}

// The big-endian gzip member of a package, through zlib: the file name recorded in the
// header (reduced to its last element), else the package's name without ".gz".
Result<std::string> gzFileUnpack(int package_fd, const std::string& package_name, const std::string& update_dir,
                                 unsigned mode) {
  // The duplicate can be closed without closing the caller's descriptor, but both share one file
  // position, so the rewind moves the caller's too.
  int fd = ::dup(package_fd);
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    if (fd >= 0) ::close(fd);
    return Wrap(updaters_internal::Errno("open", errno), "os.Open()");
  }
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only the gzip format and check its trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    ::close(fd);
    return NewError("gzip.NewReader(): zlib init failed");
  }
  gz_header head{};
  std::vector<Bytef> name_buf(1024);
  head.name = name_buf.data();
  // zlib leaves out the closing zero when a name does not fit. Offering 1023 of the 1024 zeroed
  // bytes keeps the last one zero, so the name always ends.
  head.name_max = static_cast<uInt>(name_buf.size() - 1);
  inflateGetHeader(&zs, &head);
  std::vector<Bytef> in(64 * 1024), out(64 * 1024);
  // Stays -1 until the header has been read and the output opened; the error texts use this to
  // tell a bad header from bad content.
  int out_fd = -1;
  std::string target;
  Result<void> result = Ok();
  bool done = false;
  while (!done && result) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Wrap(updaters_internal::Errno("read", errno), "io.Copy()");
      break;
    }
    // The file ended before zlib saw the end of the stream, so the package is cut short.
    if (n == 0) {
      result = out_fd < 0 ? Result<void>(NewError("gzip.NewReader(): unexpected EOF"))
                          : Result<void>(NewError("io.Copy(): unexpected EOF"));
      break;
    }
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0 && result) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        result = NewError(std::string(out_fd < 0 ? "gzip.NewReader(): " : "io.Copy(): ") + (zs.msg ? zs.msg : "invalid data"));
        break;
      }
      // `done` stays 0 while the header is incomplete, which may take several reads. No content is
      // produced before that, so opening the file here, ahead of the write below, loses nothing.
      if (out_fd < 0 && head.done != 0) {
        std::string name(reinterpret_cast<const char*>(name_buf.data()));
        if (head.done < 0) name.clear();
        // Only the last element is kept, by either separator, so the recorded name cannot lead out
        // of update_dir: "../a\\b" becomes "b".
        size_t sep = name.find_last_of("/\\");
        if (sep != std::string::npos) name = name.substr(sep + 1);
        if (name.empty()) {
          // Without a recorded name the package's own is used: "dir/p.gz" gives "p".
          name = std::filesystem::path(package_name).filename().string();
          if (name.ends_with(".gz")) name.resize(name.size() - 3);
        }
        if (name.empty() || name == "." || name == "..") {
          result = NewError("gzip: invalid file name");
          break;
        }
        target = (std::filesystem::path(update_dir) / name).string();
        out_fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
        if (out_fd < 0) {
          result = Errorf("os.OpenFile(%s): %w", target, updaters_internal::Errno("open " + target, errno));
          break;
        }
      }
      size_t have = out.size() - zs.avail_out;
      if (have > 0 && out_fd >= 0) {
        if (Result<void> w = updaters_internal::WriteAll(out_fd, reinterpret_cast<const char*>(out.data()), have); !w)
          result = Wrap(w.error(), "io.Copy()");
      }
      // Reached only after zlib has matched the checksum and length. Anything after this first
      // member is ignored.
      if (rc == Z_STREAM_END) {
        done = true;
        break;
      }
      // This code only says that no progress was possible. With the input used up, the outer loop
      // reads more.
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
  }
  inflateEnd(&zs);
  ::close(fd);
  if (out_fd >= 0 && ::close(out_fd) != 0 && result) result = updaters_internal::Errno("close " + target, errno);
  if (!result) return result.error();
  return target;
}

// Unpacks only the first entry of the package, directly into update_dir, and returns the path
// written. The folders in the entry's name are dropped, and the mode is the caller's, not the
// archive's.
Result<std::string> zipFileUnpack(int package_fd, const std::string& update_dir, unsigned mode) {
  int fd = ::dup(package_fd);
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    if (fd >= 0) ::close(fd);
    return Wrap(updaters_internal::Errno("open", errno), "zip.OpenReader()");
  }
  int zerr = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &zerr);
  // On success libzip owns the duplicate and closes it with the archive; on failure it is still
  // ours to close.
  if (!z) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err = Wrap(NewError(std::string("zip: ") + zip_error_strerror(&e)), "zip.OpenReader()");
    zip_error_fini(&e);
    return err;
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(z, [](zip_t* a) { zip_discard(a); });
  if (zip_get_num_entries(z, 0) <= 0) return NewError("no files in the zip archive");
  const char* raw = zip_get_name(z, 0, ZIP_FL_ENC_GUESS);
  if (!raw) return Wrap(NewError(std::string("zip: ") + zip_strerror(z)), "zip file Open()");
  std::string name = raw;
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  zip_file_get_external_attributes(z, 0, 0, &opsys, &attrs);
  const bool is_dir = name.ends_with("/") || name.ends_with("\\") || (opsys == ZIP_OPSYS_UNIX && S_ISDIR(attrs >> 16));
  zip_file_t* f = zip_fopen_index(z, 0, 0);
  if (!f) return Wrap(NewError(std::string("zip: ") + zip_strerror(z)), "zip file Open()");
  // Declared after the archive so that it is destroyed first: the entry has to be closed while its
  // archive is still open.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(f, zip_fclose);
  size_t sep = name.find_last_of("/\\");
  std::string base = sep == std::string::npos ? name : name.substr(sep + 1);
  // Tested before the base name, because "dir/" leaves an empty base and would otherwise be
  // reported as an invalid name.
  if (is_dir) return NewError("the target file is a directory");
  if (base.empty() || base == "." || base == "..") return NewError("zip: invalid file name");
  const std::string target = (std::filesystem::path(update_dir) / base).string();
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) return Wrap(updaters_internal::Errno("open " + target, errno), "os.OpenFile()");
  std::vector<char> buf(64 * 1024);
  Result<void> result = Ok();
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      result = Wrap(NewError(std::string("zip: ") + zip_error_strerror(zip_file_get_error(f))), "io.Copy()");
      break;
    }
    if (n == 0) break;
    if (Result<void> w = updaters_internal::WriteAll(out, buf.data(), static_cast<size_t>(n)); !w) {
      result = Wrap(w.error(), "io.Copy()");
      break;
    }
  }
  if (::close(out) != 0 && result) result = updaters_internal::Errno("close " + target, errno);
  if (!result) return result.error();
  return target;
}

}  // namespace engine::hub::route
