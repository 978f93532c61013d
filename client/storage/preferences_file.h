// The key/value store behind the preferences: one JSON object in a file, every key behind
// a fixed namespace prefix. Entries without the prefix belong to somebody else and are
// kept as they are. Reads come from the copy in memory; every change rewrites the whole
// file (through writeFileAtomically).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/values.h"

namespace zup::storage {

inline constexpr std::string_view kPreferencesPrefix = "zupdata.";

class PreferencesFile {
 public:
  // Reads the file: a missing or empty file, or a top-level value that is not an
  // object, is an empty store; content that is not JSON raises common::JsonReadError.
  static PreferencesFile open(std::string path);

  // The value under the key (without prefix), or nullptr.
  const common::Json* get(std::string_view key) const;
  // Keys (without prefix) and values in the store's order.
  std::vector<std::pair<std::string, common::Json>> entries() const;

  // Each change is written at once; a failed write raises std::system_error and leaves
  // both the file and the copy in memory as they were.
  void set(std::string_view key, common::Json value);
  void remove(std::string_view key);
  // Removes every prefixed entry.
  void clear();

  const std::string& path() const { return path_; }

 private:
  PreferencesFile(std::string path, common::Json data) : path_(std::move(path)), data_(std::move(data)) {}
  void commit(common::Json next);

  std::string path_;
  common::Json data_;
};

}  // namespace zup::storage
