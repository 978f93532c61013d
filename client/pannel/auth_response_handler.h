// The end of a session: when a signed-in call answers 401 or 403, the proxy is stopped
// (waited for at most 3 s), the stored tokens removed, the user signed out and told so.
// One sequence at a time; a call while one runs is dropped. The shell sets the hooks at
// start-up; an unset hook is skipped and no hook's failure stops the sequence.
#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"

namespace zup::pannel {

class AuthResponseHandler {
 public:
  // The process's handler.
  static AuthResponseHandler& instance();

  std::function<QCoro::Task<void>()> stopProxyHook;
  std::function<QCoro::Task<void>()> clearTokensHook;
  std::function<void()> signOutHook;
  std::function<void()> noticeHook;
  common::Milliseconds stopTimeout{3000};
  common::Clock* clock = nullptr;  // the process clock when none

  bool busy() const { return busy_; }

  // Runs the sequence; never fails. `busy` is tested and set before the first wait, so
  // answers that arrive together start one sequence.
  QCoro::Task<void> onAuthInvalidated();

 private:
  bool busy_ = false;
};

}  // namespace zup::pannel
