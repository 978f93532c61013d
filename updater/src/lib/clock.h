#pragma once
// Time as the updater uses it: a monotonic clock for its waits, sleeping between polls, and
// the wall clock for log lines. Tests run the 60 s and 45 s waits on a fake one.

#include <chrono>
#include <cstdint>
#include <memory>

namespace zup::updater {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  // Whole seconds since 1970-01-01 00:00 UTC; 0 when the clock is earlier.
  virtual int64_t UnixSeconds() = 0;
};

std::unique_ptr<Clock> NewSystemClock();

}  // namespace zup::updater
