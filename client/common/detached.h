// A coroutine that nobody awaits: started at once, and a failure is logged instead of lost;
// and a wait for a later turn of the event loop.
#pragma once

#include <string>

#include <qcoro/qcorotask.h>

namespace zup::common {

// Runs `task` to its end; an exception it ends with is logged at warning level as
// "<what> failed: <message>".
QCoro::Task<void> runDetached(QCoro::Task<void> task, std::string what);

// Resumes in a later turn of the event loop, after what it already holds (input, timers, the
// next frame), so that one turn does not hold several steps of long work.
QCoro::Task<void> nextTurn();

}  // namespace zup::common
