#include "core/engine/common/xsync/epoch.h"

#include <mutex>

namespace engine::common::xsync::epoch {
namespace {

constexpr size_t kFixedRecords = 128;

constinit ThreadRecord g_records[kFixedRecords];
constinit std::atomic<size_t> g_records_used{0};  // high-water mark in g_records
constinit std::atomic<ThreadRecord*> g_overflow{nullptr};

constinit std::mutex g_orphan_mu;
constinit Retired* g_orphan_head = nullptr;
constinit Retired* g_orphan_tail = nullptr;
constinit size_t g_orphan_count = 0;

// Releases the thread's record at thread exit and moves its limbo to the orphans.
struct ThreadExit {
  ThreadRecord* rec = nullptr;
  ~ThreadExit() {
    if (rec == nullptr) return;
    if (rec->limbo_head != nullptr) {
      std::lock_guard lk(g_orphan_mu);
      if (g_orphan_tail) {
        g_orphan_tail->retired_next = rec->limbo_head;
      } else {
        g_orphan_head = rec->limbo_head;
      }
      g_orphan_tail = rec->limbo_tail;
      g_orphan_count += rec->limbo_count;
    }
    rec->limbo_head = rec->limbo_tail = nullptr;
    rec->limbo_count = 0;
    rec->collect_at = 0;
    rec->collecting = false;
    rec->depth = 0;
    rec->epoch.store(0);
    rec->in_use.store(false, std::memory_order_release);
    t_record = nullptr;
  }
};
thread_local ThreadExit t_exit;

bool Claim(ThreadRecord& r) {
  bool expected = false;
  return !r.in_use.load(std::memory_order_relaxed) &&
         r.in_use.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

template <class F>
void ForEachRecord(F&& f) {
  size_t used = g_records_used.load();
  for (size_t i = 0; i < used && i < kFixedRecords; i++) {
    if (!f(g_records[i])) return;
  }
  for (ThreadRecord* r = g_overflow.load(); r != nullptr; r = r->overflow_next) {
    if (!f(*r)) return;
  }
}

// One step of the global epoch when every active reader has seen the current one.
void TryAdvance() {
  uint64_t cur = g_epoch.load();
  bool ok = true;
  ForEachRecord([&](ThreadRecord& r) {
    uint64_t v = r.epoch.load();
    if (v != 0 && v != cur) ok = false;
    return ok;
  });
  if (ok) g_epoch.compare_exchange_strong(cur, cur + 1);
}

// Frees the safe prefix of a list in retire order. Each record is unlinked before it is
// freed, because freeing runs a value's destructor, which may retire records itself.
void FreeSafe(Retired*& head, Retired*& tail, size_t& count, uint64_t now) {
  while (head != nullptr && head->retired_epoch + 2 <= now) {
    Retired* p = head;
    head = p->retired_next;
    if (head == nullptr) tail = nullptr;
    count--;
    p->retired_free(p);
  }
}

void CollectOrphans(uint64_t now) {
  std::unique_lock lk(g_orphan_mu, std::try_to_lock);
  if (!lk.owns_lock() || g_orphan_head == nullptr) return;
  FreeSafe(g_orphan_head, g_orphan_tail, g_orphan_count, now);
}

}  // namespace

ThreadRecord* RegisterThread() {
  ThreadRecord* rec = nullptr;
  for (size_t i = 0; i < kFixedRecords && rec == nullptr; i++) {
    if (Claim(g_records[i])) {
      rec = &g_records[i];
      size_t used = g_records_used.load();
      while (used < i + 1 && !g_records_used.compare_exchange_weak(used, i + 1)) {
      }
    }
  }
  for (ThreadRecord* r = g_overflow.load(); rec == nullptr && r != nullptr; r = r->overflow_next) {
    if (Claim(*r)) rec = r;
  }
  if (rec == nullptr) {
    // Records are never freed: scanners walk the chain without locks.
    rec = new ThreadRecord;
    rec->in_use.store(true);
    ThreadRecord* head = g_overflow.load();
    do {
      rec->overflow_next = head;
    } while (!g_overflow.compare_exchange_weak(head, rec));
  }
  rec->depth = 0;
  rec->collect_at = kCollectEvery;
  t_record = rec;
  t_exit.rec = rec;
  return rec;
}

void Retire(Retired* p, void (*free)(Retired*)) {
  ThreadRecord* r = t_record;
  if (r == nullptr) r = RegisterThread();
  p->retired_free = free;
  p->retired_next = nullptr;
  p->retired_epoch = g_epoch.load();
  if (r->limbo_tail) {
    r->limbo_tail->retired_next = p;
  } else {
    r->limbo_head = p;
  }
  r->limbo_tail = p;
  r->limbo_count++;
  if (r->depth == 0 && r->limbo_count >= r->collect_at) Collect(r);
}

void Collect(ThreadRecord* r) {
  // A destructor run by a free may use a map again; its own collection waits for ours.
  if (r->collecting) return;
  r->collecting = true;
  TryAdvance();
  uint64_t now = g_epoch.load();
  FreeSafe(r->limbo_head, r->limbo_tail, r->limbo_count, now);
  // What is still waiting will need at least one more step; look again after another
  // batch instead of scanning all records on every operation.
  r->collect_at = r->limbo_count + kCollectEvery;
  CollectOrphans(now);
  r->collecting = false;
}

void Drain() {
  ThreadRecord* r = t_record;
  if (r == nullptr) r = RegisterThread();
  if (r->depth != 0 || r->collecting) return;
  r->collecting = true;
  for (int i = 0; i < 3; i++) TryAdvance();
  uint64_t now = g_epoch.load();
  FreeSafe(r->limbo_head, r->limbo_tail, r->limbo_count, now);
  r->collect_at = r->limbo_count + kCollectEvery;
  {
    std::lock_guard lk(g_orphan_mu);
    FreeSafe(g_orphan_head, g_orphan_tail, g_orphan_count, now);
  }
  r->collecting = false;
}

size_t PendingForTesting() {
  size_t n = t_record ? t_record->limbo_count : 0;
  std::lock_guard lk(g_orphan_mu);
  return n + g_orphan_count;
}

}  // namespace engine::common::xsync::epoch
