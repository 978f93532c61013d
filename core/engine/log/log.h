#pragma once
// The engine's logging. Every message becomes an Event in the log stream, which any number
// of subscribers read (the core forwards them to the client), and, when its level reaches
// the current threshold, a line on the standard output. Callable from the loop and from
// pool threads; a subscriber that stops reading misses events and never stalls a caller.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/engine/common/errors/errors.h"

namespace engine::common::observable {
template <class T>
class Subscriber;
}

namespace engine::log {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kSilent = 4 };

// "debug", "info", "warning", "error", "silent"; "unknown" for anything else.
std::string_view LevelName(LogLevel l);
// Lower-cases the text and accepts the five names; "invalid log-level" otherwise.
Result<LogLevel> UnmarshalText(std::string_view text);
inline std::string_view MarshalText(LogLevel l) { return LevelName(l); }

struct Event {
  LogLevel Level = LogLevel::kInfo;
  std::string Payload;

  std::string_view Type() const { return LevelName(Level); }
  // {"LogLevel":"info","Payload":"..."}
  std::string MarshalJSON() const;
};

using Subscription = std::shared_ptr<common::observable::Subscriber<Event>>;

// The current threshold for the console; info at start.
LogLevel Level();
void SetLevel(LogLevel l);

// A new subscriber with room for 200 events; "observable is closed" once the stream ended.
Result<Subscription> Subscribe();
// Removes and closes the subscriber; unknown or already removed ones are ignored.
void UnSubscribe(const Subscription& sub);

// Where console lines go (the standard output by default); tests capture them here. The
// writer is called under the console lock, one whole line at a time.
using ConsoleWriter = void (*)(void* arg, std::string_view line);
void SetConsoleWriter(ConsoleWriter w, void* arg);

namespace detail {
extern std::atomic<int> threshold;
bool HasSubscribers();
void Emit(LogLevel level, std::string payload);
}  // namespace detail

template <class... A>
void Logln(LogLevel level, std::string_view format, const A&... args) {
  // Nobody would see the message: skip formatting it.
  if (static_cast<int>(level) < detail::threshold.load(std::memory_order_relaxed) && !detail::HasSubscribers()) {
    return;
  }
  detail::Emit(level, Sprintf(format, args...));
}

template <class... A>
void Debugln(std::string_view format, const A&... args) {
  Logln(LogLevel::kDebug, format, args...);
}
template <class... A>
void Infoln(std::string_view format, const A&... args) {
  Logln(LogLevel::kInfo, format, args...);
}
template <class... A>
void Warnln(std::string_view format, const A&... args) {
  Logln(LogLevel::kWarning, format, args...);
}
template <class... A>
void Errorln(std::string_view format, const A&... args) {
  Logln(LogLevel::kError, format, args...);
}

// The operands joined as a plain print joins them: a blank between two operands when
// neither is text.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prev_text = true, first = true;
  auto one = [&](const auto& a) {
    using U = std::remove_cvref_t<decltype(a)>;
    constexpr bool text = std::is_convertible_v<const U&, std::string_view>;
    if (!first && !text && !prev_text) out += ' ';
    out += Sprintf("%v", a);
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

// The logger the network libraries the engine uses write through.
class LibLogger {
 public:
  explicit constexpr LibLogger(bool info_to_debug) : info_to_debug_(info_to_debug) {}

  template <class... A>
  void Trace(const A&... a) const { Logln(LogLevel::kDebug, "%s", Sprint(a...)); }
  template <class... A>
  void Debug(const A&... a) const { Logln(LogLevel::kDebug, "%s", Sprint(a...)); }
  template <class... A>
  void Info(const A&... a) const { Logln(info_to_debug_ ? LogLevel::kDebug : LogLevel::kInfo, "%s", Sprint(a...)); }
  template <class... A>
  void Warn(const A&... a) const { Logln(LogLevel::kWarning, "%s", Sprint(a...)); }
  template <class... A>
  void Error(const A&... a) const { Logln(LogLevel::kError, "%s", Sprint(a...)); }
  // The context forms ignore the context.
  template <class C, class... A>
  void TraceContext(const C&, const A&... a) const { Trace(a...); }
  template <class C, class... A>
  void DebugContext(const C&, const A&... a) const { Debug(a...); }
  template <class C, class... A>
  void InfoContext(const C&, const A&... a) const { Info(a...); }
  template <class C, class... A>
  void WarnContext(const C&, const A&... a) const { Warn(a...); }
  template <class C, class... A>
  void ErrorContext(const C&, const A&... a) const { Error(a...); }

 private:
  bool info_to_debug_;
};

inline constexpr LibLogger libLogger{false};
// For the inbound multiplexing service, whose info lines are debug detail here.
inline constexpr LibLogger libInfoToDebugLogger{true};

}  // namespace engine::log
