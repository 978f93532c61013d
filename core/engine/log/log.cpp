#include "core/engine/log/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/engine/common/observable/observable.h"

namespace engine::log {
namespace detail {
std::atomic<int> threshold{static_cast<int>(LogLevel::kInfo)};
}  // namespace detail

namespace {

common::observable::Observable<Event>& Source() {
  static auto* o = new common::observable::Observable<Event>();  // lives for the whole process
  return *o;
}

void StdoutWriter(void*, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct Console {
  std::mutex mu;
  ConsoleWriter writer = &StdoutWriter;
  void* arg = nullptr;
  int colored = -1;  // decided at the first line
};
Console& TheConsole() {
  static auto* c = new Console();
  return *c;
}

// Colours for a terminal; CLICOLOR_FORCE and CLICOLOR override the terminal check.
bool UseColour() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && std::string_view(force) != "0") return true;
  const char* cli = std::getenv("CLICOLOR");
  if (cli && std::string_view(cli) == "0") return false;
  return isatty(STDOUT_FILENO) == 1;
}

// "2006-01-02T15:04:05.000000000+08:00" in the local zone.
std::string Timestamp() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  n += snprintf(buf + n, sizeof buf - n, ".%09ld", ts.tv_nsec);
  long off = t.tm_gmtoff;
  if (off == 0) {
    snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  }
  return buf;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void Print(LogLevel level, std::string_view msg) {
  auto& c = TheConsole();
  std::string ts = Timestamp();
  std::lock_guard l(c.mu);
  if (c.colored < 0) c.colored = UseColour() ? 1 : 0;
  std::string line;
  if (c.colored) {
    static const char* const kTags[] = {"DEBU", "INFO", "WARN", "ERRO"};
    static const int kColours[] = {37, 36, 33, 31};
    int i = static_cast<int>(level);
    line = Sprintf("\x1b[%dm%s\x1b[0m[%s] %s\n", kColours[i], kTags[i], ts, msg);
  } else {
    line = "time=\"" + ts + "\" level=" + std::string(LevelName(level)) + " msg=";
    line += NeedsQuoting(msg) ? Quote(msg) : std::string(msg);
    line += '\n';
  }
  c.writer(c.arg, line);
}

}  // namespace

std::string_view LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
    case LogLevel::kSilent:
      return "silent";
  }
  return "unknown";
}

Result<LogLevel> UnmarshalText(std::string_view text) {
  std::string lower(text);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (int i = 0; i <= 4; i++) {
    if (lower == LevelName(static_cast<LogLevel>(i))) return static_cast<LogLevel>(i);
  }
  return NewError("invalid log-level");
}

std::string Event::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["LogLevel"] = LevelName(Level);
  j["Payload"] = Payload;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LogLevel Level() { return static_cast<LogLevel>(detail::threshold.load(std::memory_order_relaxed)); }
void SetLevel(LogLevel l) { detail::threshold.store(static_cast<int>(l), std::memory_order_relaxed); }

Result<Subscription> Subscribe() {
  auto r = Source().Subscribe();
  if (!r) return r.error();
  return Subscription(std::move(*r));
}

void UnSubscribe(const Subscription& sub) {
  if (sub) Source().UnSubscribe(sub);
}

void SetConsoleWriter(ConsoleWriter w, void* arg) {
  auto& c = TheConsole();
  std::lock_guard l(c.mu);
  c.writer = w ? w : &StdoutWriter;
  c.arg = w ? arg : nullptr;
}

namespace detail {

bool HasSubscribers() { return Source().HasSubscribers(); }

void Emit(LogLevel level, std::string payload) {
  bool print = static_cast<int>(level) >= threshold.load(std::memory_order_relaxed) && level != LogLevel::kSilent;
  if (print && static_cast<int>(level) > static_cast<int>(LogLevel::kError)) print = false;
  if (Source().HasSubscribers()) {
    Event e{level, std::move(payload)};
    Source().Publish(e);
    if (print) Print(level, e.Payload);
    return;
  }
  if (print) Print(level, payload);
}

}  // namespace detail
}  // namespace engine::log
