/*
 * Drives updater_main over real folders in a temporary directory and checks exit code, log, result
 * file, started programs and a snapshot of the tree. The fixture lays out an old installation of
 * build 10 and keeps its snapshot as the reference; Package and Fields produce a signed package
 * with a matching manifest, which tests then bend. Faults come in through fs_.hook and time
 * through a fake clock, while tests that need a client to run really use the Linux processes. The
 * log is appended to, so tests with several rounds clear the updates folder or call Reset between
 * them.
 */
#include "updater/src/lib/updater.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "updater/src/lib/replace.h"
#include "updater/src/lib/test_support.h"

namespace zup::updater {
namespace {

using namespace testing;
using Op = FaultFs::Op;
using std::chrono::milliseconds;

// Escapes quotes and backslashes only, which is enough for the paths and names used here; a
// control character would pass through and make the JSON invalid.
std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The defaults describe an update from build 10 to 12. Paths, digest and signature start empty, so
// a test that leaves them so relies on the run stopping before the package is read.
struct ManifestFields {
  uint32_t schema = 1;
  std::string package_zip, package_sha256, signature, install_dir, exe_name = "client.sh";
  std::vector<std::string> wait_processes = {"client.sh", "VantixCore.exe"};
  uint64_t to_build = 12;
  std::optional<uint64_t> from_build = 10;
  std::string updates_dir;

  // Leaves from_build out altogether when it has no value, so that tests can cover a manifest
  // without that field.
  std::string Json() const {
    std::string waits;
    // The comma depends on `waits` being non-empty, which works even after an empty name, since
    // that still adds two quotes.
    for (const auto& w : wait_processes) waits += (waits.empty() ? "" : ",") + JsonText(w);
    return "{\"schema\":" + std::to_string(schema) + ",\"package_zip\":" + JsonText(package_zip) +
           ",\"package_sha256\":" + JsonText(package_sha256) + ",\"signature\":" + JsonText(signature) +
           ",\"install_dir\":" + JsonText(install_dir) + ",\"exe_name\":" + JsonText(exe_name) +
           ",\"wait_processes\":[" + waits + "],\"to_build\":" + std::to_string(to_build) +
           (from_build ? ",\"from_build\":" + std::to_string(*from_build) : "") +
           ",\"updates_dir\":" + JsonText(updates_dir) + "}";
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Each file has a part in later checks: "c/old-only" must vanish when folder c is replaced,
  // e.txt and keep.txt are in no package and must survive, and the old client leaves
  // "old-launched" when it really runs. The "updater" file is never executed in-process; own_exe
  // only points at it to give the folder.
  void SetUp() override {
    key_ = BuildTreeKey();
    ASSERT_FALSE(key_.public_b64.empty()) << "the build tree has no test key";
    WriteFile(dir_ / "updater", "the updater itself", true);
    WriteFile(dir_ / "client.sh", "#!/bin/sh\necho old > " + ShellQuote((updates_ / "old-launched").string()) + "\n", true);
    WriteFile(dir_ / "a.txt", "old a");
    WriteFile(dir_ / "c" / "one", "old c one");
    WriteFile(dir_ / "c" / "old-only", "old c only");
    WriteFile(dir_ / "e.txt", "old e");
    WriteFile(dir_ / "keep.txt", "kept");
    WriteFile(dir_ / ".zup-installed-build", "10");
    // Taken last so that it includes the build marker; the roll-back tests compare against it.
    original_ = Snapshot(dir_);
  }

  // Waits for started scripts before the temporary folder is deleted, as they write into it.
  void TearDown() override { procs_.ReapStarted(); }

  // A fresh installation and updates folder, for tests that run several cases.
  void Reset() {
    // Reaping comes first, because the assignment below forgets the process ids. The assignment
    // also clears `real`, so a test that wants real processes sets it again after Reset. The hook,
    // the clock and the error stream keep their state.
    procs_.ReapStarted();
    procs_ = FakeProcesses();
    for (const auto& e : stdfs::directory_iterator(tmp_.path())) stdfs::remove_all(e.path());
    SetUp();
  }

  // The new client reports `report_build` as healthy (none: it never reports).
  std::string NewClient(std::optional<uint64_t> report_build) {
    // The script records its working directory, which shows that the updater started it inside the
    // installation.
    std::string s = "#!/bin/sh\npwd > " + ShellQuote((updates_ / "new-cwd").string()) + "\n";
    if (report_build) {
      // Written under another name and then moved, so that the polling updater cannot read half a
      // report.
      const std::string tmp = ShellQuote((updates_ / "healthy.json.tmp").string());
      s += "printf '{\"build\":" + std::to_string(*report_build) + "}' > " + tmp + " && mv " + tmp + " " +
           ShellQuote((updates_ / "healthy.json").string()) + "\n";
    }
    return s;
  }

  // A signed package; `files` maps names to contents, "ZUP_BUILD" among them when wanted.
  ManifestFields Package(const std::map<std::string, std::string>& files, const std::string& name = "pkg") {
    const auto src = tmp_.path() / (name + "-src");
    // A second package of the same name must not inherit files from the first.
    stdfs::remove_all(src);
    for (const auto& [n, content] : files) WriteFile(src / n, content, n == "client.sh");
    // Lies outside the updates folder, so tests can delete that folder and still install the same
    // package again.
    const auto zip = tmp_.path() / "downloads" / (name + ".zip");
    ZipTree(src, zip);
    return Fields(zip);
  }

  // Signs with key_, the key that MakeEnv hands over as the release key, so the manifest verifies
  // until a test edits it.
  ManifestFields Fields(const stdfs::path& zip) {
    Signed s = Sign(zip, key_);
    ManifestFields m;
    m.package_zip = zip.string();
    m.package_sha256 = s.sha256;
    m.signature = s.signature;
    m.install_dir = dir_.string();
    m.updates_dir = updates_.string();
    return m;
  }

  // Five top-level entries besides ZUP_BUILD: a.txt, c and client.sh replace old ones, b.txt and
  // d.txt are new. Folder c counts as one entry. `report` is separate from `build` so that a
  // client can report the wrong number.
  std::map<std::string, std::string> FivePackage(uint64_t build, std::optional<uint64_t> report) {
    return {{"ZUP_BUILD", std::to_string(build) + "\n"},
            {"a.txt", "new a"},
            {"b.txt", "new b"},
            {"c/one", "new c one"},
            {"c/two", "new c two"},
            {"client.sh", NewClient(report)},
            {"d.txt", "new d"}};
  }

  // Env holds references to the fixture's members, so a hook or process table changed afterwards
  // still takes effect.
  Env MakeEnv() { return Env{fs_, procs_, clock_, key_.public_b64, dir_ / "updater", err_, timing_}; }

  int Run(const std::string& manifest_json, std::vector<std::string> args = {}) {
    const auto path = updates_ / "install.json";
    WriteFile(path, manifest_json);
    if (args.empty()) args = {(dir_ / "updater").string(), "--manifest", path.string()};
    Env env = MakeEnv();
    return updater_main(args, env);
  }

  std::vector<std::string> Log() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(updates_ / "updater.log"));
    for (std::string line; std::getline(in, line);) {
      // For "[1700000000] success" the bracket is at index 11, the first character after index 0
      // that is not a digit, and the text starts at 13. A line without a stamp fails the test but
      // is still returned whole.
      size_t close = line.find("] ");
      bool stamped = line.starts_with('[') && close != std::string::npos && close > 1 &&
                     line.find_first_not_of("0123456789", 1) == close;
      EXPECT_TRUE(stamped) << line;
      lines.push_back(stamped ? line.substr(close + 2) : line);
    }
    return lines;
  }

