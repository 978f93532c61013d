/*
 * Runs Preferences against a real JSON file in a temporary directory and checks both what its
 * calls return and what text is left on disk. A test writes the file by hand, builds a store over
 * it with make(), drives the store's coroutines through RunTask and reads the file back. Keys in
 * the file carry the prefix "zupdata.", while the calls name them without it. Where a test needs a
 * later run of the program, it builds a second store over the same file.
 */
#include "client/prefs/preferences.h"

#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/storage/atomic_file.h"
#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"

namespace zup::prefs {
namespace {

using common::Json;
using testing::RunTask;

// Each test gets its own directory, clock and log list. Stores from make() point at clock_ and
// logs_, so they must not outlive the fixture; as locals of a test body they don't.
class PreferencesTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.filePath("shared_preferences.json").toStdString(); }
  // make() passes no key path, so this name has to match the one the store uses beside its
  // preferences file. With another name, remove() would delete nothing and the tests of a lost key
  // would fail.
  std::string keyFile() const { return dir_.filePath("protection.key").toStdString(); }
  std::string fileText() const { return storage::readWholeFile(path()); }
  Json fileJson() const { return Json::parse(fileText()); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next call.
  void writeFile(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }

  std::unique_ptr<Preferences> make() {
    // The path is copied into the lambda. A coroutine lambda reads its captures from the closure,
    // not from its own frame, so the store has to keep the closure until the task is done.
    std::string p = path();
    return std::make_unique<Preferences>(Preferences::Options{
        .path = [p]() -> QCoro::Task<std::string> { co_return p; },
        .clock = &clock_,
        .log = [this](const std::string& line) { logs_.push_back(line); }});
  }

  QTemporaryDir dir_;
  testing::FakeClock clock_;
  std::vector<std::string> logs_;
};

// Gives the message of the corruption error, or a fixed text when none was raised, so that a
// mismatch shows up in the comparison. Other exceptions pass through.
std::string CorruptMessage(Preferences& prefs) {
  try {
    RunTask(prefs.getConfig());
  } catch (const CorruptPreferencesException& e) {
    return e.message();
  }
  return "(no error)";
}

// getConfig has to come first: it leaves the wrong value in place, whereas the typed read of the
// same key removes it.
TEST_F(PreferencesTest, WrongKindsAreDroppedByTypedReadsButReportedByGetConfig) {
  writeFile(R"({"zupdata.config":42,"zupdata.is_logged_in":"yes","zupdata.name":["a","b"]})");
  auto prefs = make();
  // getConfig reports the wrong kind and leaves the key.
  EXPECT_EQ(CorruptMessage(*prefs), "config key holds int, expected String");
  EXPECT_TRUE(fileJson().contains("zupdata.config"));

  // Each of these three reads removes its key and logs one line, so the order here is the order
  // expected in logs_, and the file ends as an empty object.
  EXPECT_EQ(RunTask(prefs->getStringByKey("config")), std::nullopt);
  EXPECT_FALSE(RunTask(prefs->getIsLoggedIn()));
  EXPECT_EQ(RunTask(prefs->getStringByKey("name")), std::nullopt);
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "prefs[\"config\"] holds int, expected String \xE2\x80\x94 dropping it",
                       "prefs[\"is_logged_in\"] holds String, expected bool \xE2\x80\x94 dropping it",
                       "prefs[\"name\"] holds List<String>, expected String \xE2\x80\x94 dropping it"}));
  EXPECT_EQ(fileJson(), Json::object());
  EXPECT_EQ(RunTask(prefs->getConfig()), std::nullopt);  // absent now
}

TEST_F(PreferencesTest, CorruptConfigTexts) {
  struct Case {
    const char* stored;
    // Only the start is compared, which leaves the wording after "config parse failed: " open.
    const char* message_start;
  } cases[] = {
      {"[]", "config decodes to List<dynamic>, expected object"},
      {"\"text\"", "config decodes to String, expected object"},
      {"null", "config decodes to Null, expected object"},
      {"{not json", "config parse failed: "},
      {R"({"proxiesStyle":{"type":"grid"}})", "config parse failed: `grid` is not one of the supported values"},
      {R"({"appSetting":"x"})", "config parse failed: "},
  };
  for (const auto& c : cases) {
    // The case text is stored as a JSON string, so "[]" arrives as two characters and not as an
    // array. It thus passes the check for a string value and fails only when the text itself is
    // decoded.
    writeFile(Json{{"zupdata.config", c.stored}}.dump());
    auto prefs = make();
    std::string message = CorruptMessage(*prefs);
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.stored << " -> " << message;
  }
}

