#include "core/engine/common/runtime/loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

namespace engine {
namespace asio = boost::asio;

asio::io_context& Loop() {
  static asio::io_context* loop = new asio::io_context(1);  // lives for the whole process
  return *loop;
}

namespace {

// Who runs the loop: RunUntilComplete and RunFor note their thread and that a run is under way.
std::atomic<int> g_runs{0};
std::atomic<std::thread::id> g_runner{};

struct RunScope {
  RunScope() {
    g_runner.store(std::this_thread::get_id());
    g_runs.fetch_add(1);
  }
  ~RunScope() { g_runs.fetch_sub(1); }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
};

// How long a cancelled RunFor task may take to unwind.
constexpr auto kDrainGrace = std::chrono::seconds(5);

}  // namespace

bool OnLoop() {
  if (Loop().get_executor().running_in_this_thread()) return true;
  if (g_runs.load() > 0) return false;
  auto runner = g_runner.load();
  return runner == std::thread::id() || runner == std::this_thread::get_id();
}

namespace detail {
void OffLoop(const char* where) {
  std::fprintf(stderr, "engine: %s called off the engine loop thread\n", where);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

void Dispatch(std::function<void()> fn) {
  if (Loop().get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  asio::post(Loop(), std::move(fn));
}

void Post(std::function<void()> fn) { asio::post(Loop(), std::move(fn)); }

void Spawn(awaitable<void> task) {
  asio::co_spawn(Loop(), std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

awaitable<void> SleepFor(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

namespace {
// Shared with the completion handler, which may outlive the caller's frame.
struct RunState {
  bool finished = false;
  std::exception_ptr failure;
  asio::cancellation_signal cancel;
};
}  // namespace

void RunUntilComplete(std::function<awaitable<void>()> fn) {
  auto& loop = Loop();
  auto st = std::make_shared<RunState>();
  RunScope scope;
  asio::co_spawn(loop, fn(), [st](std::exception_ptr e) {
    st->finished = true;
    st->failure = e;
  });
  loop.restart();
  while (!st->finished) {
    if (loop.run_one() == 0) break;
  }
  if (st->failure) std::rethrow_exception(st->failure);
}

bool RunFor(Duration limit, std::function<awaitable<void>()> fn, std::source_location where) {
  auto& loop = Loop();
  auto st = std::make_shared<RunState>();
  RunScope scope;
  asio::co_spawn(loop, fn(), asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
                   st->finished = true;
                   st->failure = e;
                 }));
  loop.restart();
  auto until = SteadyClock::now() + limit;
  while (!st->finished && SteadyClock::now() < until) {
    loop.run_one_until(until);
  }
  if (!st->finished) {
    // Cancel the task and let it unwind here, so its frame is gone before the caller's is.
    // The cancellation is emitted on the loop: from outside it, the task's handler would only
    // queue the emit, which then runs on the task's freed state if the task ends by itself
    // first.
    asio::post(loop, [st] {
      if (!st->finished) st->cancel.emit(asio::cancellation_type::terminal);
    });
    auto grace = SteadyClock::now() + kDrainGrace;
    while (!st->finished && SteadyClock::now() < grace) loop.run_one_until(grace);
    if (!st->finished) {
      std::fprintf(stderr, "%s:%u: %s: the task passed its time limit and did not end when cancelled\n",
                   where.file_name(), unsigned(where.line()), where.function_name());
      std::fflush(stderr);
      std::abort();
    }
    return false;  // the exception that ended it is our own cancellation
  }
  if (st->failure) std::rethrow_exception(st->failure);
  return true;
}

namespace {
asio::thread_pool& Pool() {
  static asio::thread_pool* pool = new asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return *pool;
}
}  // namespace

namespace detail {

awaitable<std::exception_ptr> RunOnPool(std::function<void()> fn) {
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&fn, &failure](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(Pool(), [fn = std::move(fn), out = &failure, h = std::move(handler), work = std::move(work)]() mutable {
          try {
            fn();
          } catch (...) {
            *out = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  co_return failure;
}

Error BlockingFailure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Errorf("blocking call failed: %s", x.what());
  } catch (...) {
    return NewError("blocking call failed");
  }
}

}  // namespace detail
}  // namespace engine
