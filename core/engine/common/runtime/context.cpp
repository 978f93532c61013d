#include "core/engine/common/runtime/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "core/engine/common/runtime/timer_waker.h"
#include <mutex>

namespace engine {
namespace asio = boost::asio;

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  bool cancelable = false;
  // values
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  // cancelable contexts only
  mutable std::mutex mu;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  Registration parent_reg;
  // The deadline's timer: set before the state is linked to its parent and never replaced, so
  // any thread may read the pointer; the timer itself is only used on the loop.
  std::shared_ptr<asio::steady_timer> timer;

  ~ContextState() {
    if (!timer) return;
    if (OnLoop()) {
      timer->cancel();
      return;
    }
    Post([t = std::move(timer)] { t->cancel(); });
  }

  // The nearest cancelable ancestor (or self).
  const ContextState* Canceler() const {
    const ContextState* s = this;
    while (s && !s->cancelable) s = s->parent.get();
    return s;
  }

  void Cancel(Error e) {
    std::map<uint64_t, std::function<void()>> run;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
      run.swap(callbacks);
      t = timer;
    }
    parent_reg.Stop();
    if (t) Dispatch([t] { t->cancel(); });  // the timer belongs to the loop
    for (auto& [id, f] : run) f();
  }
};

}  // namespace detail

using detail::ContextState;

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Stop();
    s_ = std::move(o.s_);
    id_ = o.id_;
  }
  return *this;
}

bool Registration::Stop() {
  if (!s_) return false;
  auto s = std::move(s_);
  std::lock_guard lock(s->mu);
  return s->callbacks.erase(id_) > 0;
}

bool Context::Done() const { return bool(Err()); }

Error Context::Err() const {
  const ContextState* c = s_ ? s_->Canceler() : nullptr;
  if (!c) return Error();
  std::lock_guard lock(c->mu);
  if (c->err) return c->err;
  if (c->deadline && SteadyClock::now() >= *c->deadline) return ErrContextDeadline;
  return Error();
}

bool Context::Cancelable() const { return s_ && s_->Canceler(); }

std::optional<SteadyTime> Context::Deadline() const {
  const ContextState* c = s_ ? s_->Canceler() : nullptr;
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

const void* Context::ValueImpl(const void* key) const {
  for (const ContextState* s = s_.get(); s; s = s->parent.get())
    if (s->key == key) return s->value.get();
  return nullptr;
}

Registration Context::AfterFunc(std::function<void()> f) const {
  ContextState* c = s_ ? const_cast<ContextState*>(s_->Canceler()) : nullptr;
  if (!c) return Registration();
  {
    std::unique_lock lock(c->mu);
    if (!c->err) {
      uint64_t id = c->next_id++;
      c->callbacks.emplace(id, std::move(f));
      return Registration(c->shared_from_this(), id);
    }
  }
  f();
  return Registration();
}

// Wakes a timer-parked task from any thread; the timer may be gone by the time the hop runs.
std::function<void()> detail::TimerWaker(const std::shared_ptr<asio::steady_timer>& t) {
  std::weak_ptr<asio::steady_timer> weak = t;
  return [weak] {
    Dispatch([weak] {
      // Expired, not only cancelled: a cancel that lands after the parked task's last check of
      // its context but before its wait (the callback then runs at once, on the loop) finds no
      // wait to cancel, and the wait that follows must still end at once.
      if (auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
    });
  };
}

awaitable<void> Context::Wait() const {
  if (Done()) co_return;
  auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, SteadyTime::max());
  auto reg = AfterFunc(detail::TimerWaker(t));
  while (!Done()) {
    auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted && !Done()) break;  // our own task was cancelled
  }
}

namespace {

std::shared_ptr<ContextState> NewChild(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  s->cancelable = true;
  if (auto pd = parent.Deadline()) s->deadline = pd;
  return s;
}

void Link(const std::shared_ptr<ContextState>& s, const Context& parent) {
  std::weak_ptr<ContextState> weak = s;
  Context p = parent;
  auto reg = p.AfterFunc([weak, p] {
    if (auto c = weak.lock()) c->Cancel(p.Err());
  });
  std::lock_guard lock(s->mu);
  if (!s->err) s->parent_reg = std::move(reg);
}

// Starts the deadline's timer on the loop, unless the context ended first. The timer was made
// before the context was linked, so a parent's cancel never sees it half set.
void ArmDeadline(const std::shared_ptr<ContextState>& s) {
  if (!s->timer) return;
  if (SteadyClock::now() >= *s->deadline) {
    s->Cancel(ErrContextDeadline);
    return;
  }
  std::weak_ptr<ContextState> weak = s;
  Dispatch([weak] {
    auto c = weak.lock();
    if (!c) return;
    {
      std::lock_guard lock(c->mu);
      if (c->err) return;
    }
    c->timer->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->Cancel(ErrContextDeadline);
    });
  });
}

}  // namespace

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent);
  Link(s, parent);
  std::weak_ptr<ContextState> weak = s;
  // The cancel function holds its own copy of the error: one that runs in a static
  // destructor may outlive the constant.
  auto cancel = [weak, canceled = ErrCanceled](Error e) {
    if (auto c = weak.lock()) c->Cancel(e ? e : canceled ? canceled : ErrCanceled);
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = NewChild(parent);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  s->timer = std::make_shared<asio::steady_timer>(Loop(), *s->deadline);
  Link(s, parent);
  ArmDeadline(s);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak, canceled = ErrCanceled] {
            if (auto c = weak.lock()) c->Cancel(canceled ? canceled : ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

awaitable<Result<void>> Sleep(Context ctx, Duration d) {
  if (auto e = ctx.Err()) co_return e;
  auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
  auto reg = ctx.AfterFunc(detail::TimerWaker(t));
  auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  if (auto e = ctx.Err()) co_return e;
  if (ec) co_return ErrCanceled;
  co_return Ok();
}

void Spawn(Context ctx, awaitable<void> task) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto wrapper = [](Context ctx, awaitable<void> task,
                    std::shared_ptr<asio::cancellation_signal> sig) -> awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::weak_ptr<asio::cancellation_signal> weak = sig;
    auto reg = ctx.AfterFunc([weak] {
      Dispatch([weak] {
        if (auto s = weak.lock()) s->emit(asio::cancellation_type::terminal);
      });
    });
    co_await std::move(task);
  };
  auto slot = sig->slot();
  asio::co_spawn(Loop(), wrapper(std::move(ctx), std::move(task), sig),
                 asio::bind_cancellation_slot(slot, [sig](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
}

}  // namespace engine
