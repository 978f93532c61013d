#include "client/startup/boot_log.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>

#include "client/common/clock.h"

namespace zup::startup {

namespace fs = std::filesystem;

BootLog::BootLog(std::string directory, common::Clock* clock)
    : path_((fs::path(directory) / kBootLogName).string()), clock_(clock) {}

std::string bootLogTime(std::int64_t us) {
  std::int64_t seconds = us / 1000000;
  std::int64_t fraction = us % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long long>(fraction));
  return buf;
}

void BootLog::write(std::string_view message) const noexcept {
  try {
    common::Clock& clock = clock_ != nullptr ? *clock_ : common::processClock();
    std::string entry = bootLogTime(clock.now().microsecondsSinceEpoch());
    entry += ' ';
    entry += message;
    entry += '\n';
    std::error_code ec;
    // The length is tested before the write, so the file may pass the cap by one entry.
    const std::uintmax_t size = fs::file_size(path_, ec);
    const bool empty = !ec && size > kBootLogCap;
    // Appended in place (a log, not a settings file), owner-only like every client file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (empty ? O_TRUNC : 0), 0600);
    if (fd < 0) return;
    const char* p = entry.data();
    std::size_t left = entry.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // The log must never stop or delay the start.
  }
}

BootLog& bootLogFile() {
  static BootLog* log = new BootLog(QDir::tempPath().toStdString());
  return *log;
}

}  // namespace zup::startup
