/*
 * Reads single members out of a 7z archive through libarchive. OpenAt walks the headers from the
 * start until the wanted member is current, then hands the still open archive to a file object,
 * which streams the data and frees the archive on Close or destruction. MakeBundleFile wraps this
 * in a callable that repeats the whole walk on each call.
 */
#include "core/engine/rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include "core/engine/constant/path/path.h"

namespace engine::rules::bundle {
namespace {

// libarchive may have no message, hence the fallback. The text belongs to the archive, so it must
// be copied before archive_read_free.
Error ArchiveError(::archive* a, std::string_view fallback) {
  const char* s = a ? archive_error_string(a) : nullptr;
  return NewError(s ? std::string(s) : std::string(fallback));
}

// Members are read in pieces of this size, so a recorded size is never trusted for
// allocation.
constexpr size_t kReadChunk = 65536;

}  // namespace

file::~file() { (void)Close(); }

Result<std::string> file::ReadAll() {
  // Close sets the archive pointer to null, so reading must stop here.
  if (closed_) return ErrClosedPipe;
  std::string out;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    la_ssize_t n = archive_read_data(closer, buf.data(), buf.size());
    if (n < 0) return Errorf("read %s: %w", name_, ArchiveError(closer, "read error"));
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

Result<void> file::Close() {
  if (closed_) return Ok();
  // Set before the work, so a failed close is not repeated by the destructor and the archive is
  // freed once.
  closed_ = true;
  // The member has no handle of its own: skipping its rest is its close.
  Error member, arch;
  if (archive_read_data_skip(closer) != ARCHIVE_OK) member = Errorf("close %s: %w", name_, ArchiveError(closer, "skip"));
  if (archive_read_free(closer) != ARCHIVE_OK) arch = NewError("close bundle file error");
  closer = nullptr;
  return Join({member, arch}) ? Result<void>(Join({member, arch})) : Ok();
}

Result<std::unique_ptr<file>> OpenAt(const std::string& archive_path, const std::string& path_in_bundle) {
  ::archive* a = archive_read_new();
  if (!a) return Errorf("open bundle file error: %w", NewError("out of memory"));
  archive_read_support_format_7zip(a);
  archive_read_support_filter_all(a);
  if (archive_read_open_filename(a, archive_path.c_str(), 10240) != ARCHIVE_OK) {
    Error e = Errorf("open bundle file error: %w", Errorf("open %s: %s", archive_path,
                                                           ArchiveError(a, "cannot open").Message()));
    archive_read_free(a);
    return e;
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still yields a usable entry; other codes end the search.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      Error e = Errorf("open path in bundle file error: %w", ArchiveError(a, "corrupt archive"));
      archive_read_free(a);
      return e;
    }
    const char* name = archive_entry_pathname(entry);
    // Directories and links with the same path are passed over. With duplicate names the first
    // regular file wins.
    if (!name || path_in_bundle != name || archive_entry_filetype(entry) != AE_IFREG) continue;
    SystemTime mtime{};
    if (archive_entry_mtime_is_set(entry)) {
      mtime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
          std::chrono::seconds(archive_entry_mtime(entry)) + std::chrono::nanoseconds(archive_entry_mtime_nsec(entry))));
    }
    // -1 stands for a size the archive does not record.
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    // Ownership of the archive moves to the file here, so this path does not free it.
    return std::make_unique<file>(a, path_in_bundle, size, mtime);
  }
  archive_read_free(a);
  return Errorf("open path in bundle file error: %w", Errorf("open %s: file does not exist", path_in_bundle));
}

Result<std::unique_ptr<file>> Open(const std::string& path_in_bundle) {
  return OpenAt(constant::Path().BundleMRS(), path_in_bundle);
}

adapter::provider::BundleFile MakeBundleFile(const std::string& path_in_bundle) {
  // A null function tells the caller that there is no bundle source.
  if (path_in_bundle.empty()) return nullptr;
  return [path_in_bundle]() -> Result<std::unique_ptr<adapter::provider::BundleMember>> {
    auto f = Open(path_in_bundle);
    if (!f) return f.error();
    return std::unique_ptr<adapter::provider::BundleMember>(std::move(*f));
  };
}

}  // namespace engine::rules::bundle
