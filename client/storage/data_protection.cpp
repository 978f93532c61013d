/*
 * Seals text with AES-256-GCM and opens it again, with the key held in a file that is made on
 * demand. Both directions fetch the key through one method, which reads the file anew on each
 * call, and they differ in what a missing file means. The sealed bytes are laid out as marker,
 * nonce, ciphertext and tag, and sealing and opening derive the same offsets from the size
 * constants. Key file and cipher failures are raised as ProtectedDataError.
 */
#include "client/storage/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "client/storage/atomic_file.h"

namespace zup::storage {

namespace {

// These four values define the stored layout, so changing one makes existing values unreadable.
// The shortest sealed form, that of an empty text, has 4 + 12 + 16 = 32 bytes.
constexpr std::string_view kMarker = "ZDP1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Lets the context be released on the paths that throw as well.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Decoding is strict: by default Qt skips characters outside the alphabet, and ordinary text could
// then pass for Base64.
std::optional<std::string> DecodeBase64(std::string_view text) {
  auto result = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                               QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return result.decoded.toStdString();
}

std::string EncodeBase64(std::string_view bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::string SystemText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads the key file, refusing one that others may read or that is not the user's.
std::optional<std::string> ReadKey(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Only ENOENT
  // is reported as "no key", since that answer lets the caller create one; other errors throw.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ProtectedDataError(SystemText("open key file", path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw ProtectedDataError(SystemText("stat key file", path));
  }
  // The check uses the open descriptor, so it concerns the very file that is read next. The mask
  // 077 keeps the group and other bits: 0600 leaves 0 and passes, 0644 leaves 044 and is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    throw ProtectedDataError("key file " + path + " is not private to this user");
  }
  // One byte of room beyond the key exposes a file that is too long: it yields 33 bytes and is
  // refused just like a short one.
  std::string key(kKeySize + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeySize)) throw ProtectedDataError("key file " + path + " is damaged");
  key.resize(kKeySize);
  return key;
}

// A fresh key goes to a private temporary file first and is linked into place, so no
// reader ever sees a partial key and a key made meanwhile by another process wins.
std::string CreateKey(const std::string& path) {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    throw ProtectedDataError("no random bytes for a key");
  }
  std::error_code ec;
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  // A temporary file left by an interrupted run is removed first, because O_EXCL refuses a name
  // that exists.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ProtectedDataError(SystemText("create key file", tmp));
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    throw ProtectedDataError(SystemText("write key file", tmp));
  }
  // link fails with EEXIST when the key file has appeared meanwhile; rename would replace that
  // key, and values sealed with it could no longer be opened.
  int linked = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (err == EEXIST) {
      if (auto other = ReadKey(path)) return *other;
    }
    errno = err;
    throw ProtectedDataError(SystemText("create key file", path));
  }
  return key;
}

}  // namespace

// Sealing passes true and opening passes false: a newly made key could not open an existing value,
// so there a missing file is an error.
std::string DataProtection::key(bool create) const {
  if (auto existing = ReadKey(keyFilePath_)) return *existing;
  if (!create) throw ProtectedDataError("key file " + keyFilePath_ + " is missing");
  return CreateKey(keyFilePath_);
}

std::string DataProtection::protect(std::string_view clear) const {
  std::string k = key(true);
  std::string out(kMarker);
  // The buffer gets its full size before pointers into it are taken, as a later resize could move
  // it. A 6-byte text needs 4 + 12 + 6 + 16 = 38 bytes.
  out.resize(kMarker.size() + kNonceSize + clear.size() + kTagSize);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMarker.size());
  auto* body = nonce + kNonceSize;
  // GCM must not see the same nonce twice under one key, so each call draws a new one.
  if (RAND_bytes(nonce, kNonceSize) != 1) throw ProtectedDataError("no random bytes for a nonce");
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  // Each step runs only if those before it succeeded, and one check at the end reports failure.
  // The nonce length is not set because 12 bytes is the default for GCM.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                      reinterpret_cast<const unsigned char*>(k.data()), nonce) == 1;
  // The marker is authenticated too, so the form cannot be relabelled.
  ok = ok && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMarker.data()),
                               static_cast<int>(kMarker.size())) == 1;
  ok = ok && EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                               static_cast<int>(clear.size())) == 1;
  // len held the marker's length after the previous step; the body's update has overwritten it, so
  // the marker does not count towards the total.
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + total) == 1;
  if (!ok) throw ProtectedDataError("sealing failed");
  return EncodeBase64(out);
}

// Judges the form alone, without the key, so true does not promise that unprotect will succeed.
bool DataProtection::isProtected(std::string_view text) {
  auto bytes = DecodeBase64(text);
  return bytes && bytes->size() >= kMarker.size() + kNonceSize + kTagSize && bytes->starts_with(kMarker);
}

std::string DataProtection::unprotect(std::string_view text) const {
  auto bytes = DecodeBase64(text);
  // The size test also keeps the subtraction for body_size from wrapping below zero.
  if (!bytes || bytes->size() < kMarker.size() + kNonceSize + kTagSize || !bytes->starts_with(kMarker)) {
    throw ProtectedDataError("not a protected value");
  }
  std::string k = key(false);
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->data() + kMarker.size());
  const auto* body = nonce + kNonceSize;
  std::size_t body_size = bytes->size() - kMarker.size() - kNonceSize - kTagSize;
  std::string clear(body_size, '\0');
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                      reinterpret_cast<const unsigned char*>(k.data()), nonce) == 1;
  // The marker has to go in before the body, as in protect, or the tag will not match.
  ok = ok && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMarker.data()),
                               static_cast<int>(kMarker.size())) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len, body,
                               static_cast<int>(body_size)) == 1;
  // The tag must be set before the final step, which is the one that verifies it. The cast is
  // there because the call takes a non-const pointer.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                 const_cast<unsigned char*>(body + body_size)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &len) == 1;
  // A wrong key and altered bytes look the same here. The decrypted text is returned only after
  // the tag has matched.
  if (!ok) throw ProtectedDataError("protected value cannot be opened with the key in " + keyFilePath_);
  return clear;
}

}  // namespace zup::storage
