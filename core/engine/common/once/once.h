#pragma once
// A once-guard that can be made runnable again (geo databases are reopened after an update),
// and wrappers that run a function or compute a value only once. Thread-safe.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace engine::common::once {

class Once {
 public:
  // Runs f unless a run has completed; callers that arrive during a run wait for it.
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard l(m_);
    if (done_.load(std::memory_order_relaxed)) return;
    // Like the platform's guard, a run that throws still counts as done.
    struct Mark {
      std::atomic<uint32_t>& d;
      ~Mark() { d.store(1, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(f)();
  }
  bool Done() const { return done_.load(std::memory_order_acquire) != 0; }
  // The next Do runs again; waits for a run in progress.
  void Reset() {
    std::lock_guard l(m_);
    done_.store(0, std::memory_order_release);
  }

 private:
  std::atomic<uint32_t> done_{0};
  std::mutex m_;
};

inline void Reset(Once& o) { o.Reset(); }
inline bool Done(const Once& o) { return o.Done(); }

// A function that runs f at its first call only; f is dropped after its run.
template <class F>
std::function<void()> OnceFunc(F f) {
  struct State {
    Once once;
    std::optional<F> fn;
  };
  auto s = std::make_shared<State>();
  s->fn.emplace(std::move(f));
  return [s] {
    s->once.Do([&] {
      auto fn = std::move(*s->fn);
      s->fn.reset();
      fn();
    });
  };
}

// A function that computes f's value at the first call and returns it ever after; an
// exception from the run is kept and thrown again by every call.
template <class F>
auto OnceValue(F f) -> std::function<std::invoke_result_t<F&>()> {
  using R = std::invoke_result_t<F&>;
  struct State {
    Once once;
    std::optional<F> fn;
    std::optional<R> value;
    std::exception_ptr failure;
  };
  auto s = std::make_shared<State>();
  s->fn.emplace(std::move(f));
  return [s]() -> R {
    s->once.Do([&] {
      auto fn = std::move(*s->fn);
      s->fn.reset();
      try {
        s->value.emplace(fn());
      } catch (...) {
        s->failure = std::current_exception();
      }
    });
    if (s->failure) std::rethrow_exception(s->failure);
    return *s->value;
  };
}

}  // namespace engine::common::once
