// Start-up of the client: the time from exec to the first presented frame of `zup` (a home
// with 20 profiles, 1,000 added rules and stored sign-in tokens; no core is started before
// the first frame) and of an empty Qt Quick Material window under one Xvfb, in alternating
// rounds (ZUP_BENCH_ROUNDS, five by default) of three alternating launches each. Each round
// prints its launches and the ratio of its two medians; the median of the rounds' ratios
// comes last. zup makes its home page after the first frame: the time to the first frame
// that shows the page is printed beside it, with the median time at which each of zup's
// stamped start-up steps ended and the empty window's first frame under the software scene
// graph (none of them part of the ratio). Before the ratio, zup's offline first start
// (ZUP_BENCH_OFFLINE_STARTS, three by default): a fresh home, the real core, a network
// namespace of its own with only loopback, until the sign-in reminder that ends the start-up
// has been up for three seconds; its UI probe gives the longest turn of the event loop after
// the first frame (a frame due in it came late by as much) and the turns of 50 ms or more.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "bench/rounds.h"
#include "client/models/config.h"
#include "client/prefs/preferences.h"
#include "client/testing/run_task.h"

namespace {

constexpr int kLaunches = 3;  // of each program per round

// Writes the home: the settings with 20 profiles (each with its file) and 1,000 rules, and
// the stored tokens, sealed as the client stores them.
bool PrepareHome(const QString& home) {
  const std::string dir = (home + "/.local/share/zup").toStdString();
  QDir().mkpath(QString::fromStdString(dir + "/profiles"));
  zup::prefs::Preferences prefs({.path = [dir]() -> QCoro::Task<std::string> { co_return dir + "/shared_preferences.json"; }});
  std::vector<zup::models::Profile> profiles;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "bench" + std::to_string(i);
    profiles.push_back(zup::models::Profile({.id = id, .label = "Profile " + std::to_string(i),
                                             .url = zup::models::UrlText("https://sub.example/p/" + id)}));
    std::ofstream(dir + "/profiles/" + id + ".yaml") << "proxies: []\nrules:\n  - MATCH,DIRECT\n";
  }
  std::vector<zup::models::Rule> rules;
  for (int i = 0; i < 1000; ++i) rules.push_back(zup::models::Rule::value("DOMAIN-SUFFIX,host" + std::to_string(i) + ".example,DIRECT"));
  zup::models::Config config({.profiles = profiles, .currentProfileId = profiles.front().id(), .rules = rules});
  bool ok = zup::testing::RunTask(prefs.saveConfig(config));
  ok = ok && zup::testing::RunTask(prefs.saveStringByKey(zup::prefs::keys::accessToken, "bench-access-token")).value_or(false);
  ok = ok && zup::testing::RunTask(prefs.saveStringByKey(zup::prefs::keys::userToken, "bench-user-token")).value_or(false);
  ok = ok && zup::testing::RunTask(prefs.saveIsLoggedIn(true)).value_or(false);
  return ok;
}

// The steps zup stamps on the way to its first frame ("start-step <name>-steady-ns: <ns>"),
// in the order they came, as milliseconds since the launch.
using Steps = std::vector<std::pair<std::string, double>>;

Steps ReadSteps(const QString& err, long long launched) {
  Steps steps;
  static const QRegularExpression line(QStringLiteral("^start-step (\\S+)-steady-ns: (\\d+)$"),
                                       QRegularExpression::MultilineOption);
  for (auto it = line.globalMatch(err); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    steps.emplace_back(m.captured(1).toStdString(), static_cast<double>(m.captured(2).toLongLong() - launched) / 1e6);
  }
  return steps;
}

// Milliseconds from the start of the program to its first presented frame; negative on
// failure. `home`, when given, receives the time to the first frame that showed the home page
// (zup makes the page after its first frame), and `steps` its stamped steps.
double RunOnce(const QString& program, const QStringList& args, const QProcessEnvironment& env,
               double* home = nullptr, Steps* steps = nullptr) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  const auto start = std::chrono::steady_clock::now();
  p.start(program, args);
  if (!p.waitForStarted(10000) || !p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  const QString err = QString::fromLocal8Bit(p.readAllStandardError());
  const int at = err.indexOf("first-frame-steady-ns: ");
  if (at < 0) {
    std::fprintf(stderr, "%s gave no first frame:\n%s\n", qPrintable(program), qPrintable(err.right(2000)));
    return -1;
  }
  const long long stamp = err.mid(at + 23).section('\n', 0, 0).toLongLong();
  if (steps != nullptr) *steps = ReadSteps(err, start.time_since_epoch().count());
  if (home != nullptr) {
    const int page = err.indexOf("home-frame-steady-ns: ");
    if (page < 0) {
      std::fprintf(stderr, "%s gave no frame of its home page:\n%s\n", qPrintable(program), qPrintable(err.right(2000)));
      return -1;
    }
    *home = static_cast<double>(err.mid(page + 22).section('\n', 0, 0).toLongLong() - start.time_since_epoch().count()) / 1e6;
  }
  return static_cast<double>(stamp - start.time_since_epoch().count()) / 1e6;
}