  bool Logged(std::string_view line) {
    auto lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::string Result() {
    return stdfs::exists(updates_ / "last_result.json") ? ReadFile(updates_ / "last_result.json") : "<none>";
  }

  // A refused run may leave its staging folder behind; this view ignores that folder and
  // everything below it, and nothing else.
  Tree InstalledWithoutStaging() {
    Tree t = Snapshot(dir_);
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with(".zup-staging"); });
    return t;
  }

  TempDir tmp_;
  // Built from tmp_, so tmp_ must stay declared before it and updates_. The updates folder lies
  // outside dir_, which keeps logs and results out of the snapshots.
  stdfs::path dir_ = tmp_.path() / "app";
  stdfs::path updates_ = tmp_.path() / "home" / "updates";
  Key key_;
  Tree original_;
  FakeClock clock_;
  FakeProcesses procs_;
  FaultFs fs_;
  std::ostringstream err_;
  Timing timing_;
};

// In these cases no usable manifest exists, so the updater can only print to standard error and
// return 2; a log or result file would mean it went on regardless.
TEST_F(UpdaterTest, CommandLineAndUnreadableManifests) {
  const std::string path = (updates_ / "install.json").string();
  ManifestFields schema2;
  schema2.schema = 2;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Without a value no install.json is written; the rows for the command line and the missing
    // file use this.
    std::optional<std::string> manifest;
    std::string want_err;
  };
  const Case cases[] = {
      {"no arguments", {"updater"}, std::nullopt, "usage: updater --manifest <install.json>\n"},
      {"--manifest last", {"updater", "x", "--manifest"}, std::nullopt, "usage: updater --manifest <install.json>\n"},
      {"joined with =", {"updater", "--manifest=" + path}, std::nullopt, "usage: updater --manifest <install.json>\n"},
      {"missing file", {"updater", "--manifest", path + ".absent"}, std::nullopt,
       "bad manifest: read manifest: no such file or directory\n"},
      {"not UTF-8", {"updater", "--manifest", path}, "{\"schema\":1,\"x\":\"\xff\"}",
       "bad manifest: read manifest: stream did not contain valid UTF-8\n"},
      {"not JSON", {"updater", "--manifest", path}, "schema=1", "bad manifest: parse manifest: expected value at line 1 column 1\n"},
      {"missing field", {"updater", "--manifest", path}, "{\"schema\":1}",
       "bad manifest: parse manifest: missing field `package_zip` at line 1 column 12\n"},
      {"schema 2", {"updater", "--manifest", path}, schema2.Json(), "bad manifest: unsupported manifest schema 2\n"},
  };
  for (const auto& c : cases) {
    // Clears the folder and the error text, so each row is judged on its own output.
    stdfs::remove_all(updates_);
    err_.str("");
    if (c.manifest) WriteFile(path, *c.manifest);
    Env env = MakeEnv();
    EXPECT_EQ(updater_main(c.args, env), 2) << c.name;
    EXPECT_EQ(err_.str(), c.want_err) << c.name;
    EXPECT_FALSE(stdfs::exists(updates_ / "updater.log")) << c.name;
    EXPECT_FALSE(stdfs::exists(updates_ / "last_result.json")) << c.name;
  }
  // Holds for all rows together, since procs_ is not replaced between them.
  EXPECT_TRUE(procs_.started.empty());
}

