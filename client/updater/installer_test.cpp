// The hand-over files: the manifest, the updater's result file, the health marker, the
// installed-build record and the update log; and the hand-over through the real updater
// program built with the build tree's test key.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/testing/run_task.h"
#include "client/updater/appupdate_test_support.h"
#include "client/updater/desktop_installer.h"
#include "client/updater/download_test_support.h"
#include "client/updater/update_log.h"
#include "updater/src/lib/test_support.h"

namespace zup::appupdate {
namespace {

namespace stdfs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
using zup::testing::RunTask;

// Each test gets its own temporary directory, which QTemporaryDir deletes with the fixture, so
// files left by one test are not seen by another.
class InstallerFiles : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().toStdString(); }
  QTemporaryDir dir_;
};

// Each row writes `content` as last_result.json, consumes it once and checks both the returned
// value and whether the file is still there. A build that is zero, negative, missing or a string
// is dropped while the status is kept, so build -4 gives {"replace_failed", nullopt}. A status
// that is not a string, or a top level that is not an object, yields nothing.
TEST_F(InstallerFiles, ResultFileTable) {
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<UpdaterResult> want;
    // Whether the file outlives the call: JSON that parses is consumed even when it yields no
    // result, while text that does not parse is left in place.
    bool stays;
  };
  const Case cases[] = {
      {R"({"status":"verify_failed","build":58})", UpdaterResult{"verify_failed", 58}, false},
      {R"({"status":"downgrade_refused","build":0})", UpdaterResult{"downgrade_refused", std::nullopt}, false},
      {R"({"status":"replace_failed","build":-4})", UpdaterResult{"replace_failed", std::nullopt}, false},
      {R"({"status":"bad_package","build":"58"})", UpdaterResult{"bad_package", std::nullopt}, false},
      {R"({"status":"already_installed"})", UpdaterResult{"already_installed", std::nullopt}, false},
      {R"({"status":5,"build":58})", std::nullopt, false},
      {R"(["verify_failed"])", std::nullopt, false},
      {"not json", std::nullopt, true},
      {nullptr, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir() + "/last_result.json";
    // The "not json" row leaves its file behind, and the row after it needs the file to be absent.
    stdfs::remove(path);
    if (c.content) WriteBytes(path, c.content);
    EXPECT_EQ(RunTask(DesktopInstaller::consumeUpdateResult(dir())), c.want) << (c.content ? c.content : "none");
    EXPECT_EQ(stdfs::exists(path), c.stays) << (c.content ? c.content : "none");
  }
}

// The record is rewritten when it does not parse to the running build: an older number, text, an
// empty file, a missing file or digits too large for 64 bits all become "57". A running build of 0
// or -1 writes nothing, so a missing record stays missing and "5" stays "5".
TEST_F(InstallerFiles, InstalledBuildRecordRepair) {
  struct Case {
    const char* content;  // nullptr: no record
    std::int64_t build;
    const char* want;      // nullptr: no record
  };
  const Case cases[] = {
      {" 57 \n", 57, " 57 \n"},  // counts as 57: left as it is
      {"56", 57, "57"},
      {"abc", 57, "57"},
      {"", 57, "57"},
      {nullptr, 57, "57"},
      {"99999999999999999999999", 57, "57"},
      {nullptr, 0, nullptr},
      {"5", -1, "5"},
  };
  for (const auto& c : cases) {
    const std::string path = dir() + "/.zup-installed-build";
    stdfs::remove(path);
    if (c.content) WriteBytes(path, c.content);
    RunTask(DesktopInstaller::repairInstalledBuildRecord(c.build, dir()));
    EXPECT_EQ(stdfs::exists(path), c.want != nullptr) << (c.content ? c.content : "none");
    if (c.want) {
      EXPECT_EQ(ReadBytes(path), c.want) << (c.content ? c.content : "none");
    }
  }
}