// The probe's last state, or an empty object.
QJsonObject ReadProbe(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

bool ProbeShows(const QJsonObject& probe, const QString& name) {
  for (const QJsonValue& window : probe.value("windows").toArray()) {
    for (const QJsonValue& item : window.toObject().value("items").toArray()) {
      if (item.toObject().value("name").toString() == name) return true;
    }
  }
  return false;
}

struct OfflineStart {
  double longestMs = -1;      // the longest turn of the event loop after the first frame
  double endedAfterMs = 0;    // when it ended, after the first frame
  qsizetype longTurns = 0;    // turns of 50 ms or more after the first frame
  double firstFrameMs = 0;    // from the main window's showing
};

// One offline first start of zup in a fresh home; nothing on failure (said on stderr).
std::optional<OfflineStart> RunOfflineStart(const QProcessEnvironment& base) {
  QTemporaryDir home;
  if (!home.isValid()) return std::nullopt;
  QProcessEnvironment env = base;
  env.insert("HOME", home.path());
  env.insert("XDG_RUNTIME_DIR", home.path());
  env.insert("TMPDIR", home.path());
  env.insert("ZUP_UI_PROBE", home.filePath("probe.json"));
  env.insert("ZUP_CORE_PATH", ZUP_BENCH_CORE);
  env.remove("ZUP_FIRST_FRAME_STAMP");
  // A network of its own: loopback only, so every outside request fails as it does offline.
  QStringList args{"-n", "sh", "-c", "ip link set lo up && exec \"$0\"", ZUP_BENCH_ZUP};
  if (::geteuid() != 0) args.prepend("-r");
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.start("unshare", args);
  if (!p.waitForStarted(10000)) {
    std::fprintf(stderr, "the offline start needs unshare (util-linux) and ip (iproute2)\n");
    return std::nullopt;
  }
  // The sign-in reminder ends the start-up; the offline checks run on for a few seconds.
  QJsonObject probe;
  QDeadlineTimer deadline(120000);
  std::optional<QDeadlineTimer> settled;
  while (!deadline.hasExpired() && p.state() == QProcess::Running) {
    p.waitForFinished(100);
    probe = ReadProbe(home.filePath("probe.json"));
    if (!settled && ProbeShows(probe, "later")) settled = QDeadlineTimer(3000);
    if (settled && settled->hasExpired()) break;
  }
  const bool reached = settled && settled->hasExpired() && p.state() == QProcess::Running;
  p.terminate();
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
  }
  if (!reached) {
    std::fprintf(stderr, "the offline start did not reach the sign-in reminder:\n%s\n",
                 QString::fromLocal8Bit(p.readAllStandardError()).right(3000).toLocal8Bit().constData());
    return std::nullopt;
  }
  const QJsonObject timing = probe.value("timing").toObject();
  OfflineStart start;
  const double frame = timing.value("firstFrameAt").toDouble();
  start.longestMs = timing.value("longestLoopGapAfterFrame").toDouble();
  start.endedAfterMs = timing.value("longestLoopGapAfterFrameEndedAt").toDouble() - frame;
  start.longTurns = timing.value("longTurnsAfterFrame").toArray().size();
  start.firstFrameMs = frame - timing.value("shownAt").toDouble();
  return start;
}

