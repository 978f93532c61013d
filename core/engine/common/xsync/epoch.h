#pragma once
// Deferred reclamation for records that lock-free readers may still hold.
//
// The scheme is epoch based. A process-wide epoch counter starts at 1. Every thread owns
// one record whose `epoch` slot is 0 while the thread is outside all critical sections
// and holds the epoch it read on entry while it is inside one (`Guard`; nesting only
// counts). A record that has been unlinked from every shared structure is retired into
// its thread's limbo list, stamped with the epoch read after the unlink. The counter may
// step from E to E+1 only when every slot is 0 or E; so a reader that could still reach a
// record retired at R keeps the counter below R+2, and a record is freed once the counter
// has reached its stamp + 2.
//
// All slot, epoch and published-pointer accesses are sequentially consistent, which is
// what the argument above needs: a reader's slot store precedes its pointer loads in the
// single order, and an unlink precedes the stamp read. On x86 the only cost on the read
// side is the slot store of the outermost entry.
//
// Records are never allocated on the read path: threads take a record from a fixed array
// (a linked overflow chunk is added only past that many live threads), a limbo list is
// threaded through the retired records themselves, and a thread that exits hands its
// limbo to a shared orphan list that later collections drain.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace engine::common::xsync::epoch {

// Base of every record that can be retired; the fields belong to the reclaimer.
struct Retired {
  Retired* retired_next = nullptr;
  uint64_t retired_epoch = 0;
  void (*retired_free)(Retired*) = nullptr;
};

struct alignas(64) ThreadRecord {
  std::atomic<uint64_t> epoch{0};  // 0 = quiescent
  std::atomic<bool> in_use{false};
  // Owner-thread only below.
  uint32_t depth = 0;
  Retired* limbo_head = nullptr;
  Retired* limbo_tail = nullptr;
  size_t limbo_count = 0;
  size_t collect_at = 0;
  bool collecting = false;
  ThreadRecord* overflow_next = nullptr;
};

inline constinit std::atomic<uint64_t> g_epoch{1};
inline constinit thread_local ThreadRecord* t_record = nullptr;

ThreadRecord* RegisterThread();
void Collect(ThreadRecord* r);

inline constexpr size_t kCollectEvery = 64;

inline void Enter() {
  ThreadRecord* r = t_record;
  if (r == nullptr) r = RegisterThread();
  if (r->depth++ == 0) r->epoch.store(g_epoch.load());
}

inline void Leave() {
  ThreadRecord* r = t_record;
  if (--r->depth == 0) {
    r->epoch.store(0, std::memory_order_release);
    if (r->limbo_count >= r->collect_at) Collect(r);
  }
}

// Hands an unlinked record to the reclaimer; `free` runs once no reader can reach it.
void Retire(Retired* p, void (*free)(Retired*));

// Frees everything that is safe to free now, advancing the epoch as far as the active
// readers allow. For tests and shutdown paths; never needed for correctness.
void Drain();

// Number of retired records not yet freed, in this thread's limbo and the orphan list.
size_t PendingForTesting();

class Guard {
 public:
  Guard() { Enter(); }
  ~Guard() { Leave(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

}  // namespace engine::common::xsync::epoch
