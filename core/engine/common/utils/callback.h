#pragma once
// Callback: a list of callbacks that each run in a task of their own when a value is
// emitted (rule-set updates reach the TUN inbound this way).

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::common::utils {

template <class T>
class Callback {
  using Fn = std::shared_ptr<const std::function<void(T)>>;
  struct State {
    std::shared_mutex mutex;
    std::list<Fn> list;
  };

 public:
  // Unregisters its callback; only the first Close does anything.
  class Closer {
   public:
    Closer() = default;
    Result<void> Close() {
      if (once_.exchange(true)) return Ok();
      if (auto s = callback_.lock()) {
        std::unique_lock lk(s->mutex);
        s->list.erase(element_);
      }
      return Ok();
    }

   private:
    friend class Callback;
    Closer(std::weak_ptr<State> s, typename std::list<Fn>::iterator it) : element_(it), callback_(std::move(s)) {}
    typename std::list<Fn>::iterator element_{};
    std::weak_ptr<State> callback_;
    std::atomic<bool> once_{false};
  };

  Callback() : s_(std::make_shared<State>()) {}

  std::shared_ptr<Closer> Register(std::function<void(T)> f) {
    std::unique_lock lk(s_->mutex);
    auto it = s_->list.insert(s_->list.end(), std::make_shared<const std::function<void(T)>>(std::move(f)));
    return std::shared_ptr<Closer>(new Closer(s_, it));
  }

  // Queues every registered callback as its own task on the engine loop and returns at
  // once; callbacks may register or close freely, and their order is not defined.
  void Emit(T value) {
    std::shared_lock lk(s_->mutex);
    for (const Fn& f : s_->list) {
      Post([f, value] { (*f)(value); });
    }
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace engine::common::utils
