#include "core/engine/common/runtime/loop.h"

#include <boost/asio/as_tuple.hpp>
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
#include <exception>
#include <thread>

namespace engine {
namespace asio = boost::asio;

asio::io_context& Loop() {
  static asio::io_context* loop = new asio::io_context(1);  // lives for the whole process
  return *loop;
}

bool OnLoop() {
  auto& l = Loop();
  return l.get_executor().running_in_this_thread() || l.stopped();
}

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

void RunUntilComplete(std::function<awaitable<void>()> fn) {
  auto& loop = Loop();
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(loop, fn(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  loop.restart();
  while (!finished) {
    if (loop.run_one() == 0) break;
  }
  if (failure) std::rethrow_exception(failure);
}

bool RunFor(Duration limit, std::function<awaitable<void>()> fn) {
  auto& loop = Loop();
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(loop, fn(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  loop.restart();
  auto until = SteadyClock::now() + limit;
  while (!finished && SteadyClock::now() < until) {
    loop.run_one_until(until);
  }
  if (failure) std::rethrow_exception(failure);
  return finished;
}

namespace {
asio::thread_pool& Pool() {
  static asio::thread_pool* pool = new asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return *pool;
}
}  // namespace

namespace detail {

awaitable<void> RunOnPool(std::function<void()> fn) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&fn](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(Pool(), [fn = std::move(fn), h = std::move(handler), work = std::move(work)]() mutable {
          fn();
          auto ex = work.get_executor();
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace detail
}  // namespace engine
