#pragma once
// Where a ZeroTier node keeps its state: objects under slash-separated relative names
// ("identity.secret", "networks.d/<id>.conf", ...) as files below the outbound's state
// directory. Directories are made 0700; a file is written whole under a temporary name and
// renamed over the old one, so a crash leaves the old object or the new one, never half an
// identity. StateStore is the node library's view: it refuses names that could leave the
// directory and reads a missing or empty object as "not found".

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace engine::adapter::outbound::zerotier {

// "invalid ZeroTier state object name"
extern const Error ErrInvalidStateName;
// "not found"
extern const Error ErrStateNotFound;

// Slash-separated, relative, no backslash, no empty, "." or ".." part.
bool ValidStateObjectName(std::string_view name);

class StateFS {
 public:
  StateFS(std::string directory, std::string outbound)
      : directory_(std::move(directory)), outbound_(std::move(outbound)) {}

  const std::string& Directory() const { return directory_; }
  // The object's bytes; the open or read error as it is.
  Result<std::string> Open(std::string_view name) const;
  // Parent directories made 0700, then the whole file with `perm` under a temporary name,
  // renamed into place. A failure is logged
  // "[ZeroTier](%s) unable to write state object %s: %v" and returned.
  Result<void> WriteFile(std::string_view name, std::span<const uint8_t> data, mode_t perm) const;
  Result<void> Remove(std::string_view name) const;

 private:
  std::string Path(std::string_view name) const;
  Result<void> write(std::string_view name, std::span<const uint8_t> data, mode_t perm) const;

  std::string directory_;
  std::string outbound_;
};

class StateStore {
 public:
  explicit StateStore(StateFS fs) : fs_(std::move(fs)) {}
  const StateFS& FS() const { return fs_; }
  Result<std::string> Get(std::string_view name) const;
  // Objects are written 0600.
  Result<void> Put(std::string_view name, std::string_view data) const;
  // A missing object is no error.
  Result<void> Delete(std::string_view name) const;
  // The state directory and its parents, each made 0700 when missing.
  Result<void> MakeDirectory() const;
  // After an identity collision: "identity.secret" is copied to
  // "identity.secret.saved_after_collision", then it and "identity.public" are deleted, so the
  // node generates a new identity. A missing secret is no error.
  Result<void> SetAsideCollidedIdentity() const;

 private:
  StateFS fs_;
};

}  // namespace engine::adapter::outbound::zerotier
