#include "client/common/clock.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <QThread>
#include <QTimer>

namespace zup::common {
namespace {

// The timers not yet destroyed. A timer still pending when the process ends, and what waits
// on it (a suspended step, a time-out's final call), stays reachable through this set, as it
// was through the event loop's timer list before the application object went: abandoned
// work at the end is not lost memory. Made once and never freed, so it outlives every timer.
struct ClockLiveTimers {
  std::mutex lock;
  std::unordered_set<const void*> timers;
};
ClockLiveTimers& clockLiveTimers() {
  static ClockLiveTimers* live = new ClockLiveTimers();
  return *live;
}

// The timers of this thread whose callbacks are running, innermost last.
std::vector<const QTimer*>& firingTimers() {
  thread_local std::vector<const QTimer*> firing;
  return firing;
}

class QtTimer : public Timer {
 public:
  QtTimer(Milliseconds delay, std::function<void()> fire) : timer_(new QTimer()) {
    {
      std::lock_guard hold(clockLiveTimers().lock);
      clockLiveTimers().timers.insert(this);
    }
    timer_->setSingleShot(true);
    auto* raw = timer_;
    QObject::connect(raw, &QTimer::timeout, raw, [this, raw, fire = std::move(fire)]() mutable {
      active_ = false;
      // The callback may destroy this handle; keep what it runs on the stack.
      auto run = std::move(fire);
      firingTimers().push_back(raw);
      run();
      firingTimers().pop_back();
    });
    timer_->start(delay);
  }
  ~QtTimer() override {
    {
      std::lock_guard hold(clockLiveTimers().lock);
      clockLiveTimers().timers.erase(this);
    }
    timer_->stop();
    timer_->disconnect();
    // A timer that is emitting, or lives in another thread, is deleted by its own event
    // loop; any other goes now, since a deletion left to a loop that has already ended (a
    // handle dropped on the way out) would never happen.
    const auto& firing = firingTimers();
    if (timer_->thread() != QThread::currentThread() || std::find(firing.begin(), firing.end(), timer_) != firing.end()) {
      timer_->deleteLater();
    } else {
      delete timer_;
    }
  }
  void cancel() override {
    active_ = false;
    timer_->stop();
  }
  bool isActive() const override { return active_; }

 private:
  QTimer* timer_;
  bool active_ = true;
};

Clock* g_clock = nullptr;

}  // namespace

void Clock::startDetachedTimer(Milliseconds delay, std::function<void()> fire) {
  auto holder = std::make_shared<std::unique_ptr<Timer>>();
  *holder = startTimer(delay, [holder, fire = std::move(fire)]() mutable {
    auto keep = std::move(*holder);  // ends the self-reference once the callback returns
    auto run = std::move(fire);
    holder.reset();
    run();
  });
}

DateTime SystemClock::now() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return DateTime::fromMicrosecondsSinceEpoch(us);
}

std::unique_ptr<Timer> SystemClock::startTimer(Milliseconds delay, std::function<void()> fire) {
  return std::make_unique<QtTimer>(delay, std::move(fire));
}

Clock& processClock() {
  static SystemClock system;
  return g_clock != nullptr ? *g_clock : system;
}

void setProcessClock(Clock* clock) { g_clock = clock; }

}  // namespace zup::common
