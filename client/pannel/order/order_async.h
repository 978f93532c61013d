// Waits on the client clock for the order screens' coroutines.
#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"

namespace zup::pannel {

// Completes after `delay` on the clock; the timer lives in the coroutine's frame.
inline QCoro::Task<void> sleepOn(common::Clock& clock, common::Milliseconds delay) {
  common::Completer<bool> done;
  std::unique_ptr<common::Timer> timer = clock.startTimer(delay, [done]() mutable {
    if (!done.isCompleted()) done.complete(true);
  });
  co_await done.future();
}

}  // namespace zup::pannel