// The manifests here parse, so the refusal is recorded. Their package fields are empty, which
// shows that the name and folder checks come before verification.
TEST_F(UpdaterTest, BadManifestIsRecordedAndNothingStarts) {
  struct Case {
    std::string name;
    std::string exe_name, install_dir;
    bool own_exe_known;
    std::string want_log;
  };
  const std::string d = dir_.string();
  const Case cases[] = {
      {"empty exe_name", "", d, true, "unsafe exe_name \"\"; abort"},
      {"dot dot", "..client.sh", d, true, "unsafe exe_name \"..client.sh\"; abort"},
      {"slash", "bin/client.sh", d, true, "unsafe exe_name \"bin/client.sh\"; abort"},
      {"backslash", "bin\\client.exe", d, true, "unsafe exe_name \"bin\\\\client.exe\"; abort"},
      {"drive prefix", "C:client.exe", d, true, "unsafe exe_name \"C:client.exe\"; abort"},
      {"single dot", ".", d, true, "unsafe exe_name \".\"; abort"},
      {"own folder unknown", "client.sh", d, false, "cannot resolve own directory; abort"},
      {"another folder", "client.sh", (tmp_.path() / "other").string(), true,
       "manifest install_dir \"" + (tmp_.path() / "other").string() + "\" != updater location \"" + d + "\"; abort"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(updates_);
    ManifestFields m;
    m.exe_name = c.exe_name;
    m.install_dir = c.install_dir;
    m.updates_dir = updates_.string();
    // An unusual number, to show that the build in the result comes from the manifest.
    m.to_build = 77;
    const auto path = updates_ / "install.json";
    WriteFile(path, m.Json());
    Env env = MakeEnv();
    // Stands for a system that cannot tell the program its own path.
    if (!c.own_exe_known) env.own_exe.reset();
    EXPECT_EQ(updater_main({"updater", "--manifest", path.string()}, env), 2) << c.name;
    // Exactly one line: the run stops before the "start" line. In the backslash row the quoted
    // form doubles the backslash, hence four in the C++ literal.
    EXPECT_EQ(Log(), (std::vector<std::string>{c.want_log})) << c.name;
    EXPECT_EQ(Result(), R"({"status":"bad_manifest","build":77})") << c.name;
  }
  EXPECT_TRUE(procs_.started.empty());
  EXPECT_EQ(Snapshot(dir_), original_);
}

// Reaching verification proves that the folder check passed. The package is absent on purpose, so
// each spelling ends there with exit code 1; a folder mismatch would give 2.
TEST_F(UpdaterTest, InstallDirIsComparedCanonically) {
  // The link has a different name, so only resolving it can make the two folders equal.
  stdfs::create_symlink(dir_, tmp_.path() / "link");
  for (const std::string& given : {dir_.string() + "/", dir_.string() + "/./", (tmp_.path() / "link").string()}) {
    stdfs::remove_all(updates_);
    ManifestFields m;
    m.install_dir = given;
    m.updates_dir = updates_.string();
    m.package_zip = (updates_ / "absent.zip").string();
    // With no from_build in the manifest, the start line reports 0.
    m.from_build.reset();
    EXPECT_EQ(Run(m.Json()), 1) << given;
    auto log = Log();
    ASSERT_GE(log.size(), 2u) << given;
    EXPECT_EQ(log[0], "start build=12 (app reports from_build=0)") << given;
    EXPECT_EQ(log[1], "package verification failed: open zip: no such file or directory; abort") << given;
    EXPECT_EQ(Result(), R"({"status":"verify_failed","build":12})");
  }
}

// The package is absent, so verify_failed means that the wait ended and the run went on, while
// install_timeout means that it did not.
TEST_F(UpdaterTest, ProcessWait) {
  struct Case {
    std::string name;
    std::set<std::string> running;
    milliseconds exits_after;  // the waited-for processes end once this much was slept
    int want_code;
    milliseconds want_slept;
    bool want_relaunch;
    std::string want_result;
  };
  // 900 ms is three polls of 300. The two timeouts give 60300 because the check at exactly 60000
  // is not yet past the deadline. They differ in the relaunch: with only the core running the
  // client is started again, but a client that still runs must not get a second copy.
  const Case cases[] = {
      {"nothing runs", {}, milliseconds(0), 1, milliseconds(0), true, R"({"status":"verify_failed","build":12})"},
      {"core exits after 900 ms", {"VantixCore.exe"}, milliseconds(900), 1, milliseconds(900), true,
       R"({"status":"verify_failed","build":12})"},
      {"core never exits", {"VantixCore.exe"}, milliseconds::max(), 1, milliseconds(60300), true,
       R"({"status":"install_timeout","build":12})"},
      {"client never exits", {"client.sh"}, milliseconds::max(), 1, milliseconds(60300), false,
       R"({"status":"install_timeout","build":12})"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(updates_);
    // A new clock for each row, so that slept() counts from zero.
    FakeClock clock;
    procs_ = FakeProcesses();
    procs_.running = c.running;
    clock.on_sleep = [&](milliseconds slept) {
      // All names end together at the first sleep that reaches the limit; milliseconds::max() is
      // never reached.
      if (slept >= c.exits_after) procs_.running.clear();
    };
    ManifestFields m;
    m.install_dir = dir_.string();
    m.updates_dir = updates_.string();
    m.package_zip = (updates_ / "absent.zip").string();
    WriteFile(updates_ / "install.json", m.Json());
    Env env{fs_, procs_, clock, key_.public_b64, dir_ / "updater", err_, timing_};
    EXPECT_EQ(updater_main({"updater", "--manifest", (updates_ / "install.json").string()}, env), c.want_code) << c.name;
    EXPECT_EQ(clock.slept(), c.want_slept) << c.name;
    EXPECT_EQ(!procs_.started.empty(), c.want_relaunch) << c.name;
    EXPECT_EQ(Result(), c.want_result) << c.name;
    if (c.want_result.find("install_timeout") != std::string::npos) {
      EXPECT_TRUE(Logged("processes did not exit in time; abort (old version untouched)")) << c.name;
      EXPECT_EQ(Logged("main app still running; not relaunching (would duplicate)"), !c.want_relaunch) << c.name;
    }
  }
  EXPECT_EQ(Snapshot(dir_), original_);
}

// Each row must end with the old client started once and the tree as it was before, whichever
// check stops the run.
TEST_F(UpdaterTest, FailuresBeforeTheReplaceLeaveTheInstallationAlone) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string installed_marker;   // "" for none
    std::string installed_zup_build;  // "" for none
    // Applied after signing, so it can make the manifest disagree with the package.
    std::function<void(ManifestFields&)> edit;
    std::function<engine::Error(Op, const stdfs::path&)> fault;
    int want_code;
    std::string want_status;
    std::string want_log;
  };
  auto good = [&] { return FivePackage(12, 12); };
  auto without = [&](std::string name) {
    auto f = FivePackage(12, 12);
    f.erase(name);
    return f;
  };
  // Replaces the marker's content before zipping, so the package is still signed correctly and
  // only the build decision can fail.
  auto with_build = [&](std::string build) {
    auto f = FivePackage(12, 12);
    f["ZUP_BUILD"] = build;
    return f;
  };
  // The four downgrade rows cover both sources of the installed build. Marker 20 alone, files 20
  // with the marker missing, files 20 with the unreadable marker "12a", and marker 20 beside files
  // 5 must all yield 20 and refuse 12.
  const Case cases[] = {
      {"digest differs", good(), "10", "", [](ManifestFields& m) { m.package_sha256[0] ^= 1; }, nullptr, 1,
       "verify_failed", "package verification failed: sha256 mismatch; abort"},
      {"not writable", good(), "10", "", nullptr,
       [&](Op op, const stdfs::path& p) -> engine::Error {
         // Fails only the creation of the probe file; the log and the result still have to be
         // written in the same run.
         return op == Op::kCreate && p.filename() == ".zup-update-probe" ? engine::NewError("permission denied")
                                                                          : engine::Error();
       },
       1, "reinstall_required", "preflight: not writable: permission denied; refuse (reinstall to per-user required)"},
      {"no build marker", without("ZUP_BUILD"), "10", "", nullptr, nullptr, 1, "bad_package",
       "signed ZUP_BUILD marker missing in package; abort (fail-closed)"},
      {"marker not a number", with_build("12a"), "10", "", nullptr, nullptr, 1, "bad_package",
       "signed ZUP_BUILD marker missing in package; abort (fail-closed)"},
      {"other build", with_build("13"), "10", "", nullptr, nullptr, 1, "package_mismatch",
       "package mismatch: manifest wants 12 but signed package is 13; abort"},
      {"downgrade", good(), "20", "", nullptr, nullptr, 1, "downgrade_refused",
       "refuse downgrade: signed build=12 < installed=20; abort"},
      {"downgrade, marker missing", good(), "", "20\n", nullptr, nullptr, 1, "downgrade_refused",
       "refuse downgrade: signed build=12 < installed=20; abort"},
      {"downgrade, marker unreadable", good(), "12a", "20", nullptr, nullptr, 1, "downgrade_refused",
       "refuse downgrade: signed build=12 < installed=20; abort"},
      {"downgrade, stale files marker", good(), "20", "5", nullptr, nullptr, 1, "downgrade_refused",
       "refuse downgrade: signed build=12 < installed=20; abort"},
      {"already installed", good(), " 12 \n", "", nullptr, nullptr, 0, "already_installed",
       "already at build=12; nothing to install (idempotent no-op)"},
  };
  for (const auto& c : cases) {
    Reset();
    // Removes both sources of the installed build, so that a row's two fields alone decide what
    // the updater finds.
    stdfs::remove(dir_ / ".zup-installed-build");
    stdfs::remove(dir_ / "ZUP_BUILD");
    if (!c.installed_marker.empty()) WriteFile(dir_ / ".zup-installed-build", c.installed_marker);
    if (!c.installed_zup_build.empty()) WriteFile(dir_ / "ZUP_BUILD", c.installed_zup_build);
    // Taken after the row's markers are in place, since original_ does not match them.
    const Tree before = Snapshot(dir_);
    ManifestFields m = Package(c.files);
    if (c.edit) c.edit(m);
    // The hook refers to the row `c`, and it is cleared below before the loop moves on.
    fs_.hook = [&](Op op, const stdfs::path& a, const stdfs::path&) -> engine::Error {
      return c.fault ? c.fault(op, a) : engine::Error();
    };
    EXPECT_EQ(Run(m.Json()), c.want_code) << c.name;
    fs_.hook = nullptr;
    EXPECT_EQ(Result(), "{\"status\":\"" + c.want_status + "\",\"build\":12}") << c.name;
    EXPECT_TRUE(Logged(c.want_log)) << c.name << "\n" << ReadFile(updates_ / "updater.log");
    // One start, from the installation folder: the old client comes back and the new one was never
    // tried.
    ASSERT_EQ(procs_.started.size(), 1u) << c.name;
    EXPECT_EQ(procs_.started[0], dir_ / "client.sh") << c.name;
    EXPECT_EQ(procs_.workdirs[0], dir_) << c.name;
    Tree after = InstalledWithoutStaging();
    Tree want = before;
    // The no-op still rewrites the marker: " 12 \n" is read as 12 and stored as "12". This is the
    // one change a row may make.
    if (c.want_status == "already_installed") want[".zup-installed-build"].content = "12";
    EXPECT_EQ(after, want) << c.name << "\n" << Describe(after);
    EXPECT_FALSE(stdfs::exists(dir_ / ".zup-backup")) << c.name;
  }
}

