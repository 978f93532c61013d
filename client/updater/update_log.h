// The client's lines in "updater.log", the update log it shares with the updater program
// (which appends its own): "[<unix seconds>] app: <message>". Paths and URLs in the lines
// are redacted; the file is trimmed to its last 128 KiB once it passes 256 KiB.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

namespace zup::appupdate {

inline constexpr const char* kUpdateLogFile = "updater.log";
inline constexpr std::int64_t kUpdateLogLimit = 262'144;
inline constexpr std::int64_t kUpdateLogKeep = 131'072;

class UpdateLog {
 public:
  UpdateLog(std::string folder, std::function<std::int64_t()> clockMs)
      : folder_(std::move(folder)), clockMs_(std::move(clockMs)) {}

  // Appends one line, flushed; never fails.
  void write(const std::string& message);
  // Never fails.
  void trimIfNeeded();
  std::string filePath() const;

 private:
  std::string folder_;
  std::function<std::int64_t()> clockMs_;
};

// The installation folder for a log line: the home prefix becomes "~".
std::string redactPath(const std::string& path);
// Scheme, host, a port other than the default, and the last path segment only when it
// looks like a package file name ("<redacted>" otherwise); "<invalid-url>" without a host.
std::string redactUrl(const std::string& url);

}  // namespace zup::appupdate
