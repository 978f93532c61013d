#pragma once
// The DNS packages' log lines go through this hook until the engine log is wired in; the
// hook decides the level it keeps, so a line below it costs no formatting.

#include <atomic>
#include <functional>
#include <string>

#include "core/engine/common/errors/gofmt.h"

namespace engine::component::resolver {

enum class LogLevel { kDebug, kInfo, kWarning, kError };
using LogHook = std::function<void(LogLevel, const std::string&)>;

// Installs the sink (none: lines are dropped) and the lowest level it wants.
void SetLogHook(LogHook hook, LogLevel min = LogLevel::kInfo);
bool LogEnabled(LogLevel level);
void LogLine(LogLevel level, const std::string& line);

template <class... A>
void Logf(LogLevel level, std::string_view format, const A&... args) {
  if (!LogEnabled(level)) return;
  LogLine(level, Sprintf(format, args...));
}
template <class... A>
void Debugln(std::string_view f, const A&... a) { Logf(LogLevel::kDebug, f, a...); }
template <class... A>
void Infoln(std::string_view f, const A&... a) { Logf(LogLevel::kInfo, f, a...); }
template <class... A>
void Warnln(std::string_view f, const A&... a) { Logf(LogLevel::kWarning, f, a...); }

}  // namespace engine::component::resolver
