/*
 * Unpacks an update package, a ZIP archive, into an emptied staging directory. Entry names are
 * read twice: StoredNames parses the raw central directory, while libzip supplies the decoded name
 * and the contents. Both forms must pass EnclosedName before extract_package builds a target path,
 * and the two are paired by index, so their counts have to agree first. The first error ends the
 * run and leaves earlier entries in staging; the next call clears them before it starts.
 */
#include "updater/src/lib/extract.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "updater/src/lib/common.h"
#include "updater/src/lib/manifest.h"

namespace zup::updater {
namespace {

constexpr size_t kCopyBlock = 8192;

// The text is copied before zip_error_fini, which frees the storage zip_error_strerror may have
// returned.
std::string ZipErrorText(int code) {
  if (code == ZIP_ER_CRC) return "Invalid checksum";
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// ZIP numbers are little-endian and may start at odd offsets, so they are put together byte by
// byte. The bytes 50 4b 05 06 give U16 values 0x4b50 and 0x0605, and U32 makes 0x06054b50 of them.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
uint64_t U64(const uint8_t* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

// Fills the whole buffer or fails; reaching the end of the file early is a failure. pread leaves
// the file offset alone, which matters because libzip reads through a duplicate descriptor that
// shares it.
bool ReadAt(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// The entry names exactly as the central directory stores them. The ZIP reader turns a NUL
// inside a name into a blank, which would hide a name that the enclosed-name rule refuses.
std::optional<std::vector<std::string>> StoredNames(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The end record takes 22 bytes plus a comment of up to 65535, so it must start within this
  // tail.
  uint64_t tail = std::min<uint64_t>(size, 22 + 65535);
  std::vector<uint8_t> buf(tail);
  if (!ReadAt(fd, buf.data(), tail, size - tail)) return std::nullopt;
  size_t eocd = SIZE_MAX;
  // Searches backwards; the first position tested is tail - 22, the last where a record fits. The
  // comment length at offset 20 must also fit in the tail, which rejects signature bytes that turn
  // up by chance too near the end.
  for (size_t i = tail - 22 + 1; i-- > 0;) {
    if (U32(&buf[i]) == 0x06054b50 && i + 22 + U16(&buf[i + 20]) <= tail) {
      eocd = i;
      break;
    }
  }
  if (eocd == SIZE_MAX) return std::nullopt;
  uint64_t entries = U16(&buf[eocd + 10]);
  uint64_t cd_size = U32(&buf[eocd + 12]);
  uint64_t cd_offset = U32(&buf[eocd + 16]);
  // A field filled with ones means the real value is in the ZIP64 record. Its 20-byte locator sits
  // directly before the end record and holds the record's position at offset 8.
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    uint64_t eocd_pos = size - tail + eocd;
    uint8_t loc[20], rec[56];
    if (eocd_pos < 20 || !ReadAt(fd, loc, 20, eocd_pos - 20) || U32(loc) != 0x07064b50) return std::nullopt;
    if (!ReadAt(fd, rec, 56, U64(loc + 8)) || U32(rec) != 0x06064b50) return std::nullopt;
    entries = U64(rec + 32);
    cd_size = U64(rec + 40);
    cd_offset = U64(rec + 48);
  }
  // Written as a subtraction because cd_offset + cd_size could overflow with 64-bit values. It
  // also limits the allocation below to the size of the file.
  if (cd_offset > size || cd_size > size - cd_offset) return std::nullopt;
  std::vector<uint8_t> cd(cd_size);
  if (!ReadAt(fd, cd.data(), cd_size, cd_offset)) return std::nullopt;
  std::vector<std::string> names;
  size_t p = 0;
  for (uint64_t i = 0; i < entries; i++) {
    // p never exceeds cd_size, so the subtraction cannot wrap. A false entry count ends here once
    // the directory runs out.
    if (cd_size - p < 46 || U32(&cd[p]) != 0x02014b50) return std::nullopt;
    // Lengths of the name, extra field and comment that follow the 46 fixed bytes. A 9-byte name
    // with neither of the others moves p on by 55.
    size_t n = U16(&cd[p + 28]), m = U16(&cd[p + 30]), k = U16(&cd[p + 32]);
    if (cd_size - p - 46 < n + m + k) return std::nullopt;
    // The explicit length keeps NUL bytes inside the name, which EnclosedName must see.
    names.emplace_back(reinterpret_cast<const char*>(&cd[p + 46]), n);
    p += 46 + n + m + k;
  }
  return names;
}

// zip_discard closes the archive without writing anything back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// Resolves the name as text, without looking at the disk, and treats both slashes as separators.
// "a/./b" gives a/b, "a/../b" gives b, and "a/../../b" is refused because the second ".." has
// nothing left to remove. Absolute names and drive prefixes such as "C:" are refused too.
std::optional<std::filesystem::path> EnclosedName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty()) return std::filesystem::path();
  if (name[0] == '/' || name[0] == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running to i == name.size() closes the last part, which has no separator after it.
  for (size_t i = 0; i <= name.size(); i++) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    std::string_view part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::filesystem::path out;
  for (auto part : parts) out /= std::filesystem::path(part);
  return out;
}

engine::Result<void> extract_package(FileSystem& fs, const Package& package, const std::filesystem::path& staging) {
  if (fs.Type(staging) != FileType::kNone) {
    if (auto r = fs.RemoveAll(staging); !r) return engine::Wrap(r.error(), "clean staging");
  }
  if (auto r = fs.CreateDirectories(staging); !r) return engine::Wrap(r.error(), "create staging");

  // zip_fdopen takes over the descriptor it is given, so it gets a duplicate and the package's own
  // stays open for StoredNames. If zip_fdopen fails, the duplicate is still ours to close.
  int fd = package.is_open() ? ::dup(package.fd()) : -1;
  if (fd < 0) return ErrnoError("open zip", package.is_open() ? errno : EBADF);
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    // errno is saved first because close may change it.
    int err = errno;
    ::close(fd);
    return ErrnoError("open zip", err);
  }
  int zerr = 0;
  zip_t* raw = zip_fdopen(fd, 0, &zerr);
  if (!raw) {
    ::close(fd);
    return engine::NewError("zip: " + ZipErrorText(zerr));
  }
  std::unique_ptr<zip_t, ZipCloser> archive(raw);
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  auto stored = StoredNames(package.fd());
  if (!stored || stored->size() != static_cast<size_t>(count))
    return engine::NewError("zip: " + ZipErrorText(ZIP_ER_INCONS));

  std::vector<char> buf(kCopyBlock);
  for (zip_int64_t i = 0; i < count; i++) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) != 0)
      return engine::NewError(std::string("zip entry: ") + zip_strerror(archive.get()));
    // Only stored and Deflate entries belong in a package; the reader could inflate more.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return engine::NewError("zip entry: " + ZipErrorText(ZIP_ER_COMPNOTSUPP));
    // Declared after archive, so each entry is closed before the archive it belongs to.
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return engine::NewError(std::string("zip entry: ") + zip_strerror(archive.get()));

