/*
 * Resolves names against the home directory and decides whether a path may be used. IsSafePath
 * first compares names through Rel and IsLocal, then has ResolvesBeneath follow the links on disk,
 * and last compares canonical paths for links that run from one allowed directory into another.
 * Separately, Lookup scans the home directory for data files and remembers the spelling it found.
 * mu_ guards the home directory and names_mu_ the remembered names; the other settings are fixed
 * at construction and read without a lock.
 */
#include "core/engine/constant/path/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace engine::constant {
namespace fp = filepath;

std::string NotSafePathError::Error() const {
  std::string list = "[";
  for (size_t i = 0; i < SafePaths.size(); i++) {
    if (i) list += ' ';
    list += SafePaths[i];
  }
  list += ']';
  return Sprintf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s", Path, list);
}

// A variable that is defined but empty yields an empty string, not nullopt. The value is copied
// because a later change of the environment may invalidate what getenv returned.
std::optional<std::string> SystemEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The match is exact: "tRUE" or " 1" gives false, since nothing is trimmed or folded.
bool ParseEnvBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

namespace {
std::string Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

PathOptions PathOptionsFromEnvironment(const EnvLookup& env) {
  PathOptions o;
  std::string base;
  // An empty HOME is treated like a missing one, and the current directory takes its place.
  if (auto h = env("HOME"); h && !h->empty()) {
    base = *h;
  } else {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) base = buf;
  }
  o.home_dir = fp::SlashJoin({base, ".config", "dravik"});
  struct stat st;
  if (stat(o.home_dir.c_str(), &st) != 0) {
    if (auto xdg = env("XDG_CONFIG_HOME")) o.home_dir = fp::SlashJoin({*xdg, "dravik"});
  }
  if (auto v = env("SKIP_SAFE_PATH_CHECK")) o.allow_unsafe_path = ParseEnvBool(*v);
  if (auto v = env("SAFE_PATHS")) {
    for (auto& p : fp::SplitList(*v, o.flavor)) {
      // Blank entries are dropped, so "/a: :/b" allows two directories; Clean would read an empty
      // one as ".".
      std::string t = Trim(p);
      if (!t.empty()) o.safe_paths.push_back(std::move(t));
    }
  }
  return o;
}

HomePath::HomePath(PathOptions opts)
    : home_dir_(std::move(opts.home_dir)),
      safe_paths_(std::move(opts.safe_paths)),
      allow_unsafe_path_(opts.allow_unsafe_path),
      flavor_(opts.flavor) {}

std::string HomePath::HomeDir() const {
  // The copy is made under the lock because SetHomeDir may replace the string at any moment, so
  // callers get a value and no reference.
  std::lock_guard l(mu_);
  return home_dir_;
}

std::string HomePath::Config() const { return fp::Join({HomeDir(), kConfigFile}, flavor_); }

void HomePath::SetHomeDir(std::string dir) {
  std::lock_guard l(mu_);
  home_dir_ = std::move(dir);
}

std::string HomePath::Resolve(std::string_view path) const {
  // Absolute paths are not cleaned here: "/x/../y" comes back as written, whereas "a/../b" under
  // home "/h" becomes "/h/b".
  if (fp::IsAbs(path, flavor_)) return std::string(path);
  return fp::Join({HomeDir(), path}, flavor_);
}

bool HomePath::IsSafeUnder(std::string_view base, const std::string& resolved) const {
  // Rel cleans both sides, so with base "/h" the path "/h/../etc" gives "../etc", which IsLocal
  // refuses. The base itself gives "." and passes.
  auto rel = fp::Rel(base, resolved, flavor_);
  return rel && fp::IsLocal(*rel, flavor_);
}

