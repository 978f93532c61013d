#pragma once
// Context: cancellation, a deadline and values that flow from a caller into the operations
// it starts. A default Context is the background context: never done.
//
// Cancellation may come from any thread; callbacks registered with AfterFunc run on the thread
// that cancels, outside any lock. Runtime code that touches loop objects from such a callback
// hops to the loop first.

#include <functional>
#include <memory>
#include <optional>

#include "core/engine/common/runtime/loop.h"

namespace engine {

namespace detail {
struct ContextState;
}

// Identity of a context value; the address is the key.
template <class T>
struct ContextKey {};

// Removes an AfterFunc callback when destroyed (or on Stop).
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
  Registration& operator=(Registration&& o) noexcept;
  ~Registration() { Stop(); }
  // True when the callback had not run and now never will.
  bool Stop();

 private:
  std::shared_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled or ErrContextDeadline once done (or the cause given to the cancel); nil before.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  // False for a context that is never done (the background one, or values over it): AfterFunc
  // registers nothing on it.
  bool Cancelable() const;

  // Runs f once when the context is done; at once (inline) when it already is.
  [[nodiscard]] Registration AfterFunc(std::function<void()> f) const;
  // Suspends until the context is done.
  awaitable<void> Wait() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ValueImpl(&key));
  }

  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  const std::shared_ptr<detail::ContextState>& state() const { return s_; }

 private:
  const void* ValueImpl(const void* key) const;
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels its context; safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel, but the cancel function takes the error that Err will report.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for d; fails with the context's error when it is done first.
awaitable<Result<void>> Sleep(Context ctx, Duration d);
// Starts a task on the loop that is cancelled when ctx is done: the operation it awaits is
// aborted (and the runtime's operations see the context's error).
void Spawn(Context ctx, awaitable<void> task);

}  // namespace engine
