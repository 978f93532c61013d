/*
 * Ends a session by running the hooks one after another, swallowing each failure so that the next
 * hook still runs. The stop hook runs as its own task and reports through a shared completer, so a
 * timeout gives up only the wait, not the stop.
 */
#include "client/pannel/auth_response_handler.h"

#include <memory>

#include "client/common/async.h"

namespace zup::pannel {

namespace auth_handler_detail {

// Runs the hook's task to its end and reports it through the completer; a stop that
// outlasts the wait goes on here by itself.
QCoro::Task<void> RunStopHook(std::function<QCoro::Task<void>()> hook,
                              std::shared_ptr<common::Completer<bool>> done) {
  try {
    co_await hook();
    done->complete(true);
  } catch (...) {
    done->completeError(std::current_exception());
  }
}

}  // namespace auth_handler_detail

// Allocated once and never deleted, so it stays usable while other statics are destroyed at exit.
AuthResponseHandler& AuthResponseHandler::instance() {
  static AuthResponseHandler* handler = new AuthResponseHandler();
  return *handler;
}

QCoro::Task<void> AuthResponseHandler::onAuthInvalidated() {
  if (busy_) co_return;
  busy_ = true;
  if (stopProxyHook) {
    auto done = std::make_shared<common::Completer<bool>>();
    // The hook is passed by value, so the coroutine's frame keeps its own copy after the wait has
    // given up.
    auto running = auth_handler_detail::RunStopHook(stopProxyHook, done);
    (void)running;
    try {
      common::Clock* c = clock != nullptr ? clock : &common::processClock();
      std::function<bool()> onTimeout = [] { return false; };
      co_await common::withTimeout(done->future(), stopTimeout, onTimeout, {}, c);
    } catch (...) {
    }
  }
  if (clearTokensHook) {
    try {
      co_await clearTokensHook();
    } catch (...) {
    }
  }
  if (signOutHook) {
    try {
      signOutHook();
    } catch (...) {
    }
  }
  if (noticeHook) {
    try {
      noticeHook();
    } catch (...) {
    }
  }
  busy_ = false;
}

}  // namespace zup::pannel
