// The client's time source and one-shot timers. Every client timer goes through a Clock,
// so tests drive waits of seconds or hours with a fake clock instead of real time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "client/common/date_time.h"

namespace zup::common {

using Milliseconds = std::chrono::milliseconds;

// A pending one-shot timer. Destroying the handle cancels it; a handle may be destroyed
// from inside its own callback.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
  // True until the timer fired or was cancelled.
  virtual bool isActive() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current local time.
  virtual DateTime now() const = 0;
  // Runs `fire` once after `delay` on the event loop of the calling thread.
  virtual std::unique_ptr<Timer> startTimer(Milliseconds delay, std::function<void()> fire) = 0;

  // A timer that nobody cancels: it keeps itself until it has fired.
  void startDetachedTimer(Milliseconds delay, std::function<void()> fire);
};

// Wall time and Qt timers on the thread's event loop.
class SystemClock : public Clock {
 public:
  DateTime now() const override;
  std::unique_ptr<Timer> startTimer(Milliseconds delay, std::function<void()> fire) override;
};

// The clock the client's helpers use unless given another: the system clock, or what a
// test installed. Not owned.
Clock& processClock();
void setProcessClock(Clock* clock);  // nullptr restores the system clock

}  // namespace zup::common
