#pragma once
// Picker: runs attempts of one job side by side on the engine loop and keeps the first
// success; its context ends at the time-out, on that success, or by Wait/Close, which
// tells the other attempts to give up. Loop only, like the tasks it starts.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::common::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
  struct Private {};

 public:
  Picker(Private, Context ctx, CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // A picker and the context its attempts should use.
  static std::pair<std::shared_ptr<Picker>, Context> WithTimeout(const Context& parent, Duration timeout) {
    auto [ctx, cancel] = engine::WithTimeout(parent, timeout);
    auto p = std::make_shared<Picker>(Private{}, ctx, std::move(cancel));
    return {p, ctx};
  }

  // attempt: () -> awaitable<Result<T>>, run as a task of its own.
  template <class F>
  void Go(F attempt) {
    wg_.Add(1);
    Spawn([](std::shared_ptr<Picker> self, F attempt) -> awaitable<void> {
      Result<T> r = co_await attempt();
      if (r) {
        if (!self->have_result_) {
          self->have_result_ = true;
          self->result_ = std::move(*r);
          self->Cancel();
        }
      } else if (!self->have_err_) {
        self->have_err_ = true;
        self->err_ = r.error();
      }
      self->wg_.Done();
    }(this->shared_from_this(), std::move(attempt)));
  }

  // Waits for every started attempt, ends the context, and returns the first success or
  // T's zero value.
  awaitable<T> Wait() {
    auto self = this->shared_from_this();
    co_await wg_.Wait();
    Cancel();
    co_return result_;
  }

  // The first error reported, in completion order; read after Wait.
  engine::Error Error() const { return err_; }

  void Close() { Cancel(); }

 private:
  // Whoever ends the context first takes the cancel function; it runs once.
  void Cancel() {
    CancelFunc c;
    {
      std::lock_guard lk(cancel_mu_);
      c = std::exchange(cancel_, nullptr);
    }
    if (c) c();
  }

  Context ctx_;
  std::mutex cancel_mu_;
  CancelFunc cancel_;
  WaitGroup wg_;
  bool have_result_ = false;  // the once guard of the first success
  bool have_err_ = false;     // the once guard of the first error
  T result_{};
  engine::Error err_;
};

template <class T>
std::pair<std::shared_ptr<Picker<T>>, Context> WithTimeout(const Context& parent, Duration timeout) {
  return Picker<T>::WithTimeout(parent, timeout);
}

}  // namespace engine::common::picker
