/*
 * Carries one install from the command line to an exit code. updater_main turns the manifest into
 * an InstallManifest or stops with 2, and an Installer then walks a fixed sequence over the file
 * system, processes and clock in Env. Before replace_install runs, a failure records a status and
 * starts the installed version; after it, Rollback has to come first. backup_kept_ carries an
 * incomplete recovery or roll-back into the result file. A completed replacement writes no result
 * file, only log lines and the new build marker.
 */
#include "updater/src/lib/updater.h"

#include <algorithm>
#include <ostream>

#include "updater/src/lib/extract.h"
#include "updater/src/lib/json.h"
#include "updater/src/lib/manifest.h"
#include "updater/src/lib/relaunch.h"
#include "updater/src/lib/replace.h"
#include "updater/src/lib/verify.h"

namespace zup::updater {
namespace {

namespace stdfs = std::filesystem;

// Drops empty and "." parts so that spelling does not matter: "/opt/app/" iterates as "/", "opt",
// "app" and an empty part, and so equals "/opt/app". A ".." is kept, because cutting it textually
// would be wrong across a symbolic link.
std::vector<std::string> Components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// canonical fails for a path that does not exist; the path then stays as given, so two missing
// folders are compared by spelling alone.
stdfs::path CanonicalOrGiven(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

// Serves a single Run. dir_ and staging_ stay empty until Run has checked the executable's path,
// so before that only Log and WriteResult, which need just the updates folder, may be used.
class Installer {
 public:
  // Members are initialised in the order of their declaration: m_ must stay declared before
  // updates_, and updates_ before log_path_, because each is built from the one before it.
  Installer(Env& env, InstallManifest m)
      : env_(env), m_(std::move(m)), updates_(m_.updates_dir), log_path_(updates_ / "updater.log") {}

  int Run() {
    // The name is later joined to dir_ and started, so it is checked before anything else. This
    // refusal and the next two return 2 without a relaunch, as the program to start or its folder
    // is not established.
    if (!is_safe_exe_name(m_.exe_name)) {
      Log("unsafe exe_name " + QuotedForm(m_.exe_name) + "; abort");
      WriteResult("bad_manifest");
      return 2;
    }
    // A bare "updater" has an empty parent path; accepting it would make dir_ mean the current
    // directory.
    if (!env_.own_exe || !env_.own_exe->has_parent_path() || env_.own_exe->parent_path().empty()) {
      Log("cannot resolve own directory; abort");
      WriteResult("bad_manifest");
      return 2;
    }
    dir_ = env_.own_exe->parent_path();
    // The target folder comes from the executable's own location. The manifest's install_dir only
    // has to agree with it and is not used as a path afterwards.
    if (!SameFolder(m_.install_dir, dir_)) {
      Log("manifest install_dir " + QuotedForm(m_.install_dir) + " != updater location " + QuotedForm(dir_.string()) +
          "; abort");
      WriteResult("bad_manifest");
      return 2;
    }
    staging_ = dir_ / kStagingName;
    Log("start build=" + std::to_string(m_.to_build) + " (app reports from_build=" + std::to_string(m_.from_build) + ")");

    if (auto code = WaitForProcesses()) return *code;

    // Runs before verification, so even a run whose own package is bad first repairs what an
    // interrupted one left. An incomplete recovery does not stop the run, but later results carry
    // the flag.
    if (!recover_leftovers(env_.fs, dir_).complete) {
      backup_kept_ = true;
      Log("WARN: recovery of an interrupted update could not restore every entry; backup kept");
    }

    auto package = verify_package(m_.package_zip, m_.package_sha256, m_.signature, env_.release_key);
    if (!package) {
      Log("package verification failed: " + package.error().Message() + "; abort");
      return finish_and_relaunch("verify_failed");
    }
    Log("package verified");

    // Probing before extraction lets a read-only folder be reported as reinstall_required instead
    // of as a failed extraction.
    if (auto pre = probe_writable(env_.fs, dir_)) {
      if (pre->kind == PreflightError::Kind::NotWritable) {
        Log("preflight: not writable: " + pre->text + "; refuse (reinstall to per-user required)");
        return finish_and_relaunch("reinstall_required");
      }
      Log("preflight failed: InstallDirMissing; restarting old version");
      return finish_and_relaunch("preflight_failed");
    }

    if (auto r = extract_package(env_.fs, *package, staging_); !r) {
      Log("extract failed: " + r.error().Message());
      return finish_and_relaunch("extract_failed");
    }
    *package = Package();  // the private copy is no longer needed

    // The manifest's to_build is not among the values given to verify_package, so the build number
    // is read from the verified package's own files.
    auto package_build = read_package_build(env_.fs, staging_);
    if (!package_build) {
      Log("signed ZUP_BUILD marker missing in package; abort (fail-closed)");
      Rollback();
      return finish_and_relaunch("bad_package");
    }
    const uint64_t installed = InstalledBuild();
    // Past this check to_build equals the package's build, so the comparisons below hold for the
    // package too. A manifest asking for 12 with a package of 13 ends here.
    if (*package_build != m_.to_build) {
      Log("package mismatch: manifest wants " + std::to_string(m_.to_build) + " but signed package is " +
          std::to_string(*package_build) + "; abort");
      Rollback();
      return finish_and_relaunch("package_mismatch");
    }
    // 0 means that no installed build is known, and then neither check applies. Otherwise an equal
    // build is a no-op, a lower one is refused (12 over 20), and a higher one goes on.
    if (installed != 0) {
      if (installed == m_.to_build) {
        Log("already at build=" + std::to_string(installed) + "; nothing to install (idempotent no-op)");
        (void)env_.fs.RemoveAll(staging_);
        (void)write_installed_build(env_.fs, dir_, m_.to_build);
        WriteResult("already_installed");
        Relaunch();
        return 0;
      }
      if (m_.to_build < installed) {
        Log("refuse downgrade: signed build=" + std::to_string(*package_build) + " < installed=" +
            std::to_string(installed) + "; abort");
        Rollback();
        return finish_and_relaunch("downgrade_refused");
      }
    }

    // From here dir_ can hold a mix of both versions, so a failure must roll back before any
    // program is started from it.
    auto replaced = replace_install(env_.fs, dir_, staging_);
    if (!replaced) {
      Log("replace failed: " + replaced.error().Message() + "; rolling back");
      Rollback();
      return finish_and_relaunch("replace_failed");
    }
    Log("replaced " + std::to_string(replaced->size()) + " entries");

    // Only a report written after this point may count.
    (void)env_.fs.RemoveFile(updates_ / "healthy.json");
    Launch launch = Relaunch();
    const auto& t = env_.timing;
    // The report must name to_build; a client that reports 11 after an install of 12 counts as
    // unhealthy.
    if (wait_healthy(env_.fs, env_.clock, updates_ / "healthy.json", m_.to_build, t.health_wait, t.health_poll)) {
      Log("healthy; cleaning up");
      // Failures in these two steps are only logged: the new version has already reported healthy
      // and is not rolled back for them.
      if (!write_installed_build(env_.fs, dir_, m_.to_build))
        Log("WARN: failed to write trusted build baseline; next update lacks downgrade guard");
      if (finalize_backup(env_.fs, dir_) == FinalizeOutcome::kNeither)
        Log("WARN: leftover backup could not be removed or marked committed; next launch may restore the previous "
            "version");
      Log("success");
      return 0;
    }
    Log("new version not healthy; rolling back");
    // Ends the new client and gives it time to go before Rollback moves files it may be using.
    if (launch.started) {
      env_.processes.kill_pid(launch.pid);
      env_.clock.Sleep(t.kill_grace);
    }
    Rollback();
    Log("rolled back");
    return finish_and_relaunch("unhealthy_rolled_back");
  }

 private:
  void Log(std::string_view message) { log_line(env_.fs, env_.clock, log_path_, message); }

  // Reads backup_kept_ at the moment of the call, so Rollback must come before it or an incomplete
  // roll-back goes unreported.
  void WriteResult(std::string_view status) {
    (void)write_last_result(env_.fs, updates_, status, m_.to_build, backup_kept_);
  }

  Launch Relaunch() {
    return relaunch_app(env_.processes, dir_, m_.exe_name, [this](const std::string& line) { Log(line); });
  }

  // The result is written before the start, so that the client finds it when it comes up.
  int finish_and_relaunch(std::string_view status) {
    WriteResult(status);
    Relaunch();
    return 1;
  }

  void Rollback() {
    if (!rollback_install(env_.fs, dir_).complete) {
      backup_kept_ = true;
      Log("WARN: roll-back could not restore every entry; backup kept for the next run");
    }
  }

  // Gives an exit code when the run ends here.
  std::optional<int> WaitForProcesses() {
    // The test is strictly "past the deadline": with 60000 ms and polls of 300 ms, a check at
    // exactly 60000 still sleeps once more, 60300 ms in total. An empty wait list returns at the
    // first check.
    const auto deadline = env_.clock.Now() + env_.timing.process_wait;
    for (;;) {
      if (env_.clock.Now() > deadline) break;
      bool running = std::any_of(m_.wait_processes.begin(), m_.wait_processes.end(),
                                 [&](const std::string& name) { return env_.processes.is_process_running(name); });
      if (!running) return std::nullopt;
      env_.clock.Sleep(env_.timing.process_poll);
    }
    Log("processes did not exit in time; abort (old version untouched)");
    // Asked separately, because the processes that held up the wait need not include the client
    // itself.
    bool client_running = env_.processes.is_process_running(strip_app_suffix(m_.exe_name));
    WriteResult("install_timeout");
    if (client_running) {
      Log("main app still running; not relaunching (would duplicate)");
      return 1;
    }
    return finish_and_relaunch("install_timeout");
  }

  // The highest build the installation shows. The marker is the trusted record; when it is
  // missing or unreadable, the build marker that the installation's own files carry keeps the
  // downgrade guard in force.
  uint64_t InstalledBuild() {
    auto marker = read_installed_build(env_.fs, dir_);
    auto files = read_package_build(env_.fs, dir_);
    if (!marker) {
      if (files)
        Log("WARN: " + std::string(kInstalledBuildName) + " missing or unreadable; installed files carry build=" +
            std::to_string(*files));
      else
        Log("WARN: installed build unknown; no downgrade baseline");
    }
    // The larger value wins, so a stale source cannot lower the baseline: marker 20 with files 5
    // gives 20, and neither gives 0.
    return std::max(marker.value_or(0), files.value_or(0));
  }

  Env& env_;
  InstallManifest m_;
  stdfs::path updates_;
  stdfs::path log_path_;
  stdfs::path dir_;
  stdfs::path staging_;
  bool backup_kept_ = false;
};

}  // namespace

std::optional<std::string> FindManifestArg(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--manifest");
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

bool SameFolder(const stdfs::path& a, const stdfs::path& b) {
  return Components(CanonicalOrGiven(a)) == Components(CanonicalOrGiven(b));
}

std::optional<PreflightError> probe_writable(FileSystem& fs, const stdfs::path& dir) {
  if (fs.Type(dir) != FileType::kDirectory) return PreflightError{PreflightError::Kind::InstallDirMissing, {}};
  const stdfs::path probe = dir / ".zup-update-probe";
  const stdfs::path probe2 = dir / ".zup-update-probe2";
  engine::Result<void> r = WriteWholeFile(fs, probe, "probe");
  // r keeps the first failure, since each step runs only after a success. The two removals that
  // follow discard their results and cannot hide it.
  if (r) r = fs.Rename(probe, probe2);
  if (r) r = fs.RemoveFile(probe2);
  (void)fs.RemoveFile(probe);
  (void)fs.RemoveFile(probe2);
  if (!r) return PreflightError{PreflightError::Kind::NotWritable, r.error().Message()};
  return std::nullopt;
}

// Best effort: a log that cannot be opened or written must not change the outcome of an install.
void log_line(FileSystem& fs, Clock& clock, const stdfs::path& log, std::string_view message) {
  if (log.has_parent_path()) (void)fs.CreateDirectories(log.parent_path());
  auto f = fs.OpenAppend(log);
  if (!f) return;
  std::string line = "[" + std::to_string(std::max<int64_t>(clock.UnixSeconds(), 0)) + "] ";
  line.append(message);
  line += '\n';
  (void)(*f)->Write(line);
}

// `status` goes into the JSON unescaped, so it must not contain quotes, backslashes or control
// characters.
engine::Result<void> write_last_result(FileSystem& fs, const stdfs::path& updates_dir, std::string_view status,
                                       uint64_t build, bool backup_kept) {
  (void)fs.CreateDirectories(updates_dir);
  std::string json = "{\"status\":\"" + std::string(status) + "\",\"build\":" + std::to_string(build);
  if (backup_kept) json += ",\"backup_kept\":true";
  json += "}";
  return ReplaceFileAtomically(fs, updates_dir / "last_result.json", json);
}

std::optional<uint64_t> read_installed_build(FileSystem& fs, const stdfs::path& dir) {
  auto text = fs.ReadFile(dir / kInstalledBuildName);
  if (!text || !IsValidUtf8(*text)) return std::nullopt;
  return ParseBuildNumber(*text);
}

// Goes through ReplaceFileAtomically because a cut-off number, such as 1 for 12, would lower the
// downgrade baseline.
bool write_installed_build(FileSystem& fs, const stdfs::path& dir, uint64_t build) {
  return bool(ReplaceFileAtomically(fs, dir / kInstalledBuildName, std::to_string(build)));
}

int updater_main(const std::vector<std::string>& args, Env& env) {
  auto manifest_path = FindManifestArg(args);
  if (!manifest_path) {
    env.err << "usage: updater --manifest <install.json>\n";
    return 2;
  }
  // Errors up to the end of this chain go to standard error only, since the updates folder is
  // known just from an accepted manifest.
  std::string problem;
  std::optional<InstallManifest> manifest;
  auto text = env.fs.ReadFile(*manifest_path);
  if (!text) {
    problem = "read manifest: " + text.error().Message();
  } else if (!IsValidUtf8(*text)) {
    problem = "read manifest: stream did not contain valid UTF-8";
  } else if (auto m = ParseInstallManifest(*text); !m) {
    problem = "parse manifest: " + m.error().Message();
  } else if (m->schema != kManifestSchema) {
    problem = "unsupported manifest schema " + std::to_string(m->schema);
  } else {
    manifest = std::move(*m);
  }
  if (!manifest) {
    env.err << "bad manifest: " << problem << "\n";
    return 2;
  }
  return Installer(env, std::move(*manifest)).Run();
}

}  // namespace zup::updater
