// A coroutine that nobody awaits: started at once, and a failure is logged instead of lost.
#pragma once

#include <string>

#include <qcoro/qcorotask.h>

namespace zup::common {

// Runs `task` to its end; an exception it ends with is logged at warning level as
// "<what> failed: <message>".
QCoro::Task<void> runDetached(QCoro::Task<void> task, std::string what);

}  // namespace zup::common
