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

// Raised to the waiters of a future whose every completer went away without completing
// it, so that no waiting coroutine stays suspended for ever.
class BrokenPromise : public std::runtime_error {
 public:
  BrokenPromise() : std::runtime_error("the future was abandoned before it completed") {}
};

// Completes a future once, with a value or an error. Waiters (coroutines and callbacks)
// run inside complete(), in the order they started waiting. Copies share the future.
template <class T>
class Completer {
 public:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::function<void()>> waiters;

    void finish() {
      done = true;
      auto run = std::move(waiters);
      waiters.clear();
      for (auto& w : run) w();
    }
  };

  Completer() : owner_(std::make_shared<Owner>()) {}

  bool isCompleted() const { return owner_->s->done; }
  Future<T> future() const { return Future<T>(owner_->s); }

  void complete(T value) {
    auto s = owner_->s;
    if (s->done) throw std::logic_error("Future already completed");
    s->value.emplace(std::move(value));
    s->finish();
  }
  void completeError(std::exception_ptr error) {
    auto s = owner_->s;
    if (s->done) throw std::logic_error("Future already completed");
    s->error = std::move(error);
    s->finish();
  }

 private:
  struct Owner {
    std::shared_ptr<State> s = std::make_shared<State>();
    ~Owner() {
      if (!s->done) {
        s->error = std::make_exception_ptr(BrokenPromise());
        auto keep = s;
        keep->finish();
      }
    }
  };
  std::shared_ptr<Owner> owner_;
};

// The awaitable side of a Completer; awaiting gives a copy of the value or rethrows.
template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<typename Completer<T>::State> s) : s_(std::move(s)) {}

  bool isCompleted() const { return s_ && s_->done; }

  // Runs the callback once the future completes (at once when it has).
  void onComplete(std::function<void()> callback) const {
    if (s_->done) {
      callback();
    } else {
      s_->waiters.push_back(std::move(callback));
    }
  }

  bool await_ready() const noexcept { return s_->done; }
  void await_suspend(std::coroutine_handle<> h) const {
    s_->waiters.push_back([h] { h.resume(); });
  }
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
  future.onComplete([future, race] {
    if (race->isCompleted()) return;
    try {
      race->complete(future.await_resume());
    } catch (...) {
      race->completeError(std::current_exception());
    }
  });
  T result = co_await race->future();
  co_return result;
}

// Runs the operation and gives its result.
template <class Op>
auto handleWatch(Op operation) -> decltype(operation()) {
  co_return co_await operation();
}

}  // namespace zup::common
