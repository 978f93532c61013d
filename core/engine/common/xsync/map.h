#pragma once
// Map: a concurrent hash map with lock-free reads.
//
// The table is an array of cache-line buckets with five slots each; a bucket's tag word
// holds one byte per slot (0 = empty, else 0x80 | the key hash's low 7 bits) so that a
// look-up compares keys only where the tag matches. Writers lock the root bucket of
// their key's chain. The table grows and shrinks by powers of two; a writer that meets a
// running resize copies part of the table itself before it retries. Entry records are
// immutable once published: a new value publishes a new record. Replaced records,
// overflow buckets and whole old tables are handed to the epoch reclaimer (epoch.h), so a
// reader never sees freed memory; every public operation runs inside an epoch guard.
//
// A default-constructed Map is empty and allocates its first table on the first write.
// Values are held, not owned in any other sense: removing an entry only drops its copy
// of the value, and the drop happens when the record is reclaimed.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/common/maphash/maphash.h"
#include "core/engine/common/xsync/epoch.h"

namespace engine::common::xsync {

// What a compute function tells the map to do with its key.
enum class ComputeOp : intptr_t { ComputeCancel = 0, ComputeUpdate = 1, ComputeDelete = 2 };
inline constexpr ComputeOp ComputeCancel = ComputeOp::ComputeCancel;
inline constexpr ComputeOp ComputeUpdate = ComputeOp::ComputeUpdate;
inline constexpr ComputeOp ComputeDelete = ComputeOp::ComputeDelete;

struct MapStats {
  int64_t table_len = 0;
  int64_t size = 0;
  int64_t total_growths = 0;
  int64_t total_shrinks = 0;
};

namespace internal {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr uint64_t kDefaultMetaMask = 0x8080808080ULL;  // the five slot bytes
inline constexpr int64_t kMinTableLen = 32;
inline constexpr uint64_t kResizeBit = 0x20;
inline constexpr uint64_t kHelpersMask = 0x1f;

// The processors this process may run on at once, and the helper limit derived from it.
int Parallelism();
int MaxResizeHelpersFor(int parallelism);
int MaxResizeHelpers();
[[noreturn]] void Fatal(const char* message, long value);

inline uint64_t H1(uint64_t h) { return h >> 7; }
inline uint8_t H2(uint64_t h) { return static_cast<uint8_t>((h & 0x7f) | 0x80); }
inline uint64_t Broadcast(uint8_t b) { return 0x0101010101010101ULL * b; }
inline uint64_t MarkZeroBytes(uint64_t w) { return (w - 0x0101010101010101ULL) & ~w & kDefaultMetaMask; }
inline int FirstMarkedByteIndex(uint64_t w) { return std::countr_zero(w) >> 3; }
inline uint64_t SetByte(uint64_t w, uint8_t b, int i) {
  return (w & ~(0xffULL << (i * 8))) | (static_cast<uint64_t>(b) << (i * 8));
}

inline void Yield() { sched_yield(); }

// A 4-byte lock so that a bucket fills one cache line. Contention is rare (one lock per
// chain), so it spins briefly and then sleeps on the word.
class BucketLock {
 public:
  void lock() {
    uint32_t z = 0;
    if (s_.compare_exchange_strong(z, 1, std::memory_order_acquire)) return;
    LockSlow();
  }
  void unlock() {
    if (s_.exchange(0, std::memory_order_release) == 2) s_.notify_one();
  }

 private:
  void LockSlow() {
    for (int i = 0; i < 64; i++) {
      uint32_t z = 0;
      if (s_.load(std::memory_order_relaxed) == 0 && s_.compare_exchange_weak(z, 1, std::memory_order_acquire)) return;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    while (s_.exchange(2, std::memory_order_acquire) != 0) s_.wait(2, std::memory_order_relaxed);
  }
  std::atomic<uint32_t> s_{0};  // 0 free, 1 held, 2 held with sleepers
};

struct alignas(64) CounterStripe {
  std::atomic<int64_t> c{0};
};

}  // namespace internal

template <class K, class V>
class Map {
  static_assert(std::is_default_constructible_v<V>, "a miss returns the zero value");

