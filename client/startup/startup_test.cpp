#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/prefs/preferences.h"
#include "client/startup/startup.h"
#include "client/state/global_state.h"
#include "client/storage/atomic_file.h"
#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"

namespace zup::startup {
namespace startup_test {

namespace fs = std::filesystem;
using testing::RunTask;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::vector<std::string> logLines(const BootLog& log) {
  std::vector<std::string> out;
  std::string text = readText(log.path());
  const std::regex entry(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}) ([^]*?)\n(?=\d{4}-\d\d-\d\dT|$))");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) out.push_back((*it)[2]);
  return out;
}

TEST(BootLog, EntryFormAndSizeCap) {
  QTemporaryDir dir;
  testing::FakeClock clock(common::DateTime::fromMicrosecondsSinceEpoch(1700000000123456));
  BootLog log(dir.path().toStdString(), &clock);
  EXPECT_EQ(log.path(), dir.filePath("zup_startup.log").toStdString());
  log.write("=== boot pid=7 ===");
  const std::string first = readText(log.path());
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123456 === boot pid=7 ===\n)"))) << first;
  EXPECT_EQ(fs::status(log.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::uintmax_t size;
    bool emptied;
  };
  for (const Case c : {Case{kBootLogCap, false}, Case{kBootLogCap + 1, true}}) {
    writeText(log.path(), std::string(c.size, 'x'));
    log.write("next");
    const std::string text = readText(log.path());
    const std::size_t entry = first.size() - std::string("=== boot pid=7 ===").size() + std::string("next").size();
    EXPECT_EQ(text.size(), (c.emptied ? 0 : c.size) + entry) << c.size;
    EXPECT_TRUE(text.ends_with(" next\n")) << c.size;
  }
}

// A temporary folder that is missing or not a folder: nothing is written, nothing fails,
// and the start goes on.
TEST(BootLog, AnUnwritableFolderStillStarts) {
  QTemporaryDir dir;
  writeText(dir.filePath("file").toStdString(), "");
  for (const std::string& folder : {dir.filePath("missing").toStdString(), dir.filePath("file").toStdString()}) {
    BootLog log(folder);
    EXPECT_NO_THROW(log.write("=== boot pid=1 ==="));
    std::vector<std::string> ran;
    StartupSteps steps{
        .systemVersion = [] { return std::int64_t{10}; },
        .initApp = [&](std::int64_t) -> QCoro::Task<void> {
          ran.push_back("initApp");
          co_return;
        },
        .installHttpOverrides = [&] { ran.push_back("overrides"); },
        .runApp = [&] { ran.push_back("runApp"); },
        .resetCorruptPreferences = []() -> QCoro::Task<bool> { co_return false; },
        .showBootFailure = [](std::string, bool) -> QCoro::Task<void> { co_return; },
    };
    EXPECT_TRUE(RunTask(runStartup(steps, log, 1))) << folder;
    EXPECT_EQ(ran, (std::vector<std::string>{"initApp", "overrides", "runApp"})) << folder;
    EXPECT_FALSE(fs::exists(log.path())) << folder;
  }
}

class Boot : public ::testing::Test {
 public:
  Boot() : log(dir.filePath("tmp").toStdString(), &clock) { fs::create_directories(dir.filePath("tmp").toStdString()); }

  // The guarded block with an initApp that fails with `error`.
  struct Seen {
    bool ran = false;
    int resets = 0;
    std::optional<std::pair<std::string, bool>> failure;
  };
  Seen start(std::function<void()> initFails, bool resetSucceeds) {
    Seen seen;
    StartupSteps steps{
        .systemVersion = [] { return std::int64_t{10}; },
        .initApp = [initFails](std::int64_t) -> QCoro::Task<void> {
          initFails();
          co_return;
        },
        .installHttpOverrides = [] {},
        .runApp = [&] { seen.ran = true; },
        .resetCorruptPreferences = [&]() -> QCoro::Task<bool> {
          ++seen.resets;
          co_return resetSucceeds;
        },
        .showBootFailure = [&](std::string text, bool reset) -> QCoro::Task<void> {
          seen.failure.emplace(text, reset);
          co_return;
        },
    };
    const bool normal = RunTask(runStartup(steps, log, 42));
    EXPECT_EQ(normal, !seen.failure);
    return seen;
  }

