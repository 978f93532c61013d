// The start-up log "zup_startup.log" in the temporary folder: one entry per line (local ISO
// time with six decimals, a blank, the message), emptied before a write once it is longer
// than 262144 bytes. Writing it never fails and never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zup::common {
class Clock;
}

namespace zup::startup {

inline constexpr const char* kBootLogName = "zup_startup.log";
inline constexpr std::uintmax_t kBootLogCap = 262144;

class BootLog {
 public:
  // The log in `directory`; the process clock stamps the entries when none is given.
  explicit BootLog(std::string directory, common::Clock* clock = nullptr);

  const std::string& path() const { return path_; }
  // Appends one entry and flushes; every failure is swallowed.
  void write(std::string_view message) const noexcept;

 private:
  std::string path_;
  common::Clock* clock_;
};

// The process-wide log in the system's temporary folder.
BootLog& bootLogFile();
inline void bootLog(std::string_view message) { bootLogFile().write(message); }

// "2026-12-15T18:37:36.123456": local time, six decimals, no zone.
std::string bootLogTime(std::int64_t microsecondsSinceEpoch);

}  // namespace zup::startup
