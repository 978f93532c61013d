/*
 * Turns a package path into an open, private copy whose bytes have passed the signature check.
 * Both entry points trim the release key and stop when nothing is left, then copy and hash the
 * file in one pass, check the signature over the digest and rewind the copy. Only one of them also
 * compares the digest with a text from the caller. Descriptors travel inside Package, so an early
 * return closes them.
 */
#include "updater/src/lib/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "updater/src/lib/json.h"
#include "updater/src/lib/common.h"
#include "updater/src/lib/manifest.h"

namespace zup::updater {
namespace {

constexpr size_t kHashBlock = 65536;

// An unnamed file only this process can reach, for the private copy of the package. It is
// made beside the package (same disk, room for it) and else in the temporary folder.
engine::Result<int> OpenPrivateFile(const std::filesystem::path& near) {
  // A bare file name such as "pkg.zip" has no parent path, so only the temporary folder is tried
  // for it.
  std::vector<std::filesystem::path> dirs;
  if (near.has_parent_path()) dirs.push_back(near.parent_path());
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) dirs.push_back(tmp);
  // Reported when the list of folders is empty and no call has set an error.
  int last = ENOENT;
  for (const auto& dir : dirs) {
    // Not every file system supports O_TMPFILE, hence the named file below, which is unlinked at
    // once and lives on until its descriptor is closed.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    last = errno;
    std::string name = (dir / ".zup-package-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
    last = errno;
  }
  return ErrnoError("", last);
}

// One write may take less than asked: if 40000 of 65536 bytes go out, the next round offers the
// remaining 25536 from where it stopped.
engine::Result<void> WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Hashes the file while copying it into `copy_fd`, so the copy holds exactly the hashed bytes.
engine::Result<std::array<uint8_t, 32>> HashAndCopy(int fd, int copy_fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return engine::NewError("read zip: sha256 unavailable");
  std::vector<uint8_t> buf(kHashBlock);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read zip", errno);
    }
    if (r == 0) break;
    // The digest and the copy both take exactly r bytes, so a short read brings in nothing left
    // over from the round before.
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(r));
    if (auto w = WriteAll(copy_fd, buf.data(), static_cast<size_t>(r)); !w) return engine::Wrap(w.error(), "copy zip");
  }
  std::array<uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

std::string Hex(const std::array<uint8_t, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    // High half first, so byte 0xA7 becomes "a7" and 32 bytes give 64 digits.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, whatever the locale: 'F' is 70 - 65 + 97 = 102, 'f'.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The old descriptor is closed before the new one is taken over, and the source is set to -1 so
// that one object alone closes it. Without the self-check, an object assigned to itself would lose
// its file.
Package& Package::operator=(Package&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Package::~Package() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The private copy of the package and its digest; the signature is checked by the callers.
engine::Result<std::pair<Package, std::array<uint8_t, 32>>> CopyAndHash(const std::filesystem::path& package_path) {
  int fd = ::open(package_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open zip", errno);
  Package source(fd);
  auto copy_fd = OpenPrivateFile(package_path);
  if (!copy_fd) return engine::Wrap(copy_fd.error(), "copy zip");
  Package copy(*copy_fd);
  auto digest = HashAndCopy(source.fd(), copy.fd());
  if (!digest) return digest.error();
  return std::make_pair(std::move(copy), *digest);
}

}  // namespace

engine::Result<Package> verify_package(const std::filesystem::path& package_path, std::string_view package_sha256,
                                       std::string_view signature, std::string_view release_key) {
  std::string key_text = TrimSpace(release_key);
  if (key_text.empty()) return engine::NewError("release public key not embedded (fail-closed)");

  auto copied = CopyAndHash(package_path);
  if (!copied) return copied.error();
  auto& [copy, digest] = *copied;
  // The caller's text is not trimmed, so a trailing blank makes the lengths differ and fails.
  if (!EqualIgnoringCase(Hex(digest), package_sha256)) return engine::NewError("sha256 mismatch");

  // The signature covers the 32 raw digest bytes, not their hex text.
  if (auto checked = verify_digest_signature(digest, signature, key_text); !checked) return checked.error();

  // Copying left the offset at the end, where a reader would find no data.
  if (::lseek(copy.fd(), 0, SEEK_SET) < 0) return ErrnoError("read zip", errno);
  // The name refers into the result above and Package cannot be copied, so the move must be
  // spelled out.
  return std::move(copy);
}

engine::Result<Package> verify_package_signature(const std::filesystem::path& package_path, std::string_view signature,
                                                 std::string_view release_key) {
  std::string key_text = TrimSpace(release_key);
  if (key_text.empty()) return engine::NewError("release public key not embedded (fail-closed)");

  auto copied = CopyAndHash(package_path);
  if (!copied) return copied.error();
  auto& [copy, digest] = *copied;
  if (auto checked = verify_digest_signature(digest, signature, key_text); !checked) return checked.error();

  if (::lseek(copy.fd(), 0, SEEK_SET) < 0) return ErrnoError("read zip", errno);
  return std::move(copy);
}

std::optional<uint64_t> read_package_build(FileSystem& fs, const std::filesystem::path& staging) {
  auto text = fs.ReadFile(staging / "ZUP_BUILD");
  // A missing file, invalid UTF-8 and text that is no build number all end as nullopt.
  if (!text || !IsValidUtf8(*text)) return std::nullopt;
  return ParseBuildNumber(*text);
}

}  // namespace zup::updater