TEST_F(InstallerFiles, ManifestAndHealthMarker) {
  DesktopInstaller installer(dir() + "/updates", [](const std::string&, const std::vector<std::string>&) { return true; });
  AppUpdateInfo u;
  u.build = 58;
  u.package.sha256 = "ab";
  u.package.signature = "c2ln";
  RunTask(installer.writeInstallManifest("zup", 57, "/opt/zup", "/h/updates/ready/58-zup.zip", u, {"zup", "VantixCore"}));
  const Json m = Json::parse(ReadBytes(dir() + "/updates/install.json"));
  std::vector<std::string> keys;
  // The keys are compared in iteration order, and the expected list is not alphabetical, so this
  // also holds the manifest to the order in which its fields were written.
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "package_zip", "package_sha256", "signature", "install_dir",
                                            "exe_name", "wait_processes", "to_build", "from_build", "updates_dir"}));
  EXPECT_EQ(m["schema"], 1);
  EXPECT_EQ(m["package_zip"], "/h/updates/ready/58-zup.zip");
  EXPECT_EQ(m["wait_processes"], Json::parse(R"(["zup","VantixCore"])"));
  EXPECT_EQ(m["to_build"], 58);
  EXPECT_EQ(m["from_build"], 57);
  EXPECT_EQ(m["updates_dir"], dir() + "/updates");
  // A release not above the running build is refused (only a tampered cache offers one).
  u.build = 57;
  // Equality counts as not above: 57 offered to a running 57 throws, just as a lower build would.
  EXPECT_THROW(RunTask(installer.writeInstallManifest("zup", 57, "/opt/zup", "/p", u, {"zup"})), std::runtime_error);

  RunTask(DesktopInstaller::writeHealthyMarker(dir() + "/updates", 57));
  EXPECT_EQ(Json::parse(ReadBytes(dir() + "/updates/healthy.json")), Json::parse(R"({"build":57})"));
  // A second marker replaces the first, leaving a single JSON object with the newer build.
  RunTask(DesktopInstaller::writeHealthyMarker(dir() + "/updates", 58));
  EXPECT_EQ(Json::parse(ReadBytes(dir() + "/updates/healthy.json")), Json::parse(R"({"build":58})"));
}

TEST_F(InstallerFiles, LaunchStartsOnlyAnExistingUpdaterWithTheManifest) {
  std::vector<std::vector<std::string>> calls;
  // Captured by reference, so setting it later makes the same installer's starter throw.
  bool throws = false;
  DesktopInstaller installer(dir(), [&](const std::string& program, const std::vector<std::string>& args) {
    if (throws) throw std::runtime_error("no");
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return true;
  });
  // No updater file exists yet. The single recorded call checked below shows that the starter was
  // not reached for this attempt.
  EXPECT_FALSE(RunTask(installer.launchUpdater(dir() + "/updater")));
  WriteBytes(dir() + "/updater", "#!/bin/sh\n");
  EXPECT_TRUE(RunTask(installer.launchUpdater(dir() + "/updater")));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{dir() + "/updater", "--manifest", dir() + "/install.json"}));
  throws = true;
  // An exception from the starter comes back as false and does not reach the caller.
  EXPECT_FALSE(RunTask(installer.launchUpdater(dir() + "/updater")));

  // The real starter runs the program detached with the arguments as a list.
  const std::string script = dir() + "/record.sh";
  // The script writes each argument followed by '|' into args.txt beside itself, so the argument
  // boundaries can be read back.
  WriteBytes(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  // A shell would split the second argument at the space and the semicolon and expand $(x). It
  // must arrive as one unchanged argument.
  ASSERT_TRUE(startDetachedProcess(script, {"--manifest", "a b;$(x)"}));
  // The process is detached and gives nothing to wait on, so the test polls. It compares the
  // content because the shell creates args.txt before printf has filled it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadBytes(dir() + "/args.txt") == "--manifest|a b;$(x)|"; }));
}

