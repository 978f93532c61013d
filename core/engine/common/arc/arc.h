#pragma once
// ARC: an adaptive replacement cache. Resident keys sit on a recency list (T1) or a
// frequency list (T2); keys whose values were dropped stay as ghosts on B1 or B2, and a
// hit on a ghost moves the target size p of T1. Expiry is stored but never acted on:
// the DNS code decides what an expired answer is worth.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace engine::common::arc {

using SystemTime = std::chrono::system_clock::time_point;

struct Settings {
  int64_t c = 0;
};
using Option = std::function<void(Settings&)>;

inline Option WithSize(int64_t n) {
  return [n](Settings& s) { s.c = n; };
}

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ARC {
 public:
  template <class... O>
  explicit ARC(O&&... opts) {
    ClearLocked();
    Settings s;
    (opts(s), ...);
    // Below one slot the lists would grow without bound; one is the smallest cache.
    c_ = s.c < 1 ? 1 : s.c;
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mutex_);
    if (Entry* e = get(key)) return {*e->value, true};
    return {V{}, false};
  }

  std::tuple<V, SystemTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mutex_);
    if (Entry* e = get(key)) return {*e->value, SystemTime(std::chrono::seconds(e->expires)), true};
    return {V{}, SystemTime{}, false};
  }

  void SetWithExpire(const K& key, V value, SystemTime expires) {
    std::lock_guard lk(mutex_);
    setWithExpire(key, std::move(value),
                  std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  int64_t Len() {
    std::lock_guard lk(mutex_);
    return len_;
  }

  void Clear() {
    std::lock_guard lk(mutex_);
    ClearLocked();
  }

  // For tests: the target size of T1 and the list lengths T1, B1, T2, B2.
  struct Shape {
    int64_t p, t1, b1, t2, b2;
    friend bool operator==(const Shape&, const Shape&) = default;
  };
  Shape ShapeForTesting() {
    std::lock_guard lk(mutex_);
    return {p_, t1_.len, b1_.len, t2_.len, b2_.len};
  }
  // Which list holds the key: "t1", "b1", "t2", "b2", or "" when absent.
  const char* WhereForTesting(const K& key) {
    std::lock_guard lk(mutex_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return "";
    const List* l = it->second.ll;
    return l == &t1_ ? "t1" : l == &b1_ ? "b1" : l == &t2_ ? "t2" : "b2";
  }

 private:
  struct List;
  struct Entry {
    const K* key = nullptr;
    std::optional<V> value;  // empty for a ghost
    List* ll = nullptr;
    Entry* prev = nullptr;  // towards the front (most recently used)
    Entry* next = nullptr;
    bool ghost = false;
    int64_t expires = 0;
  };
  // Front is the most recently used end; the map owns the entries.
  struct List {
    Entry* front = nullptr;
    Entry* back = nullptr;
    int64_t len = 0;
    void Remove(Entry* e) {
      (e->prev ? e->prev->next : front) = e->next;
      (e->next ? e->next->prev : back) = e->prev;
      e->prev = e->next = nullptr;
      len--;
    }
    void PushFront(Entry* e) {
      e->prev = nullptr;
      e->next = front;
      (front ? front->prev : back) = e;
      front = e;
      len++;
    }
  };

  void ClearLocked() {
    p_ = 0;
    t1_ = b1_ = t2_ = b2_ = List{};
    len_ = 0;
    cache_.clear();
  }

  void setMRU(Entry* e, List* l) {
    if (e->ll) e->ll->Remove(e);
    l->PushFront(e);
    e->ll = l;
  }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = &it->second;
    req(e);
    return e->ghost ? nullptr : e;
  }

  void setWithExpire(const K& key, V value, int64_t expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Entry* e = &it->second;
      if (e->ghost) len_++;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = expires;
      req(e);
      return;
    }
    // The new entry is linked only after req, so removals made by req never meet it.
    Entry fresh;
    fresh.value = std::move(value);
    fresh.expires = expires;
    req(&fresh);
    auto [ins, _] = cache_.try_emplace(key, std::move(fresh));
    Entry* e = &ins->second;
    e->key = &ins->first;
    // Re-point the neighbours at the entry's final address.
    (e->prev ? e->prev->next : e->ll->front) = e;
    (e->next ? e->next->prev : e->ll->back) = e;
    len_++;
  }

  void req(Entry* x) {
    if (x->ll == &t1_ || x->ll == &t2_) {
      setMRU(x, &t2_);
    } else if (x->ll == &b1_) {
      int64_t d = b1_.len >= b2_.len ? 1 : b2_.len / b1_.len;
      p_ = std::min(p_ + d, c_);
      replace(x);
      setMRU(x, &t2_);
    } else if (x->ll == &b2_) {
      int64_t d = b2_.len >= b1_.len ? 1 : b1_.len / b2_.len;
      p_ = std::max<int64_t>(p_ - d, 0);
      replace(x);
      setMRU(x, &t2_);
    } else {
      if (t1_.len + b1_.len == c_) {
        if (t1_.len < c_) {
          delLRU(&b1_);
          replace(x);
        } else {
          delLRU(&t1_);
        }
      } else if (t1_.len + b1_.len < c_) {
        int64_t total = t1_.len + t2_.len + b1_.len + b2_.len;
        if (total >= c_) {
          if (total == 2 * c_) delLRU(&b2_);
          replace(x);
        }
      }
      setMRU(x, &t1_);
    }
  }

  // Drops the value at the back of T1 or T2 into the matching ghost list.
  void replace(Entry* x) {
    List* from;
    List* to;
    if (t1_.len > 0 && (t1_.len > p_ || (x->ll == &b2_ && t1_.len == p_))) {
      from = &t1_, to = &b1_;
    } else {
      from = &t2_, to = &b2_;
    }
    Entry* old = from->back;
    if (old == nullptr) return;
    if (!old->ghost) len_--;
    old->value.reset();
    old->ghost = true;
    setMRU(old, to);
  }

  void delLRU(List* l) {
    Entry* e = l->back;
    if (e == nullptr) return;
    l->Remove(e);
    if (l == &t1_ && !e->ghost) len_--;
    cache_.erase(cache_.find(*e->key));
  }

  int64_t p_ = 0;
  int64_t c_ = 0;
  List t1_, b1_, t2_, b2_;
  std::mutex mutex_;
  int64_t len_ = 0;
  std::unordered_map<K, Entry, Hash, Eq> cache_;
};

}  // namespace engine::common::arc
