// Runs a coroutine to its end in a test: the event loop turns until the task is done or
// the time-out passes (which fails the test), and the task's exception reaches the caller.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <qcoro/qcorotask.h>

#include "client/common/async.h"

namespace zup::testing {

namespace detail {
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};

template <class T>
QCoro::Task<Outcome<T>> Capture(QCoro::Task<T> task) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}
}  // namespace detail

class TaskTimeout : public std::runtime_error {
 public:
  TaskTimeout() : std::runtime_error("task did not finish in time") {}
};

template <class T>
T RunTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto capture = detail::Capture(std::move(task));
  QDeadlineTimer deadline(timeout);
  while (!capture.isReady()) {
    if (deadline.hasExpired()) throw TaskTimeout();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  detail::Outcome<T> out = QCoro::waitFor(capture);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

template <class T>
T RunTask(common::Future<T> future, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto wait = [](common::Future<T> f) -> QCoro::Task<T> { co_return co_await f; };
  return RunTask(wait(std::move(future)), timeout);
}

}  // namespace zup::testing
