// The full apply of a large profile: applyProfile (configuration build, config.yaml, the
// core's setupConfig, groups and providers) against the stand-in core, and yaml-cpp's emitter
// writing the same configuration to a file. Prints both times, the longest stall of the event
// loop during the apply, and last the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "client/common/app_path.h"
#include "client/common/common_print.h"
#include "client/controller/app_controller.h"
#include "client/controller/core_controller.h"
#include "client/core/core_service.h"
#include "client/prefs/preferences.h"
#include "client/providers/store.h"
#include "client/state/global_state.h"

namespace {

using namespace zup;
using Json = nlohmann::ordered_json;

// Builds 5000 nodes, 100 groups of 50 and 30001 rules. The ordered JSON type keeps keys in
// insertion order.
Json MakeProfile() {
  Json proxies = Json::array();
  for (int i = 0; i < 5000; ++i) {
    proxies.push_back({{"name", "node-" + std::to_string(i)}, {"type", "ss"}, {"server", "198.51.100." + std::to_string(i % 250)},
                       {"port", 10000 + i}, {"cipher", "aes-128-gcm"}, {"password", "secret-" + std::to_string(i)}});
  }
  Json groups = Json::array();
  for (int g = 0; g < 100; ++g) {
    Json members = Json::array();
    // The groups split the nodes without overlap: G3 takes node-150 to node-199, and G99 ends at
    // node-4999.
    for (int k = 0; k < 50; ++k) members.push_back("node-" + std::to_string(g * 50 + k));
    groups.push_back({{"name", "G" + std::to_string(g)}, {"type", "select"}, {"proxies", members}});
  }
  Json rules = Json::array();
  for (int r = 0; r < 30000; ++r) {
    rules.push_back("DOMAIN-SUFFIX,site" + std::to_string(r) + ".example,G" + std::to_string(r % 100));
  }
  // Rules are tried in order, so the catch-all has to come last.
  rules.push_back("MATCH,G0");
  return {{"mixed-port", 7890}, {"proxies", proxies}, {"proxy-groups", groups}, {"rules", rules}};
}

// Copies the JSON tree recursively into yaml-cpp nodes, so that both sides write the same
// configuration.
YAML::Node ToYaml(const Json& j) {
  if (j.is_object()) {
    YAML::Node n(YAML::NodeType::Map);
    for (auto it = j.begin(); it != j.end(); ++it) n[it.key()] = ToYaml(it.value());
    return n;
  }
  if (j.is_array()) {
    YAML::Node n(YAML::NodeType::Sequence);
    for (const auto& v : j) n.push_back(ToYaml(v));
    return n;
  }
  if (j.is_string()) return YAML::Node(j.get<std::string>());
  if (j.is_boolean()) return YAML::Node(j.get<bool>());
  // Integers are tested before the general number case, which also accepts them; otherwise 7890
  // would pass through a double.
  if (j.is_number_integer()) return YAML::Node(j.get<long long>());
  if (j.is_number()) return YAML::Node(j.get<double>());
  return YAML::Node();
}

// The future is already complete when returned, so whoever awaits it gets the value without a turn
// of the event loop.
common::Future<std::string> Ready(std::string value) {
  common::Completer<std::string> c;
  c.complete(std::move(value));
  return c.future();
}

// Turns the event loop until the task is ready, or returns false once limitMs has passed. The
// limit is checked only between turns, so one long handler can overrun it, and a task that timed
// out is not cancelled here.
template <class T>
bool Drive(QCoro::Task<T>& task, int limitMs) {
  QElapsedTimer limit;
  limit.start();
  while (!task.isReady()) {
    if (limit.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

// Takes a copy, so sorting leaves the caller's samples in order. The vector must not be empty;
// five samples give v[2], and an even count gives the upper of the middle two.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  common::commonPrint().attach([](enums::LogLevel, const std::string&) {});
  QTemporaryDir dir;
  const std::string home = dir.filePath("home").toStdString();
  std::filesystem::create_directories(home + "/profiles");
  const Json profile = MakeProfile();
  {
    // The profile on disk is only a stub. The large configuration reaches the client through the
    // scripted getConfig reply below.
    std::ofstream(home + "/profiles/p1.yaml") << "proxies: []\n";
    std::ofstream script(dir.filePath("script.jsonl").toStdString());
    const Json groupsReply = {{"GLOBAL", {{"type", "Selector"}, {"name", "GLOBAL"}, {"all", {"G0"}}}},
                              {"G0", {{"type", "Selector"}, {"name", "G0"}, {"all", {"node-0"}}, {"now", "node-0"}}},
                              {"node-0", {{"type", "Shadowsocks"}, {"name", "node-0"}}}};
    // One JSON object a line, pairing a method name with its reply. The enclosing block closes the
    // stream, so the script is flushed before the core process starts.
    script << Json{{"on", "getConfig"}, {"data", profile}}.dump() << "\n"
           << Json{{"on", "setupConfig"}, {"data", ""}}.dump() << "\n"
           << Json{{"on", "getProxies"}, {"data", groupsReply}}.dump() << "\n"
           << Json{{"on", "getExternalProviders"}, {"data", "[]"}}.dump() << "\n";
  }
  common::AppPath paths(Ready(home), Ready(home), dir.path().toStdString());
  const std::string prefsPath = home + "/shared_preferences.json";
  prefs::Preferences preferences({.path = [prefsPath]() -> QCoro::Task<std::string> { co_return prefsPath; },
                                  .log = [](const std::string&) {}});
  core::CoreServiceOptions o;
  o.corePath = ZUP_BENCH_FAKE_CORE;
  o.onEvent = [](models::CoreEvent) {};
  o.coreEnvironment = {"ZUP_FAKE_CORE_SCRIPT=" + dir.filePath("script.jsonl").toStdString()};
  core::CoreService service(std::move(o));
  // The objects from here on hold pointers or references to earlier ones, so the declaration order
  // matters: destruction runs in reverse and each borrower goes first.
  controller::CoreController core({.service = &service, .paths = &paths, .assetsDir = "", .onGeoFailure = {}});
  // The core has to be connected before the first apply, so its start is awaited here and stays
  // outside the measured time.
  auto started = service.start();
  if (!Drive(started, 30000)) {
    std::fprintf(stderr, "the stand-in core did not dial back\n");
    return 1;
  }
  state::GlobalState global({.preferences = &preferences, .core = &core, .paths = &paths});
  // The id p1 matches profiles/p1.yaml written above, and selecting it as current gives
  // applyProfile something to apply.
  global.setConfig(models::Config().copyWith({.profiles = std::vector<models::Profile>{models::Profile({.id = "p1"})},
                                              .currentProfileId = std::string("p1")}));
  global.setAppState(models::AppState());
  providers::Container container(global);
  controller::AppController controller({.global = &global, .container = &container, .core = &core, .preferences = &preferences,
                                        .paths = &paths, .updateDownloadHosts = [] { return std::vector<std::string>(); }});

  // The longest gap between turns of the event loop while the apply runs.
  QElapsedTimer sinceTick;
  // In milliseconds, and kept across all rounds, so the printed figure is the worst gap of the
  // whole run, not a median.
  qint64 longestStall = 0;
  QTimer tick;
  // An idle loop ticks about every millisecond, so that much is the floor. A handler that blocks
  // for 80 ms delays the next tick and records a gap of about 80.
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longestStall = std::max(longestStall, sinceTick.restart());
  });

  std::vector<double> applyMs;
  std::vector<double> yamlMs;
  const int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    // Restarted each round, so the time spent in the previous round's YAML half is not taken for a
    // stall.
    sinceTick.start();
    tick.start();
    QElapsedTimer t;
    t.start();
    // A QCoro task runs at once up to its first suspension, so both clocks have to be started
    // before this call.
    auto apply = controller.applyProfile(true);
    if (!Drive(apply, 120000)) {
      std::fprintf(stderr, "the apply did not finish\n");
      return 1;
    }
    applyMs.push_back(t.nsecsElapsed() / 1e6);
    // The YAML half below blocks the thread without turning the loop, so the tick is stopped
    // first.
    tick.stop();

    t.restart();
    YAML::Emitter out;
    // The measured time covers building the node tree as well as emitting it.
    out << ToYaml(profile);
    // The temporary stream closes at the end of the statement, so the flush to the file falls
    // within the measured time.
    std::ofstream(home + "/yaml-cpp.yaml") << out.c_str();
    yamlMs.push_back(t.nsecsElapsed() / 1e6);
  }
  // This overload throws when the file is missing, so a run whose applies left no config.yaml
  // cannot print a ratio.
  const auto written = std::filesystem::file_size(home + "/config.yaml");
  const double apply = Median(applyMs);
  const double yaml = Median(yamlMs);
  std::printf("config.yaml bytes: %ju\n", static_cast<std::uintmax_t>(written));
  std::printf("apply_profile_ms (median of %d): %.1f\n", rounds, apply);
  std::printf("yamlcpp_emit_ms (median of %d): %.1f\n", rounds, yaml);
  std::printf("longest_ui_stall_ms: %lld\n", static_cast<long long>(longestStall));
  // A ratio of the two medians, not a median of ratios by round. Below 1 the apply was faster: 300
  // ms against 600 ms prints 0.50.
  std::printf("apply_5000_vs_yamlcpp: %.2f\n", apply / yaml);
  return 0;
}
