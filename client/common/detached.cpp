/*
 * Runs tasks that no caller awaits, logging their failures, and yields to Qt's event loop through
 * a zero-delay timer.
 */
#include "client/common/detached.h"

#include <exception>

#include <QTimer>

#include "client/common/async.h"
#include "client/common/common_print.h"

namespace zup::common {

// Both parameters are taken by value, so the coroutine's frame holds them after the caller has
// returned.
QCoro::Task<void> runDetached(QCoro::Task<void> task, std::string what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    commonPrint().log(what + " failed: " + e.what(), enums::LogLevel::warning);
  }
}

QCoro::Task<void> nextTurn() {
  Completer<bool> turn;
  Future<bool> future = turn.future();
  QTimer::singleShot(0, [turn]() mutable { turn.complete(true); });
  co_await future;
}

}  // namespace zup::common