// A file of zero bytes is not valid JSON, yet it opens as a store without keys: the config is
// absent, not corrupt.
TEST_F(PreferencesTest, EmptyFileIsAnEmptyStore) {
  writeFile("");
  auto prefs = make();
  EXPECT_TRUE(RunTask(prefs->isInit()));
  EXPECT_EQ(RunTask(prefs->getConfig()), std::nullopt);
  // The flag alone decides whether a missing config key is an error: true raises, false does not.
  EXPECT_THROW(Preferences::configForMissingConfigKey(true), CorruptPreferencesException);
  EXPECT_NO_THROW(Preferences::configForMissingConfigKey(false));
}

TEST_F(PreferencesTest, InvalidFileFailsTheOpenTwice200MsApart) {
  writeFile("{broken");
  auto prefs = make();
  // The second attempt waits for the retry delay.
  auto init = prefs->isInit();
  // Lets queued work run, so that a task still pending afterwards is waiting for the clock and not
  // for the event loop.
  QCoreApplication::processEvents();
  EXPECT_FALSE(init.isReady());
  // 199 ms must not release the second attempt and one more must, which pins the delay at exactly
  // 200 ms.
  clock_.advance(std::chrono::milliseconds(199));
  EXPECT_FALSE(init.isReady());
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(init.isReady());
  EXPECT_FALSE(RunTask(std::move(init)));
  // After a failed open the calls give their fallbacks, false or no value, and only getConfig
  // raises.
  EXPECT_FALSE(RunTask(prefs->getBoolByKey("x")));
  EXPECT_FALSE(RunTask(prefs->saveConfig(models::Config())));
  EXPECT_EQ(RunTask(prefs->saveStringByKey("x", "y")), std::nullopt);
  EXPECT_EQ(RunTask(prefs->dumpAll()), std::nullopt);
  EXPECT_TRUE(CorruptMessage(*prefs).starts_with("preferences store failed to initialise: ")) << CorruptMessage(*prefs);
  EXPECT_EQ(fileText(), "{broken");  // nothing written over it
}

TEST_F(PreferencesTest, RetrySucceedsWhenTheFileIsMendedMeanwhile) {
  writeFile("{broken");
  auto prefs = make();
  // The mended text must be in place before the clock moves, since an attempt released at 200 ms
  // reads what the file holds then.
  writeFile(R"({"zupdata.is_logged_in":true})");
  clock_.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(RunTask(prefs->isInit()));
  EXPECT_TRUE(RunTask(prefs->getIsLoggedIn()));
}

TEST_F(PreferencesTest, LegacyEngineSettings) {
  writeFile(R"({"zupdata.orvex_config":true})");
  auto prefs = make();
  EXPECT_EQ(RunTask(prefs->getOrvexConfig()), std::nullopt);
  // The whole list is compared, so the fallback must log exactly this one line.
  EXPECT_EQ(logs_, (std::vector<std::string>{"getOrvexConfig failed, falling back to defaults: "
                                             "CorruptPreferencesException: orvex_config holds bool"}));
  EXPECT_FALSE(fileJson().contains("zupdata.orvex_config"));

  // The settings are kept as JSON text under a plain string key, so a generic string write is
  // enough to feed getOrvexConfig.
  RunTask(prefs->saveStringByKey("orvex_config", R"({"mixed-port":7891})"));
  auto read = RunTask(prefs->getOrvexConfig());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->mixedPort(), 7891);
  RunTask(prefs->clearOrvexConfig());
  EXPECT_EQ(RunTask(prefs->getStringByKey("orvex_config")), std::nullopt);
}

// Only entries with the "zupdata." prefix are cleared; "other.theme" has to survive. The same
// store must also accept new values afterwards without being reopened.
TEST_F(PreferencesTest, ClearKeepsForeignEntries) {
  writeFile(R"({"other.theme":"dark","zupdata.user_info":"{}","zupdata.is_logged_in":true})");
  auto prefs = make();
  EXPECT_TRUE(RunTask(prefs->clearPreferences()));
  EXPECT_EQ(fileJson(), Json::parse(R"({"other.theme":"dark"})"));
  EXPECT_EQ(RunTask(prefs->saveBoolByKey("dedicated_about_expanded", true)), true);
  EXPECT_TRUE(RunTask(prefs->getBoolByKey("dedicated_about_expanded")));
}

