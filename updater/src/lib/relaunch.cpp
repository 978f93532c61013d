/*
 * Starts the client from the installation folder and then judges whether the new build came up.
 * relaunch_app derives the program path and hands it to the process table; wait_healthy rereads
 * the report file through the given FileSystem and Clock until IsHealthyReport accepts it or time
 * runs out.
 */
#include "updater/src/lib/relaunch.h"

#include <thread>

#include "updater/src/lib/json.h"

namespace zup::updater {
namespace {

class SystemClock final : public Clock {
 public:
  // Deadlines use the steady clock, so setting the system time neither shortens nor extends a
  // wait.
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  int64_t UnixSeconds() override {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
  }
};

}  // namespace

std::unique_ptr<Clock> NewSystemClock() { return std::make_unique<SystemClock>(); }

std::filesystem::path ClientProgramPath(const std::filesystem::path& dir, std::string_view exe_name) {
  if (exe_name.size() >= 4 && exe_name.ends_with(".app")) {
    // The folder keeps the full name while the program loses each trailing ".app":
    // "Client.app.app" holds Contents/MacOS/Client.
    std::string_view bundle = exe_name;
    while (bundle.ends_with(".app")) bundle.remove_suffix(4);
    return dir / std::string(exe_name) / "Contents" / "MacOS" / std::string(bundle);
  }
  return dir / std::string(exe_name);
}

Launch relaunch_app(Processes& processes, const std::filesystem::path& dir, std::string_view exe_name, const LogFn& log) {
  const auto program = ClientProgramPath(dir, exe_name);
  auto pid = processes.Start(program, dir);
  if (!pid) {
    log("launch " + program.string() + " failed: " + pid.error().Message());
    return {};
  }
  log("launched " + program.string() + " pid=" + std::to_string(*pid));
  return {true, *pid};
}

bool IsHealthyReport(std::string_view text, uint64_t to_build) {
  if (!IsValidUtf8(text)) return false;
  auto doc = ParseJson(text);
  if (!doc || doc->kind != JsonValue::Kind::kObject) return false;
  const JsonValue* build = nullptr;
  // There is no break, so the last "build" wins when the member is repeated.
  for (const auto& m : doc->members)
    if (m.key == "build") build = &m.value;
  if (!build || build->kind != JsonValue::Kind::kNumber) return false;
  JsonNumber n = ClassifyNumber(build->text);
  return n.whole && n.value && *n.value == to_build;
}

bool wait_healthy(FileSystem& fs, Clock& clock, const std::filesystem::path& report, uint64_t to_build,
                  std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  const auto deadline = clock.Now() + wait;
  // The bound is inclusive, so a wait of 0 still gets one check. The last sleep can pass the
  // deadline by up to one `poll`.
  while (clock.Now() <= deadline) {
    auto text = fs.ReadFile(report);
    // A report that is absent or only partly written counts as not healthy yet and is read again
    // after the pause.
    if (text && IsHealthyReport(*text, to_build)) return true;
    clock.Sleep(poll);
  }
  return false;
}

}  // namespace zup::updater
