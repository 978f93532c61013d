// Scrolls 5,000 proxies at 3,000 px/s for 10 s in each body of the proxies screen (the list
// body with 50 unfolded groups of 100, the tab grid of one group of 5,000) and a plain
// ListView of 5,000 one-line Text rows of the same height, in one run, under Xvfb on the
// llvmpipe GL renderer. Frame intervals come from QQuickWindow::frameSwapped; the last line
// is the worse body's 95th-percentile frame time over the plain list's.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>

#include "bench/scroll_driver.h"
#include "client/common/app_path.h"
#include "client/common/async.h"
#include "client/controller/core_controller.h"
#include "client/core/core_service.h"
#include "client/prefs/preferences.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"
#include "client/theme/theme.h"
#include "client/views/proxies/proxies_view_model.h"

namespace {

using namespace zup;  // NOLINT: a benchmark program of its own

// Builds the client's state with no core behind it, shows the proxies screen on made-up groups and
// compares its frame times with a plain list's. Preferences, core service, controller, global
// state and container are made in that order, since later ones take pointers or references to
// earlier ones. The environment that leads the views to the container is installed before the QML
// scene loads. The scene is then scrolled once per body, with the groups replaced between the list
// and the grid. The application paths are handed over as futures that are already complete.
common::Future<std::string> ReadyText(std::string v) {
  common::Completer<std::string> c;
  c.complete(std::move(v));
  return c.future();
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before QGuiApplication, which connects to the display when it is constructed.
  if (!bench::RunUnderXvfb(argc, argv, "ZUP_PROXIESUI_UNDER_XVFB")) return 1;
  QGuiApplication app(argc, argv);
  // Qt Quick Controls takes its style when QML that imports it is first loaded, so this must
  // precede engine.load.
  QQuickStyle::setStyle(QStringLiteral("Material"));
  theme::installFontSubstitutions();

  // Declared before everything that uses paths below it, so the folder is removed only after those
  // objects are destroyed.
  QTemporaryDir dir;
  const std::string home = dir.filePath("home").toStdString();
  QDir().mkpath(QString::fromStdString(home));
  common::AppPath paths(ReadyText(home), ReadyText(home), dir.path().toStdString());
  const std::string prefsPath = home + "/shared_preferences.json";
  prefs::Preferences prefs(prefs::Preferences::Options{
      .path = [prefsPath]() -> QCoro::Task<std::string> { co_return prefsPath; }, .log = [](const std::string&) {}});
  core::CoreServiceOptions o;
  // No program exists at this path, so no core can be started from it and the groups shown are
  // those from setGroups.
  o.corePath = "/nonexistent/VantixCore";
  o.onEvent = [](models::CoreEvent) {};
  core::CoreService service(std::move(o));
  controller::CoreController core(controller::CoreControllerOptions{
      .service = &service, .paths = &paths, .assetsDir = dir.filePath("assets").toStdString(),
      .onGeoFailure = [](const controller::GeoFailure&) { return true; }});
  state::GlobalState global(state::GlobalStateOptions{.preferences = &prefs, .core = &core, .paths = &paths});
  const models::Profile profile({.id = "bench"});
  // currentProfileId must match the id of a profile in the list, because setGroups dereferences
  // currentProfile().
  global.setConfig(models::Config().copyWith(
      {.profiles = std::vector<models::Profile>{profile}, .currentProfileId = std::string("bench")}));
  global.setAppState(models::AppState());
  providers::Container container(global);
  views::proxies::ProxiesEnvironment env;
  env.container = &container;
  views::proxies::installProxiesEnvironment(env);

  // Replaces all groups and unfolds every one of them. (50, 100) gives Group 0 to Group 49, the
  // last proxy being Node 49-99. members must be at least 1, since the first proxy becomes the
  // selected one.
  auto setGroups = [&](int groups, int members) {
    models::GroupList list;
    models::ProfileUnfoldSet unfolded;
    for (int g = 0; g < groups; ++g) {
      models::ProxyList all;
      for (int p = 0; p < members; ++p) {
        all.push_back(models::Proxy({.name = "Node " + std::to_string(g) + "-" + std::to_string(p), .type = "Shadowsocks"}));
      }
      const std::string name = "Group " + std::to_string(g);
      list.push_back(models::Group({.all = all, .now = all[0].name(), .name = name}));
      // The unfold set is keyed by group name, so it takes the same string as the group itself.
      unfolded.insert(name);
    }
    container.notifier(providers::groupsProvider)->setValue(models::Shared<models::GroupList>(std::move(list)));
    const models::Profile current = *global.config().currentProfile();
    container.notifier(providers::profilesProvider)->setProfile(current.copyWith({.unfoldSet = unfolded}));
  };

  // Declared after the container and the environment, so the QML objects are destroyed while what
  // they read still exists.
  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // An environment variable of the same name as the macro replaces the built-in scene path at run
  // time.
  engine.load(QUrl::fromLocalFile(qEnvironmentVariable("ZUP_PROXIESUI_SCENE", QStringLiteral(ZUP_PROXIESUI_SCENE))));
  // A scene that fails to load leaves no root object, and first() below needs one.
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  QObject* root = window;
  bench::WaitExposed(window);
  const bench::ScrollOptions scroll;
  // Asked once the window is exposed, when the scene graph has settled on its API.
  const auto api = window->rendererInterface()->graphicsApi();
  std::printf("renderer: %s, window %dx%d, %.0f px/s for %lld s per body\n",
              api == QSGRendererInterface::OpenGL ? "OpenGL (llvmpipe)" : api == QSGRendererInterface::Software ? "software" : "other",
              window->width(), window->height(), scroll.speed, static_cast<long long>(scroll.measureMs / 1000));

  auto scrolled = [&](const char* body) {
    const bench::ScrollFigures f = bench::ScrollBody(window, root, body, scroll);
    bench::PrintScroll(body, f, scroll);
    return f;
  };
  setGroups(50, 100);
  const bench::ScrollFigures list = scrolled("list");
  // Same 5,000 proxies in total, now in one group; the plain body is scrolled with this group
  // still set.
  setGroups(1, 5000);
  const bench::ScrollFigures grid = scrolled("grid");
  const bench::ScrollFigures plain = scrolled("plain");
  // The slower body decides: 9 ms for the list, 12 ms for the grid and 8 ms for the plain list
  // print 1.50. A plain figure of zero prints 0.00 instead of dividing by it.
  const double worse = std::max(list.p95, grid.p95);
  std::printf("proxies_scroll_p95_vs_plain: %.2f\n", plain.p95 > 0 ? worse / plain.p95 : 0.0);
  return 0;
}
