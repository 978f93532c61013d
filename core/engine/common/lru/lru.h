#pragma once
// LruCache: a least-recently-used cache behind one mutex, with an optional entry bound,
// an optional age limit in whole seconds (lazily enforced by reads and after writes), age
// refresh on reads, a stale mode that keeps and returns expired entries, and an eviction
// callback. The callback, GetOrStore's constructor and Compute's function run under the
// cache's lock and must not call back into the same cache.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace engine::common::lru {

using SystemTime = std::chrono::system_clock::time_point;
// The time source; tests pass a fake one.
using Clock = std::function<SystemTime()>;

struct Settings {
  int64_t max_age = 0;   // seconds; 0 or less: no age limit
  int64_t max_size = 0;  // 0 or less: unbounded
  bool update_age_on_get = false;
  bool stale_return = false;
  Clock clock;
};
using Option = std::function<void(Settings&)>;

inline Option WithSize(int64_t n) {
  return [n](Settings& s) { s.max_size = n; };
}
inline Option WithAge(int64_t seconds) {
  return [seconds](Settings& s) { s.max_age = seconds; };
}
inline Option WithUpdateAgeOnGet() {
  return [](Settings& s) { s.update_age_on_get = true; };
}
inline Option WithStale(bool stale) {
  return [stale](Settings& s) { s.stale_return = stale; };
}
inline Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}

template <class K, class V>
using EvictCallback = std::function<void(const K&, const V&)>;

template <class K, class V>
struct EvictOption {
  EvictCallback<K, V> fn;
};
template <class K, class V>
EvictOption<K, V> WithEvict(EvictCallback<K, V> fn) {
  return {std::move(fn)};
}

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  using Evict = EvictCallback<K, V>;

  template <class... O>
  explicit LruCache(O&&... opts) {
    head_.next = head_.prev = &head_;
    (Apply(std::forward<O>(opts)), ...);
    if (!settings_.clock) settings_.clock = [] { return std::chrono::system_clock::now(); };
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Node* n = get(key)) return {n->value, true};
    return {V{}, false};
  }

  // The value, its expiry (the Unix epoch for an entry without one) and the found flag.
  std::tuple<V, SystemTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Node* n = get(key)) return {n->value, SystemTime(std::chrono::seconds(n->expires)), true};
    return {V{}, SystemTime{}, false};
  }

  // Presence only: no expiry test, no reordering.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return cache_.count(key) != 0;
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    set(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, SystemTime expires) {
    std::lock_guard lk(mu_);
    setWithExpire(key, std::move(value),
                  std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    std::lock_guard lk(mu_);
    if (Node* n = get(key)) return {n->value, true};
    V v = constructor();
    set(key, v);
    return {std::move(v), false};
  }

  // fn(old, loaded) -> (new value, delete?). Returns (new value, true), or (zero, false)
  // when fn asked to delete.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lk(mu_);
    Node* n = get(key);
    auto [nv, del] = n ? fn(n->value, true) : fn(V{}, false);
    if (del) {
      if (n) deleteElement(n);
      return {V{}, false};
    }
    set(key, nv);
    return {std::move(nv), true};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) deleteElement(&it->second);
  }

  // Empties the cache without calling the eviction callback.
  void Clear() {
    std::lock_guard lk(mu_);
    ClearLocked();
  }

  // Replaces the destination's contents by a copy of this cache's entries in the same
  // order, without trimming, expiry tests or evictions.
  void CloneTo(LruCache& dst) {
    std::lock_guard lk(mu_);
    std::lock_guard lk2(dst.mu_);
    dst.ClearLocked();
    for (Node* n = head_.next; n != &head_; n = n->next) {
      auto [it, _] = dst.cache_.try_emplace(*n->key, n->value, n->expires);
      it->second.key = &it->first;
      dst.PushBack(&it->second);
    }
  }

  size_t Len() {
    std::lock_guard lk(mu_);
    return cache_.size();
  }

 private:
  // The map's node is the entry and the list node at once: one allocation per key.
  struct Node {
    Node() = default;
    Node(V v, int64_t e) : value(std::move(v)), expires(e) {}
    V value{};
    int64_t expires = 0;  // Unix seconds; 0 = none
    const K* key = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  void Apply(Option o) { o(settings_); }
  void Apply(EvictOption<K, V> o) { on_evict_ = std::move(o.fn); }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(settings_.clock().time_since_epoch()).count();
  }

  void ClearLocked() {
    cache_.clear();
    head_.next = head_.prev = &head_;
  }

  void Unlink(Node* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
  }
  void PushBack(Node* n) {
    n->prev = head_.prev;
    n->next = &head_;
    head_.prev->next = n;
    head_.prev = n;
  }

  Node* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Node* n = &it->second;
    if (!settings_.stale_return && settings_.max_age > 0 && Now() >= n->expires) {
      deleteElement(n);
      maybeDeleteOldest();
      return nullptr;
    }
    if (head_.prev != n) {
      Unlink(n);
      PushBack(n);
    }
    if (settings_.max_age > 0 && settings_.update_age_on_get) n->expires = Now() + settings_.max_age;
    return n;
  }

  void set(const K& key, V value) {
    int64_t expires = settings_.max_age > 0 ? Now() + settings_.max_age : 0;
    setWithExpire(key, std::move(value), expires);
  }

  void setWithExpire(const K& key, V value, int64_t expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Node* n = &it->second;
      Unlink(n);
      PushBack(n);
      n->value = std::move(value);
      n->expires = expires;
    } else {
      auto [ins, _] = cache_.try_emplace(key, std::move(value), expires);
      ins->second.key = &ins->first;
      PushBack(&ins->second);
      if (settings_.max_size > 0 && static_cast<int64_t>(cache_.size()) > settings_.max_size) {
        deleteElement(head_.next);
      }
    }
    maybeDeleteOldest();
  }

  void maybeDeleteOldest() {
    if (settings_.stale_return || settings_.max_age < 1) return;
    int64_t now = Now();
    while (head_.next != &head_ && now >= head_.next->expires) deleteElement(head_.next);
  }

  // The only way a single entry leaves; the callback sees it after it is gone.
  void deleteElement(Node* n) {
    Unlink(n);
    auto it = cache_.find(*n->key);
    if (on_evict_) {
      K key = it->first;
      V value = std::move(n->value);
      cache_.erase(it);
      on_evict_(key, value);
    } else {
      cache_.erase(it);
    }
  }

  Settings settings_;
  Evict on_evict_;
  std::mutex mu_;
  std::unordered_map<K, Node, Hash, Eq> cache_;
  Node head_;  // sentinel: head_.next is the least recently used entry
};

template <class K, class V, class... O>
std::unique_ptr<LruCache<K, V>> New(O&&... opts) {
  return std::make_unique<LruCache<K, V>>(std::forward<O>(opts)...);
}

}  // namespace engine::common::lru
