#pragma once
// A reader-writer lock for tasks on the engine loop (not thread-safe, as sync.h's primitives).

#include <utility>

#include "core/engine/common/runtime/sync.h"

namespace engine {

// A reader-writer lock that may be held across co_await. A writer waits for the readers
// inside to leave and, once it waits, keeps new readers out; when a writer leaves, every
// reader that waited enters before the next writer. Ownership passes directly to the woken
// waiters, so a task that arrives meanwhile cannot overtake them.
class AsyncRWMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRWMutex* m, bool write) : m_(m), write_(write) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), write_(o.write_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
        write_ = o.write_;
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (auto* m = std::exchange(m_, nullptr)) write_ ? m->Unlock() : m->RUnlock();
    }
    bool Owns() const { return m_ != nullptr; }

   private:
    AsyncRWMutex* m_ = nullptr;
    bool write_ = false;
  };

  // The context's error when it ends first; the lock is then not held.
  awaitable<Result<Guard>> Lock(Context ctx = {});
  awaitable<Result<Guard>> RLock(Context ctx = {});
  void Unlock();
  void RUnlock();
  size_t Readers() const { return readers_; }
  bool Writing() const { return writer_; }

 private:
  void admitReaders();

  size_t readers_ = 0;
  bool writer_ = false;
  size_t writersWaiting_ = 0;
  WaitQueue readQ_, writeQ_;
};

}  // namespace engine