TEST_F(InstallerFiles, UpdateLogLinesAndTrim) {
  // The clock is in milliseconds and the log prints whole seconds, cutting the rest:
  // 1'700'000'123'456 becomes 1700000123.
  std::int64_t now = 1'700'000'123'456;
  UpdateLog log(dir() + "/updates", [&] { return now; });
  log.write("launch: build=57 version=2.57");
  now += 1000;
  log.write("second");
  EXPECT_EQ(ReadBytes(log.filePath()), "[1700000123] app: launch: build=57 version=2.57\n[1700000124] app: second\n");

  struct Case {
    std::size_t size;
    bool trimmed;
  };
  // The limit is inclusive: 262'144 bytes are left alone, and one byte more triggers the trim.
  for (const Case c : {Case{300'000, true}, Case{262'144, false}, Case{262'145, true}}) {
    std::string text;
    int n = 0;
    while (text.size() < c.size) text += "line " + std::to_string(n++) + "\n";
    // The loop stops after passing the wanted size, so the text is cut to the exact byte count,
    // possibly in the middle of its last line.
    text.resize(c.size);
    WriteBytes(log.filePath(), text);
    log.trimIfNeeded();
    const std::string after = ReadBytes(log.filePath());
    if (!c.trimmed) {
      EXPECT_EQ(after, text) << c.size;
      continue;
    }
    // A trim keeps the last 131'072 bytes, then drops everything through the first newline there
    // so the log starts on a whole line. For 300'000 bytes the search starts at offset 168'928.
    const std::size_t start = text.size() - 131'072;
    const std::size_t nl = text.find('\n', start);
    EXPECT_EQ(after, text.substr(nl + 1)) << c.size;
    EXPECT_LE(after.size(), 131'072u) << c.size;
  }
  // With no newline in the kept tail there is no whole line to start from, so the log ends up
  // empty.
  WriteBytes(log.filePath(), std::string(300'000, 'x'));
  log.trimIfNeeded();
  EXPECT_EQ(ReadBytes(log.filePath()), "");
}

// The real updater program (the test-key build) installs what the client hands over.
class RealUpdaterHandOver : public ::testing::Test {
 protected:
  // `updates_` must be set before WriteClient runs, because the marker path is written into the
  // client script.
  void SetUp() override {
    key_ = updater::testing::BuildTreeKey();
    // 44 characters is the padded base64 length of 32 bytes. Any other length stops the test here,
    // before anything is signed.
    ASSERT_EQ(key_.public_b64.size(), 44u);
    root_ = dir_.path().toStdString();
    install_ = root_ + "/install";
    updates_ = root_ + "/home/updates";
    stdfs::create_directories(install_);
    stdfs::copy_file(ZUP_UPDATER_TESTKEY, install_ + "/" + updaterProgramName());
    WriteClient(install_ + "/zupstandin", 57);
  }

  // A stand-in client that reports its build healthy, as the client does once its core runs.
  void WriteClient(const std::string& path, std::int64_t build) {
    const std::string healthy = updates_ + "/healthy.json";
    // The script writes a .tmp file and renames it, so a reader of healthy.json does not find it
    // half written. The path sits inside single quotes in the script and so must not contain one.
    WriteBytes(path, "#!/bin/sh\nprintf '{\"build\":" + std::to_string(build) + "}' > '" + healthy + ".tmp' && mv '" +
                         healthy + ".tmp' '" + healthy + "'\n");
    stdfs::permissions(path, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
  }

  // A signed package of build `build` whose marker says `marker`.
  AppUpdateInfo Package(std::int64_t build, std::int64_t marker) {
    const std::string src = root_ + "/pkg-src";
    // Starts from an empty tree so that the zip holds just the two files written below.
    stdfs::remove_all(src);
    WriteClient(src + "/zupstandin", build);
    WriteBytes(src + "/ZUP_BUILD", std::to_string(marker) + "\n");
    // HandOver builds this same path from the build number, so the two must change together.
    const std::string zip = updates_ + "/ready/" + std::to_string(build) + "-zup.zip";
    updater::testing::ZipTree(src, zip);
    const auto s = updater::testing::Sign(zip, key_);
    AppUpdateInfo u;
    u.build = build;
    u.version = "2." + std::to_string(build);
    // Nothing is downloaded in these tests; the manifest points at the local zip.
    u.package.url = "https://dl.example/zup.zip";
    u.package.sha256 = s.sha256;
    u.package.signature = s.signature;
    return u;
  }

  // Hands over and waits for the updater to end; its exit code.
  int HandOver(const AppUpdateInfo& u) {
    // The updater runs as a child process and not detached, so its exit code can be read. The
    // object is declared before the installer because the starter refers to it.
    QProcess process;
    DesktopInstaller installer(updates_, [&](const std::string& program, const std::vector<std::string>& args) {
      QStringList list;
      for (const auto& a : args) list << QString::fromStdString(a);
      process.start(QString::fromStdString(program), list);
      return process.waitForStarted(30000);
    });
    // The core's image name is made unique, so cores of other tests on this machine do not
    // hold the updater's wait.
    const std::vector<std::string> waits = {"zupstandin", "VantixCore-upd-" + std::to_string(::getpid())};
    // The running build is always given as 57, whatever the installed-build record says; the
    // downgrade test relies on that difference.
    RunTask(installer.writeInstallManifest("zupstandin", 57, install_, updates_ + "/ready/" + std::to_string(u.build) +
                                                                         "-zup.zip",
                                           u, waits));
    // Negative values mark failures of the hand-over itself, -1 for no start and -2 for no end
    // within two minutes, apart from the 0 and 1 the tests expect from the updater.
    if (!RunTask(installer.launchUpdater(install_ + "/" + updaterProgramName()))) return -1;
    if (!process.waitForFinished(120000)) return -2;
    return process.exitCode();
  }

  QTemporaryDir dir_;
  updater::testing::Key key_;
  std::string root_, install_, updates_;
};

TEST_F(RealUpdaterHandOver, TheClientsManifestInstalls) {
  WriteBytes(install_ + "/.zup-installed-build", "57");
  const AppUpdateInfo u = Package(58, 58);
  ASSERT_EQ(HandOver(u), 0) << ReadBytes(updates_ + "/updater.log");
  EXPECT_EQ(ReadBytes(install_ + "/.zup-installed-build"), "58");
  // SetUp installed a script that reports 57, so finding 58 shows the client file itself was
  // replaced, not just the record.
  EXPECT_NE(ReadBytes(install_ + "/zupstandin").find("\"build\":58"), std::string::npos);
  // A successful install leaves no result for the client to read back.
  EXPECT_FALSE(RunTask(DesktopInstaller::consumeUpdateResult(updates_)));
  EXPECT_NE(ReadBytes(updates_ + "/updater.log").find("success"), std::string::npos);
}

// The client's own check passes, since 58 is above the running 57. The updater refuses because the
// record in the install directory says 60, and it leaves that record as it was.
TEST_F(RealUpdaterHandOver, ADowngradeIsRefusedAndReadBack) {
  WriteBytes(install_ + "/.zup-installed-build", "60");
  const AppUpdateInfo u = Package(58, 58);
  EXPECT_EQ(HandOver(u), 1);
  EXPECT_EQ(ReadBytes(install_ + "/.zup-installed-build"), "60");
  EXPECT_EQ(RunTask(DesktopInstaller::consumeUpdateResult(updates_)), (UpdaterResult{"downgrade_refused", 58}));
  EXPECT_FALSE(stdfs::exists(updates_ + "/last_result.json"));
}

}  // namespace
}  // namespace zup::appupdate