  QTemporaryDir dir;
  testing::FakeClock clock;
  BootLog log;
};

TEST_F(Boot, StepLinesAndTheFailurePaths) {
  Seen ok = start([] {}, false);
  EXPECT_TRUE(ok.ran);
  EXPECT_EQ(logLines(log), (std::vector<std::string>{"=== boot pid=42 ===", "system.version ok (10)", "initApp ok",
                                                    "httpOverrides ok", "runApp ok"}));

  // An error that is not about the settings resets nothing.
  fs::remove(log.path());
  Seen other = start([] { throw std::runtime_error("home folder unavailable"); }, true);
  EXPECT_FALSE(other.ran);
  EXPECT_EQ(other.resets, 0);
  EXPECT_EQ(other.failure, std::make_optional(std::make_pair(std::string("home folder unavailable"), false)));
  EXPECT_EQ(logLines(log), (std::vector<std::string>{"=== boot pid=42 ===", "system.version ok (10)",
                                                    "FATAL: home folder unavailable\nstd::runtime_error"}));

  fs::remove(log.path());
  Seen corrupt = start([] { throw prefs::CorruptPreferencesException("config key holds int, expected String"); }, true);
  EXPECT_EQ(corrupt.resets, 1);
  EXPECT_EQ(corrupt.failure,
            std::make_optional(std::make_pair(
                std::string("CorruptPreferencesException: config key holds int, expected String"), true)));
  EXPECT_EQ(logLines(log).back(),
            "FATAL: CorruptPreferencesException: config key holds int, expected String\n"
            "zup::prefs::CorruptPreferencesException");
}

// The reset over a real store in a home folder: which backups exist afterwards, all under
// the one stamp of the fake clock.
class Reset : public Boot {
 public:
  std::string home() const { return dir.filePath("home").toStdString(); }
  std::string profiles() const { return home() + "/profiles"; }
  std::string prefsFile() const { return home() + "/shared_preferences.json"; }
  // The reset's stamp: the fake clock's time when it begins.
  std::string stamp() const { return std::to_string(startMs); }
  const std::int64_t startMs = clock.now().millisecondsSinceEpoch();

  std::unique_ptr<prefs::Preferences> openStore(const std::string& file) {
    auto p = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [file]() -> QCoro::Task<std::string> { co_return file; },
        .clock = &clock,
        .log = [](const std::string&) {}});
    return p;
  }
  bool reset(prefs::Preferences& store) {
    const bool done = RunTask(tryResetCorruptPreferences(
        {.preferences = &store, .profilesPath = profiles(), .preferencesPath = prefsFile(), .log = &log, .clock = &clock}));
    // An unreadable file's open retries once after 200 ms; let it end.
    clock.advance(std::chrono::milliseconds(200));
    RunTask(store.isInit());
    return done;
  }
};

TEST_F(Reset, ProfilesMovedAndTheFileBackedUp) {
  fs::create_directories(profiles());
  writeText(profiles() + "/a.yaml", "proxies: []\n");
  writeText(prefsFile(), R"({"zupdata.config":42})");
  auto store = openStore(prefsFile());
  EXPECT_TRUE(reset(*store));
  const std::string movedTo = profiles() + ".corrupt-" + stamp() + ".bak";
  const std::string backup = prefsFile() + ".corrupt-" + stamp() + ".bak";
  EXPECT_FALSE(fs::exists(profiles()));
  EXPECT_EQ(readText(movedTo + "/a.yaml"), "proxies: []\n");
  EXPECT_FALSE(fs::exists(prefsFile()));
  EXPECT_EQ(readText(backup), R"({"zupdata.config":42})");
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(logLines(log), (std::vector<std::string>{"profiles dir moved to " + movedTo,
                                                    "reset corrupt preferences, backup at " + backup}));
}

TEST_F(Reset, WithoutAProfilesFolderOnlyTheFileIsBackedUp) {
  fs::create_directories(home());
  writeText(prefsFile(), "{broken");
  auto store = openStore(prefsFile());
  EXPECT_TRUE(reset(*store));
  EXPECT_FALSE(fs::exists(profiles() + ".corrupt-" + stamp() + ".bak"));
  EXPECT_EQ(readText(prefsFile() + ".corrupt-" + stamp() + ".bak"), "{broken");
  EXPECT_EQ(logLines(log).size(), 1u);
}

