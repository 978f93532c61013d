#include "core/engine/common/utils/callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace engine::common::utils {
namespace {

// Lets queued tasks run until the condition holds; fails after a bounded number of turns.
awaitable<bool> TurnUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); i++) co_await Yield();
  co_return cond();
}

TEST(Callback, EmitRunsEachCallbackInItsOwnTask) {
  RunUntilComplete([]() -> awaitable<void> {
    Callback<int> cb;
    std::vector<int> got;
    cb.Emit(0);  // nobody registered: nothing happens
    auto c1 = cb.Register([&](int v) { got.push_back(v); });
    auto c2 = cb.Register([&](int v) {
      got.push_back(v * 10);
      // A callback may register and close freely: it runs outside the list's lock.
      auto extra = cb.Register([](int) {});
      EXPECT_TRUE(extra->Close().has_value());
    });
    cb.Emit(1);
    EXPECT_TRUE(got.empty());  // Emit returns without running anything
    EXPECT_TRUE(co_await TurnUntil([&] { return got.size() == 2; }));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 10}));

    EXPECT_TRUE(c1->Close().has_value());
    EXPECT_TRUE(c1->Close().has_value());  // the second close does nothing
    got.clear();
    cb.Emit(2);
    EXPECT_TRUE(co_await TurnUntil([&] { return got.size() == 1; }));
    EXPECT_EQ(got, (std::vector<int>{20}));
  });
}

TEST(Callback, CloserOutlivesTheList) {
  std::shared_ptr<Callback<int>::Closer> closer;
  {
    Callback<int> cb;
    closer = cb.Register([](int) {});
  }
  EXPECT_TRUE(closer->Close().has_value());
}

}  // namespace
}  // namespace engine::common::utils
