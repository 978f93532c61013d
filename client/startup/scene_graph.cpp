/*
 * Reads the environment and the device folder, then picks how the windows are drawn.
 * readRenderFacts looks at the real process and machine, while chooseSceneGraph uses only the
 * struct it is given, so a caller can try a combination without changing the environment. The
 * rules form a chain: the first match returns the graph together with the text that explains it.
 */
#include "client/startup/scene_graph.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zup::startup {

namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the unsigned
  // char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Unset and set to nothing both come back empty, which the rules below treat as not set.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Mesa's drivers that rasterize on the CPU.
bool cpuDriver(const std::string& name) {
  const std::string n = lower(name);
  return n == "llvmpipe" || n == "softpipe" || n == "swrast" || n == "kms_swrast";
}

}  // namespace

bool mesaTrue(const std::string& value) {
  const std::string v = lower(value);
  return v == "1" || v == "true" || v == "yes" || v == "y";
}

SceneGraphChoice chooseSceneGraph(const RenderFacts& facts) {
  // A value other than these two, such as "auto", falls through to the later rules.
  const std::string asked = lower(facts.zupRenderer);
  if (asked == "software") return {SceneGraph::software, "ZUP_RENDERER=software"};
  if (asked == "gpu") return {SceneGraph::automatic, "ZUP_RENDERER=gpu"};
  // Qt reads this setting itself, so even the value "software" gives automatic here.
  if (!facts.quickBackend.empty()) return {SceneGraph::automatic, "QT_QUICK_BACKEND=" + facts.quickBackend};
  if (facts.effects == "1") return {SceneGraph::automatic, "ZUP_EFFECTS=1"};
  if (mesaTrue(facts.libglAlwaysSoftware)) return {SceneGraph::software, "LIBGL_ALWAYS_SOFTWARE"};
  if (cpuDriver(facts.galliumDriver)) return {SceneGraph::software, "GALLIUM_DRIVER=" + facts.galliumDriver};
  if (cpuDriver(facts.loaderOverride)) {
    return {SceneGraph::software, "MESA_LOADER_DRIVER_OVERRIDE=" + facts.loaderOverride};
  }
  if (!facts.gpuDevice) return {SceneGraph::software, "no GPU device"};
  return {SceneGraph::automatic, "a GPU device"};
}

bool hasGpuDevice(const std::string& devRoot) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::path(devRoot) / "nvidiactl", ec)) return true;
  // With ec, a missing or unreadable folder ends the loop with no device found instead of
  // throwing.
  for (fs::directory_iterator it(fs::path(devRoot) / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

RenderFacts readRenderFacts() {
  RenderFacts facts;
  facts.zupRenderer = env("ZUP_RENDERER");
  facts.quickBackend = env("QT_QUICK_BACKEND");
  if (facts.quickBackend.empty()) facts.quickBackend = env("QMLSCENE_DEVICE");
  facts.effects = env("ZUP_EFFECTS");
  facts.libglAlwaysSoftware = env("LIBGL_ALWAYS_SOFTWARE");
  facts.galliumDriver = env("GALLIUM_DRIVER");
  facts.loaderOverride = env("MESA_LOADER_DRIVER_OVERRIDE");
  facts.gpuDevice = hasGpuDevice("/dev");
  return facts;
}

}  // namespace zup::startup