bool HomePath::IsSafePath(std::string_view path) const {
  if (allow_unsafe_path_) return true;
  std::string resolved = Resolve(path);
  // One copy serves both loops, so they judge by the same directories even if SetHomeDir runs in
  // between.
  const std::vector<std::string> bases = SafePaths();
  bool named_inside = false;
  for (const auto& base : bases) {
    if (!IsSafeUnder(base, resolved)) continue;
    // Lexically inside; a symbolic link inside may still lead out. Other flavours than the
    // host's are names only.
    if (flavor_ != fp::kHost) return true;
    named_inside = true;
    auto rel = fp::Rel(base, resolved, flavor_);
    if (rel && ResolvesBeneath(base, *rel)) return true;
  }
  // A path must be named inside an allowed directory to get further; a link elsewhere that points
  // into one does not qualify.
  if (!named_inside) return false;
  // A link that leads out of one allowed folder may lead into another: its existing target
  // decides (a dangling link does not count).
  namespace fs = std::filesystem;
  std::error_code ec;
  // The longest part of the path that exists as an entry, resolved; the rest is made later.
  fs::path existing(resolved);
  std::vector<fs::path> rest;
  for (;;) {
    // symlink_status does not follow a final link, so a dangling link counts as existing here and
    // is then refused when canonical fails on it.
    auto st = fs::symlink_status(existing, ec);
    if (!ec && st.type() != fs::file_type::not_found) break;
    if (!existing.has_relative_path()) return false;
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);  // fails for a dangling link or a loop
  if (ec) return false;
  // rest was gathered from the last name upwards, hence the reverse walk. For "/h/link/a/b" with
  // link leading to "/s" and no "a" there, rest holds "b", "a" and real becomes "/s/a/b".
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) real /= *it;
  for (const auto& base : bases) {
    const fs::path root = fs::weakly_canonical(fs::path(base), ec);
    if (ec) continue;
    // Whole path elements are compared, not characters, so "/h/ab" does not pass as inside "/h/a".
    // Reaching root.end() means every element of root was matched.
    auto [r, t] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r == root.end()) return true;
  }
  return false;
}

namespace {

int OpenAt2Beneath(int dirfd, const std::string& rel, int flags) {
  // Zeroing leaves mode at 0, which openat2 demands when no file is to be created.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // RESOLVE_BENEATH makes the kernel refuse ".." steps and absolute links that leave dirfd; the
  // second flag refuses the magic links found under /proc.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

// Without openat2 (kernels before 5.6): the real paths compared, which misses a dangling
// link but not an existing one.
bool RealPathBeneath(const std::string& base, const std::string& rel) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The base is made canonical as well: one that is itself reached through a link would otherwise
  // not match its own contents.
  fs::path root = fs::weakly_canonical(fs::path(base), ec);
  if (ec) return false;
  fs::path target = fs::weakly_canonical(root / fs::path(rel), ec);
  if (ec) return false;
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return r == root.end();
}

}  // namespace

bool ResolvesBeneath(const std::string& base, const std::string& rel) {
  int dirfd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Only a missing base passes; one that is no directory or may not be reached gives false.
  if (dirfd < 0) return errno == ENOENT;
  // The kernel answers an empty name with ENOENT, which would be taken for a missing part below,
  // so "." names the base itself.
  const std::string name = rel.empty() ? "." : rel;
  int fd = OpenAt2Beneath(dirfd, name, O_PATH);
  // errno is saved before close, which may overwrite it. The descriptor was just a probe and is
  // closed at once.
  const int err = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  bool inside;
  if (err == ENOSYS) {
    inside = RealPathBeneath(base, rel);
  } else {
    // A missing part is made later below what was checked; a link that leads out, even
    // one whose target does not exist, fails the walk with EXDEV.
    inside = err == 0 || err == ENOENT;
  }
  ::close(dirfd);
  return inside;
}

// On success the caller owns the descriptor and must close it. Unlike in ResolvesBeneath, a
// missing base is an error here.
Result<int> OpenBeneath(const std::string& base, const std::string& rel, int flags) {
  int dirfd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return SysError("open " + base, std::error_code(errno, std::system_category()));
  int fd = OpenAt2Beneath(dirfd, rel.empty() ? "." : rel, flags);
  const int err = errno;
  ::close(dirfd);
  if (fd < 0) return SysError("open " + rel, std::error_code(err, std::system_category()));
  return fd;
}

std::vector<std::string> HomePath::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safe_paths_.size() + 1);
  out.push_back(HomeDir());
  out.insert(out.end(), safe_paths_.begin(), safe_paths_.end());
  return out;
}

