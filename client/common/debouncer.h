// The shared debouncer and throttler: at most one pending one-shot timer per tag, on the
// injectable clock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "client/common/clock.h"
#include "client/enum/enums.h"

namespace zup::common {

inline constexpr Milliseconds kDefaultDebounce{600};

class Debouncer {
 public:
  explicit Debouncer(Clock* clock = nullptr) : clock_(clock) {}

  // Cancels the tag's pending timer and starts a new one; when it fires, the tag is
  // forgotten and the operation of this (the last) call runs.
  void call(enums::FunctionTag tag, std::function<void()> operation, Milliseconds delay = kDefaultDebounce);

  // The same with positional arguments, which are those of the last call when it runs.
  template <class F, class... Args>
  void callWith(enums::FunctionTag tag, Milliseconds delay, F operation, Args... args) {
    call(
        tag,
        [operation = std::move(operation), args = std::make_tuple(std::move(args)...)]() mutable {
          std::apply(operation, args);
        },
        delay);
  }

  // Cancels and forgets the tag's pending timer; the operation does not run.
  void cancel(enums::FunctionTag tag);
  bool isPending(enums::FunctionTag tag) const { return timers_.contains(tag); }

 private:
  Clock& clock() const { return clock_ != nullptr ? *clock_ : processClock(); }
  Clock* clock_;
  std::map<enums::FunctionTag, std::unique_ptr<Timer>> timers_;
};

class Throttler {
 public:
  explicit Throttler(Clock* clock = nullptr) : clock_(clock) {}

  // With a pending timer for the tag: does nothing and returns true. Otherwise returns
  // false after either running the operation at once and starting a timer that only
  // forgets the tag (fire), or starting a timer that runs the operation and then forgets
  // the tag.
  bool call(enums::FunctionTag tag, std::function<void()> operation, Milliseconds delay = kDefaultDebounce,
            bool fire = false);

  void cancel(enums::FunctionTag tag);
  bool isPending(enums::FunctionTag tag) const { return timers_.contains(tag); }

 private:
  Clock& clock() const { return clock_ != nullptr ? *clock_ : processClock(); }
  Clock* clock_;
  std::map<enums::FunctionTag, std::unique_ptr<Timer>> timers_;
};

// The process-wide instances, on the process clock.
Debouncer& debouncer();
Throttler& throttler();

}  // namespace zup::common
