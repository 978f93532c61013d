#pragma once
// The engine loop: one io_context driven by one thread. Tasks are coroutines on it; blocking
// work goes to a small thread pool through RunBlocking and resumes on the loop.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "core/engine/common/errors/errors.h"

namespace boost::asio {
class io_context;
}

namespace engine {

using boost::asio::awaitable;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
// A deadline of SteadyTime{} means "none".
inline constexpr SteadyTime kNoDeadline{};

boost::asio::io_context& Loop();
// True on the thread that runs the loop; between runs, on the thread that ran it last (or on
// any thread before the loop ever ran). A stopped loop does not let other threads in.
bool OnLoop();

namespace detail {
[[noreturn]] void OffLoop(const char* where);
}

// Checks the threading contract where loop-only objects are entered. Compiled into the
// sanitizer builds (ZUP_CHECK_LOOP); a violation aborts with the caller's name.
#if defined(ZUP_CHECK_LOOP)
#define ZUP_ASSERT_ON_LOOP()                                   \
  do {                                                         \
    if (!::engine::OnLoop()) ::engine::detail::OffLoop(__func__); \
  } while (0)
#else
#define ZUP_ASSERT_ON_LOOP() \
  do {                       \
  } while (0)
#endif
// Runs fn on the loop: at once when already there, else queued.
void Dispatch(std::function<void()> fn);
// Queues fn on the loop.
void Post(std::function<void()> fn);
// Starts a detached task on the loop. An exception escaping it is a bug and ends the loop.
void Spawn(awaitable<void> task);
// Lets other ready tasks run.
awaitable<void> Yield();
awaitable<void> SleepFor(Duration d);

// Runs the loop until fn's task completes; programs' main and tests use it.
void RunUntilComplete(std::function<awaitable<void>()> fn);
// As RunUntilComplete, but gives up after `limit`; false when the task did not finish. A task
// that overruns is cancelled and drained before RunFor returns, so nothing of it runs later;
// one that does not end within a grace period after the cancellation aborts the program
// with the caller's location.
bool RunFor(Duration limit, std::function<awaitable<void>()> fn,
            std::source_location where = std::source_location::current());
template <class T>
T RunUntilComplete(std::function<awaitable<T>()> fn) {
  std::optional<T> out;
  RunUntilComplete(std::function<awaitable<void>()>([&]() -> awaitable<void> { out.emplace(co_await fn()); }));
  return std::move(*out);
}

namespace detail {
// Runs fn on the pool; an exception fn throws comes back to the awaiter, not the pool thread.
awaitable<std::exception_ptr> RunOnPool(std::function<void()> fn);
Error BlockingFailure(std::exception_ptr e);

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// Runs f on the blocking pool and resumes on the loop with its result. An exception f throws
// is the awaiter's: a Result-returning f gives it as an error, any other f rethrows it in the
// awaiting task.
template <class F>
auto RunBlocking(F f) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto failure = co_await detail::RunOnPool(std::function<void()>(std::move(f)));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    auto failure = co_await detail::RunOnPool([&out, &f] { out.emplace(f()); });
    if (failure) {
      if constexpr (detail::IsResult<R>::value) co_return R(detail::BlockingFailure(failure));
      std::rethrow_exception(failure);
    }
    co_return std::move(*out);
  }
}

}  // namespace engine