int OfflineStartCount() {
  const char* v = std::getenv("ZUP_BENCH_OFFLINE_STARTS");
  const int n = v ? std::atoi(v) : 3;
  return n >= 0 ? n : 3;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir home;
  if (!home.isValid() || !PrepareHome(home.path())) {
    std::fprintf(stderr, "could not prepare the home\n");
    return 1;
  }
  // One virtual display for every run; it writes its number once it listens.
  QProcess xvfb;
  xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
  if (!xvfb.waitForStarted(10000) || !xvfb.waitForReadyRead(20000)) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const QString display = ":" + QString::fromLatin1(xvfb.readLine()).trimmed();

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  env.insert("HOME", home.path());
  env.insert("XDG_RUNTIME_DIR", home.path());
  env.insert("TMPDIR", home.path());
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
  env.insert("ZUP_FIRST_FRAME_STAMP", "1");
  env.remove("XDG_DATA_HOME");
  env.remove("XDG_CONFIG_HOME");

  const QString shot = home.filePath("first-frame.png");
  zup::bench::RatioRounds rounds("first_frame_vs_empty_window");
  std::vector<double> all_zup, all_empty, all_home, all_soft;
  QProcessEnvironment softwareEnv = env;
  softwareEnv.insert("QT_QUICK_BACKEND", "software");
  // Per step of zup's start, its times over every launch, in the order the steps first came.
  std::vector<std::pair<std::string, std::vector<double>>> all_steps;
  auto keep = [&all_steps](const Steps& steps) {
    for (const auto& [name, ms] : steps) {
      auto it = std::find_if(all_steps.begin(), all_steps.end(), [&](const auto& s) { return s.first == name; });
      if (it == all_steps.end()) it = all_steps.insert(all_steps.end(), {name, {}});
      it->second.push_back(ms);
    }
  };
  const int n = zup::bench::RoundCount();
  for (int round = 0; round < n; ++round) {
    std::vector<double> zup_ms, empty_ms, home_ms;
    std::string launches;
    for (int i = 0; i < kLaunches; ++i) {
      // The program that goes first alternates, so a drift of the machine's load weighs on both.
      double a = -1, b = -1, page = -1;
      Steps steps;
      if ((round * kLaunches + i) % 2 == 0) {
        a = RunOnce(ZUP_BENCH_ZUP, {"--screenshot", shot}, env, &page, &steps);
        b = RunOnce(ZUP_BENCH_EMPTY_WINDOW, {}, env);
      } else {
        b = RunOnce(ZUP_BENCH_EMPTY_WINDOW, {}, env);
        a = RunOnce(ZUP_BENCH_ZUP, {"--screenshot", shot}, env, &page, &steps);
      }
      keep(steps);
      // For the reader: the empty window under the software scene graph, which zup uses where
      // a CPU rasterizer would draw (not part of the ratio).
      const double soft = RunOnce(ZUP_BENCH_EMPTY_WINDOW, {}, softwareEnv);
      if (soft >= 0) all_soft.push_back(soft);
      if (a < 0 || b < 0) {
        xvfb.kill();
        xvfb.waitForFinished();
        return 1;
      }
      zup_ms.push_back(a);
      empty_ms.push_back(b);
      home_ms.push_back(page);
      char text[64];
      std::snprintf(text, sizeof text, "%s%.1f/%.1f", i ? ", " : "", a, b);
      launches += text;
    }
    all_zup.insert(all_zup.end(), zup_ms.begin(), zup_ms.end());
    all_empty.insert(all_empty.end(), empty_ms.begin(), empty_ms.end());
    all_home.insert(all_home.end(), home_ms.begin(), home_ms.end());
    const double z = zup::bench::Median(zup_ms), e = zup::bench::Median(empty_ms);
    rounds.Add(z / e, "zup %.1f ms (its home page %.1f ms), empty window %.1f ms (launches zup/empty ms: %s)", z,
               zup::bench::Median(home_ms), e, launches.c_str());
  }
  std::vector<double> offline;
  for (int i = 0; i < OfflineStartCount(); ++i) {
    std::optional<OfflineStart> start = RunOfflineStart(env);
    if (!start) {
      xvfb.kill();
      xvfb.waitForFinished();
      return 1;
    }
    offline.push_back(start->longestMs);
    std::printf("offline start %d: longest turn after the first frame %.1f ms (ended %.0f ms after it), "
                "turns of 50 ms or more: %lld, first frame %.1f ms after the window showed\n",
                i + 1, start->longestMs, start->endedAfterMs, static_cast<long long>(start->longTurns),
                start->firstFrameMs);
    std::fflush(stdout);
  }
  xvfb.terminate();
  xvfb.waitForFinished(5000);
  // Where zup's time before its first frame goes: the median time since launch at which
  // each step ended.
  for (auto& [name, times] : all_steps) std::printf("zup_step_%s_ms: %.1f\n", name.c_str(), zup::bench::Median(times));
  std::printf("zup_first_frame_ms: %.1f\n", zup::bench::Median(all_zup));
  std::printf("zup_home_page_frame_ms: %.1f\n", zup::bench::Median(all_home));
  std::printf("empty_window_first_frame_ms: %.1f\n", zup::bench::Median(all_empty));
  if (!all_soft.empty()) {
    std::printf("empty_window_software_first_frame_ms: %.1f\n", zup::bench::Median(all_soft));
  }
  if (!offline.empty()) std::printf("offline_start_longest_turn_ms: %.1f\n", zup::bench::Median(offline));
  rounds.PrintMedian();
  return 0;
}
