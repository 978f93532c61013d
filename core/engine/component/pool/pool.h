#pragma once
// Pool: a bounded pool of idle reusable objects with an age limit (the Snell transport's
// idle server connections). Put and the reuse path of GetContext never wait: a full
// queue hands the object to evict, an empty one falls back to the factory. factory and
// evict run in the calling task, outside the lock. When the last owner releases the
// pool, the objects still idle go to evict.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/engine/common/runtime/context.h"

namespace engine::component::pool {

// Milliseconds of a monotonic clock; tests pass a fake one.
using Clock = std::function<int64_t()>;

struct Settings {
  int64_t max_age = 0;  // milliseconds; 0: no limit
  int64_t size = 10;
  Clock clock;
};
using Option = std::function<void(Settings&)>;

inline Option WithAge(int64_t ms) {
  return [ms](Settings& s) { s.max_age = ms; };
}
inline Option WithSize(int64_t n) {
  return [n](Settings& s) { s.size = n; };
}
inline Option WithClock(Clock c) {
  return [c = std::move(c)](Settings& s) { s.clock = c; };
}
template <class T>
struct EvictOption {
  std::function<void(T)> fn;
};
template <class T>
EvictOption<T> WithEvict(std::function<void(T)> fn) {
  return {std::move(fn)};
}

template <class T>
class Pool {
 public:
  using Factory = std::function<awaitable<Result<T>>(Context)>;

  template <class... O>
  explicit Pool(Factory factory, O&&... opts) : p_(std::make_shared<Inner>()) {
    p_->factory = std::move(factory);
    (Apply(std::forward<O>(opts)), ...);
    if (!p_->s.clock) {
      p_->s.clock = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
      };
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    // Takes only what is idle now; never waits for more.
    while (auto e = p_->Take()) p_->Evict(std::move(e->elm));
  }

  awaitable<Result<T>> GetContext(Context ctx) {
    std::shared_ptr<Inner> p = p_;
    const int64_t now = p->s.clock();
    for (;;) {
      auto e = p->Take();
      if (!e) co_return co_await p->factory(std::move(ctx));
      if (p->s.max_age != 0 && now - e->time > p->s.max_age) {
        p->Evict(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
  }
  awaitable<Result<T>> Get() { return GetContext(Context{}); }

  void Put(T item) {
    Entry e{std::move(item), p_->s.clock()};
    {
      std::lock_guard lk(p_->mu);
      if (static_cast<int64_t>(p_->idle.size()) < p_->s.size) {
        p_->idle.push_back(std::move(e));
        return;
      }
    }
    p_->Evict(std::move(e.elm));
  }

  size_t IdleForTesting() const {
    std::lock_guard lk(p_->mu);
    return p_->idle.size();
  }

 private:
  struct Entry {
    T elm;
    int64_t time;  // when it was put back, in clock milliseconds
  };
  struct Inner {
    Settings s;
    Factory factory;
    std::function<void(T)> evict;
    mutable std::mutex mu;
    std::deque<Entry> idle;

    std::optional<Entry> Take() {
      std::lock_guard lk(mu);
      if (idle.empty()) return std::nullopt;
      Entry e = std::move(idle.front());
      idle.pop_front();
      return e;
    }
    void Evict(T item) {
      if (evict) evict(std::move(item));
    }
  };

  void Apply(Option o) { o(p_->s); }
  void Apply(EvictOption<T> o) { p_->evict = std::move(o.fn); }

  std::shared_ptr<Inner> p_;
};

template <class T, class... O>
std::shared_ptr<Pool<T>> New(typename Pool<T>::Factory factory, O&&... opts) {
  return std::make_shared<Pool<T>>(std::move(factory), std::forward<O>(opts)...);
}

}  // namespace engine::component::pool
