/*
 * Tests the managers and the UI helpers around them: text scale, insets, theme colours, reactions
 * to state changes, text styles, routes and the file picker. A RecordingController writes the
 * calls it gets into a trace, and whole traces are compared, so an extra call fails as surely as a
 * missing one. The state test moves a fake clock by hand; the file tests work in a temporary
 * directory that is removed at the end.
 */
#include "client/manager/managers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/manager/manager_test_support.h"
#include "client/manager/ui_support.h"
#include "client/testing/run_task.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/settings_notifiers.h"

namespace zup::manager {
namespace managers_test {

using std::chrono::milliseconds;
using testing_support::RecordingController;

models::ThemeProps themeWith(bool enable, double scale) {
  return models::ThemeProps({.textScale = models::TextScale({.enable = enable, .scale = scale})});
}

TEST(ThemeManager, ScaleIsClampedAndEachBuildMakesAFreshMeasure) {
  struct Case { bool enable; double setting; double system; double want; };
  // With the switch on, the setting wins even over a larger system factor (1.1 against 2.0) and
  // 2.0 is cut to 1.4. With it off, the setting of 2.0 is ignored and the system's 1.25 passes
  // unchanged.
  const Case cases[] = {{true, 2.0, 1.0, 1.4}, {true, 0.5, 1.0, 0.8}, {true, 1.1, 2.0, 1.1},
                        {false, 2.0, 1.25, 1.25}, {false, 1.0, 3.0, 1.4}, {false, 1.0, 0.1, 0.8}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(themeTextScale(themeWith(c.enable, c.setting), c.system), c.want)
        << c.enable << " " << c.setting << " " << c.system;
  }

  int computed = 0;
  // Counts how often a height is really computed, which tells a cached answer from a new one. The
  // empty controller function is accepted, and build does not use it.
  ThemeManager manager({}, 1.0, [&](const std::string& style, double scale) {
    ++computed;
    return (style == "bodyMedium" ? 20.0 : 16.0) * scale;
  });
  manager.build(themeWith(true, 2.0), common::ColorScheme{});
  Measure* first = manager.measure();
  // The setting of 2.0 is clamped to 1.4, and 20 * 1.4 = 28. The repeat below must come from the
  // cache, so computed stays 1.
  EXPECT_DOUBLE_EQ(first->bodyMediumHeight(), 28.0);
  EXPECT_DOUBLE_EQ(first->bodyMediumHeight(), 28.0);
  EXPECT_EQ(computed, 1);
  // From here on first must not be used, as this build hands the old Measure over for deletion.
  // The switch is off, so the scale is the system's 1.0 and the height 20.
  manager.build(themeWith(false, 1.0), common::ColorScheme{});
  EXPECT_NE(manager.measure(), nullptr);
  EXPECT_EQ(manager.measure()->cacheSize(), 0u);
  EXPECT_DOUBLE_EQ(manager.measure()->bodyMediumHeight(), 20.0);
  EXPECT_EQ(computed, 2);
}

TEST(ThemeManager, TopInsetAndViewSize) {
  struct Case { double inset, height, want; };
  // At a height of 800 the limit is 240: 240 is kept and 241 becomes 20. With zero for both, 0 is
  // not greater than 0 and stays.
  const Case cases[] = {{24, 800, 24}, {240, 800, 240}, {241, 800, 20}, {0, 0, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(effectiveTopInset(c.inset, c.height), c.want) << c.inset;
  std::vector<std::string> trace;
  RecordingController controller(&trace);
  ThemeManager manager([&] { return &controller; }, 1.0);
  manager.layout(640, 480);
  EXPECT_EQ(trace, std::vector<std::string>({"updateViewSize 640x480"}));
}

// The root replaces its controller after the first frame and frees the first: a resize
// after that reaches the new one (the freed one under the sanitizer would be a crash).
TEST(ThemeManager, LayoutReachesTheControllerThatIsCurrentThen) {
  std::vector<std::string> trace;
  auto current = std::make_shared<RecordingController>(&trace, 1);
  ThemeManager manager([&] { return current.get(); }, 1.0);
  manager.layout(680, 580);
  // The assignment frees the first controller. The manager holds just the function that looks up
  // current, so it keeps no pointer to the freed one.
  current = std::make_shared<RecordingController>(&trace, 2);
  manager.layout(500, 580);
  // With no controller left, the third layout is dropped, hence two trace entries for three
  // layouts.
  current.reset();
  manager.layout(400, 400);
  EXPECT_EQ(trace, std::vector<std::string>({"c1 updateViewSize 680x580", "c2 updateViewSize 500x580"}));
}

TEST(CommonThemeColours, BlendTowardsWhiteOnDarkAndBlackOnLight) {
  common::ColorScheme light;
  light.primary = common::Color(0xFF102030);
  light.primaryContainer = common::Color(0xFFFFFFFF);
  light.secondary = common::Color(0xFF808080);
  CommonTheme theme(light);
  EXPECT_EQ(theme.darken3PrimaryContainer(), common::Color(0xFFFFFFFF).blendDarken(enums::Brightness::light, 0.3));
  // Without a secondary container the secondary colour is blended.
  EXPECT_EQ(theme.darken2SecondaryContainer(), common::Color(0xFF808080).blendDarken(enums::Brightness::light, 0.2));
  // One entry for each of the two colours asked for so far.
  EXPECT_EQ(theme.cacheSize(), 2u);
  common::ColorScheme dark = light;
  dark.brightness = enums::Brightness::dark;
  // With no primary container the primary colour is blended by the same 0.3, here with the dark
  // brightness.
  dark.primaryContainer.reset();
  EXPECT_EQ(CommonTheme(dark).darken3PrimaryContainer(),
            common::Color(0xFF102030).blendDarken(enums::Brightness::dark, 0.3));
}

class StateManager : public ::testing::Test, public testing_support::RootStore {};

TEST_F(StateManager, ReactsToSettingsGroupsCheckIpLifecycleAndHover) {
  std::vector<std::string> trace;
  RecordingController controller(&trace);
  common::Throttler throttler(&clock);
  Render render(&throttler);
  // Collects the steps meant for after the next frame, so the test decides when that frame has
  // come.
  std::vector<std::function<void()>> nextFrame;
  int detections = 0, tries = 0;
  AppStateManager manager(
      *container, render, [&] { return &controller; }, [&](std::function<void()> fn) { nextFrame.push_back(fn); },
      [&] { ++detections; }, [&] { ++tries; });
  EXPECT_EQ(detections, 1);  // the dashboard shows network detection by default: checked at once
  // Changes the check number while detection stays wanted, which is enough to start another check.
  container->notifier(providers::checkIpNumProvider)->add();
  EXPECT_EQ(detections, 2);

  container->notifier(providers::appSettingProvider)->updateState([](const models::AppSettingProps& a) {
    return a.copyWith({.autoRun = !a.autoRun()});
  });
  container->notifier(providers::sortNumProvider)->add();
  // The exact trace also shows that the check-IP change reached no controller method and that the
  // settings change alone asked for no group update.
  EXPECT_EQ(trace, std::vector<std::string>({"savePreferencesDebounce", "updateGroupsDebounce"}));

  manager.brightness(enums::Brightness::dark);
  EXPECT_EQ(trace.back(), "updateBrightness dark");

  render.pause();
  // A pause takes effect with a delay, so the clock has to move before paused is true.
  clock.advance(milliseconds(5000));
  ASSERT_TRUE(render.paused());
  manager.lifecycle("resumed");
  EXPECT_FALSE(render.paused());
  ASSERT_EQ(nextFrame.size(), 1u);
  EXPECT_EQ(tries, 0);  // after the next frame only
  nextFrame[0]();
  EXPECT_EQ(tries, 1);
  // Resuming goes through the try function; the count of started checks is unchanged.
  EXPECT_EQ(detections, 2);

  render.pause();
  clock.advance(milliseconds(3000));
  // Hovering 3000 ms after the pause request keeps rendering on. By the check below 8000 ms have
  // passed since that request, more than the 5000 that were enough to pause above.
  manager.hover();
  clock.advance(milliseconds(5000));
  EXPECT_FALSE(render.paused());
}

TEST(UiSupport, TextStylesScrollBarsAndRoutes) {
  const TextStyle plain{.fontSize = 14, .color = std::nullopt, .weight = 400, .family = ""};
  EXPECT_EQ(plain.toLight().color, std::nullopt);
  EXPECT_EQ(plain.toLighter().color, std::nullopt);
  const TextStyle coloured{.fontSize = 14, .color = common::Color(0xFF336699), .weight = 400, .family = ""};
  // The alpha is scaled and the colour kept: 255 * 0.8 = 204 = 0xCC, and for the lighter one 255 *
  // 0.6 = 153 = 0x99.
  EXPECT_EQ(coloured.toLight().color->argb(), 0xCC336699u);
  EXPECT_EQ(coloured.toLighter().color->argb(), 0x99336699u);
  EXPECT_EQ(coloured.toSoftBold().weight, 500);
  EXPECT_EQ(coloured.toBold().weight, 700);
  EXPECT_EQ(coloured.toJetBrainsMono().family, "JetBrainsMono");
  EXPECT_EQ(coloured.adjustSize(2).fontSize, 16);
  EXPECT_EQ(coloured.toBold().color, coloured.color);
  // A default style throws std::logic_error instead of giving a size.
  EXPECT_THROW(TextStyle{}.adjustSize(1), std::logic_error);

  struct ScrollCase { bool vertical; const char* platform; bool bar; };
  // A bar needs both a vertical direction and a platform other than android or ios.
  const ScrollCase scrolls[] = {{true, "linux", true}, {false, "linux", false}, {true, "android", false},
                                {true, "ios", false},  {true, "windows", true}};
  for (const auto& c : scrolls) EXPECT_EQ(needsScrollBar(c.vertical, c.platform), c.bar) << c.platform << c.vertical;

  // 600 is the last mobile width, and 601 is already desktop.
  EXPECT_EQ(routeFor(600), RouteKind::mobile);
  EXPECT_EQ(routeFor(601), RouteKind::desktop);
  EXPECT_EQ(routeDurationMs(RouteKind::mobile), 300);
  EXPECT_EQ(routeDurationMs(RouteKind::desktop), 200);
}

TEST(UiSupport, PickedFilesOverTheLimitAreRefusedUnread) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zup-picked-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Removes the directory on scope exit, which also covers an ASSERT that returns early.
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{dir};
  {
    // The stream is a temporary that closes at the end of the statement, so the bytes are written
    // out before the file is read.
    std::ofstream(dir / "small.yaml") << "proxies: []\n";
  }
  PickedFile f = readPickedFile((dir / "small.yaml").string());
  EXPECT_EQ(f.name, "small.yaml");
  EXPECT_EQ(f.bytes, "proxies: []\n");
  EXPECT_EQ(f.size, 12);

  // Sparse files: sizes without writing the bytes.
  struct Case { std::int64_t size; bool ok; };
  // The limit itself is still allowed; one byte more is refused.
  const Case cases[] = {{kPickedFileLimit, true}, {kPickedFileLimit + 1, false}};
  for (const auto& c : cases) {
    const std::string path = (dir / ("f" + std::to_string(c.size))).string();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extends the empty file to the wanted size without storing its content.
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    if (c.ok) {
      EXPECT_EQ(readPickedFile(path).size, c.size);
    } else {
      // Caught by hand because the message is checked too, which EXPECT_THROW cannot do.
      try {
        readPickedFile(path);
        ADD_FAILURE() << "a file of " << c.size << " bytes was read";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_THROW(readPickedFile((dir / "missing").string()), std::system_error);
  // A directory can be opened for reading on Linux, so it needs its own refusal, apart from the
  // missing file above.
  EXPECT_THROW(readPickedFile(dir.string()), std::runtime_error);
}

// The picker opens its chooser in the start folder and reads what was chosen; a cancel,
// a file over the limit and a missing downloads folder each end as the user should see.
TEST(UiSupport, PickerReadsTheChosenFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zup-picker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{dir};
  std::ofstream(dir / "rules.yaml") << "payload: [a]\n";
  std::ofstream(dir / "big.yaml") << "0123456789abcdefghij";
  struct Case {
    const char* name;
    std::optional<std::string> chosen;  // the chooser's answer
    bool folderFails;
    std::string wantFolder;
    std::optional<std::string> wantBytes;
    bool wantError;
  };
  const std::string downloads = (dir / "Downloads").string();
  const Case cases[] = {
      {"cancelled", std::nullopt, false, downloads, std::nullopt, false},
      {"chosen", (dir / "rules.yaml").string(), false, downloads, "payload: [a]\n", false},
      {"over the limit", (dir / "big.yaml").string(), false, downloads, std::nullopt, true},
      {"unreadable", (dir / "missing.yaml").string(), false, downloads, std::nullopt, true},
      {"no downloads folder", (dir / "rules.yaml").string(), true, "", "payload: [a]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> folders;
    // The limit of 8 + 6 = 14 bytes lies between the 13 of rules.yaml and the 20 of big.yaml, so
    // one passes and the other is refused without a large file.
    Picker picker(
        [&](std::string folder) -> QCoro::Task<std::optional<std::string>> {
          folders.push_back(folder);
          co_return c.chosen;
        },
        [&]() -> QCoro::Task<std::string> {
          // A failing folder lookup must not stop the pick: the chooser still opens, with an empty
          // start folder.
          if (c.folderFails) throw std::runtime_error("no downloads folder");
          co_return downloads;
        },
        8 + 6);
    // Stays empty when the pick throws, so the error rows expect no bytes, just like the cancelled
    // one.
    std::optional<PickedFile> file;
    try {
      file = zup::testing::RunTask(picker.pickerFile());
      EXPECT_FALSE(c.wantError) << "no error for " << c.chosen.value_or("none");
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.wantError) << e.what();
      // The size message is checked for big.yaml alone; for the missing file an exception is
      // enough.
      if (c.chosen && c.chosen->ends_with("big.yaml")) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
      }
    }
    // One entry means that the chooser opened exactly once, in the expected folder.
    EXPECT_EQ(folders, std::vector<std::string>{c.wantFolder});
    ASSERT_EQ(file.has_value(), c.wantBytes.has_value());
    if (file) {
      EXPECT_EQ(file->bytes, *c.wantBytes);
      EXPECT_EQ(file->name, "rules.yaml");
      EXPECT_EQ(file->path, *c.chosen);
      EXPECT_EQ(file->size, static_cast<std::int64_t>(c.wantBytes->size()));
    }
  }
  // Without a chooser (no window) nothing opens.
  Picker none({});
  EXPECT_FALSE(zup::testing::RunTask(none.pickerFile()).has_value());
}

}  // namespace managers_test
}  // namespace zup::manager