    const std::string& name = (*stored)[index];
    const char* reader_name = zip_get_name(archive.get(), index, 0);
    auto rel = EnclosedName(name);
    if (!rel || !reader_name || !EnclosedName(reader_name))
      return engine::NewError("zip entry escapes root: " + EscapeControls(name));
    // The reader's name is the stored one in its proper text encoding; the check above holds
    // for both.
    auto target = staging / *EnclosedName(reader_name);
    std::string_view shown(reader_name);

    // EnclosedName drops a trailing separator, so a directory has to be recognised from the name
    // itself.
    if (shown.ends_with('/') || shown.ends_with('\\')) {
      if (auto r = fs.CreateDirectories(target); !r) return engine::Wrap(r.error(), "mkdir");
      continue;
    }
    // An archive may list a file without an entry for its directory.
    if (auto r = fs.CreateDirectories(target.parent_path()); !r) return engine::Wrap(r.error(), "mkdir");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Unix archives keep the file mode in the upper 16 bits. Mode 0755 has bits in common with
    // 0111 and makes the file executable; 0644 has none. Entries from other systems are created as
    // not executable.
    bool executable = zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) == 0 &&
                      opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
    auto out = fs.Create(target, executable);
    if (!out) return engine::Wrap(out.error(), "create");
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
      if (n < 0) {
        // libzip compares the checksum when it reaches the end of the entry, so by then the data
        // has already been written to the target.
        int code = zip_error_code_zip(zip_file_get_error(entry.get()));
        return engine::NewError("write: " + (code == ZIP_ER_CRC ? ZipErrorText(code) : zip_file_strerror(entry.get())));
      }
      if (n == 0) break;
      if (auto w = (*out)->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w)
        return engine::Wrap(w.error(), "write");
    }
  }
  return {};
}

}  // namespace zup::updater
