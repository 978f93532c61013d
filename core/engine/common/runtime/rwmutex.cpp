/*
 * Grants the lock at once when the counters allow it, and otherwise parks the task on one of two
 * queues. The releasing side updates readers_ and writer_ before it wakes a waiter, so the woken
 * task builds its Guard without touching them. The counters are plain fields, so calls belong on
 * the loop.
 */
#include "core/engine/common/runtime/rwmutex.h"

namespace engine {

awaitable<Result<AsyncRWMutex::Guard>> AsyncRWMutex::Lock(Context ctx) {
  ZUP_ASSERT_ON_LOOP();
  if (!writer_ && readers_ == 0 && writersWaiting_ == 0) {
    writer_ = true;
    co_return Guard(this, true);
  }
  writersWaiting_++;
  auto r = co_await writeQ_.Wait(ctx);
  if (!r) {
    // Not handed over: this writer no longer holds readers back.
    writersWaiting_--;
    // Readers may still be inside, and the parked ones join them: with one in and one parked,
    // readers_ goes from 1 to 2.
    if (!writer_ && writersWaiting_ == 0) admitReaders();
    co_return r.error();
  }
  co_return Guard(this, true);  // the unlocker counted us in
}

awaitable<Result<AsyncRWMutex::Guard>> AsyncRWMutex::RLock(Context ctx) {
  ZUP_ASSERT_ON_LOOP();
  if (!writer_ && writersWaiting_ == 0) {
    readers_++;
    co_return Guard(this, false);
  }
  auto r = co_await readQ_.Wait(ctx);
  if (!r) co_return r.error();
  co_return Guard(this, false);
}

void AsyncRWMutex::admitReaders() {
  // Counted before the wake, because NotifyAll empties the queue and Size() would then give 0.
  readers_ += readQ_.Size();
  readQ_.NotifyAll();
}

void AsyncRWMutex::Unlock() {
  ZUP_ASSERT_ON_LOOP();
  writer_ = false;
  if (!readQ_.Empty()) {
    admitReaders();
  } else if (writersWaiting_ > 0) {
    writersWaiting_--;
    writer_ = true;
    writeQ_.NotifyOne();
  }
}

void AsyncRWMutex::RUnlock() {
  ZUP_ASSERT_ON_LOOP();
  if (--readers_ == 0 && writersWaiting_ > 0) {
    writersWaiting_--;
    writer_ = true;
    writeQ_.NotifyOne();
  }
}

}  // namespace engine