Error HomePath::ErrNotSafePath(std::string_view path) const {
  NotSafePathError e{std::string(path), SafePaths()};
  // The text is rendered before e is moved into the detail, as a moved-from e could no longer
  // supply it.
  std::string text = e.Error();
  return WithDetail(std::move(text), std::move(e));
}

std::string HomePath::GetPathByHash(std::string_view prefix, std::string_view name) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(name.data(), name.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string digest;
  // Each byte becomes two digits, high half first, so 0xaf gives "af" and the 16 bytes of MD5 give
  // 32 characters. Separators or ".." inside name thus cannot reach the path.
  for (unsigned i = 0; i < len; i++) {
    digest += hex[md[i] >> 4];
    digest += hex[md[i] & 15];
  }
  return fp::Join({HomeDir(), prefix, digest}, flavor_);
}

HomePath::Find HomePath::FindEntry(const std::vector<std::string_view>& names, std::string* found) const {
  std::string home = HomeDir();
  DIR* d = opendir(home.c_str());
  if (!d) return Find::kUnlistable;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not report a type. lstat keeps the answer in line with d_type: a link
    // to a directory is not a directory in either case.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = lstat((home + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(n), dir);
  }
  closedir(d);
  // readdir has no fixed order, so sorting makes the choice repeatable. Order is by byte value and
  // outranks the order of names: "GeoIP.metadb" wins over "country.mmdb" because "G" sorts before
  // "c".
  std::sort(entries.begin(), entries.end());
  auto fold_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& [n, dir] : entries) {
    if (dir) continue;
    for (auto want : names) {
      if (fold_eq(n, want)) {
        *found = n;
        return Find::kFound;
      }
    }
  }
  return Find::kMissing;
}

std::string HomePath::Lookup(const std::vector<std::string_view>& names, std::string* remembered,
                             std::string_view fallback_name, bool fallback_remembered) {
  std::string found;
  switch (FindEntry(names, &found)) {
    case Find::kUnlistable:
      return "";
    case Find::kFound: {
      std::lock_guard l(names_mu_);
      *remembered = found;
    }
      return fp::SlashJoin({HomeDir(), found});
    case Find::kMissing:
      break;
  }
  // Nothing matched, so the path returned names a file that was not found. With
  // fallback_remembered the last spelling found is used again: after "asn.MMDB" was seen and
  // deleted, ASN still ends in "asn.MMDB". A miss leaves *remembered as it was.
  std::string name;
  if (fallback_remembered) {
    std::lock_guard l(names_mu_);
    name = *remembered;
  } else {
    name = fallback_name;
  }
  return fp::SlashJoin({HomeDir(), name});
}

// MMDB and GeoIP share geoip_name_, so GeoIPName reports whichever of them last found a file.
std::string HomePath::MMDB() { return Lookup({"Country.mmdb", "geoip.db", "geoip.metadb"}, &geoip_name_, "geoip.metadb", false); }
std::string HomePath::ASN() { return Lookup({"ASN.mmdb"}, &asn_name_, "", true); }
std::string HomePath::BundleMRS() { return Lookup({"BundleMRS.7z"}, &bundle_name_, "", true); }
std::string HomePath::GeoIP() { return Lookup({"GeoIP.dat"}, &geoip_name_, "GeoIP.dat", false); }
std::string HomePath::GeoSite() { return Lookup({"GeoSite.dat"}, &geosite_name_, "GeoSite.dat", false); }

std::string HomePath::GeoIPName() const {
  std::lock_guard l(names_mu_);
  return geoip_name_;
}
std::string HomePath::GeoSiteName() const {
  std::lock_guard l(names_mu_);
  return geosite_name_;
}
std::string HomePath::ASNName() const {
  std::lock_guard l(names_mu_);
  return asn_name_;
}
std::string HomePath::BundleMRSName() const {
  std::lock_guard l(names_mu_);
  return bundle_name_;
}

HomePath& Path() {
  // The static is initialised once even if several threads arrive together, and as it is not
  // deleted, destructors running at exit can still use it.
  static HomePath* p = new HomePath(PathOptionsFromEnvironment());  // lives for the whole process
  return *p;
}

}  // namespace engine::constant