TEST_F(PreferencesTest, TokensAreProtectedAtRest) {
  writeFile(R"({"zupdata.access_token":"clear-legacy-token","zupdata.user_info":"{\"email\":\"a@b\"}"})");
  auto prefs = make();
  // A clear value of an earlier version is still the value.
  EXPECT_EQ(RunTask(prefs->getStringByKey("access_token")), "clear-legacy-token");
  ASSERT_EQ(RunTask(prefs->saveStringByKey("access_token", "tok-1")), true);
  ASSERT_EQ(RunTask(prefs->saveStringByKey("user_token", "tok-2")), true);
  ASSERT_EQ(RunTask(prefs->saveStringByKey("user_subscribe", R"({"token":"sub-3"})")), true);
  // Read after all three saves, so the missing "clear-legacy-token" shows that saving replaced the
  // clear value.
  std::string text = fileText();
  for (const char* secret : {"clear-legacy-token", "tok-1", "tok-2", "sub-3"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("a@b"), std::string::npos);  // other values stay as they are
  EXPECT_EQ(RunTask(prefs->getStringByKey("access_token")), "tok-1");
  EXPECT_EQ(RunTask(prefs->getStringByKey("user_subscribe")), R"({"token":"sub-3"})");
  auto dump = RunTask(prefs->dumpAll());
  ASSERT_TRUE(dump.has_value());
  // dumpAll gives the values as they are stored, so the token appears in its protected form even
  // though getStringByKey returns it in clear.
  EXPECT_TRUE(storage::DataProtection::isProtected((*dump)["access_token"].get<std::string>()));

  // A new process without the key file cannot read them, and does not destroy them.
  std::filesystem::remove(keyFile());
  auto later = make();
  EXPECT_EQ(RunTask(later->getStringByKey("access_token")), std::nullopt);
  // An unreadable protected value reads as absent but stays in the file, unlike a value of the
  // wrong kind, which is dropped.
  EXPECT_TRUE(fileJson().contains("zupdata.access_token"));
}

TEST_F(PreferencesTest, ConfigRoundTripKeepsTheDavPasswordOutOfTheJson) {
  // No file has been written here, so the save also has to cope with a missing one.
  auto prefs = make();
  models::Config config({.currentProfileId = "7",
                         .overrideDns = true,
                         .dav = models::DAV({.uri = "https://dav.example", .user = "me", .password = "dav-pass"})});
  ASSERT_TRUE(RunTask(prefs->saveConfig(config)));
  EXPECT_EQ(fileText().find("dav-pass"), std::string::npos);
  auto again = make();
  EXPECT_EQ(RunTask(again->getConfig()), config);

  // A password stored in the JSON by an earlier version is used, and moved at the next save.
  Json stored = config.toJson();
  // Puts the password into the JSON explicitly, then writes the file directly so that the store's
  // own save cannot move it.
  stored["dav"]["password"] = "old-pass";
  writeFile(Json{{"zupdata.config", stored.dump()}}.dump());
  auto legacy = make();
  auto read = RunTask(legacy->getConfig());
  ASSERT_TRUE(read && read->dav());
  EXPECT_EQ(read->dav()->password(), "old-pass");
  ASSERT_TRUE(RunTask(legacy->saveConfig(*read)));
  EXPECT_EQ(fileText().find("old-pass"), std::string::npos);
  // A fresh store is used so that the password must come from disk and not from the memory of the
  // one that saved it.
  EXPECT_EQ(RunTask(make()->getConfig())->dav()->password(), "old-pass");
  // The text form never shows it.
  EXPECT_EQ(read->toString().find("old-pass"), std::string::npos);
}

TEST_F(PreferencesTest, SubscriptionUrlsAreProtectedInTheStoredSettings) {
  const std::string url = "https://panel.example/api/v1/client/subscribe?token=sub-token-42";
  models::Profile profile({.id = "1", .url = url, .autoUpdateDuration = std::chrono::hours(1)});
  // A profile with an empty URL goes along to check that it comes back equal as well.
  models::Profile local({.id = "2", .url = "", .autoUpdateDuration = std::chrono::hours(1)});
  models::Config config({.profiles = {profile, local}, .currentProfileId = "1"});
  auto prefs = make();
  ASSERT_TRUE(RunTask(prefs->saveConfig(config)));
  EXPECT_EQ(fileText().find("sub-token-42"), std::string::npos);
  EXPECT_EQ(RunTask(make()->getConfig()), config);

  // Settings of an earlier version hold the URL in clear; it still reads.
  Json clear = config.toJson();
  writeFile(Json{{"zupdata.config", clear.dump()}}.dump());
  EXPECT_EQ(RunTask(make()->getConfig()), config);

  // Without the key file the URL is lost, the rest of the settings is not.
  ASSERT_TRUE(RunTask(prefs->saveConfig(config)));
  std::filesystem::remove(keyFile());
  auto later = make();
  auto read = RunTask(later->getConfig());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->profiles()[0].url(), "");
  EXPECT_EQ(read->currentProfileId(), "1");
}

}  // namespace
}  // namespace zup::prefs
