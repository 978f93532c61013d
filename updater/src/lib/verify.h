#pragma once
// Proof that the package file is the one the release process signed: its SHA-256 digest
// must match the manifest, and the Ed25519 signature over the 32 digest bytes must check
// with the release public key built into the program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "updater/src/lib/fs.h"
#include "updater/src/lib/signature.h"

namespace zup::updater {

// A verified package: a private copy of the bytes that were hashed, held open. Extraction
// reads this copy, so the package cannot change between verification and extraction
// (neither by swapping the file at its path nor by rewriting it in place).
class Package {
 public:
  Package() = default;
  explicit Package(int fd) : fd_(fd) {}
  Package(Package&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Package& operator=(Package&& o) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Verifies the package at `package_path` against the manifest's digest and signature with
// the Base64 `release_key`. Fails closed on every doubt; the error reads as the log shows it
// ("sha256 mismatch", "signature b64: Invalid padding", ...).
engine::Result<Package> verify_package(const std::filesystem::path& package_path, std::string_view package_sha256,
                                       std::string_view signature, std::string_view release_key);

// The same check for a package published with its signature alone (the engine's
// self-update): the signature over the package's SHA-256, then the private copy rewound.
engine::Result<Package> verify_package_signature(const std::filesystem::path& package_path, std::string_view signature,
                                                 std::string_view release_key);

// The "ZUP_BUILD" marker of the extracted package, when it holds a build number.
std::optional<uint64_t> read_package_build(FileSystem& fs, const std::filesystem::path& staging);

}  // namespace zup::updater
