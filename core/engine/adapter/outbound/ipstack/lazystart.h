#pragma once
// The lazy start of a tunnel outbound: the first operation starts the session under a
// one-slot lock tied to the outbound's lifetime. With a handshake time-out the start runs in a
// background task bounded by it, which outlives a caller who gives up, so the next caller
// finds the session running. Loop-only.

#include <functional>
#include <memory>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::adapter::outbound::ipstack {

class LazyStart {
 public:
  using StartFn = std::function<awaitable<Result<void>>(Context)>;

  LazyStart();
  ~LazyStart();

  // `running` is read under the lock; `start_locked` runs only under it and sets what
  // `running` reads on success. `handshake_timeout` <= 0: the start runs in the caller.
  awaitable<Result<void>> Run(Context ctx, Duration handshake_timeout, std::function<bool()> running,
                              StartFn start_locked);
  // Ends the outbound's lifetime: waiting callers fail, a start in progress sees its context end.
  void Close();
  const Context& RunCtx() const { return state_->run_ctx; }

 private:
  struct State {
    Context run_ctx;
    CancelFunc run_cancel;
    AsyncMutex run_lock;
  };
  std::shared_ptr<State> state_;
};

}  // namespace engine::adapter::outbound::ipstack