TEST_F(UpdaterTest, ExtractFailureAndMissingFolder) {
  // python3's zipfile keeps the name "../evil.txt" as given, which is why PyZip makes this package
  // instead of ZipTree.
  PyZip(updates_ / "escape.zip", {{"ZUP_BUILD", "12"}, {"../evil.txt", "boom"}});
  ManifestFields m = Fields(updates_ / "escape.zip");
  EXPECT_EQ(Run(m.Json()), 1);
  EXPECT_EQ(Result(), R"({"status":"extract_failed","build":12})");
  EXPECT_TRUE(Logged("extract failed: zip entry escapes root: ../evil.txt"));
  // One level above the staging folder is the installation folder, so this is where the entry
  // would have landed.
  EXPECT_FALSE(stdfs::exists(dir_ / "evil.txt"));
  EXPECT_EQ(InstalledWithoutStaging(), original_);

  // An installation folder that is gone.
  stdfs::remove_all(updates_);
  ManifestFields gone = Package(FivePackage(12, 12));
  const auto missing = tmp_.path() / "missing";
  // The manifest and own_exe both name the missing folder. It cannot be made canonical, so the two
  // are compared as written and match, and the run gets as far as the writability probe.
  gone.install_dir = missing.string();
  WriteFile(updates_ / "install.json", gone.Json());
  Env env{fs_, procs_, clock_, key_.public_b64, missing / "updater", err_, timing_};
  EXPECT_EQ(updater_main({"updater", "--manifest", (updates_ / "install.json").string()}, env), 1);
  EXPECT_EQ(Result(), R"({"status":"preflight_failed","build":12})");
  EXPECT_TRUE(Logged("preflight failed: InstallDirMissing; restarting old version"));
}

