#pragma once
// Internal to the runtime: parking a task on a timer that another task (or thread) cancels.

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>

namespace engine::detail {

// A callback that cancels the timer on the loop; harmless once the timer is gone.
std::function<void()> TimerWaker(const std::shared_ptr<boost::asio::steady_timer>& t);

}  // namespace engine::detail
