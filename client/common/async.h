// Asynchronous helpers on QCoro coroutines: a completer whose future any number of
// coroutines can await, a bounded retry and a time-out wrapper on the injectable clock.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"

namespace zup::common {

template <class T>
class Future;

// Completes a future once, with a value or an error. Waiting coroutines resume inside
// complete(), in the order they started waiting.
template <class T>
class Completer {
 public:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
  };

  Completer() : s_(std::make_shared<State>()) {}

  bool isCompleted() const { return s_->done; }
  Future<T> future() const { return Future<T>(s_); }

  void complete(T value) {
    if (s_->done) throw std::logic_error("Future already completed");
    s_->value.emplace(std::move(value));
    finish();
  }
  void completeError(std::exception_ptr error) {
    if (s_->done) throw std::logic_error("Future already completed");
    s_->error = std::move(error);
    finish();
  }

 private:
  void finish() {
    s_->done = true;
    auto keep = s_;
    auto waiters = std::move(keep->waiters);
    keep->waiters.clear();
    for (auto h : waiters) h.resume();
  }
  std::shared_ptr<State> s_;
};

// The awaitable side of a Completer; awaiting gives a copy of the value or rethrows.
template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<typename Completer<T>::State> s) : s_(std::move(s)) {}

  bool isCompleted() const { return s_ && s_->done; }

  bool await_ready() const noexcept { return s_->done; }
  void await_suspend(std::coroutine_handle<> h) const { s_->waiters.push_back(h); }
  T await_resume() const {
    if (s_->error) std::rethrow_exception(s_->error);
    return *s_->value;
  }

 private:
  std::shared_ptr<typename Completer<T>::State> s_;
};

// Completes the completer with none unless it has completed already.
template <class T>
void safeCompleter(Completer<std::optional<T>>& completer) {
  if (!completer.isCompleted()) completer.complete(std::nullopt);
}

namespace detail {
template <class T>
QCoro::Task<> ForwardInto(Future<T> future, std::shared_ptr<Completer<T>> race) {
  try {
    T value = co_await future;
    if (!race->isCompleted()) race->complete(std::move(value));
  } catch (...) {
    if (!race->isCompleted()) race->completeError(std::current_exception());
  }
}
}  // namespace detail

// Runs the task up to three times in a row with no pause: a result for which `retryIf` is
// false is returned at once; after the third attempt its result is returned whatever it is.
template <class Task, class Pred>
auto retry(Task task, Pred retryIf) -> QCoro::Task<typename decltype(task())::value_type> {
  int attempt = 0;
  while (true) {
    auto result = co_await task();
    if (!retryIf(result)) co_return result;
    ++attempt;
    if (attempt == 3) co_return result;
  }
}

inline constexpr Milliseconds kDefaultTimeout = std::chrono::seconds(180);

// Waits for the future at most `timeout`; when the time-out comes first the result is what
// `onTimeout` returns. Independently of that, `onFinal` runs once, `timeout` + 300 ms after
// the call, whether or not the future finished.
template <class T>
QCoro::Task<T> withTimeout(Future<T> future, Milliseconds timeout, std::function<T()> onTimeout,
                           std::function<void()> onFinal = {}, Clock* clock = nullptr) {
  Clock& c = clock != nullptr ? *clock : processClock();
  if (onFinal) c.startDetachedTimer(timeout + Milliseconds(300), std::move(onFinal));
  auto race = std::make_shared<Completer<T>>();
  auto timer = c.startTimer(timeout, [race, onTimeout = std::move(onTimeout)] {
    if (race->isCompleted()) return;
    try {
      race->complete(onTimeout());
    } catch (...) {
      race->completeError(std::current_exception());
    }
  });
  auto forwarding = detail::ForwardInto(std::move(future), race);
  T result = co_await race->future();
  co_return result;
}

// Runs the operation and gives its result.
template <class Op>
auto handleWatch(Op operation) -> decltype(operation()) {
  co_return co_await operation();
}

}  // namespace zup::common
