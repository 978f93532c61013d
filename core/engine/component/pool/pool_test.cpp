/*
 * Exercises the pool with integers as pooled objects and a hand-moved clock, so age limits are
 * tested without waiting. Factory products start at 1000 and items put in by hand are small, so a
 * value shows where it came from.
 */
#include "core/engine/component/pool/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::component::pool {
namespace {

// The callbacks capture this, so a Harness must stay in place and outlive its pool, whose
// destructor still calls evict. Declaring h before p ensures that.
struct Harness {
  int64_t now = 100000;
  int made = 0;
  std::vector<int> evicted;
  Error factory_err;

  std::shared_ptr<Pool<int>> Make(int64_t age) {
    return New<int>(
        [this](Context) -> awaitable<Result<int>> {
          if (factory_err) co_return factory_err;
          co_return 1000 + made++;
        },
        WithAge(age), WithSize(10), WithClock([this] { return now; }),
        WithEvict<int>([this](int v) { evicted.push_back(v); }));
  }
};

TEST(Pool, AgeLimitInMilliseconds) {
  RunUntilComplete([]() -> awaitable<void> {
    Harness h;
    auto p = h.Make(15000);
    p->Put(1);  // idle 15001 ms at the next Get
    h.now += 1;
    p->Put(2);  // idle exactly 15000 ms
    h.now += 15000;
    // The clock reads 115001. Item 1, put at 100000, is 15001 ms old and evicted; item 2, put at
    // 100001, is exactly 15000 and passes, since only a greater age expires.
    auto r = co_await p->Get();
    EXPECT_EQ(*r, 2);
    EXPECT_EQ(h.evicted, std::vector<int>{1});
    auto fresh = co_await p->Get();  // empty: the factory makes one
    EXPECT_EQ(*fresh, 1000);
  });
}

TEST(Pool, NoAgeLimitAndSizeBound) {
  RunUntilComplete([]() -> awaitable<void> {
    Harness h;
    auto p = h.Make(0);
    for (int i = 0; i < 11; i++) p->Put(i);
    EXPECT_EQ(h.evicted, std::vector<int>{10});  // the 11th does not fit
    h.now += 1000000000;
    EXPECT_EQ(*(co_await p->Get()), 0);  // any age is fine
    EXPECT_EQ(p->IdleForTesting(), 9u);
  });
}

TEST(Pool, FactoryErrorPassesThrough) {
  RunUntilComplete([]() -> awaitable<void> {
    Harness h;
    h.factory_err = NewError("dial tcp: connection refused");
    auto p = h.Make(0);
    auto [ctx, cancel] = WithCancel(Context{});
    auto r = co_await p->GetContext(ctx);
    EXPECT_EQ(r.error(), h.factory_err);
  });
}

TEST(Pool, ReleaseEvictsIdleObjects) {
  Harness h;
  {
    auto p = h.Make(0);
    p->Put(7);
    p->Put(8);
  }
  // Leaving the block drops the last owner, and the destructor evicts from the front, oldest
  // first.
  EXPECT_EQ(h.evicted, (std::vector<int>{7, 8}));
}

}  // namespace
}  // namespace engine::component::pool
