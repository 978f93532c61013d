#pragma once
// Group: calls keyed by a text. While a call for a key runs, later callers with the key
// wait for it and share its result. With StoreResult the finished call stays, which makes
// the group a de-duplicating cache until Forget or Reset.
//
// Callers on the engine loop use Do (they suspend) or DoChan; pool threads use
// DoBlocking. The function runs outside the group's lock, in the first caller's task
// (Do, DoBlocking) or in a task of its own (DoChan). A function must not call into the
// same group with its own key: it would wait for itself.
//
// A function that throws instead of returning is caught: Do and DoBlocking callers get
// the exception again, as if they had run the function themselves; DoChan callers get
// the failure as a PanicError in Err, and the process goes on. A call whose task is
// destroyed before the function ends (the loop shutting down) answers ErrAbandoned.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/singleflight/wait.h"

namespace engine::common::singleflight {

// The answer of a call that was abandoned before its function returned.
extern const Error ErrAbandoned;

// A failure raised by the function: the thrown value and the stack where it was caught.
struct PanicError {
  std::exception_ptr value;
  std::string stack;
  // The value's text, a blank line and the stack.
  std::string Error() const;
  // The raised value when it was an engine Error, otherwise none.
  engine::Error Unwrap() const;
};
engine::Error NewPanicError(std::exception_ptr value);
const PanicError* AsPanic(const engine::Error& err);

template <class T>
struct Result {
  T Val{};
  engine::Error Err;
  bool Shared = false;
};

template <class T>
class Group {
 public:
  explicit Group(bool store_result = false) : s_(std::make_shared<State>()) { s_->store_result = store_result; }

  bool StoreResult() const { return s_->store_result; }

  // fn: () -> awaitable<engine::Result<T>>, or () -> engine::Result<T> (run inline).
  template <class F>
  awaitable<Result<T>> Do(std::string key, F fn) {
    auto [c, leader] = Join(key, nullptr);
    if (!leader) {
      auto r = co_await internal::AwaitDone(s_->mu_ptr, c);
      if (!r) co_return Result<T>{T{}, r.error(), true};
      co_return Answer(c, true);
    }
    co_await RunAsync(s_, key, c, std::move(fn));
    co_return Answer(c, false);
  }

  // For pool threads: blocks until the call ends. fn: () -> engine::Result<T>.
  template <class F>
  Result<T> DoBlocking(std::string key, F fn) {
    auto [c, leader] = Join(key, nullptr);
    if (!leader) {
      internal::BlockUntilDone(*s_->mu_ptr, *c);
      return Answer(c, true);
    }
    RunSync(s_, key, c, fn);
    return Answer(c, false);
  }

  // On the loop: a channel that receives exactly one Result. Only for groups without
  // StoreResult (a stored call never sends again).
  template <class F>
  std::shared_ptr<Channel<Result<T>>> DoChan(std::string key, F fn) {
    auto ch = std::make_shared<Channel<Result<T>>>(1);
    auto [c, leader] = Join(key, ch);
    if (leader) {
      Spawn([](std::shared_ptr<State> s, std::string key, std::shared_ptr<Call> c, F fn) -> awaitable<void> {
        co_await RunAsync(std::move(s), std::move(key), std::move(c), std::move(fn));
      }(s_, std::move(key), c, std::move(fn)));
    }
    return ch;
  }

  // The next call with this key runs the function again; a running call still answers
  // its own callers.
  void Forget(std::string_view key) {
    std::lock_guard lk(*s_->mu_ptr);
    auto it = s_->m.find(std::string(key));
    if (it != s_->m.end()) s_->m.erase(it);
  }

  void Reset() {
    std::lock_guard lk(*s_->mu_ptr);
    s_->m.clear();
  }

  // Callers that joined the call under the key after its first one; -1 without a call.
  int DupsForTesting(std::string_view key) const {
    std::lock_guard lk(*s_->mu_ptr);
    auto it = s_->m.find(std::string(key));
    return it == s_->m.end() ? -1 : it->second->dups;
  }