// The file is gone but the store is open: a snapshot (secrets as the store keeps them), then
// the store is cleared.
TEST_F(Reset, AMissingFileWithTheStoreOpenIsSnapshottedAndCleared) {
  fs::create_directories(profiles());
  auto store = openStore(prefsFile());
  ASSERT_EQ(RunTask(store->saveStringByKey("user_token", "secret-token")), std::make_optional(true));
  ASSERT_EQ(RunTask(store->saveStringByKey("name", "kept in the snapshot")), std::make_optional(true));
  fs::remove(prefsFile());
  EXPECT_TRUE(reset(*store));
  const std::string snapshot = prefsFile() + ".corrupt-" + stamp() + ".snapshot.json";
  const std::string text = readText(snapshot);
  EXPECT_NE(text.find("kept in the snapshot"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_EQ(fs::status(snapshot).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(RunTask(store->getStringByKey("name")), std::nullopt);
  EXPECT_TRUE(fs::exists(profiles() + ".corrupt-" + stamp() + ".bak"));
  const auto lines = logLines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "preferences snapshot at " + snapshot);
}

// The store cannot be cleared: the profiles folder comes back and the reset reports false.
TEST_F(Reset, AFailedClearMovesTheProfilesBack) {
  fs::create_directories(profiles());
  writeText(profiles() + "/a.yaml", "x");
  const std::string elsewhere = dir.filePath("gone").toStdString();
  fs::create_directories(elsewhere);
  auto store = openStore(elsewhere + "/shared_preferences.json");
  ASSERT_TRUE(RunTask(store->isInit()));
  fs::remove_all(elsewhere);
  writeText(elsewhere, "");  // a file where the store's folder was: its writes now fail
  EXPECT_FALSE(reset(*store));
  EXPECT_EQ(readText(profiles() + "/a.yaml"), "x");
  EXPECT_FALSE(fs::exists(profiles() + ".corrupt-" + stamp() + ".bak"));
  EXPECT_EQ(logLines(log).back(), "profiles dir rollback ok");
}

TEST_F(Reset, AProfilesFolderThatCannotMoveChangesNothing) {
  fs::create_directories(profiles());
  fs::create_directories(profiles() + ".corrupt-" + stamp() + ".bak/taken");
  writeText(prefsFile(), "{broken");
  auto store = openStore(prefsFile());
  EXPECT_FALSE(reset(*store));
  EXPECT_TRUE(fs::exists(profiles()));
  EXPECT_EQ(readText(prefsFile()), "{broken");
  ASSERT_EQ(logLines(log).size(), 1u);
  EXPECT_TRUE(logLines(log)[0].starts_with("profiles backup failed, aborting reset: ")) << logLines(log)[0];
}

TEST(Service, CorruptSettingsEndTheServiceWithoutAReset) {
  QTemporaryDir dir;
  testing::FakeClock clock;
  const std::string file = dir.filePath("shared_preferences.json").toStdString();
  writeText(file, R"({"zupdata.config":42})");
  prefs::Preferences store(
      {.path = [file]() -> QCoro::Task<std::string> { co_return file; }, .clock = &clock, .log = [](const std::string&) {}});
  state::GlobalState global({.preferences = &store, .clock = &clock});
  std::vector<std::string> seen;
  RunTask(runService({.global = &global,
                      .version = 10,
                      .preloadCore = [&]() -> QCoro::Task<void> {
                        seen.push_back("preload");
                        co_return;
                      },
                      .initCore = [&](std::int64_t) -> QCoro::Task<void> {
                        seen.push_back("init");
                        co_return;
                      },
                      .debugPrint = [&](const std::string& line) { seen.push_back(line); },
                      .loadLocalisation = [&] { seen.push_back("locale"); }}));
  EXPECT_TRUE(global.isService);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "service boot aborted, corrupt preferences: CorruptPreferencesException: config key holds int, "
                      "expected String",
                      "locale"}));
  EXPECT_EQ(readText(file), R"({"zupdata.config":42})");
}

}  // namespace startup_test
}  // namespace zup::startup
