// The client's reactive state: providers (constant descriptors), holders built on first
// read or watch, notifiers that own one slice of the global state, derived values over
// other providers, families keyed by equal keys, and disposal of holders nobody watches on
// the next turn of the event loop. Everything runs on the user-interface thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "client/enum/enum_traits.h"
#include <utility>
#include <vector>

#include "client/common/values.h"
#include "client/models/app_state.h"
#include "client/models/fixed_list.h"

namespace zup::state {
class GlobalState;
}
namespace zup::common {
class Clock;
}

namespace zup::providers {

// Reading or changing the current value of a notifier whose holder was disposed.
class UseAfterDisposeError : public std::logic_error {
 public:
  explicit UseAfterDisposeError(const std::string& provider)
      : std::logic_error("Cannot use the notifier of " + provider + " after it was disposed") {}
};

namespace detail {
template <class T>
struct IsFixedList : std::false_type {};
template <class T>
struct IsFixedList<models::FixedList<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<models::Shared<T>> : std::true_type {};
}  // namespace detail

// The change test of the notifiers: records by value, reals numerically (NaN never equal).
// A plain list, map or set has no identity, so a newly assigned one is always a change; a
// bounded list and shared storage compare by identity.
template <class T>
bool notifierEqual(const T& a, const T& b) {
  if constexpr (detail::IsFixedList<T>::value) {
    return a == b;
  } else if constexpr (detail::IsShared<T>::value) {
    return a.sameStorage(b);
  } else if constexpr (common::detail::IsOptional<T>::value) {
    if (!a || !b) return !a && !b;
    return notifierEqual(*a, *b);
  } else if constexpr (common::detail::IsVector<T>::value || common::detail::IsSet<T>::value ||
                       common::detail::IsMap<T>::value) {
    return false;
  } else {
    return a == b;
  }
}

// The key text of a family member: equal keys give the same text.
// An enumeration key reads as its value's name alone ("queryProvider(proxies)").
template <class K>
std::string keyText(const K& key) {
  if constexpr (std::is_enum_v<K>) {
    return std::string(enums::Name(key));
  } else {
    std::string out;
    common::AppendText(out, key);
    return out;
  }
}

class Container;

// The state shared by a provider's holder and the notifier it created: the value, the
// listeners and the disposed flag. The container keeps one per provider (and key) while live.
class HolderBase {
 public:
  explicit HolderBase(std::string name) : name_(std::move(name)) {}
  virtual ~HolderBase() = default;
  const std::string& name() const { return name_; }
  bool disposed() const { return disposed_; }
  std::size_t listenerCount() const { return listenerCount_; }
  virtual void dispose() { disposed_ = true; }

 protected:
  std::string name_;
  bool disposed_ = false;
  std::size_t listenerCount_ = 0;
  friend class Container;
};

template <class T>
class Holder : public HolderBase {
 public:
  using Listener = std::function<void(const std::optional<T>& previous, const T& next)>;
  using Base = HolderBase;
  using Base::Base;

  const T& value() const {
    if (disposed_ || !value_) throw UseAfterDisposeError(name_);
    return *value_;
  }
  const std::optional<T>& maybeValue() const { return value_; }

  // Stores v; runs the change test (which for a notifier also mirrors) and, if changed,
  // tells every listener.
  void assign(T v) {
    if (disposed_) throw UseAfterDisposeError(name_);
    std::optional<T> previous = std::move(value_);
    value_ = std::move(v);
    if (previous && !shouldNotify(*previous, *value_)) return;
    notify(previous);
  }
  // The first value: no change test, no mirror.
  void initialise(T v) { value_ = std::move(v); }

