/*
 * Checks the build texts, the zero version off Windows and the ordering rule, whose table runs on
 * any platform because the version is passed in.
 */
#include <gtest/gtest.h>

#include "core/engine/constant/features/features.h"

namespace engine::constant::features {
namespace {

TEST(Features, BuildAndWindowsVersion) {
#if defined(__x86_64__)
  EXPECT_EQ(Amd64Level.substr(0, 1), "v");
#endif
  EXPECT_EQ(ArmVersion, "");
#ifndef _WIN32
  // Linux is not an old Windows.
  EXPECT_FALSE(IsWindows());
  EXPECT_EQ(WindowsMajorVersion(), 0u);
  EXPECT_EQ(WindowsBuildNumber(), 0u);
  EXPECT_FALSE(WindowsBefore(10, 14393));
#endif
  struct Case {
    WindowsVersion v;
    uint32_t major, build;
    bool before;
  };
  // Builds 14392 and 14393 pin the strict boundary; 11.0.100 shows a higher major outweighing a
  // lower build.
  const Case cases[] = {
      {{6, 3, 9600}, 10, 14393, true},   {{10, 0, 14392}, 10, 14393, true}, {{10, 0, 14393}, 10, 14393, false},
      {{10, 0, 22631}, 10, 15063, false}, {{11, 0, 100}, 10, 15063, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionBefore(c.v, c.major, c.build), c.before) << c.v.major << "." << c.v.build;
  }
}

}  // namespace
}  // namespace engine::constant::features
