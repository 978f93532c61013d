// A clock for tests: time stands still until advance() moves it, firing the timers that
// fall due in order of their due time (then of their start), each at its own moment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "client/common/clock.h"

namespace zup::testing {

class FakeClock : public common::Clock {
 public:
  explicit FakeClock(common::DateTime start = common::DateTime::local(2024, 1, 2, 3, 4, 5));

  common::DateTime now() const override { return now_; }
  std::unique_ptr<common::Timer> startTimer(common::Milliseconds delay, std::function<void()> fire) override;

  void advance(common::Milliseconds by);
  // Timers started and not yet fired or cancelled.
  int pendingTimers() const;
  // How long until each pending timer falls due, soonest first.
  std::vector<common::Milliseconds> pendingDueIn() const;

 private:
  struct Entry {
    std::int64_t due_us;
    std::uint64_t seq;
    std::function<void()> fire;
    bool active = true;
  };
  class Handle;

  common::DateTime now_;
  std::uint64_t next_seq_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Installs a fake clock as the process clock for the life of the object.
class ScopedFakeClock {
 public:
  ScopedFakeClock() { common::setProcessClock(&clock_); }
  ~ScopedFakeClock() { common::setProcessClock(nullptr); }
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
};

}  // namespace zup::testing
