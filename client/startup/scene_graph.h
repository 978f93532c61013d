// Which scene graph draws the client's windows. Where Mesa would draw on the CPU (no GPU
// device, or the environment asks Mesa for its software rasterizer), Qt Quick's software
// scene graph draws instead. A CPU rasterizer compiles every shader of the window's content
// on first use, and again for content drawn into a layer: the first frame and the home
// page's arrival waited a second for it. The software scene graph paints with the raster
// engine, compiles nothing and repaints only what changed; shader effects draw nothing
// there, so the theme turns them off (Theme.effects).
//
// The choice is made before the first window exists. ZUP_RENDERER=software or =gpu decides
// outright; QT_QUICK_BACKEND set means Qt follows it; ZUP_EFFECTS=1 asks for the effects,
// which need the GPU scene graph.
#pragma once

#include <string>

namespace zup::startup {

enum class SceneGraph {
  automatic,  // Qt's own choice (OpenGL through the platform's driver)
  software,   // Qt Quick's software adaptation
};

// What the choice reads: the environment and whether a GPU device node exists.
struct RenderFacts {
  std::string zupRenderer;          // ZUP_RENDERER
  std::string quickBackend;         // QT_QUICK_BACKEND, else QMLSCENE_DEVICE
  std::string effects;              // ZUP_EFFECTS
  std::string libglAlwaysSoftware;  // LIBGL_ALWAYS_SOFTWARE
  std::string galliumDriver;        // GALLIUM_DRIVER
  std::string loaderOverride;       // MESA_LOADER_DRIVER_OVERRIDE
  // A DRM render node (/dev/dri/renderD*) or NVIDIA's control device. A card node alone is
  // no GPU: a firmware frame buffer has one, and Mesa draws on the CPU over it.
  bool gpuDevice = true;
};

struct SceneGraphChoice {
  SceneGraph graph = SceneGraph::automatic;
  std::string reason;  // for the start-up log
};

SceneGraphChoice chooseSceneGraph(const RenderFacts& facts);

// The facts of this process and machine.
RenderFacts readRenderFacts();
// Whether the device folder `devRoot` ("/dev") holds a GPU device, see RenderFacts::gpuDevice.
bool hasGpuDevice(const std::string& devRoot);

// Mesa's reading of a true setting: "1", "true", "yes", "y", in any case.
bool mesaTrue(const std::string& value);

}  // namespace zup::startup
