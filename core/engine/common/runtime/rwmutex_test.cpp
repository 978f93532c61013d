// The asynchronous reader-writer lock: readers together, writers alone, a waiting writer
// keeping new readers out, the readers that waited entering before the next writer, and
// waits that end with their context.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/rwmutex.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// Tasks that take the lock, note when they hold it, and let go when the test says so.
struct Script {
  AsyncRWMutex mu;
  std::vector<std::string> entered;
  std::map<std::string, std::unique_ptr<WaitQueue>> release;
  // Remembers a release, so one that comes before the task holds the lock is not lost: the task
  // checks this flag before it waits.
  std::map<std::string, bool> released;

  // Each name is used once per Script, as it keys both maps. The task keeps a raw Script pointer,
  // so a test must release the task and settle before the Script goes away.
  void Start(std::string name, bool write, Context ctx = {}) {
    release[name] = std::make_unique<WaitQueue>();
    // Everything the task needs is passed as a parameter, which the coroutine frame keeps;
    // captures would die with the temporary lambda while the task is still suspended.
    Spawn([](Script* s, std::string name, bool write, Context ctx) -> awaitable<void> {
      Result<AsyncRWMutex::Guard> g = NewError("not taken");
      if (write) {
        g = co_await s->mu.Lock(ctx);
      } else {
        g = co_await s->mu.RLock(ctx);
      }
      if (!g) {
        s->entered.push_back(name + " gave up");
        co_return;
      }
      // The guard lives in the coroutine frame, so the lock is held through the loop below and
      // given back when the task returns.
      s->entered.push_back(name);
      while (!s->released[name]) (void)co_await s->release[name]->Wait();
    }(this, std::move(name), write, std::move(ctx)));
  }
  void Release(const std::string& name) {
    released[name] = true;
    release[name]->NotifyAll();
  }
};

// A hand-over takes several turns of the loop: the released task resumes, its guard unlocks, and
// the next owner is posted and then records its name. Twenty yields leave room for that chain.
awaitable<void> Settle() {
  for (int i = 0; i < 20; i++) co_await Yield();
}

TEST(AsyncRWMutex, ReadersShareWritersWait) {
  Script s;
  RunUntilComplete([&]() -> awaitable<void> {
    s.Start("r1", false);
    s.Start("r2", false);
    co_await Settle();
    EXPECT_EQ(s.entered, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(s.mu.Readers(), 2u);
    s.Start("w1", true);
    co_await Settle();
    EXPECT_EQ(s.entered.size(), 2u) << "the writer waits for both readers";
    s.Start("r3", false);
    co_await Settle();
    EXPECT_EQ(s.entered.size(), 2u) << "a waiting writer keeps new readers out";
    // Takes readers_ from 2 to 1, which is not enough to let w1 in.
    s.Release("r1");
    co_await Settle();
    EXPECT_EQ(s.entered.size(), 2u);
    // The last reader out takes readers_ to 0, and its RUnlock sets writer_ for w1 before w1 runs.
    s.Release("r2");
    co_await Settle();
    EXPECT_EQ(s.entered, (std::vector<std::string>{"r1", "r2", "w1"}));
    EXPECT_TRUE(s.mu.Writing());
    s.Release("w1");
    co_await Settle();
    EXPECT_EQ(s.entered.back(), "r3");
    s.Release("r3");
    co_await Settle();
    EXPECT_EQ(s.mu.Readers(), 0u);
    EXPECT_FALSE(s.mu.Writing());
  });
}

TEST(AsyncRWMutex, WaitingReadersEnterBeforeTheNextWriter) {
  Script s;
  RunUntilComplete([&]() -> awaitable<void> {
    s.Start("w1", true);
    co_await Settle();
    s.Start("r1", false);
    // w2 asks before r2 but enters after it, since readers and writers wait in separate queues and
    // Unlock looks at the readers first.
    s.Start("w2", true);
    s.Start("r2", false);
    co_await Settle();
    EXPECT_EQ(s.entered, (std::vector<std::string>{"w1"}));
    s.Release("w1");
    co_await Settle();
    EXPECT_EQ(s.entered, (std::vector<std::string>{"w1", "r1", "r2"}));
    // A reader that comes now waits behind w2, and a writer cannot overtake w2 either.
    s.Start("r3", false);
    s.Start("w3", true);
    // No settling is needed before these releases: r3 is kept out by w2's count in writersWaiting_
    // while the readers are inside, and by writer_ once w2 holds the lock.
    s.Release("r1");
    s.Release("r2");
    co_await Settle();
    EXPECT_EQ(s.entered, (std::vector<std::string>{"w1", "r1", "r2", "w2"}));
    // r3 and w3 are both parked now, so this shows the turn going back to the readers.
    s.Release("w2");
    co_await Settle();
    EXPECT_EQ(s.entered, (std::vector<std::string>{"w1", "r1", "r2", "w2", "r3"}));
    s.Release("r3");
    co_await Settle();
    EXPECT_EQ(s.entered.back(), "w3");
    s.Release("w3");
    co_await Settle();
  });
}

TEST(AsyncRWMutex, AbandonedWaitsLetOthersIn) {
  Script s;
  RunUntilComplete([&]() -> awaitable<void> {
    s.Start("r1", false);
    co_await Settle();
    auto [ctx, cancel] = WithCancel(Context{});
    s.Start("w1", true, ctx);
    co_await Settle();
    s.Start("r2", false);
    co_await Settle();
    EXPECT_EQ(s.entered, (std::vector<std::string>{"r1"}));
    // Ends w1's wait while r1 still holds the lock. writersWaiting_ drops from 1 to 0, and w1's
    // failing Lock call itself admits r2 beside r1.
    cancel();
    co_await Settle();
    EXPECT_EQ(s.entered, (std::vector<std::string>{"r1", "w1 gave up", "r2"}))
        << "the reader held back by the writer enters once it gives up";
    s.Release("r1");
    s.Release("r2");
    co_await Settle();
    EXPECT_EQ(s.mu.Readers(), 0u);
    // A free lock is taken at once, and a guard gives it back.
    {
      auto w = co_await s.mu.Lock();
      EXPECT_TRUE(w && w->Owns());
      EXPECT_TRUE(s.mu.Writing());
    }
    EXPECT_FALSE(s.mu.Writing());
    auto [expired, stop] = WithTimeout(Context{}, 1ms);
    auto w = co_await s.mu.Lock();
    // The writer's guard stays alive in this frame, so only the deadline can end this wait. A
    // failed RLock has not changed readers_, so there is nothing to undo.
    auto r = co_await s.mu.RLock(expired);
    EXPECT_FALSE(r) << "a reader cannot enter under a writer";
    stop();
  });
}

}  // namespace
}  // namespace engine