// The client script really runs and writes its own report, so the system clock is needed: a fake
// one would use up the health wait before the script had time to finish.
TEST_F(UpdaterTest, HealthyInstallEndToEnd) {
  auto real = NewLinuxProcesses();
  procs_.real = real.get();
  auto clock = NewSystemClock();
  ManifestFields m = Package(FivePackage(12, 12));
  WriteFile(updates_ / "healthy.json", R"({"build":12})");  // stale: must not count
  WriteFile(updates_ / "install.json", m.Json());
  // Polls quickly to keep the test short; the other times keep their defaults.
  Timing fast{.health_wait = milliseconds(20000), .health_poll = milliseconds(10)};
  Env env{fs_, procs_, *clock, key_.public_b64, dir_ / "updater", err_, fast};
  ASSERT_EQ(updater_main({"updater", "--manifest", (updates_ / "install.json").string()}, env), 0)
      << ReadFile(updates_ / "updater.log");

  // Success leaves no result file; the log and the build marker are its only record.
  EXPECT_EQ(Result(), "<none>");
  EXPECT_EQ(ReadFile(updates_ / "new-cwd"), dir_.string() + "\n");
  Tree want = original_;
  // Folder c is replaced as a whole, so a file that only the old version had must be gone.
  want.erase("c/old-only");
  for (auto [name, content] : std::map<std::string, std::string>{
           {"a.txt", "new a"}, {"b.txt", "new b"}, {"c/one", "new c one"}, {"c/two", "new c two"}, {"d.txt", "new d"}})
    want[name] = {'f', content, false};
  want["client.sh"] = {'f', NewClient(12), true};
  want[".zup-installed-build"] = {'f', "12", false};
  EXPECT_EQ(Snapshot(dir_), want) << Describe(Snapshot(dir_));
  auto log = Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "start build=12 (app reports from_build=10)");
  EXPECT_TRUE(Logged("package verified"));
  // Counts a.txt, b.txt, c, client.sh and d.txt. ZUP_BUILD is not counted, and the expected tree
  // above has no such file either.
  EXPECT_TRUE(Logged("replaced 5 entries"));
  // The last three lines fix the order: launch, health report, success.
  EXPECT_TRUE(log[log.size() - 3].starts_with("launched " + (dir_ / "client.sh").string() + " pid="));
  EXPECT_EQ(log[log.size() - 2], "healthy; cleaning up");
  EXPECT_EQ(log.back(), "success");
  EXPECT_TRUE(procs_.killed.empty());
}