  std::uint64_t addListener(Listener fn) {
    const std::uint64_t id = ++nextId_;
    listeners_.push_back({id, std::move(fn)});
    ++listenerCount_;
    return id;
  }
  bool removeListener(std::uint64_t id) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (it->first == id) {
        listeners_.erase(it);
        --listenerCount_;
        return true;
      }
    }
    return false;
  }

  void dispose() override {
    HolderBase::dispose();
    value_.reset();
    listeners_.clear();
    listenerCount_ = 0;
    shouldNotify = nullptr;
    onDispose();
  }

  std::function<bool(const T& previous, const T& next)> shouldNotify;
  std::function<void()> onDispose = [] {};

 private:
  void notify(const std::optional<T>& previous) {
    // A listener may remove itself or others while being told; go over a snapshot of ids.
    std::vector<std::uint64_t> ids;
    ids.reserve(listeners_.size());
    for (const auto& l : listeners_) ids.push_back(l.first);
    for (std::uint64_t id : ids) {
      if (disposed_ || !value_) return;
      for (auto& l : listeners_) {
        if (l.first == id) {
          Listener fn = l.second;
          fn(previous, *value_);
          break;
        }
      }
    }
  }

  std::optional<T> value_;
  std::vector<std::pair<std::uint64_t, Listener>> listeners_;
  std::uint64_t nextId_ = 0;
};