 public:
  // Look-ups and deletes of text keys take a view, so callers need not build a string.
  using KeyArg = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, const K&>;

  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    // Nobody uses the map any more; the current table and its entries go at once.
    if (Table* t = table_.load(std::memory_order_relaxed)) FreeTable(t, true);
  }

  std::pair<V, bool> Load(KeyArg key) const {
    epoch::Guard g;
    Table* t = table_.load();
    if (t == nullptr) return {V{}, false};
    uint64_t h = Hash(t->seed, key);
    if (Entry* e = Find(t, h, key)) return {e->value, true};
    return {V{}, false};
  }

  void Store(K key, V value) {
    epoch::Guard g;
    for (;;) {
      Probe p;
      if (!LockChain(key, p)) continue;
      if (p.fb != nullptr) {
        Entry* old = p.fb->entries[p.fi].load();
        p.fb->entries[p.fi].store(new Entry{std::move(key), std::move(value)});
        p.root->mu.unlock();
        RetireEntry(old);
        return;
      }
      if (p.eb == nullptr && SumSize(p.t) > GrowThreshold(p.t->len)) {
        p.root->mu.unlock();
        Resize(p.t, kGrow);
        continue;
      }
      Insert(p, new Entry{std::move(key), std::move(value)});
      return;
    }
  }

  // The value now under the key and whether it was already there.
  std::pair<V, bool> LoadOrStore(K key, V value) {
    return DoCompute(
        key, [&] { return std::move(key); },
        [&](const V& cur, bool loaded) -> std::pair<V, ComputeOp> {
          if (loaded) return {cur, ComputeCancel};
          return {std::move(value), ComputeUpdate};
        },
        kLoadOrCompute);
  }

  // As LoadOrStore; `make` runs only when the key is absent, with its chain locked, so it
  // must not use this map.
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(K key, F&& make) {
    return DoCompute(
        key, [&] { return std::move(key); },
        [&](const V& cur, bool loaded) -> std::pair<V, ComputeOp> {
          if (loaded) return {cur, ComputeCancel};
          return {make(), ComputeUpdate};
        },
        kLoadOrCompute);
  }

  // Runs `compute(current, loaded)` with the key's chain locked (so it must not use this map)
  // and applies the operation it returns with the new value; gives the value that was there.
  template <class F>
  std::pair<V, bool> Compute(K key, F&& compute) {
    return DoCompute(key, [&] { return std::move(key); }, std::forward<F>(compute), kCompute);
  }

  std::pair<V, bool> LoadAndDelete(KeyArg key) {
    return DoCompute(
        key, [&] { return K(key); },
        [](const V&, bool) -> std::pair<V, ComputeOp> { return {V{}, ComputeDelete}; }, kLoadAndDelete);
  }

  void Delete(KeyArg key) { LoadAndDelete(key); }

