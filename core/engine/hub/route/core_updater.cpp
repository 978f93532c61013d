/*
 * Serves the upgrade routes for the core and the UI, and replaces the core executable on disk with
 * a downloaded package whose signature has been checked. An update reads the latest version text,
 * decides whether to go on, derives its paths from that text, and then downloads, verifies,
 * unpacks, backs up and copies in that order. The old executable is moved only after the new one
 * is unpacked, and is moved back if the copy fails. Network reads are awaited on the coroutine
 * while file work goes to the blocking pool. One mutex serialises updates, and the settings are
 * process-wide but copied for each run.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/engine/common/errors/gofmt.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/http/http.h"
#include "core/engine/config/raw.h"
#include "core/engine/hub/route/restart.h"
#include "core/engine/hub/route/routes.h"
#include "core/engine/hub/route/updaters.h"
#include "core/engine/log/log.h"
#include "updater/src/lib/verify.h"

#ifndef ZUP_CORE_RELEASE_URL
// These macros may be set by the build and only supply the first values in CoreUpdateKnobs. The
// URLs are used as bare prefixes, with no slash added, so a value has to end in one.
#define ZUP_CORE_RELEASE_URL ""
#endif
#ifndef ZUP_CORE_ALPHA_URL
#define ZUP_CORE_ALPHA_URL ""
#endif
#ifndef ZUP_RELEASE_PUBKEY
#define ZUP_RELEASE_PUBKEY ""
#endif

namespace engine::hub::route {

namespace core_updater_detail {

namespace fs = std::filesystem;

// Names both the package and the executable expected inside it, so a change here must match how
// packages are named and filled.
constexpr std::string_view kBaseName = "Dravik-windows-amd64-v1";
// This folder and the backup folder sit next to the executable, which normally keeps them on one
// file system, as the renames to and from the backup need.
constexpr std::string_view kUpdateDir = "halden-update";
constexpr std::string_view kBackupDir = "halden-backup";
constexpr auto kVersionTimeout = std::chrono::seconds(5);
constexpr auto kPackageTimeout = std::chrono::seconds(90);
// ReadLimited refuses a body that reaches its limit, so the longest signature taken is 4095 bytes.
constexpr int64_t kSignatureLimit = 4096;

using updaters_internal::Errno;
using updaters_internal::WriteAll;

// A descriptor closed on every way out; a failed close is reported by Close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so just one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  Result<void> Close() {
    // The field is cleared before the close, so the destructor does not close the same number
    // again, even when this close fails.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return Errno("close", errno);
    return Ok();
  }

 private:
  int fd_;
};

// A response whose context lives as long as its body is read.
struct Fetched {
  Context ctx;
  CancelFunc cancel;
  component::http::ResponsePtr resp;
  // The checks cover a Get that failed before a response was set. ReadLimited may have closed the
  // body already, so the result of this close is dropped. The context is cancelled last, after the
  // body is done with.
  ~Fetched() {
    if (resp && resp->Body) (void)resp->Body->Close();
    if (cancel) cancel();
  }
};

awaitable<Result<std::shared_ptr<Fetched>>> Get(std::string url, Duration timeout, bool zero_trust) {
  auto f = std::make_shared<Fetched>();
  // The context is kept in the returned object and not cancelled here, so the timeout spans the
  // request and the later reading of the body together.
  std::tie(f->ctx, f->cancel) = WithTimeout(Context(), timeout);
  std::vector<component::http::Option> opts;
  if (zero_trust) {
    component::ca::Option o;
    o.ZeroTrust = true;
    opts.push_back(component::http::WithCAOption(o));
  }
  Result<component::http::ResponsePtr> resp =
      co_await component::http::HttpRequest(f->ctx, std::move(url), "GET", {}, nullptr, std::move(opts));
  if (!resp) co_return resp.error();
  f->resp = *resp;
  co_return f;
}

// The body up to limit bytes; reaching the limit is an error, so what is taken is below it.
awaitable<Result<std::string>> ReadLimited(std::shared_ptr<Fetched> f, int64_t limit) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  if (!f->resp->Body) co_return out;
  for (;;) {
    size_t want = buf.size();
    // Each read asks for no more than the room left, so the text cannot outgrow the limit. With
    // limit 4096, a body of 4095 bytes passes; one of 4096 leaves room 0 and fails on the next
    // pass.
    const int64_t room = limit - static_cast<int64_t>(out.size());
    if (room <= 0) co_return Errorf("attempted to read more than %d bytes", limit);
    if (static_cast<int64_t>(want) > room) want = static_cast<size_t>(room);
    Result<size_t> n = co_await f->resp->Body->Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      co_return n.error();
    }
    // A read of zero bytes counts as the end, as ErrEOF does; otherwise the loop could spin
    // without progress.
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (static_cast<int64_t>(out.size()) >= limit) co_return Errorf("attempted to read more than %d bytes", limit);
  if (Result<void> c = f->resp->Body->Close(); !c) co_return c.error();
  co_return out;
}

// Drops trailing newlines only, so "1.2.0\n" becomes "1.2.0". A trailing space or carriage return
// stays and makes Update refuse the text in IsPlainVersion.
awaitable<Result<std::string>> getLatestVersion(std::string url) {
  Result<std::shared_ptr<Fetched>> f = co_await Get(std::move(url), kVersionTimeout, true);
  if (!f) co_return f.error();
  Result<std::string> body = co_await ReadLimited(*f, 4096);
  if (!body) co_return body.error();
  std::string v = std::move(*body);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  co_return v;
}

// The paths and URL of one update, derived once so that the download, the install and the final
// removal of the update folder agree on them.
struct Names {
  std::string package_name;
  std::string package_url;
  std::string update_dir;
  std::string backup_dir;
  std::string package_path;
  std::string new_exe;
  std::string backup_path;
};

// For exe "/opt/app/core" and latest "1.3.0" the package is "Dravik-windows-amd64-v1-1.3.0.zip" in
// "/opt/app/halden-update", and the backup is "/opt/app/halden-backup/core". The version goes into
// the paths unescaped, so it must have passed IsPlainVersion.
Names MakeNames(const std::string& exe, const std::string& folder_url, const std::string& latest) {
  Names n;
  const fs::path dir = fs::path(exe).parent_path();
  n.package_name = std::string(kBaseName) + "-" + latest + ".zip";
  n.package_url = folder_url + n.package_name;
  n.update_dir = (dir / kUpdateDir).string();
  n.backup_dir = (dir / kBackupDir).string();
  n.package_path = (fs::path(n.update_dir) / n.package_name).string();
  n.new_exe = (fs::path(n.update_dir) / (std::string(kBaseName) + ".exe")).string();
  n.backup_path = (fs::path(n.backup_dir) / fs::path(exe).filename()).string();
  return n;
}

// The update folder (one level; one left by a crashed update fails) and the package file.
Result<Fd> PrepareDownload(const std::string& update_dir, const std::string& package_path) {
  log::Debugln("updateDir %s", update_dir);
  // mkdir fails on a folder that exists, which is how a leftover is noticed. Update still tries to
  // remove the folder after that failure, so a later attempt can succeed.
  if (::mkdir(update_dir.c_str(), 0755) != 0) return Wrap(Errno("mkdir " + update_dir, errno), "mkdir error");
  log::Debugln("updater: saving package to file %s", package_path);
  int fd = ::open(package_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Errorf("os.OpenFile(%s): %w", package_path, Errno("open " + package_path, errno));
  return Fd(fd);
}

// The request is made before the folder is created, so a failed request leaves nothing on disk.
// The body is held in memory in full before it is written, and the limit bounds that memory.
awaitable<Result<void>> download(Names n, int64_t limit) {
  Result<std::shared_ptr<Fetched>> f = co_await Get(n.package_url, kPackageTimeout, true);
  if (!f) co_return Wrap(f.error(), "http request failed");
  auto prepare = [n] { return PrepareDownload(n.update_dir, n.package_path); };
  Result<Fd> file = co_await RunBlocking(prepare);
  if (!file) co_return file.error();
  log::Debugln("updater: reading http body");
  Result<std::string> body = co_await ReadLimited(*f, limit);
  if (!body) {
    // The limit error is recognised by its text and passed on without the prefix, so this wording
    // and the one in ReadLimited have to change together.
    if (body.error().Message().starts_with("attempted to read more than")) co_return body.error();
    co_return Wrap(body.error(), "io.Copy()");
  }
  // Fd can be moved but not copied; holding it through a shared pointer keeps the lambda copyable
  // and the descriptor open until the write has run.
  auto fd = std::make_shared<Fd>(std::move(*file));
  auto data = std::make_shared<std::string>(std::move(*body));
  auto write = [fd, data]() -> Result<void> {
    if (Result<void> w = WriteAll(fd->get(), data->data(), data->size()); !w) return Wrap(w.error(), "io.Copy()");
    // Closed explicitly because a write error may surface only at close, and the destructor would
    // drop it.
    return fd->Close();
  };
  Result<void> written = co_await RunBlocking(write);
  if (!written) co_return written.error();
  log::Debugln("updater: downloaded package to file %s", n.package_path);
  co_return Ok();
}

// Copies the contents and passes on the permission bits of the source. A failure midway can leave
// a partial dst, which Install handles by deleting it and restoring the backup.
Result<void> copyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Errorf("os.Open(%s): %w", src, Errno("open " + src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Wrap(Errno("stat " + src, errno), "rc.Stat()");
  // The mode counts only when open creates the file, and the process umask still applies to it.
  const mode_t mode = st.st_mode & 0777;
  int out_fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out_fd < 0) {
    // A busy or read-only file in the way is removed and the open tried once more.
    if (::unlink(dst.c_str()) != 0 && errno != ENOENT)
      return Errorf("os.Remove(%s): %w", dst, Errno("remove " + dst, errno));
    out_fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out_fd < 0) return Errorf("os.OpenFile(%s): %w", dst, Errno("open " + dst, errno));
  }
  Fd out(out_fd);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wrap(Errno("read", errno), "io.Copy()");
    }
    if (r == 0) break;
    if (Result<void> w = WriteAll(out.get(), buf.data(), static_cast<size_t>(r)); !w) return Wrap(w.error(), "io.Copy()");
  }
  log::Infoln("updater: copy: %s to %s", src, dst);
  // The destination is closed first, and a failure there makes the copy fail, since data may not
  // have been stored.
  if (Result<void> c = out.Close(); !c) return c.error();
  return in.Close();
}

// Moves the running executable aside; an earlier backup of the same name is replaced.
Result<void> backup(const std::string& exe, const std::string& backup_path, const std::string& backup_dir) {
  log::Infoln("updater: backing up current ExecFile:%s to %s", exe, backup_path);
  (void)::mkdir(backup_dir.c_str(), 0755);
  // A rename within one file system does not disturb the running process, which keeps using the
  // same file under its new name. The mkdir result is ignored because the folder often exists; if
  // it is really absent, this rename fails and reports it.
  if (::rename(exe.c_str(), backup_path.c_str()) != 0) return Errno("rename " + exe + " " + backup_path, errno);
  return Ok();
}

// The name only selects the format; the bytes are read from package_fd. The mode is that of the
// present executable, handed on to the unpacker.
Result<std::string> unpack(const std::string& update_dir, const std::string& package_name, int package_fd, unsigned mode) {
  log::Infoln("updater: unpacking package");
  if (package_name.ends_with(".zip")) {
    auto r = zipFileUnpack(package_fd, update_dir, mode);
    if (!r) return Wrap(r.error(), ".zip unpack failed");
    return r;
  }
  if (package_name.ends_with(".gz")) {
    auto r = gzFileUnpack(package_fd, package_name, update_dir, mode);
    if (!r) return Wrap(r.error(), ".gz unpack failed");
    return r;
  }
  return NewError("unknown package extension");
}

// Steps 10 to 14; the caller removes the update folder afterwards, whatever happened.
awaitable<Result<void>> Install(std::string exe, Names n, CoreUpdateSettings s) {
  // Has to come first, since it creates the update folder that the package is later unpacked into.
  if (Result<void> d = co_await download(n, s.package_limit); !d) co_return Wrap(d.error(), "downloading");

  Result<std::shared_ptr<Fetched>> sig_resp = co_await Get(n.package_url + ".sig", kVersionTimeout, true);
  // Starts as an error only to give the Result a value; both branches below replace it.
  Result<std::string> sig = NewError("no signature");
  if (sig_resp) {
    sig = co_await ReadLimited(*sig_resp, kSignatureLimit);
  } else {
    sig = sig_resp.error();
  }
  if (!sig) co_return Wrap(sig.error(), "verifying package: fetching signature");
  // An error page can be read like any other body, so the status has to be checked before the text
  // is used as a signature.
  if (sig_resp && (*sig_resp)->resp->StatusCode != 200)
    co_return Errorf("verifying package: fetching signature: status %d", (*sig_resp)->resp->StatusCode);

  // Verification, unpack, backup and copy are file work: one pool run. The package is
  // unpacked from the private copy that was hashed, never from the path again.
  auto install = [exe, n, key = s.release_key, signature = *sig]() -> Result<void> {
    // Nothing is unpacked unless this succeeds. The package object supplies the descriptor that
    // unpack reads, so it has to outlive that call.
    Result<zup::updater::Package> pkg = zup::updater::verify_package_signature(n.package_path, signature, key);
    if (!pkg) return Wrap(pkg.error(), "verifying package");
    struct stat st {};
    // The mode is read before the backup, because after it there is no file at this path.
    if (::stat(exe.c_str(), &st) != 0) return Wrap(Errno("stat " + exe, errno), "unpacking");
    Result<std::string> target = unpack(n.update_dir, n.package_name, pkg->fd(), st.st_mode & 0777);
    if (!target) return Wrap(target.error(), "unpacking");
    // Up to this point a failure leaves the executable where it was. From here until the copy is
    // complete, its path is missing or holds a partial file.
    if (Result<void> b = backup(exe, n.backup_path, n.backup_dir); !b) return Wrap(b.error(), "backuping");
    if (Result<void> c = copyFile(n.new_exe, exe); !c) {
      // Put the previous executable back so the installation stays runnable.
      (void)::unlink(exe.c_str());
      // rename returns the backup to its old path. If that fails too, it is only logged, and the
      // caller still gets the copy error that started it.
      if (::rename(n.backup_path.c_str(), exe.c_str()) != 0)
        log::Errorln("updater: restoring %s from %s failed: %s", exe, n.backup_path, Errno("rename", errno).Message());
      return Wrap(c.error(), "replacing");
    }
    return Ok();
  };
  co_return co_await RunBlocking(install);
}

// The cast is needed because isalnum is undefined for negative char values. Slash, percent,
// question mark and space are excluded, so the text stays within one path segment.
bool IsVersionChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
}

// Reads the dotted numbers before any '-' or '+': "v1.12.0-rc1" gives {1, 12, 0}. An empty part or
// a letter gives none, as in "1..2", "1." or "alpha-7".
std::optional<std::vector<uint64_t>> NumericCore(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<uint64_t> out;
  while (true) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    // Eighteen digits are at most 999999999999999999, which fits uint64_t, so the sum below cannot
    // overflow.
    if (part.empty() || part.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Runs the update, answers, and only then restarts. A failed update is answered with 500 and no
// restart follows.
awaitable<void> upgradeCore(Request& req, ResponseWriter& w) {
  log::Infoln("start update");
  std::string exe = CoreUpdateKnobs().executable_path;
  if (exe.empty()) {
    Result<std::string> path = CurrentExecutablePath();
    if (!path) {
      RenderError(w, 500, newError(Sprintf("getting path: %s", path.error().Message())));
      co_return;
    }
    exe = *path;
  }
  const auto& q = req.Query();
  std::string channel = QueryGet(q, "channel");
  bool force = QueryGet(q, "force") == "true";
  Result<void> r = co_await DefaultCoreUpdater().Update(exe, channel, force);
  if (!r) {
    log::Warnln("%s", r.error().Message());
    RenderError(w, 500, newError(r.error().Message()));
    co_return;
  }
  RenderJSONText(w, 0, R"({"status":"ok"})");
  (void)co_await w.Flush();
  // The answer was flushed above, because the restart could otherwise cut it off. A restart
  // function in the settings takes the place of the real restart.
  if (CoreUpdateKnobs().restart) {
    CoreUpdateKnobs().restart(exe);
  } else {
    Spawn(RestartExecutable(exe));
  }
}

awaitable<void> updateUI(Request&, ResponseWriter& w) {
  UIUpdaterPtr u = DefaultUiUpdater();
  Result<void> r = co_await u->DownloadUI();
  if (!r) {
    log::Warnln("%s", r.error().Message());
    RenderError(w, 500, newError(r.error().Message()));
    co_return;
  }
  RenderJSONText(w, 0, R"({"status":"ok"})");
  (void)co_await w.Flush();
}

}  // namespace core_updater_detail

namespace updaters_internal {

Error Errno(std::string_view op, int err) { return SysError(op, std::error_code(err, std::generic_category())); }

// write may take fewer bytes than asked: if 4 of 10 are taken, the pointer moves by 4 and the loop
// goes on with 6. An interrupted call is repeated, and n of 0 succeeds without a write.
Result<void> WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace updaters_internal

// Returns a modifiable reference to one object that is created on first use and never freed, so it
// stays usable during process exit.
CoreUpdateSettings& CoreUpdateKnobs() {
  static auto* s = [] {
    auto* out = new CoreUpdateSettings();
    out->release_url = ZUP_CORE_RELEASE_URL;
    out->alpha_url = ZUP_CORE_ALPHA_URL;
    out->release_key = ZUP_RELEASE_PUBKEY;
    out->version = std::string(config::EngineVersion());
    return out;
  }();
  return *s;
}

// A single instance matters here, because its mutex is what keeps two upgrade requests from
// running at once.
CoreUpdater& DefaultCoreUpdater() {
  static auto* u = new CoreUpdater();
  return *u;
}

// Accepts 1 to 64 characters, such as "1.2.0-rc1+5". "." and ".." consist of allowed characters
// but name directories, so they are refused separately.
bool IsPlainVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || v == "." || v == "..") return false;
  for (char c : v) {
    if (!core_updater_detail::IsVersionChar(c)) return false;
  }
  return true;
}

// Gives -1 if a is older, 1 if it is newer and 0 if equal, or none if either text has no numeric
// core. Parts compare as numbers, so "1.10" is newer than "1.9".
std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto x = core_updater_detail::NumericCore(a);
  auto y = core_updater_detail::NumericCore(b);
  if (!x || !y) return std::nullopt;
  size_t n = std::max(x->size(), y->size());
  for (size_t i = 0; i < n; i++) {
    // Missing parts count as 0, so "1.2" and "1.2.0" have the same numbers.
    uint64_t p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  // The same numbers: a pre-release ("1.2.0-rc1") comes before the release.
  bool pa = a.find('-') != std::string_view::npos, pb = b.find('-') != std::string_view::npos;
  // Two pre-releases with the same numbers compare as equal: "1.2.0-rc1" against "1.2.0-rc2" gives
  // 0.
  if (pa != pb) return pa ? -1 : 1;
  return 0;
}

// Opens Get and ReadLimited to callers outside the detail namespace. The timeout covers request
// and body together, and a body of exactly limit bytes is refused.
awaitable<Result<std::string>> FetchBounded(std::string url, Duration timeout, int64_t limit, bool zero_trust) {
  auto f = co_await core_updater_detail::Get(std::move(url), timeout, zero_trust);
  if (!f) co_return f.error();
  co_return co_await core_updater_detail::ReadLimited(*f, limit);
}

awaitable<Result<void>> CoreUpdater::Update(std::string exe, std::string channel, bool force) {
  namespace d = core_updater_detail;
  // Held until the coroutine ends, so a second update waits for the first instead of colliding
  // with it in the shared update folder.
  AsyncMutex::Guard guard = co_await mu_.Lock();
  // A copy, so a change to the settings during one of the awaits below cannot mix old and new
  // values in one update.
  const CoreUpdateSettings s = CoreUpdateKnobs();
  auto check = [exe]() -> Result<void> {
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0) return d::Errno("stat " + exe, errno);
    return Ok();
  };
  if (Result<void> c = co_await RunBlocking(check); !c) co_return Errorf("check currentExePath %q: %w", exe, c.error());

  const std::string lower = AsciiLower(channel);
  std::string folder;
  // The channel ignores case. Any other text, the empty one included, follows the running version:
  // one that starts with "alpha" stays on the alpha folder, the rest use the release folder.
  if (lower == "alpha") {
    folder = s.alpha_url;
  } else if (lower == "release") {
    folder = s.release_url;
  } else {
    folder = s.version.starts_with("alpha") ? s.alpha_url : s.release_url;
  }

  Result<std::string> latest = co_await d::getLatestVersion(folder + "version.txt");
  if (!latest) co_return Wrap(latest.error(), "get latest version");
  log::Infoln("current version %s, latest version %s", s.version, *latest);
  // The version text becomes part of a file name and a URL: only a plain token is taken.
  if (!IsPlainVersion(*latest)) co_return Errorf("update error: invalid latest version %q", *latest);
  if (*latest == s.version && !force) co_return Errorf("update error: already using latest version %s", s.version);
  // Only a version known to be older is refused; if either text has no numeric core the update
  // goes on. force skips this and the equality check, but not the plain-token check.
  if (!force) {
    std::optional<int> cmp = CompareVersions(*latest, s.version);
    if (cmp && *cmp < 0)
      co_return Errorf("update error: latest version %s is older than the running version %s", *latest, s.version);
  }

  d::Names n = d::MakeNames(exe, folder, *latest);
  log::Infoln("updater: updating using url: %s", n.package_url);
  log::Infoln("updateExeName: %s", std::string(d::kBaseName) + ".exe");
  // The result is kept and not returned at once, so the update folder is removed after failure as
  // well as success. The backup folder stays.
  Result<void> r = co_await d::Install(exe, n, s);
  auto clean = [dir = n.update_dir] {
    // With an error code remove_all reports a failure without throwing, and the code is ignored,
    // so a failed removal does not change the result of the update.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  co_await RunBlocking(clean);
  if (!r) {
    log::Errorln("updater: failed: %v", r.error().Message());
    co_return r.error();
  }
  log::Infoln("updater: finished");
  co_return Ok();
}

void upgradeRouter(RouteTable& t) {
  t.Add("POST", "/upgrade", core_updater_detail::upgradeCore);
  t.Add("POST", "/upgrade/ui", core_updater_detail::updateUI);
}

}  // namespace engine::hub::route
