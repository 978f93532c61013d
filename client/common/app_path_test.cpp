/*
 * Checks the path layout with lookups that the test completes by hand, so it decides when the home
 * folder becomes known or fails. The last test uses the process-wide instance and the platform's
 * real folders instead.
 */
#include "client/common/app_path.h"

#include <gtest/gtest.h>

#include "client/testing/run_task.h"

namespace zup::common {
namespace {

TEST(AppPath, HomeLayoutWaitsForTheLookup) {
  Completer<std::string> home, downloads;
  AppPath paths(home.future(), downloads.future(), "/opt/zup");
  // Installation paths work before the home lookup has finished.
  EXPECT_EQ(paths.corePath(), "/opt/zup/VantixCore");
  EXPECT_EQ(paths.helperPath(), "/opt/zup/VantixHelperService");
  // The task starts at once and suspends at the home lookup; completing the lookup resumes it
  // inside complete(), so no event loop has to run before it is ready.
  auto profile = paths.getProfilePath("1700000000000");
  EXPECT_FALSE(profile.isReady());
  home.complete("/home/u/.local/share/zup");
  ASSERT_TRUE(profile.isReady());
  EXPECT_EQ(testing::RunTask(std::move(profile)), "/home/u/.local/share/zup/profiles/1700000000000.yaml");
  EXPECT_EQ(testing::RunTask(paths.getProvidersDirPath("1700000000000")),
            "/home/u/.local/share/zup/profiles/providers/1700000000000");
  EXPECT_EQ(testing::RunTask(paths.getProvidersRootPath()), "/home/u/.local/share/zup/profiles/providers");
  EXPECT_EQ(testing::RunTask(paths.configFilePath()), "/home/u/.local/share/zup/config.yaml");
  EXPECT_EQ(testing::RunTask(paths.sharedPreferencesPath()), "/home/u/.local/share/zup/shared_preferences.json");
  EXPECT_EQ(testing::RunTask(paths.lockFilePath()), "/home/u/.local/share/zup/Vantix.lock");
  std::string a = testing::RunTask(paths.validateFilePath());
  std::string b = testing::RunTask(paths.validateFilePath());
  EXPECT_NE(a, b);
  // The id between prefix and suffix differs on each call, so only the two ends are compared.
  EXPECT_TRUE(a.starts_with("/home/u/.local/share/zup/temp/validate")) << a;
  EXPECT_TRUE(a.ends_with(".yaml")) << a;
}

TEST(AppPath, FailedLookupKeepsFailing) {
  Completer<std::string> home, downloads;
  AppPath paths(home.future(), downloads.future(), "/opt/zup");
  home.completeError(std::make_exception_ptr(std::runtime_error("no application support folder")));
  downloads.complete("/home/u/Downloads");
  // Two different getters await the same failed lookup, which shows that the first await does not
  // use up the error. Downloads has its own future and still succeeds.
  EXPECT_THROW(testing::RunTask(paths.homeDirPath()), std::runtime_error);
  EXPECT_THROW(testing::RunTask(paths.configFilePath()), std::runtime_error);
  EXPECT_EQ(testing::RunTask(paths.downloadDirPath()), "/home/u/Downloads");
}

TEST(AppPath, ProcessInstanceFindsTheExecutableFolder) {
  const AppPath& paths = AppPath::instance();
  EXPECT_FALSE(paths.executableDirPath().empty());
  // Holds only while nothing in this process has called setCorePath on the shared instance.
  EXPECT_EQ(paths.corePath(), joinPath(paths.executableDirPath(), "VantixCore"));
}

}  // namespace
}  // namespace zup::common
