/*
 * Reads the Windows version once per process and tells whether it is older than a given major and
 * build.
 */
#include "core/engine/constant/features/features.h"

namespace engine::constant::features {

#ifdef _WIN32
// The kernel's own answer, which compatibility shims do not change.
extern "C" long __stdcall RtlGetVersion(void* info);
namespace {
WindowsVersion Query() {
  // RtlGetVersion expects the first field to hold the structure's own size.
  struct {
    unsigned long size, major, minor, build, platform;
    wchar_t csd[128];
  } info{sizeof(info)};
  WindowsVersion v;
  if (RtlGetVersion(&info) == 0) v = {static_cast<uint32_t>(info.major), static_cast<uint32_t>(info.minor),
                                      static_cast<uint32_t>(info.build)};
  return v;
}
}  // namespace
bool IsWindows() { return true; }
#else
namespace {
WindowsVersion Query() { return {}; }
}  // namespace
bool IsWindows() { return false; }
#endif

const WindowsVersion& RunningWindowsVersion() {
  static const WindowsVersion v = Query();
  return v;
}

bool VersionBefore(const WindowsVersion& v, uint32_t major, uint32_t build) {
  // The build decides only between equal majors, so 11.100 is not before 10.15063.
  if (v.major != major) return v.major < major;
  return v.build < build;
}

bool WindowsBefore(uint32_t major, uint32_t build) {
  // Without the IsWindows test, the zero version elsewhere would count as older than 10.
  return IsWindows() && VersionBefore(RunningWindowsVersion(), major, build);
}

}  // namespace engine::constant::features
