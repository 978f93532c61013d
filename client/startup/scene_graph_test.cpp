/*
 * Checks the drawing choice and the device search separately, so that neither depends on the
 * machine running them. The choice gets hand-built facts: a machine with or without a GPU, with
 * one or two settings changed on top. The device search gets temporary folders filled with
 * ordinary files, which is enough because it looks at names and not at the kind of node.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/startup/scene_graph.h"

namespace zup::startup {
namespace {

namespace fs = std::filesystem;

// The reason is compared as well as the graph, because several rules give the same graph and only
// the text shows which one decided.
struct ChoiceCase {
  const char* name;
  RenderFacts facts;
  SceneGraph graph;
  const char* reason;
};

RenderFacts withGpu() {
  RenderFacts f;
  f.gpuDevice = true;
  return f;
}
RenderFacts withoutGpu() {
  RenderFacts f;
  f.gpuDevice = false;
  return f;
}
// Takes the facts by value and returns the changed copy, so calls can be nested to change two
// fields. The member pointer picks the field.
RenderFacts set(RenderFacts f, std::string RenderFacts::*field, std::string value) {
  f.*field = std::move(value);
  return f;
}

// The order matters: an explicit choice beats Qt's own setting, which beats the effects
// request, which beats what Mesa is told and what the machine has.
TEST(SceneGraph, ChoiceTable) {
  // A row that expects a setting to win starts from facts that would otherwise give the opposite
  // graph. "GPU" without a device, for example, is lowered to "gpu" and gives automatic, where the
  // last rules would have given software.
  const std::vector<ChoiceCase> cases = {
      {"gpu machine", withGpu(), SceneGraph::automatic, "a GPU device"},
      {"no gpu device", withoutGpu(), SceneGraph::software, "no GPU device"},
      {"asked software on a gpu", set(withGpu(), &RenderFacts::zupRenderer, "software"), SceneGraph::software,
       "ZUP_RENDERER=software"},
      {"asked gpu without one", set(withoutGpu(), &RenderFacts::zupRenderer, "GPU"), SceneGraph::automatic,
       "ZUP_RENDERER=gpu"},
      {"asked gpu beats mesa's software",
       set(set(withGpu(), &RenderFacts::libglAlwaysSoftware, "1"), &RenderFacts::zupRenderer, "gpu"),
       SceneGraph::automatic, "ZUP_RENDERER=gpu"},
      {"qt's backend setting is followed", set(withoutGpu(), &RenderFacts::quickBackend, "opengl"),
       SceneGraph::automatic, "QT_QUICK_BACKEND=opengl"},
      {"effects need shaders", set(withoutGpu(), &RenderFacts::effects, "1"), SceneGraph::automatic,
       "ZUP_EFFECTS=1"},
      {"effects off changes nothing", set(withGpu(), &RenderFacts::effects, "0"), SceneGraph::automatic,
       "a GPU device"},
      {"mesa told to draw in software", set(withGpu(), &RenderFacts::libglAlwaysSoftware, "1"), SceneGraph::software,
       "LIBGL_ALWAYS_SOFTWARE"},
      {"mesa's true words", set(withGpu(), &RenderFacts::libglAlwaysSoftware, "Yes"), SceneGraph::software,
       "LIBGL_ALWAYS_SOFTWARE"},
      {"mesa's false words", set(withGpu(), &RenderFacts::libglAlwaysSoftware, "0"), SceneGraph::automatic,
       "a GPU device"},
      {"an empty setting is not set", set(withGpu(), &RenderFacts::libglAlwaysSoftware, ""), SceneGraph::automatic,
       "a GPU device"},
      {"llvmpipe chosen", set(withGpu(), &RenderFacts::galliumDriver, "llvmpipe"), SceneGraph::software,
       "GALLIUM_DRIVER=llvmpipe"},
      {"softpipe chosen", set(withGpu(), &RenderFacts::galliumDriver, "softpipe"), SceneGraph::software,
       "GALLIUM_DRIVER=softpipe"},
      {"a gpu gallium driver", set(withGpu(), &RenderFacts::galliumDriver, "radeonsi"), SceneGraph::automatic,
       "a GPU device"},
      {"the loader told swrast", set(withGpu(), &RenderFacts::loaderOverride, "kms_swrast"), SceneGraph::software,
       "MESA_LOADER_DRIVER_OVERRIDE=kms_swrast"},
      {"the loader told a gpu driver", set(withGpu(), &RenderFacts::loaderOverride, "zink"), SceneGraph::automatic,
       "a GPU device"},
  };
  for (const ChoiceCase& c : cases) {
    const SceneGraphChoice choice = chooseSceneGraph(c.facts);
    EXPECT_EQ(choice.graph, c.graph) << c.name;
    EXPECT_EQ(choice.reason, c.reason) << c.name;
  }
}

TEST(SceneGraph, GpuDeviceNodes) {
  struct DeviceCase {
    const char* name;
    std::vector<const char*> files;
    bool gpu;
  };
  // The last row lacks the capital D: "render" does not start with "renderD", so it must not
  // count.
  const std::vector<DeviceCase> cases = {
      {"no dri folder", {}, false},
      {"a frame buffer's card node only", {"dri/card0"}, false},
      {"a render node", {"dri/card0", "dri/renderD128"}, true},
      {"nvidia's control device", {"nvidiactl"}, true},
      {"a name that only starts alike", {"dri/render"}, false},
  };
  for (const DeviceCase& c : cases) {
    // A new folder for each case keeps the nodes of one case from being found in the next.
    QTemporaryDir dev;
    ASSERT_TRUE(dev.isValid());
    const fs::path root = dev.path().toStdString();
    for (const char* file : c.files) {
      // An output stream does not create folders, so "dri" has to exist first. For "nvidiactl" the
      // parent is the root, which is already there.
      fs::create_directories((root / file).parent_path());
      // The unnamed stream closes at the end of this statement, so the file is in place before the
      // search.
      std::ofstream(root / file) << "";
    }
    EXPECT_EQ(hasGpuDevice(root.string()), c.gpu) << c.name;
  }
  // A missing root gives false through the error code, not an exception.
  EXPECT_FALSE(hasGpuDevice("/nonexistent-device-folder"));
}

}  // namespace
}  // namespace zup::startup
