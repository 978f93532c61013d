// Per-user protection of secrets at rest. A value is sealed with AES-256-GCM under a key
// kept in a key file that only the user can read (created 0600 on first use); the
// protected form is Base64 of a fixed marker, the 12-byte nonce, the ciphertext and the
// 16-byte tag. Without the key file a protected value cannot be read.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zup::storage {

// A protected value that cannot be opened: the key file is missing or another key's,
// or the value was changed.
class ProtectedDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataProtection {
 public:
  explicit DataProtection(std::string keyFilePath) : keyFilePath_(std::move(keyFilePath)) {}

  // The protected form of the text; creates the key file when there is none. Raises
  // ProtectedDataError when the key file cannot be made or read.
  std::string protect(std::string_view clear) const;
  // The clear text of a protected form. Raises ProtectedDataError when the text is in
  // protected form but cannot be opened.
  std::string unprotect(std::string_view text) const;
  // Whether the text has the protected form (Base64 of the marker and a full seal); a
  // clear value written by an earlier version does not.
  static bool isProtected(std::string_view text);

  const std::string& keyFilePath() const { return keyFilePath_; }

 private:
  std::string key(bool create) const;
  std::string keyFilePath_;
};

}  // namespace zup::storage
