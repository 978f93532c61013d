#pragma once
// The install manifest that the client writes before it hands over to the updater, and the
// small text rules around it (build numbers, the client's executable name, quoted form).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace zup::updater {

inline constexpr int kManifestSchema = 1;

struct InstallManifest {
  uint32_t schema = 0;
  std::string package_zip;
  std::string package_sha256;
  std::string signature;
  std::string install_dir;
  std::string exe_name;
  std::vector<std::string> wait_processes;
  uint64_t to_build = 0;
  uint64_t from_build = 0;
  std::string updates_dir;
};

// Reads the manifest strictly: an object (any order, unknown members ignored, no repeats)
// or an array of exactly the ten values in their fixed order. Messages name the fault and
// end with its line and column, e.g. "missing field `exe_name` at line 1 column 212".
engine::Result<InstallManifest> ParseInstallManifest(std::string_view text);

// A plain file name of the installation folder: no separators, no "..", no drive prefix.
bool is_safe_exe_name(std::string_view name);
// "Client.app" -> "Client"; any other name unchanged.
std::string strip_app_suffix(std::string_view name);

// A build number as the markers hold it: white space around, an optional "+", digits only.
std::optional<uint64_t> ParseBuildNumber(std::string_view text);

// The text in double quotes with backslashes, quotes and control characters escaped.
std::string QuotedForm(std::string_view text);
// The text with control characters escaped but no quotes, for names taken from outside.
std::string EscapeControls(std::string_view text);

}  // namespace zup::updater
