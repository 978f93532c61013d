/*
 * Lets callers share one start. Run waits for the lock, asks again whether the session is running,
 * and then either starts it inline or hands the lock to a spawned task and waits for its outcome.
 * Close cancels run_ctx, which reaches lock waiters and starts alike.
 */
#include "core/engine/adapter/outbound/ipstack/lazystart.h"

#include <optional>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::adapter::outbound::ipstack {
namespace {

// The background start's result: one slot, so the task never waits for a caller who left.
struct Outcome {
  std::optional<Result<void>> result;
  common::net::deadline::Event ready;
};

}  // namespace

LazyStart::LazyStart() : state_(std::make_shared<State>()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  state_->run_ctx = ctx;
  state_->run_cancel = cancel;
}

LazyStart::~LazyStart() { Close(); }

void LazyStart::Close() {
  if (state_->run_cancel) state_->run_cancel();
}

awaitable<Result<void>> LazyStart::Run(Context ctx, Duration handshake_timeout, std::function<bool()> running,
                                       StartFn start_locked) {
  // The copy keeps the state alive in this frame if the LazyStart goes away during a wait.
  auto state = state_;
  // The caller's context, also ended by the outbound's close; untied and cancelled on return.
  auto [derived, cancel] = WithCancel(ctx);
  auto tie = state->run_ctx.AfterFunc(cancel);
  struct Finally {
    CancelFunc& f;
    ~Finally() { f(); }
  } finally{cancel};

  auto guard = co_await state->run_lock.Lock(derived);
  if (!guard) co_return derived.Err() ? derived.Err() : guard.error();
  // Another caller may have finished the start while this one waited for the lock.
  if (running()) co_return Ok();
  if (state->run_ctx.Done()) co_return state->run_ctx.Err();
  if (handshake_timeout <= Duration::zero()) co_return co_await start_locked(derived);

  auto outcome = std::make_shared<Outcome>();
  // The guard moves into the task, so the lock stays held until the start ends, even if the caller
  // has left.
  Spawn([](std::shared_ptr<State> state, AsyncMutex::Guard g, Duration timeout, StartFn start,
           std::shared_ptr<Outcome> out) -> awaitable<void> {
    // Derived from run_ctx and not from the caller's context, so only Close or the time-out ends
    // it.
    auto [bounded, stop] = WithTimeout(state->run_ctx, timeout);
    out->result = co_await start(bounded);
    stop();
    g.Unlock();
    out->ready.Fire();
  }(state, std::move(*guard), handshake_timeout, std::move(start_locked), outcome));
  common::net::deadline::Event gave_up;
  auto reg = derived.AfterFunc([&gave_up] { gave_up.Fire(); });
  // The result is looked at first, so a start that finished just as the caller gave up still
  // counts.
  while (!outcome->result) {
    if (gave_up.Fired()) co_return derived.Err();
    if (co_await common::net::deadline::WaitAny(&outcome->ready, &gave_up) < 0) co_return ErrCanceled;
  }
  co_return *outcome->result;
}

}  // namespace engine::adapter::outbound::ipstack