TEST_F(UpdaterTest, UnhealthyInstallRollsBackByteForByte) {
  auto real = NewLinuxProcesses();
  // Two ways to be unhealthy: a report for build 11 when 12 was installed, and no report at all.
  for (std::optional<uint64_t> report : {std::optional<uint64_t>(11), std::optional<uint64_t>()}) {
    Reset();
    // Set after Reset, which replaces procs_ and with it this pointer.
    procs_.real = real.get();
    // Fake, so the 45 seconds of health wait pass without real waiting.
    FakeClock clock;
    ManifestFields m = Package(FivePackage(12, report));
    WriteFile(updates_ / "install.json", m.Json());
    WriteFile(updates_ / "healthy.json", R"({"build":12})");  // from an earlier run: must not count
    Env env{fs_, procs_, clock, key_.public_b64, dir_ / "updater", err_, timing_};
    EXPECT_EQ(updater_main({"updater", "--manifest", (updates_ / "install.json").string()}, env), 1);
    // The old client has to finish before "old-launched" can be checked below.
    procs_.ReapStarted();

    EXPECT_EQ(Result(), R"({"status":"unhealthy_rolled_back","build":12})");
    EXPECT_EQ(Snapshot(dir_), original_) << Describe(Snapshot(dir_));
    // The first id is the new client and the second the old one started after the roll-back; only
    // the first may have been killed.
    ASSERT_EQ(procs_.pids.size(), 2u);
    EXPECT_EQ(procs_.killed, std::vector<uint32_t>{procs_.pids[0]}) << "the new client is ended before the roll-back";
    EXPECT_EQ(ReadFile(updates_ / "old-launched"), "old\n") << "the old client runs again";
    // 47000 ms: the full health wait plus the grace period after the kill.
    EXPECT_GE(clock.slept(), milliseconds(45000 + 2000));
    auto log = Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "new version not healthy; rolling back");
    EXPECT_EQ(log[log.size() - 2], "rolled back");
    EXPECT_TRUE(log.back().starts_with("launched " + (dir_ / "client.sh").string()));
  }
  // Drops the pointer to `real`, which is destroyed at the end of this test, before TearDown uses
  // procs_.
  procs_ = FakeProcesses();
}

