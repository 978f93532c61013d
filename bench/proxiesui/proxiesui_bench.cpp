// Scrolls 5,000 proxies at 3,000 px/s for 10 s in each body of the proxies screen (the list
// body with 50 unfolded groups of 100, the tab grid of one group of 5,000) and a plain
// ListView of 5,000 one-line Text rows of the same height, in one run, under Xvfb on the
// llvmpipe GL renderer. Frame intervals come from QQuickWindow::frameSwapped; the last line
// is the worse body's 95th-percentile frame time over the plain list's.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>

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

constexpr double kSpeed = 3000;  // px/s
constexpr qint64 kWarmupMs = 1000;
constexpr qint64 kMeasureMs = 10000;

common::Future<std::string> ReadyText(std::string v) {
  common::Completer<std::string> c;
  c.complete(std::move(v));
  return c.future();
}

struct Figures {
  std::size_t frames = 0;
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
};

// CPU time of the whole process (GUI thread and the renderer's threads), in ms: the frame
// intervals follow the machine's load, the CPU spent per frame much less so.
double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Scrolls the body's flickable back and forth over its extent, one step per presented frame.
Figures Scroll(QQuickWindow* window, QObject* root, const char* body) {
  root->setProperty("body", QString::fromLatin1(body));
  QEventLoop settle;
  QElapsedTimer wait;
  wait.start();
  QQuickItem* flick = nullptr;
  while (wait.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    flick = qvariant_cast<QQuickItem*>(root->property("flickable"));
    if (flick && flick->property("contentHeight").toDouble() > flick->height() * 2) break;
  }
  if (!flick) {
    std::fprintf(stderr, "%s: no body\n", body);
    return {};
  }
  std::vector<double> intervals;
  QElapsedTimer clock;
  clock.start();
  qint64 last = -1;
  double direction = 1;
  double cpuStart = -1;
  QEventLoop loop;
  auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
    const qint64 now = clock.nsecsElapsed();
    const double dt = last < 0 ? 0 : static_cast<double>(now - last) / 1e9;
    if (last >= 0 && now / 1000000 > kWarmupMs) {
      if (cpuStart < 0) cpuStart = ProcessCpuMs();
      intervals.push_back(static_cast<double>(now - last) / 1e6);
    }
    last = now;
    const double originY = flick->property("originY").toDouble();
    const double top = originY;
    const double bottom = originY + std::max(0.0, flick->property("contentHeight").toDouble() +
                                                      flick->property("topMargin").toDouble() +
                                                      flick->property("bottomMargin").toDouble() - flick->height());
    double y = flick->property("contentY").toDouble() + direction * kSpeed * std::min(dt, 0.1);
    if (y >= bottom) {
      y = bottom;
      direction = -1;
    } else if (y <= top) {
      y = top;
      direction = 1;
    }
    flick->setProperty("contentY", y);
    if (now / 1000000 >= kWarmupMs + kMeasureMs) {
      loop.quit();
      return;
    }
    window->update();
  });
  window->update();
  loop.exec();
  QObject::disconnect(connection);
  const double cpu = ProcessCpuMs() - cpuStart;
  Figures f;
  f.frames = intervals.size();
  f.p50 = Percentile(intervals, 0.50);
  f.p95 = Percentile(intervals, 0.95);
  f.p99 = Percentile(intervals, 0.99);
  f.max = intervals.empty() ? 0 : *std::max_element(intervals.begin(), intervals.end());
  std::printf("%-6s frames %6zu  p50 %7.2f ms  p95 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%.0f fps, cpu %.1f ms/frame)\n",
              body, f.frames, f.p50, f.p95, f.p99, f.max, static_cast<double>(f.frames) * 1000.0 / kMeasureMs,
              f.frames > 0 ? cpu / static_cast<double>(f.frames) : 0.0);
  std::fflush(stdout);
  root->setProperty("body", QString());
  QCoreApplication::processEvents();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // A display of its own: Xvfb through xvfb-run, llvmpipe for GL, the basic render loop so
  // frames are presented on this thread.
  if (std::getenv("ZUP_PROXIESUI_UNDER_XVFB") == nullptr) {
    setenv("ZUP_PROXIESUI_UNDER_XVFB", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1600x1200x24 -nolisten tcp"), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 0);
  setenv("QSG_RHI_BACKEND", "opengl", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("QSG_RENDER_LOOP", "basic", 0);
  setenv("QT_QUICK_CONTROLS_STYLE", "Material", 0);
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  theme::installFontSubstitutions();

  QTemporaryDir dir;
  const std::string home = dir.filePath("home").toStdString();
  QDir().mkpath(QString::fromStdString(home));
  common::AppPath paths(ReadyText(home), ReadyText(home), dir.path().toStdString());
  const std::string prefsPath = home + "/shared_preferences.json";
  prefs::Preferences prefs(prefs::Preferences::Options{
      .path = [prefsPath]() -> QCoro::Task<std::string> { co_return prefsPath; }, .log = [](const std::string&) {}});
  core::CoreServiceOptions o;
  o.corePath = "/nonexistent/VantixCore";
  o.onEvent = [](models::CoreEvent) {};
  core::CoreService service(std::move(o));
  controller::CoreController core(controller::CoreControllerOptions{
      .service = &service, .paths = &paths, .assetsDir = dir.filePath("assets").toStdString(),
      .onGeoFailure = [](const std::string&) {}});
  state::GlobalState global(state::GlobalStateOptions{.preferences = &prefs, .core = &core, .paths = &paths});
  const models::Profile profile({.id = "bench"});
  global.setConfig(models::Config().copyWith(
      {.profiles = std::vector<models::Profile>{profile}, .currentProfileId = std::string("bench")}));
  global.setAppState(models::AppState());
  providers::Container container(global);
  views::proxies::ProxiesEnvironment env;
  env.container = &container;
  views::proxies::installProxiesEnvironment(env);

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
      unfolded.insert(name);
    }
    container.notifier(providers::groupsProvider)->setValue(models::Shared<models::GroupList>(std::move(list)));
    const models::Profile current = *global.config().currentProfile();
    container.notifier(providers::profilesProvider)->setProfile(current.copyWith({.unfoldSet = unfolded}));
  };

  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl::fromLocalFile(qEnvironmentVariable("ZUP_PROXIESUI_SCENE", QStringLiteral(ZUP_PROXIESUI_SCENE))));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  QObject* root = window;
  QElapsedTimer shown;
  shown.start();
  while (!window->isExposed() && shown.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const auto api = window->rendererInterface()->graphicsApi();
  std::printf("renderer: %s, window %dx%d, %.0f px/s for %lld s per body\n",
              api == QSGRendererInterface::OpenGL ? "OpenGL (llvmpipe)" : api == QSGRendererInterface::Software ? "software" : "other",
              window->width(), window->height(), kSpeed, static_cast<long long>(kMeasureMs / 1000));

  setGroups(50, 100);
  const Figures list = Scroll(window, root, "list");
  setGroups(1, 5000);
  const Figures grid = Scroll(window, root, "grid");
  const Figures plain = Scroll(window, root, "plain");
  const double worse = std::max(list.p95, grid.p95);
  std::printf("proxies_scroll_p95_vs_plain: %.2f\n", plain.p95 > 0 ? worse / plain.p95 : 0.0);
  return 0;
}
