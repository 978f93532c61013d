/*
 * Checks that a guarded function runs once until its guard is reset, also under concurrent calls,
 * and that the wrappers keep a value or a failure.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/engine/common/once/once.h"

namespace engine::common::once {
namespace {

TEST(Once, ResetAndDone) {
  Once o;
  int runs = 0;
  EXPECT_FALSE(Done(o));
  Reset(o);  // never ran: still not run
  EXPECT_FALSE(Done(o));
  o.Do([&] { runs++; });
  o.Do([&] { runs++; });
  EXPECT_TRUE(Done(o));
  EXPECT_EQ(runs, 1);
  Reset(o);
  EXPECT_FALSE(Done(o));
  o.Do([&] { runs++; });
  EXPECT_EQ(runs, 2);

  // Concurrent callers share one run.
  Once c;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  // Threads arriving during the run block on the guard's mutex, then find it marked done and
  // return without counting.
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { c.Do([&] { n++; }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(n.load(), 1);
}

TEST(Once, FuncAndValue) {
  int runs = 0;
  auto f = OnceFunc([&] { runs++; });
  f();
  f();
  EXPECT_EQ(runs, 1);

  int computed = 0;
  // A second run would yield 20, so a repeated 10 proves the value was kept.
  auto v = OnceValue([&] { return ++computed * 10; });
  EXPECT_EQ(v(), 10);
  EXPECT_EQ(v(), 10);
  EXPECT_EQ(computed, 1);

  int tries = 0;
  auto bad = OnceValue([&]() -> int {
    tries++;
    throw std::runtime_error("load failed");
  });
  for (int i = 0; i < 2; i++) {
    try {
      // The second call rethrows the stored exception without running the function again.
      bad();
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "load failed");
    }
  }
  EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace engine::common::once
