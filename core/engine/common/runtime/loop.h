#pragma once
// The engine loop: one io_context driven by one thread. Tasks are coroutines on it; blocking
// work goes to a small thread pool through RunBlocking and resumes on the loop.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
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
// True on the thread that runs the loop (or when no thread runs it yet).
bool OnLoop();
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
// As RunUntilComplete, but gives up after `limit`; false when the task did not finish.
bool RunFor(Duration limit, std::function<awaitable<void>()> fn);
template <class T>
T RunUntilComplete(std::function<awaitable<T>()> fn) {
  std::optional<T> out;
  RunUntilComplete(std::function<awaitable<void>()>([&]() -> awaitable<void> { out.emplace(co_await fn()); }));
  return std::move(*out);
}

namespace detail {
awaitable<void> RunOnPool(std::function<void()> fn);
}

// Runs f on the blocking pool and resumes on the loop with its result.
template <class F>
auto RunBlocking(F f) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::RunOnPool(std::function<void()>(std::move(f)));
  } else {
    std::optional<R> out;
    co_await detail::RunOnPool([&out, &f] { out.emplace(f()); });
    co_return std::move(*out);
  }
}

}  // namespace engine
