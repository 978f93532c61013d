#pragma once
// What the program was built for and which Windows version it runs on, fixed at start.
// The processor-variant texts come from the build (CMake writes them); the Windows numbers
// come from the kernel on Windows and stay 0 elsewhere, so a version check never takes
// another platform for an old Windows.

#include <cstdint>
#include <string_view>

namespace engine::constant::features {

// Processor-variant settings of the build; empty when the build has none.
extern const std::string_view ArmVersion;
extern const std::string_view MipsFloat;
extern const std::string_view Amd64Level;  // "v1" .. "v4" on x86-64

struct WindowsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// The running Windows version as the kernel reports it; zeros on other platforms.
const WindowsVersion& RunningWindowsVersion();
inline uint32_t WindowsMajorVersion() { return RunningWindowsVersion().major; }
inline uint32_t WindowsMinorVersion() { return RunningWindowsVersion().minor; }
inline uint32_t WindowsBuildNumber() { return RunningWindowsVersion().build; }

bool IsWindows();
// True only on Windows older than major.build (10.14393 means before Windows 10 build 14393,
// and every major version before 10); always false on other platforms.
bool WindowsBefore(uint32_t major, uint32_t build = 0);
// The same rule for any version record, for checks written against a given version.
bool VersionBefore(const WindowsVersion& v, uint32_t major, uint32_t build);

}  // namespace engine::constant::features
