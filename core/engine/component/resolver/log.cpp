/*
 * Holds one process-wide log hook and its minimum level; without a hook the level rests at 100.
 */
#include "core/engine/component/resolver/log.h"

#include <memory>
#include <mutex>

namespace engine::component::resolver {
namespace {
std::mutex mu;
std::shared_ptr<LogHook> hook;
std::atomic<int> min_level{100};
}  // namespace

void SetLogHook(LogHook h, LogLevel min) {
  std::lock_guard lk(mu);
  hook = h ? std::make_shared<LogHook>(std::move(h)) : nullptr;
  min_level = hook ? static_cast<int>(min) : 100;
}

bool LogEnabled(LogLevel level) { return static_cast<int>(level) >= min_level.load(std::memory_order_relaxed); }

void LogLine(LogLevel level, const std::string& line) {
  std::shared_ptr<LogHook> h;
  {
    // Only the copy is made under the lock, so a hook may itself call SetLogHook, and a replaced
    // hook survives its running call.
    std::lock_guard lk(mu);
    h = hook;
  }
  if (h) (*h)(level, line);
}

}  // namespace engine::component::resolver
