/*
 * Turns the system and processor a build was compiled for into the names of an update target. The
 * build's own name is put together from predefined compiler macros and then looked up in a fixed
 * table, so a pair the table lacks yields no target.
 */
#include "client/updater/platform_info.h"

#include <array>
#include <utility>

namespace zup::appupdate {

std::optional<UpdateTarget> mapAbiName(std::string_view abi) {
  struct Row {
    std::string_view abi, platform, arch;
  };
  static constexpr std::array<Row, 9> kRows{{
      {"android_arm64", "android", "arm64-v8a"},
      {"android_arm", "android", "armeabi-v7a"},
      {"android_x64", "android", "x86_64"},
      {"windows_x64", "windows", "x64"},
      {"windows_arm64", "windows", "arm64"},
      {"macos_arm64", "macos", "arm64"},
      {"macos_x64", "macos", "x64"},
      {"linux_x64", "linux", "x64"},
      {"linux_arm64", "linux", "arm64"},
  }};
  // The match is exact and case sensitive; "linux_arm", for one, has no row and ends in none.
  for (const Row& r : kRows) {
    if (r.abi == abi) return UpdateTarget{std::string(r.platform), std::string(r.arch)};
  }
  return std::nullopt;
}

std::string currentAbiName() {
#if defined(_WIN32)
  const char* os = "windows";
#elif defined(__APPLE__)
  const char* os = "macos";
#elif defined(__ANDROID__)
  // Android compilers define __linux__ as well, so this branch has to come before the Linux one.
  const char* os = "android";
#elif defined(__linux__)
  const char* os = "linux";
#else
  const char* os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const char* cpu = "x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* cpu = "arm64";
#elif defined(__arm__)
  const char* cpu = "arm";
#else
  const char* cpu = "unknown";
#endif
  return std::string(os) + "_" + cpu;
}

std::optional<UpdateTarget> currentUpdateTarget() { return mapAbiName(currentAbiName()); }

}  // namespace zup::appupdate