// A listener registration; ending it (or destroying it) removes the listener, and a holder
// left without listeners is disposed on the next event-loop turn.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::function<void()> close) : close_(std::move(close)) {}  // NOLINT
  Subscription(Subscription&& o) noexcept : close_(std::exchange(o.close_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      close();
      close_ = std::exchange(o.close_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { close(); }
  void close() {
    if (auto fn = std::exchange(close_, nullptr)) fn();
  }
  bool active() const { return static_cast<bool>(close_); }

 private:
  std::function<void()> close_;
};

// The base of every notifier: the setter that still works after disposal, `update`, the
// change test (which mirrors an accepted value) and access to the global state.
template <class T>
class Notifier {
 public:
  using Value = T;
  virtual ~Notifier() = default;

  // The current value; fails once the holder is disposed.
  const T& state() const {
    if (!holder_ || holder_->disposed()) throw UseAfterDisposeError(name_);
    return holder_->value();
  }
  // The setter: through the holder while it is live, else only into the global state.
  void setValue(T v) {
    if (holder_ && !holder_->disposed()) {
      holder_->assign(std::move(v));
    } else {
      onUpdate(v);
    }
  }
  void update(const std::function<T(const T&)>& fn) { setValue(fn(state())); }

  virtual bool updateShouldNotify(const T& previous, const T& next) {
    const bool changed = !notifierEqual(previous, next);
    if (changed) onUpdate(next);
    return changed;
  }

  bool disposed() const { return !holder_ || holder_->disposed(); }
  const std::string& providerName() const { return name_; }

 protected:
  virtual T build() = 0;
  virtual void onUpdate(const T& next) = 0;

  // Assigns the current value directly (not through the setter): fails on a disposed holder.
  void assignDirect(T v) {
    if (!holder_ || holder_->disposed()) throw UseAfterDisposeError(name_);
    holder_->assign(std::move(v));
  }
  state::GlobalState& global() const { return *global_; }
  Container& container() const { return *container_; }

 private:
  friend class Container;
  std::shared_ptr<Holder<T>> holder_;
  std::string name_;
  state::GlobalState* global_ = nullptr;
  Container* container_ = nullptr;
};

// A notifier whose build takes a family key, stored before the slice is read.
template <class T, class K>
class FamilyNotifier : public Notifier<T> {
 public:
  using Key = K;
  const K& key() const { return *key_; }

 protected:
  virtual T build(const K& key) = 0;
  T build() final { return build(*key_); }

 private:
  friend class Container;
  std::optional<K> key_;
};

// Provider descriptors.
template <class N>
struct NotifierProvider {
  using Notifier = N;
  using Value = typename N::Value;
  std::string_view name;
  std::string id() const { return std::string(name); }
  std::string toString() const { return id(); }
  bool autoDispose = true;
};

template <class N>
struct NotifierFamilyProvider {
  using Notifier = N;
  using Value = typename N::Value;
  using Key = typename N::Key;
  std::string_view name;
  Key key;
  std::string id() const { return std::string(name) + "(" + keyText(key) + ")"; }
  std::string toString() const { return id(); }
  bool autoDispose = true;
  friend bool operator==(const NotifierFamilyProvider& a, const NotifierFamilyProvider& b) {
    return a.name == b.name && a.key == b.key;
  }
  std::size_t hashCode() const { return common::HashOf(key); }
};

template <class N>
struct NotifierFamily {
  using Member = NotifierFamilyProvider<N>;
  using Key = typename N::Key;
  std::string_view name;
  NotifierFamilyProvider<N> operator()(typename N::Key key) const { return {name, std::move(key)}; }
  std::string toString() const { return std::string(name); }
};

class Ref;

// A derived value: computed from other providers through a Ref; its watchers are told only
// when the result changes by equality.
template <class T>
struct DerivedProvider {
  using Value = T;
  std::string_view name;
  std::function<T(Ref&)> compute;
  std::string id() const { return std::string(name); }
  std::string toString() const { return id(); }
};

template <class T, class A>
struct DerivedFamilyProvider {
  using Value = T;
  std::string_view name;
  A arg;
  std::function<T(Ref&, const A&)> compute;
  std::string id() const { return std::string(name) + "(" + keyText(arg) + ")"; }
  std::string toString() const { return id(); }
  friend bool operator==(const DerivedFamilyProvider& a, const DerivedFamilyProvider& b) {
    return a.name == b.name && a.arg == b.arg;
  }
};

template <class T, class A>
struct DerivedFamily {
  using Member = DerivedFamilyProvider<T, A>;
  using Key = A;
  std::string_view name;
  std::function<T(Ref&, const A&)> compute;
  DerivedFamilyProvider<T, A> operator()(A arg) const { return {name, std::move(arg), compute}; }
  std::string toString() const { return std::string(name); }
};

template <class P>
concept AnyNotifierProvider = requires { typename P::Notifier; };

// The process-wide container of holders.
class Container {
 public:
  Container(state::GlobalState& global, common::Clock* clock = nullptr);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  state::GlobalState& globalState() const { return global_; }
  common::Clock& clock() const;

  // The current value, without listening; a holder that nobody watches afterwards is
  // disposed on the next event-loop turn.
  template <class P>
  typename P::Value read(const P& provider) {
    auto h = holder(provider);
    scheduleDisposal(provider.id());
    return h->value();
  }

  // Listens with (previous, next); `fireImmediately` calls at once with no previous value.
  template <class P, class F>
  Subscription listen(const P& provider, F fn, bool fireImmediately = false) {
    using T = typename P::Value;
    auto h = holder(provider);
    std::string id = provider.id();
    const std::uint64_t lid = h->addListener(typename Holder<T>::Listener(fn));
    std::weak_ptr<Holder<T>> weak = h;
    if (fireImmediately) fn(std::optional<T>(), h->value());
    return Subscription([this, weak, lid, id] {
      auto live = weak.lock();
      if (!live || live->disposed()) return;
      if (live->removeListener(lid) && live->listenerCount() == 0) scheduleDisposal(id);
    });
  }

  // The notifier of a provider (built on first use); it outlives its holder's disposal.
  template <AnyNotifierProvider P>
  std::shared_ptr<typename P::Notifier> notifier(const P& provider) {
    holder(provider);
    auto& e = entries_.at(provider.id());
    scheduleDisposal(provider.id());
    return std::static_pointer_cast<typename P::Notifier>(e.notifier);
  }

  bool exists(std::string_view id) const { return entries_.find(std::string(id)) != entries_.end(); }
  template <class P>
    requires requires(const P& p) { p.id(); }
  bool exists(const P& provider) const {
    return exists(provider.id());
  }
  // Disposes every holder that has no listener now (what the next loop turn does).
  void disposeUnwatched();

  template <class P>
  std::shared_ptr<Holder<typename P::Value>> holder(const P& provider) {
    using T = typename P::Value;
    std::string id = provider.id();
    auto it = entries_.find(id);
    if (it != entries_.end()) return std::static_pointer_cast<Holder<T>>(it->second.holder);
    auto h = std::make_shared<Holder<T>>(id);
    Entry e{h, nullptr};
    if constexpr (AnyNotifierProvider<P>) {
      using N = typename P::Notifier;
      auto n = std::make_shared<N>();
      n->holder_ = h;
      n->name_ = id;
      n->global_ = &global_;
      n->container_ = this;
      if constexpr (requires { provider.key; }) n->key_ = provider.key;
      N* raw = n.get();
      h->shouldNotify = [raw](const T& a, const T& b) { return raw->updateShouldNotify(a, b); };
      e.notifier = n;
      entries_.emplace(id, std::move(e));
      try {
        h->initialise(static_cast<Notifier<T>*>(raw)->build());
      } catch (...) {
        h->dispose();
        entries_.erase(id);
        throw;
      }
    } else {
      h->shouldNotify = [](const T& a, const T& b) { return !(a == b); };
      entries_.emplace(id, std::move(e));
      buildDerived(provider, h);
    }
    return h;
  }

 private:
  struct Entry {
    std::shared_ptr<HolderBase> holder;
    std::shared_ptr<void> notifier;
  };

  template <class P, class T>
  void buildDerived(const P& provider, const std::shared_ptr<Holder<T>>& h);

  void scheduleDisposal(const std::string& id);
  void disposeIfUnwatched(const std::string& id);

  state::GlobalState& global_;
  common::Clock* clock_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What a derived value's compute function sees: watch (a dependency), a selection of a
// part (a dependency on that part only) and read (no dependency).
class Ref {
 public:
  template <class P>
  typename P::Value watch(const P& provider) {
    using T = typename P::Value;
    auto h = container_.holder(provider);
    T now = h->value();
    deps_.push_back(container_.listen(provider, [poke = poke_](const std::optional<T>&, const T&) { poke(); }));
    return now;
  }
  template <class P, class F>
  auto select(const P& provider, F part) -> std::decay_t<decltype(part(std::declval<typename P::Value>()))> {
    using T = typename P::Value;
    using S = std::decay_t<decltype(part(std::declval<T>()))>;
    auto h = container_.holder(provider);
    auto last = std::make_shared<S>(part(h->value()));
    deps_.push_back(container_.listen(provider, [poke = poke_, last, part](const std::optional<T>&, const T& next) {
      S now = part(next);
      if (now == *last) return;
      *last = std::move(now);
      poke();
    }));
    return *last;
  }
  template <class P>
  typename P::Value read(const P& provider) {
    return container_.read(provider);
  }
  Container& container() { return container_; }
  state::GlobalState& globalState() { return container_.globalState(); }

 private:
  friend class Container;
  Ref(Container& c, std::function<void()> poke) : container_(c), poke_(std::move(poke)) {}
  Container& container_;
  std::function<void()> poke_;
  std::vector<Subscription> deps_;
};

template <class P, class T>
void Container::buildDerived(const P& provider, const std::shared_ptr<Holder<T>>& h) {
  // The dependencies of the last computation; a recomputation subscribes anew before the
  // old subscriptions end, so an input kept by both is never left unwatched.
  struct State {
    std::unique_ptr<Ref> ref;
    bool computing = false;
    bool again = false;
  };
  auto st = std::make_shared<State>();
  std::weak_ptr<Holder<T>> weak = h;
  std::weak_ptr<State> weakState = st;
  auto recompute = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakRecompute = recompute;
  *recompute = [this, provider, weak, weakState, weakRecompute] {
    auto s = weakState.lock();
    auto holder = weak.lock();
    auto self = weakRecompute.lock();
    if (!s || !holder || holder->disposed() || !self) return;
    if (s->computing) {
      s->again = true;
      return;
    }
    do {
      s->again = false;
      s->computing = true;
      auto ref = std::unique_ptr<Ref>(new Ref(*this, [weakRecompute] {
        if (auto r = weakRecompute.lock()) (*r)();
      }));
      std::optional<T> result;
      try {
        if constexpr (requires { provider.arg; }) {
          result = provider.compute(*ref, provider.arg);
        } else {
          result = provider.compute(*ref);
        }
      } catch (...) {
        s->computing = false;
        throw;
      }
      std::swap(s->ref, ref);  // the old dependencies end after the new ones exist
      ref.reset();
      s->computing = false;
      if (holder->disposed()) return;
      if (!holder->maybeValue()) {
        holder->initialise(std::move(*result));
      } else {
        holder->assign(std::move(*result));
      }
    } while (s->again);
  };
  h->onDispose = [st, recompute]() mutable {
    st->ref.reset();
    recompute.reset();
  };
  (*recompute)();
}

}  // namespace zup::providers