TEST_F(UpdaterTest, ReplaceFailureRollsBack) {
  ManifestFields m = Package(FivePackage(12, 12));
  fs_.hook = [&](Op op, const stdfs::path&, const stdfs::path& to) -> engine::Error {
    // a.txt and b.txt are finished by the time "c/two" is copied, so the roll-back has to undo
    // whole entries as well as a half-copied folder.
    return op == Op::kCopy && to == dir_ / "c" / "two" ? engine::NewError("no space left on device") : engine::Error();
  };
  EXPECT_EQ(Run(m.Json()), 1);
  EXPECT_EQ(Result(), R"({"status":"replace_failed","build":12})");
  EXPECT_TRUE(Logged("replace failed: copy c: no space left on device; rolling back"));
  EXPECT_EQ(Snapshot(dir_), original_) << Describe(Snapshot(dir_));
  // Only the old client was started; the failure came before the new one's launch.
  ASSERT_EQ(procs_.started.size(), 1u);
}

// A roll-back that cannot put an entry back keeps the backup and says so; the next run
// recovers it before anything else.
TEST_F(UpdaterTest, IncompleteRollBackIsReportedAndRecoveredLater) {
  ManifestFields m = Package(FivePackage(12, 12));
  fs_.hook = [&](Op op, const stdfs::path& from, const stdfs::path& to) -> engine::Error {
    // d.txt comes after a.txt, so the old a.txt is already in the backup when this copy fails.
    if (op == Op::kCopy && to == dir_ / "d.txt") return engine::NewError("no space left on device");
    // A rename out of the backup is the step that puts a.txt back, so this breaks the roll-back
    // and not the replacement.
    if (op == Op::kRename && from == dir_ / ".zup-backup" / "a.txt") return engine::NewError("sharing violation");
    return {};
  };
  EXPECT_EQ(Run(m.Json()), 1);
  EXPECT_EQ(Result(), R"({"status":"replace_failed","build":12,"backup_kept":true})");
  EXPECT_TRUE(Logged("WARN: roll-back could not restore every entry; backup kept for the next run"));
  // The only copy of the old a.txt; the next run depends on it still being here.
  EXPECT_EQ(ReadFile(dir_ / ".zup-backup" / "a.txt"), "old a");

  fs_.hook = nullptr;
  stdfs::remove_all(updates_);
  ManifestFields broken = m;
  // With no package to read, recovery is the only step of this run that can repair the tree.
  broken.package_zip += ".absent";
  EXPECT_EQ(Run(broken.Json()), 1);
  // No "backup_kept" this time: the recovery was complete.
  EXPECT_EQ(Result(), R"({"status":"verify_failed","build":12})");
  EXPECT_EQ(Snapshot(dir_), original_) << Describe(Snapshot(dir_));
}

