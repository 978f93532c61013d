// The installation's identity for the service's operations statistics: a random id, the
// time it was made, the credential the panel hands out once, and the number of the last
// heartbeat. Kept in "operations_analytics/installation.json" in the client's home folder;
// the credential is sealed there with the user's data protection key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/common/date_time.h"
#include "client/common/values.h"
#include "client/storage/data_protection.h"

namespace zup::analytics {

using common::Json;

// Sequences stay below this (0x1ffffffffffc20), so they survive any reader that keeps
// numbers as doubles.
inline constexpr std::int64_t kSequenceLimit = 9007199254740000;
inline constexpr std::size_t kIdentityFileLimit = 4096;

struct OperationsIdentityChanges {
  std::optional<std::optional<std::string>> credential{};
  std::optional<bool> registrationAttempted{};
  std::optional<std::int64_t> sequence{};
};

struct OperationsIdentity {
  std::string installationId;      // 64 lower-case hexadecimal characters
  common::DateTime firstStartedAt;  // UTC
  std::optional<std::string> credential;
  std::int64_t sequence = 0;
  bool registrationAttempted = false;

  // A new identity: 32 secure random bytes as the id, first started `now`.
  static OperationsIdentity create(const common::DateTime& now);
  OperationsIdentity copyWith(const OperationsIdentityChanges& changes) const;

  // The five keys in their order; the credential as given (null while there is none).
  Json toJson() const;
  // None unless the object follows every rule of the file.
  static std::optional<OperationsIdentity> fromJson(const Json& json);

  friend bool operator==(const OperationsIdentity&, const OperationsIdentity&) = default;
};

// The file's bytes as an identity: none when they break a rule, are over the size limit
// or hold a sealed credential that cannot be opened. A credential written in clear by an
// earlier version is still read.
std::optional<OperationsIdentity> readIdentityFile(std::string_view bytes, const storage::DataProtection& protection);

class OperationsStore {
 public:
  virtual ~OperationsStore() = default;
  // None when there is no usable identity; raises when the file system refuses.
  virtual QCoro::Task<std::optional<OperationsIdentity>> read() = 0;
  virtual QCoro::Task<void> write(OperationsIdentity identity) = 0;
};

class FileOperationsStore : public OperationsStore {
 public:
  static constexpr const char* kFolder = "operations_analytics";
  static constexpr const char* kFile = "installation.json";

  // Creates "<home>/operations_analytics" (with its parents) and a store on it; the
  // protection key is "<home>/protection.key", shared with the preferences.
  static QCoro::Task<std::shared_ptr<FileOperationsStore>> create(std::string homeDir);
  FileOperationsStore(std::string folder, storage::DataProtection protection);

  QCoro::Task<std::optional<OperationsIdentity>> read() override;
  // Through "<file>.tmp" and a rename, created 0600.
  QCoro::Task<void> write(OperationsIdentity identity) override;

  std::string path() const;

 private:
  std::string folder_;
  storage::DataProtection protection_;
};

}  // namespace zup::analytics
