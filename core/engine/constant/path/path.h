#pragma once
// The engine's home directory: every file named in the configuration is resolved against it
// and refused unless it lies inside it or inside a directory the user allows through
// SAFE_PATHS (SKIP_SAFE_PATH_CHECK turns the check off). The record also finds the geo
// databases in the home directory by name.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/constant/path/filepath.h"

namespace engine::constant {

// The detail of the error ErrNotSafePath gives; find it with As<NotSafePathError>(err).
struct NotSafePathError {
  std::string Path;
  std::vector<std::string> SafePaths;  // the home directory, then the extra directories
  std::string Error() const;
};

// What the record is built from; FromEnvironment fills it as the program starts.
struct PathOptions {
  std::string home_dir;
  std::vector<std::string> safe_paths;
  bool allow_unsafe_path = false;
  filepath::Flavor flavor = filepath::kHost;
};

// Reads an environment variable; none when it is not defined.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> SystemEnv(const char* name);

// The record's start-up values: the home directory (".config/dravik" under the user's
// home, or under XDG_CONFIG_HOME when that does not exist), SKIP_SAFE_PATH_CHECK and
// SAFE_PATHS.
PathOptions PathOptionsFromEnvironment(const EnvLookup& env = SystemEnv);
// The boolean texts of SKIP_SAFE_PATH_CHECK ("1", "t", "true", ...); anything else is false.
bool ParseEnvBool(std::string_view s);

class HomePath {
 public:
  explicit HomePath(PathOptions opts);

  std::string HomeDir() const;
  // The home directory joined with "config.yaml".
  std::string Config() const;
  // Replaces the home directory. The core names it once, at its first "initOrvex"; the
  // record itself keeps no such rule, so each test (or fuzz run) may name its own.
  void SetHomeDir(std::string dir);

  // An absolute path unchanged; a relative one joined to the home directory and cleaned.
  std::string Resolve(std::string_view path) const;
  bool IsSafePath(std::string_view path) const;
  // The home directory followed by the SAFE_PATHS entries.
  std::vector<std::string> SafePaths() const;
  // "path is not subpath of home directory or SAFE_PATHS: ..." with NotSafePathError.
  Error ErrNotSafePath(std::string_view path) const;

  // The home directory joined with prefix and the MD5 hex digest of name.
  std::string GetPathByHash(std::string_view prefix, std::string_view name) const;

  // Geo databases found in the home directory by name (letter case ignored); "" when the
  // home directory cannot be listed.
  std::string MMDB();
  std::string ASN();
  std::string BundleMRS();
  std::string GeoIP();
  std::string GeoSite();

  // The remembered file names the geo loader opens.
  std::string GeoIPName() const;
  std::string GeoSiteName() const;
  std::string ASNName() const;
  std::string BundleMRSName() const;

 private:
  bool IsSafeUnder(std::string_view base, const std::string& resolved) const;
  // The first non-directory entry of the home directory, in name order, that matches one
  // of the names.
  enum class Find { kFound, kMissing, kUnlistable };
  Find FindEntry(const std::vector<std::string_view>& names, std::string* found) const;
  std::string Lookup(const std::vector<std::string_view>& names, std::string* remembered,
                     std::string_view fallback_name, bool fallback_remembered);

  mutable std::mutex mu_;
  std::string home_dir_;
  const std::vector<std::string> safe_paths_;
  const bool allow_unsafe_path_;
  const filepath::Flavor flavor_;
  static constexpr const char* kConfigFile = "config.yaml";

  mutable std::mutex names_mu_;
  std::string geoip_name_ = "GeoIP.dat";
  std::string geosite_name_ = "GeoSite.dat";
  std::string asn_name_ = "ASN.mmdb";
  std::string bundle_name_ = "BundleMRS.7z";
};

// The process-wide record, made from the environment at first use.
HomePath& Path();

// Whether rel, a path below the directory base (no ".." segment leads out lexically),
// also stays below it as the file system resolves it: no symbolic link on the way, the
// last one included, leads outside. Parts that do not exist yet count as inside. True when
// base itself does not exist (nothing can lead out of it yet).
bool ResolvesBeneath(const std::string& base, const std::string& rel);

// Opens rel below the directory base (open(2) flags), following symbolic links only while
// they stay below base; a path that leads outside fails with EXDEV.
Result<int> OpenBeneath(const std::string& base, const std::string& rel, int flags);

}  // namespace engine::constant