 private:
  using Chan = std::shared_ptr<Channel<Result<T>>>;

  struct Call : internal::CallBase {
    T val{};
    engine::Error err;
    int dups = 0;
    bool shared_at_end = false;  // dups > 0 when the function ended
    std::vector<Chan> chans;
  };
  struct State {
    std::shared_ptr<std::mutex> mu_ptr = std::make_shared<std::mutex>();
    std::unordered_map<std::string, std::shared_ptr<Call>> m;
    bool store_result = false;
  };

  // Finds or makes the call for the key; true when the caller leads it.
  std::pair<std::shared_ptr<Call>, bool> Join(const std::string& key, Chan ch) {
    std::lock_guard lk(*s_->mu_ptr);
    auto it = s_->m.find(key);
    if (it != s_->m.end()) {
      it->second->dups++;
      if (ch) it->second->chans.push_back(std::move(ch));
      return {it->second, false};
    }
    auto c = std::make_shared<Call>();
    if (ch) c->chans.push_back(std::move(ch));
    s_->m.emplace(key, c);
    return {c, true};
  }

  // Read after `done` was seen under the lock, or by the leader that set it.
  static Result<T> Answer(const std::shared_ptr<Call>& c, bool joined) {
    if (const PanicError* p = AsPanic(c->err)) std::rethrow_exception(p->value);
    return Result<T>{c->val, c->err, joined || c->shared_at_end};
  }

  static void Finish(const std::shared_ptr<State>& s, const std::string& key, const std::shared_ptr<Call>& c,
                     T val, engine::Error err) {
    std::vector<Chan> chans;
    bool loop_waiters;
    bool shared;
    {
      std::lock_guard lk(*s->mu_ptr);
      c->val = std::move(val);
      c->err = std::move(err);
      c->done = true;
      auto it = s->m.find(key);
      if (it != s->m.end() && it->second == c && !s->store_result) s->m.erase(it);
      chans = c->chans;
      loop_waiters = c->loop_waiters > 0;
      shared = c->dups > 0;
      c->shared_at_end = shared;
    }
    std::function<void()> send;
    if (!chans.empty()) {
      // Each channel has room for exactly this one value, so the sends never wait.
      send = [chans = std::move(chans), r = Result<T>{c->val, c->err, shared}] {
        for (const auto& ch : chans) ch->TrySend(r);
      };
    }
    internal::WakeAll(c, loop_waiters, std::move(send));
  }

  // Ends the call with ErrAbandoned when its task is destroyed before the function ends.
  struct AbandonGuard {
    std::shared_ptr<State> s;
    const std::string& key;
    std::shared_ptr<Call> c;
    bool finished = false;
    ~AbandonGuard() {
      if (!finished) Finish(s, key, c, T{}, ErrAbandoned);
    }
  };

  template <class F>
  static awaitable<void> RunAsync(std::shared_ptr<State> s, std::string key, std::shared_ptr<Call> c, F fn) {
    AbandonGuard guard{s, key, c};
    T val{};
    engine::Error err;
    try {
      if constexpr (internal::IsAwaitable<std::invoke_result_t<F&>>::value) {
        engine::Result<T> r = co_await fn();
        if (r) val = std::move(*r); else err = r.error();
      } else {
        engine::Result<T> r = fn();
        if (r) val = std::move(*r); else err = r.error();
      }
    } catch (...) {
      err = NewPanicError(std::current_exception());
    }
    guard.finished = true;
    Finish(s, key, c, std::move(val), std::move(err));
  }

  template <class F>
  static void RunSync(const std::shared_ptr<State>& s, const std::string& key, const std::shared_ptr<Call>& c, F& fn) {
    T val{};
    engine::Error err;
    try {
      engine::Result<T> r = fn();
      if (r) val = std::move(*r); else err = r.error();
    } catch (...) {
      err = NewPanicError(std::current_exception());
    }
    Finish(s, key, c, std::move(val), std::move(err));
  }

  std::shared_ptr<State> s_;
};

}  // namespace engine::common::singleflight
