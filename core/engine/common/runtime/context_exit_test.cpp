// Cancel functions that run in static destructors, after the error constants of the engine
// are gone (objects that outlive them, such as a proxy group kept in a process-wide table,
// cancel their contexts when they are destroyed at exit).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/context.h"

namespace engine {
namespace {

// Made before the error constants (this program's own objects are initialised first), so
// destroyed after them.
struct CancelledAtExit {
  std::vector<std::pair<Context, CancelFunc>> held;
  ~CancelledAtExit() {
    for (auto& [ctx, cancel] : held) {
      cancel();
      if (!ctx.Err() || ctx.Err().Message() != "context canceled") {
        std::fprintf(stderr, "a context cancelled at exit did not end as cancelled\n");
        std::_Exit(1);
      }
    }
  }
} cancelled_at_exit;

TEST(ContextAtExit, CancelFunctionsKeepTheirErrorPastTheConstants) {
  cancelled_at_exit.held.push_back(WithCancel(Context::Background()));
  // Cancelled now, they end as cancelled too.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
}

}  // namespace
}  // namespace engine
