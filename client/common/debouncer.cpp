/*
 * Keeps one timer per tag in a map, where an entry both owns the timer and marks the tag as
 * pending. A debounced call replaces the entry, a throttled one leaves it alone, and a timer that
 * fires removes its own.
 */
#include "client/common/debouncer.h"

namespace zup::common {

void Debouncer::call(enums::FunctionTag tag, std::function<void()> operation, Milliseconds delay) {
  timers_.erase(tag);
  timers_[tag] = clock().startTimer(delay, [this, tag, operation = std::move(operation)]() mutable {
    // Erasing destroys this callback: keep what is still needed on the stack.
    auto run = std::move(operation);
    const auto key = tag;
    timers_.erase(key);
    run();
  });
}

void Debouncer::cancel(enums::FunctionTag tag) { timers_.erase(tag); }

bool Throttler::call(enums::FunctionTag tag, std::function<void()> operation, Milliseconds delay, bool fire) {
  if (timers_.contains(tag)) return true;
  if (fire) {
    operation();
    timers_[tag] = clock().startTimer(delay, [this, tag] {
      const auto key = tag;
      timers_.erase(key);
    });
  } else {
    timers_[tag] = clock().startTimer(delay, [this, tag, operation = std::move(operation)]() mutable {
      auto run = std::move(operation);
      const auto key = tag;
      // The tag is still pending while the operation runs, so a call it makes under the same tag
      // is ignored; the debouncer forgets the tag first.
      run();
      timers_.erase(key);
    });
  }
  return false;
}

void Throttler::cancel(enums::FunctionTag tag) { timers_.erase(tag); }

Debouncer& debouncer() {
  static Debouncer instance;
  return instance;
}

Throttler& throttler() {
  static Throttler instance;
  return instance;
}

}  // namespace zup::common