// The run is killed after two of the five entries (in the middle of copying the third);
// the next run's recovery puts back what was replaced and removes what was new, guided by
// the journal, before it looks at its own package.
TEST_F(UpdaterTest, RunKilledAfterTwoOfFiveEntriesIsRecovered) {
  ManifestFields m = Package(FivePackage(12, 12));
  fs_.hook = [&](Op op, const stdfs::path&, const stdfs::path& to) -> engine::Error {
    if (op == Op::kCopy && to == dir_ / "c" / "two") ::raise(SIGKILL);
    return {};
  };
  // The death test runs the install in a child process, so the kill does not end the test itself.
  // The child's files remain on disk, while the fixture's memory here is unchanged.
  EXPECT_EXIT(Run(m.Json()), ::testing::KilledBySignal(SIGKILL), "");
  // Needed because the hook is still set in this process and would kill the test at the next copy
  // of that file.
  fs_.hook = nullptr;

  // What the killed run left: a.txt and b.txt done, c half copied.
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "new b");
  EXPECT_EQ(ReadFile(dir_ / "c" / "one"), "new c one");
  EXPECT_FALSE(stdfs::exists(dir_ / "c" / "two"));
  // Each entry is named before it is touched and again with what happened: "moved" when an old
  // version went to the backup, "new" when there was none. Recovery restores the first kind and
  // deletes the second. Nothing marks c as finished, although its copy broke off.
  EXPECT_EQ(ReadFile(journal_path(dir_)), "a.txt\na.txt\tmoved\nb.txt\nb.txt\tnew\nc\nc\tmoved\n");

  stdfs::remove_all(updates_);
  ManifestFields next = m;
  next.package_sha256 = std::string(64, '0');
  // Expected to stop at verification, so the restored tree checked below is the work of recovery
  // alone.
  EXPECT_EQ(Run(next.Json()), 1);
  EXPECT_EQ(Result(), R"({"status":"verify_failed","build":12})");
  EXPECT_EQ(InstalledWithoutStaging(), original_) << Describe(Snapshot(dir_));
  EXPECT_FALSE(stdfs::exists(dir_ / ".zup-backup"));

  // And an install after that goes through.
  stdfs::remove_all(updates_);
  auto real = NewLinuxProcesses();
  procs_.real = real.get();
  auto clock = NewSystemClock();
  // The original manifest again; its package lies outside the folder just deleted and is still
  // there.
  WriteFile(updates_ / "install.json", m.Json());
  Timing fast{.health_wait = milliseconds(20000), .health_poll = milliseconds(10)};
  Env env{fs_, procs_, *clock, key_.public_b64, dir_ / "updater", err_, fast};
  EXPECT_EQ(updater_main({"updater", "--manifest", (updates_ / "install.json").string()}, env), 0)
      << ReadFile(updates_ / "updater.log");
  EXPECT_EQ(ReadFile(dir_ / "c" / "two"), "new c two");
  EXPECT_FALSE(stdfs::exists(dir_ / "c" / "old-only"));
}

// The program itself, as the client starts it.
TEST_F(UpdaterTest, RealProgram) {
  const auto bin = UpdaterBinDir();
  std::string out;
  EXPECT_EQ(Shell(ShellQuote((bin / "updater").string()) + " 2>&1", &out), 2);
  EXPECT_EQ(out, "usage: updater --manifest <install.json>\n");
  WriteFile(updates_ / "install.json", "[1]");
  EXPECT_EQ(Shell(ShellQuote((bin / "updater").string()) + " --manifest " +
                      ShellQuote((updates_ / "install.json").string()) + " 2>&1",
                  &out),
            2);
  // Column 3 is the closing bracket of "[1]", where the list turns out to be too short.
  EXPECT_EQ(out, "bad manifest: parse manifest: invalid length 1, expected struct InstallManifest with 10 elements at "
                 "line 1 column 3\n");

  // The program built with the test key, installed as the installation's own updater.
  if (!stdfs::exists(bin / "updater_testkey")) GTEST_SKIP() << "no test-key build of the program";
  // The program takes its folder from its own path, so it has to be copied into the installation
  // that it is to update.
  stdfs::copy_file(bin / "updater_testkey", dir_ / "updater", stdfs::copy_options::overwrite_existing);
  ManifestFields m = Package(FivePackage(12, 12));
  WriteFile(updates_ / "install.json", m.Json());
  EXPECT_EQ(Shell(ShellQuote((dir_ / "updater").string()) + " --manifest " +
                  ShellQuote((updates_ / "install.json").string())),
            0)
      << ReadFile(updates_ / "updater.log");
  EXPECT_EQ(ReadFile(dir_ / ".zup-installed-build"), "12");
  EXPECT_EQ(ReadFile(dir_ / "d.txt"), "new d");
  EXPECT_FALSE(stdfs::exists(updates_ / "last_result.json"));

  // The same program refuses to install over a folder it does not live in.
  ManifestFields elsewhere = m;
  // The parent of the program's folder: it exists and can be made canonical, but it is not the
  // same folder.
  elsewhere.install_dir = tmp_.path().string();
  WriteFile(updates_ / "install.json", elsewhere.Json());
  EXPECT_EQ(Shell(ShellQuote((dir_ / "updater").string()) + " --manifest " +
                  ShellQuote((updates_ / "install.json").string())),
            2);
  // The install before left no result file, so this one comes from the refused run.
  EXPECT_EQ(Result(), R"({"status":"bad_manifest","build":12})");
}

}  // namespace
}  // namespace zup::updater
