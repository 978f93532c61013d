#pragma once
// Single: one unkeyed function. Concurrent callers share one run, and a finished result
// (an error too) is handed out again without a run while it is younger than `wait`,
// measured from the end of the run. Loop tasks call Do (they suspend), pool threads
// DoBlocking. A function that throws passes the exception to its caller and to every
// waiter, and its result is not remembered.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/engine/common/singleflight/singleflight.h"
#include "core/engine/common/singleflight/wait.h"

namespace engine::common::singledo {

template <class T>
using Result = singleflight::Result<T>;
using Clock = std::function<SteadyTime()>;

template <class T>
class Single {
 public:
  explicit Single(Duration wait, Clock clock = {}) : s_(std::make_shared<State>()) {
    s_->wait = wait;
    s_->clock = clock ? std::move(clock) : Clock([] { return SteadyClock::now(); });
  }

  // fn: () -> awaitable<engine::Result<T>>, or () -> engine::Result<T> (run inline).
  template <class F>
  awaitable<Result<T>> Do(F fn) {
    auto [c, early, leader] = Begin();
    if (early) co_return *early;
    if (!leader) {
      auto r = co_await singleflight::internal::AwaitDone(s_->mu, c);
      if (!r) co_return Result<T>{T{}, r.error(), true};
      co_return Answer(*c, true);
    }
    co_await RunAsync(s_, c, std::move(fn));
    co_return Answer(*c, false);
  }

  template <class F>
  Result<T> DoBlocking(F fn) {
    auto [c, early, leader] = Begin();
    if (early) return *early;
    if (!leader) {
      singleflight::internal::BlockUntilDone(*s_->mu, *c);
      return Answer(*c, true);
    }
    T val{};
    Error err;
    std::exception_ptr panic;
    try {
      engine::Result<T> r = fn();
      if (r) val = std::move(*r); else err = r.error();
    } catch (...) {
      panic = std::current_exception();
    }
    Finish(s_, c, std::move(val), std::move(err), panic);
    return Answer(*c, false);
  }

  // Forgets the remembered result and detaches a run in progress: the next Do runs the
  // function even while the older run goes on answering its own callers.
  void Reset() {
    std::lock_guard lk(*s_->mu);
    s_->call.reset();
    s_->result.reset();
  }

 private:
  struct Call : singleflight::internal::CallBase {
    T val{};
    Error err;
    std::exception_ptr panic;
  };
  struct Remembered {
    T val;
    Error err;
    SteadyTime time;
  };
  struct State {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    Duration wait{};
    Clock clock;
    std::shared_ptr<Call> call;
    std::optional<Remembered> result;
  };

  struct Start {
    std::shared_ptr<Call> call;
    std::optional<Result<T>> early;
    bool leader;
  };
  Start Begin() {
    std::lock_guard lk(*s_->mu);
    if (s_->result && s_->clock() - s_->result->time < s_->wait) {
      return {nullptr, Result<T>{s_->result->val, s_->result->err, true}, false};
    }
    s_->result.reset();
    if (s_->call) return {s_->call, std::nullopt, false};
    s_->call = std::make_shared<Call>();
    return {s_->call, std::nullopt, true};
  }

  static Result<T> Answer(const Call& c, bool shared) {
    if (c.panic) std::rethrow_exception(c.panic);
    return Result<T>{c.val, c.err, shared};
  }

  static void Finish(const std::shared_ptr<State>& s, const std::shared_ptr<Call>& c, T val, Error err,
                     std::exception_ptr panic) {
    bool loop_waiters;
    {
      std::lock_guard lk(*s->mu);
      c->val = std::move(val);
      c->err = std::move(err);
      c->panic = panic;
      c->done = true;
      loop_waiters = c->loop_waiters > 0;
      // A reset in between detached this run: its result is not remembered.
      if (s->call == c) {
        s->call.reset();
        if (!panic) s->result = Remembered{c->val, c->err, s->clock()};
      }
    }
    singleflight::internal::WakeAll(c, loop_waiters);
  }

  struct AbandonGuard {
    std::shared_ptr<State> s;
    std::shared_ptr<Call> c;
    bool finished = false;
    ~AbandonGuard() {
      if (finished) return;
      // Waiters must not wait forever; the abandoned run is not remembered.
      {
        std::lock_guard lk(*s->mu);
        if (s->call == c) s->call.reset();
      }
      Finish(s, c, T{}, singleflight::ErrAbandoned, nullptr);
    }
  };

  template <class F>
  static awaitable<void> RunAsync(std::shared_ptr<State> s, std::shared_ptr<Call> c, F fn) {
    AbandonGuard guard{s, c};
    T val{};
    Error err;
    std::exception_ptr panic;
    try {
      if constexpr (singleflight::internal::IsAwaitable<std::invoke_result_t<F&>>::value) {
        engine::Result<T> r = co_await fn();
        if (r) val = std::move(*r); else err = r.error();
      } else {
        engine::Result<T> r = fn();
        if (r) val = std::move(*r); else err = r.error();
      }
    } catch (...) {
      panic = std::current_exception();
    }
    guard.finished = true;
    Finish(s, c, std::move(val), std::move(err), panic);
  }

  std::shared_ptr<State> s_;
};

template <class T>
std::shared_ptr<Single<T>> NewSingle(Duration wait, Clock clock = {}) {
  return std::make_shared<Single<T>>(wait, std::move(clock));
}

}  // namespace engine::common::singledo
