#pragma once
// Starting the client again, and waiting for the new client's health report.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "updater/src/lib/clock.h"
#include "updater/src/lib/fs.h"
#include "updater/src/lib/process.h"

namespace zup::updater {

using LogFn = std::function<void(const std::string&)>;

// D/client.exe, or for a bundle D/Client.app/Contents/MacOS/Client.
std::filesystem::path ClientProgramPath(const std::filesystem::path& dir, std::string_view exe_name);

struct Launch {
  bool started = false;
  uint32_t pid = 0;
};
// Starts the client from the installation folder, detached, and logs the outcome.
Launch relaunch_app(Processes& processes, const std::filesystem::path& dir, std::string_view exe_name, const LogFn& log);

// A report counts when it is one JSON object whose (last) "build" is the whole number `to_build`.
bool IsHealthyReport(std::string_view text, uint64_t to_build);

// Polls `report` until it is healthy or `wait` has passed; the first check runs at once.
bool wait_healthy(FileSystem& fs, Clock& clock, const std::filesystem::path& report, uint64_t to_build,
                  std::chrono::milliseconds wait, std::chrono::milliseconds poll);

}  // namespace zup::updater