  // Visits the entries bucket by bucket; the visitor runs without locks and may use the
  // map. Stops when the visitor returns false.
  template <class F>
  void Range(F&& visit) const {
    epoch::Guard g;
    Table* t = table_.load();
    if (t == nullptr) return;
    std::vector<Entry*> buf;
    buf.reserve(16 * internal::kEntriesPerBucket);
    for (int64_t i = 0; i < t->len; i++) {
      Bucket* root = &t->buckets[i];
      root->mu.lock();
      for (Bucket* b = root; b != nullptr; b = b->next.load()) {
        for (int j = 0; j < internal::kEntriesPerBucket; j++) {
          if (Entry* e = b->entries[j].load()) buf.push_back(e);
        }
      }
      root->mu.unlock();
      for (Entry* e : buf) {
        if (!visit(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
      }
      buf.clear();
    }
  }

  int64_t Size() const {
    Table* t = table_.load();
    return t == nullptr ? 0 : SumSize(t);
  }

  // Replaces the contents by an empty minimum-size table with a new seed; when another
  // resize runs, it only helps that one.
  void Clear() {
    epoch::Guard g;
    Resize(EnsureTable(), kClear);
  }

  MapStats Stats() const {
    epoch::Guard g;
    MapStats s;
    if (Table* t = table_.load()) {
      s.table_len = t->len;
      s.size = SumSize(t);
    }
    s.total_growths = total_growths_.load();
    s.total_shrinks = total_shrinks_.load();
    return s;
  }

 private:
  enum ResizeHint { kGrow = 0, kShrink = 1, kClear = 2 };
  enum PreloadMode { kLoadOrCompute, kLoadAndDelete, kCompute };

  struct Entry : epoch::Retired {
    Entry(K k, V v) : key(std::move(k)), value(std::move(v)) {}
    const K key;
    const V value;
  };

  struct alignas(64) Bucket {
    std::atomic<uint64_t> tags{0};
    std::atomic<Entry*> entries[internal::kEntriesPerBucket]{};
    std::atomic<Bucket*> next{nullptr};
    internal::BucketLock mu;  // only a root bucket's lock is ever taken
  };
  static_assert(sizeof(Bucket) == 64);

  struct Table : epoch::Retired {
    int64_t len = 0;
    Bucket* buckets = nullptr;
    int64_t nstripes = 0;
    internal::CounterStripe* stripes = nullptr;
    uint64_t seed = 0;
    bool free_entries = false;  // set when the table is retired by a clear
  };

  // Where the locked entry to a chain found things; the root bucket is locked.
  struct Probe {
    Table* t;
    Bucket* root;
    int64_t idx;
    uint8_t h2;
    Bucket* fb = nullptr;  // bucket and slot holding the key
    int fi = 0;
    Bucket* eb = nullptr;  // first empty slot
    int ei = 0;
    Bucket* last = nullptr;
  };

  template <class Q>
  static uint64_t Hash(uint64_t seed, const Q& key) {
    if constexpr (std::is_integral_v<K>) {
      static_assert(sizeof(K) == 1 || sizeof(K) == 2 || sizeof(K) == 4 || sizeof(K) == 8, "unreachable");
      return maphash::Uint64(seed, static_cast<uint64_t>(key));
    } else {
      return maphash::Comparable(seed, key);
    }
  }

  static int64_t GrowThreshold(int64_t len) {
    return static_cast<int64_t>(static_cast<double>(len) * internal::kEntriesPerBucket * 0.75);
  }
  static int64_t ShrinkThreshold(int64_t len) { return (len * internal::kEntriesPerBucket) / 128; }

  static Table* NewTable(int64_t len, uint64_t seed) {
    Table* t = new Table;
    t->len = len;
    t->buckets = new Bucket[len];
    t->nstripes = std::clamp<int64_t>(len >> 10, 8, 32);
    t->stripes = new internal::CounterStripe[t->nstripes];
    t->seed = seed;
    return t;
  }

  static void FreeTable(Table* t, bool entries) {
    for (int64_t i = 0; i < t->len; i++) {
      Bucket* root = &t->buckets[i];
      for (Bucket* b = root; b != nullptr;) {
        if (entries) {
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        }
        Bucket* next = b->next.load(std::memory_order_relaxed);
        if (b != root) delete b;
        b = next;
      }
    }
    delete[] t->buckets;
    delete[] t->stripes;
    delete t;
  }

  static void RetireEntry(Entry* e) {
    epoch::Retire(e, [](epoch::Retired* r) { delete static_cast<Entry*>(r); });
  }
  static void RetireTable(Table* t, bool entries) {
    t->free_entries = entries;
    epoch::Retire(t, [](epoch::Retired* r) {
      Table* tt = static_cast<Table*>(r);
      FreeTable(tt, tt->free_entries);
    });
  }

  static int64_t SumSize(const Table* t) {
    int64_t s = 0;
    for (int64_t i = 0; i < t->nstripes; i++) s += t->stripes[i].c.load(std::memory_order_relaxed);
    return s;
  }
  static void AddSize(Table* t, int64_t idx, int64_t delta) {
    t->stripes[idx & (t->nstripes - 1)].c.fetch_add(delta, std::memory_order_relaxed);
  }

  template <class Q>
  static Entry* Find(Table* t, uint64_t h, const Q& key) {
    const uint64_t want = internal::Broadcast(internal::H2(h));
    for (Bucket* b = &t->buckets[internal::H1(h) & (t->len - 1)]; b != nullptr; b = b->next.load()) {
      uint64_t marked = internal::MarkZeroBytes(b->tags.load() ^ want);
      while (marked != 0) {
        Entry* e = b->entries[internal::FirstMarkedByteIndex(marked)].load();
        if (e != nullptr && e->key == key) return e;
        marked &= marked - 1;
      }
    }
    return nullptr;
  }

  Table* EnsureTable() {
    Table* t = table_.load();
    if (t != nullptr) return t;
    std::lock_guard lk(resize_mu_);
    t = table_.load();
    if (t == nullptr) {
      t = NewTable(internal::kMinTableLen, maphash::MakeSeed());
      table_.store(t);
    }
    return t;
  }

  bool NewerTableExists(Table* t) const { return table_.load() != t; }

  // Locks the key's root bucket in the current table and walks its chain; false when a
  // resize or a newer table was met, after which the caller starts over.
  template <class Q>
  bool LockChain(const Q& key, Probe& p) {
    Table* t = EnsureTable();
    uint64_t h = Hash(t->seed, key);
    p.t = t;
    p.idx = static_cast<int64_t>(internal::H1(h) & (t->len - 1));
    p.h2 = internal::H2(h);
    p.root = &t->buckets[p.idx];
    p.root->mu.lock();
    uint64_t ctl = resize_ctl_.load();
    if (ctl & internal::kResizeBit) {
      p.root->mu.unlock();
      HelpResize(ctl >> 5);
      return false;
    }
    if (NewerTableExists(t)) {
      p.root->mu.unlock();
      return false;
    }
    const uint64_t want = internal::Broadcast(p.h2);
    for (Bucket* b = p.root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      uint64_t tags = b->tags.load(std::memory_order_relaxed);
      if (p.fb == nullptr) {
        uint64_t marked = internal::MarkZeroBytes(tags ^ want);
        while (marked != 0) {
          int i = internal::FirstMarkedByteIndex(marked);
          Entry* e = b->entries[i].load(std::memory_order_relaxed);
          if (e != nullptr && e->key == key) {
            p.fb = b;
            p.fi = i;
            break;
          }
          marked &= marked - 1;
        }
      }
      if (p.eb == nullptr) {
        uint64_t empty = ~tags & internal::kDefaultMetaMask;
        if (empty != 0) {
          p.eb = b;
          p.ei = internal::FirstMarkedByteIndex(empty);
        }
      }
      p.last = b;
    }
    return true;
  }

  // Inserts a new entry where the probe says; unlocks the root bucket.
  void Insert(Probe& p, Entry* e) {
    if (p.eb != nullptr) {
      // The tag goes first: a reader that sees the tag without the entry skips the slot.
      p.eb->tags.store(internal::SetByte(p.eb->tags.load(std::memory_order_relaxed), p.h2, p.ei));
      p.eb->entries[p.ei].store(e);
    } else {
      Bucket* nb = new Bucket;
      nb->tags.store(p.h2, std::memory_order_relaxed);
      nb->entries[0].store(e, std::memory_order_relaxed);
      p.last->next.store(nb);
    }
    p.root->mu.unlock();
    AddSize(p.t, p.idx, 1);
  }

  // The one read-modify-write primitive. `take_key` gives the key to store and is used
  // only when a new entry is inserted.
  template <class Q, class TakeKey, class F>
  std::pair<V, bool> DoCompute(const Q& key, TakeKey&& take_key, F&& compute, PreloadMode mode) {
    epoch::Guard g;
    for (;;) {
      Table* t = table_.load();
      if (t != nullptr) {
        Entry* e = Find(t, Hash(t->seed, key), key);
        if (mode == kLoadOrCompute && e != nullptr) return {e->value, true};
        if (mode == kLoadAndDelete && e == nullptr) return {V{}, false};
      } else if (mode == kLoadAndDelete) {
        return {V{}, false};
      }
      Probe p;
      if (!LockChain(key, p)) continue;
      if (p.fb != nullptr) {
        Entry* old = p.fb->entries[p.fi].load(std::memory_order_relaxed);
        auto [nv, op] = compute(old->value, true);
        V prev = old->value;
        switch (op) {
          case ComputeCancel:
            p.root->mu.unlock();
            return {std::move(prev), true};
          case ComputeUpdate:
            p.fb->entries[p.fi].store(new Entry{K(old->key), std::move(nv)});
            p.root->mu.unlock();
            RetireEntry(old);
            return {std::move(prev), true};
          case ComputeDelete: {
            // The tag goes first, so a reader never pairs it with a reused slot.
            uint64_t tags = internal::SetByte(p.fb->tags.load(std::memory_order_relaxed), 0, p.fi);
            p.fb->tags.store(tags);
            p.fb->entries[p.fi].store(nullptr);
            p.root->mu.unlock();
            AddSize(p.t, p.idx, -1);
            RetireEntry(old);
            if (tags == 0) Resize(p.t, kShrink);
            return {std::move(prev), true};
          }
        }
      }
      if (p.eb == nullptr && SumSize(p.t) > GrowThreshold(p.t->len)) {
        p.root->mu.unlock();
        Resize(p.t, kGrow);
        continue;
      }
      auto [nv, op] = compute(V{}, false);
      if (op != ComputeUpdate) {
        p.root->mu.unlock();
        return {V{}, false};
      }
      Entry* e = new Entry{take_key(), std::move(nv)};
      V result = e->value;
      Insert(p, e);
      return {std::move(result), false};
    }
  }

  void Resize(Table* known, ResizeHint hint) {
    if (hint == kShrink) {
      if (grow_only_ || known->len == min_table_len_ || SumSize(known) > ShrinkThreshold(known->len)) return;
    }
    uint64_t c = resize_ctl_.load();
    if (c & internal::kResizeBit) {
      HelpResize(c >> 5);
      return;
    }
    const uint64_t base = c & ~internal::kHelpersMask;
    uint64_t expected = base;
    if (!resize_ctl_.compare_exchange_strong(expected, base + 32)) {
      HelpResize(c >> 5);
      return;
    }
    Table* cur = table_.load();
    Table* nt = nullptr;
    switch (hint) {
      case kGrow:
        total_growths_.fetch_add(1);
        nt = NewTable(cur->len * 2, cur->seed);
        break;
      case kShrink:
        if (min_table_len_ < cur->len && SumSize(cur) <= ShrinkThreshold(cur->len)) {
          total_shrinks_.fetch_add(1);
          nt = NewTable(cur->len / 2, cur->seed);
        } else {
          std::lock_guard lk(resize_mu_);
          resize_ctl_.store(base + 64);
          resize_cond_.notify_all();
          return;
        }
        break;
      case kClear:
        nt = NewTable(min_table_len_, maphash::MakeSeed());
        break;
      default:
        internal::Fatal("unexpected resize hint: %ld", hint);
    }
    if (hint != kClear) {
      resize_idx_.store(0);
      next_table_.store(nt);
      Transfer(cur, nt);
    }
    while ((resize_ctl_.load() & internal::kHelpersMask) != 0) internal::Yield();
    table_.store(nt);
    next_table_.store(nullptr);
    // Every writer that could touch the old table finished before its bucket was copied
    // (or, for a clear, is still inside its epoch guard): the reclaimer frees it later.
    RetireTable(cur, hint == kClear);
    std::lock_guard lk(resize_mu_);
    for (;;) {
      uint64_t want = base + 32;
      if (resize_ctl_.compare_exchange_strong(want, base + 64)) break;
      internal::Yield();  // a helper that registered late must leave first
    }
    resize_cond_.notify_all();
  }

  void HelpResize(uint64_t seq) {
    Table* t;
    Table* n;
    for (;;) {
      t = table_.load();
      n = next_table_.load();
      if ((resize_ctl_.load() >> 5) != seq) return;
      if (n == nullptr || n == t) {
        internal::Yield();
        continue;
      }
      break;
    }
    for (;;) {
      uint64_t b = resize_ctl_.load();
      if ((b >> 5) != seq || static_cast<int>(b & internal::kHelpersMask) >= internal::MaxResizeHelpers()) break;
      if (resize_ctl_.compare_exchange_weak(b, b + 1)) {
        Transfer(t, n);
        resize_ctl_.fetch_sub(1);
        break;
      }
    }
    WaitForResize();
  }

  void WaitForResize() {
    std::unique_lock lk(resize_mu_);
    resize_cond_.wait(lk, [&] { return (resize_ctl_.load() & internal::kResizeBit) == 0; });
  }

  void Transfer(Table* old, Table* nt) {
    const int64_t limit = std::min(old->len, nt->len);
    const int64_t chunk = std::max<int64_t>((old->len >> 3) / internal::MaxResizeHelpers(), 64);
    for (;;) {
      int64_t end = resize_idx_.fetch_add(chunk) + chunk;
      int64_t start = std::max<int64_t>(end - chunk, 0);
      if (start >= limit) return;
      end = std::min(end, limit);
      int64_t copied = 0;
      for (int64_t j = start; j < end; j++) {
        for (int64_t k = j; k < old->len; k += limit) copied += TransferBucket(&old->buckets[k], nt);
      }
      AddSize(nt, start, copied);
    }
  }

  // Copies one old chain into the new table; the old chain stays intact for readers.
  static int64_t TransferBucket(Bucket* root, Table* nt) {
    int64_t n = 0;
    root->mu.lock();
    for (Bucket* b = root; b != nullptr; b = b->next.load()) {
      for (auto& slot : b->entries) {
        Entry* e = slot.load();
        if (e == nullptr) continue;
        uint64_t h = Hash(nt->seed, e->key);
        AppendToBucket(internal::H2(h), e, &nt->buckets[internal::H1(h) & (nt->len - 1)]);
        n++;
      }
    }
    root->mu.unlock();
    return n;
  }

  // Each new bucket has exactly one writer during a transfer, and the table is published
  // only afterwards, so relaxed stores suffice.
  static void AppendToBucket(uint8_t h2, Entry* e, Bucket* b) {
    for (;;) {
      for (int i = 0; i < internal::kEntriesPerBucket; i++) {
        if (b->entries[i].load(std::memory_order_relaxed) == nullptr) {
          b->tags.store(internal::SetByte(b->tags.load(std::memory_order_relaxed), h2, i), std::memory_order_relaxed);
          b->entries[i].store(e, std::memory_order_relaxed);
          return;
        }
      }
      Bucket* next = b->next.load(std::memory_order_relaxed);
      if (next == nullptr) {
        Bucket* nb = new Bucket;
        nb->tags.store(h2, std::memory_order_relaxed);
        nb->entries[0].store(e, std::memory_order_relaxed);
        b->next.store(nb, std::memory_order_relaxed);
        return;
      }
      b = next;
    }
  }

  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> next_table_{nullptr};
  std::atomic<uint64_t> resize_ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  std::atomic<int64_t> resize_idx_{0};
  int64_t min_table_len_ = internal::kMinTableLen;
  bool grow_only_ = false;
};

}  // namespace engine::common::xsync
