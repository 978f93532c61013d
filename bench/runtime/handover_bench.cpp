// A hand-over between two tasks on the engine loop: they ping-pong through two WaitQueues,
// each waking the other and parking until woken back, as a stream's reader and its
// connection's read loop do. Prints the time and the heap allocations (counted by a malloc
// hook) per hand-over, for waits with the background context and with a cancelable one, and,
// last, the medians of the rounds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/rounds.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace {

using namespace engine;

constexpr int kWarm = 10000;         // hand-overs before the measurement starts
constexpr int kHandOvers = 2000000;  // measured, per round

struct Figures {
  double ns = 0;
  double allocs = 0;
};

// One hand-over is one NotifyOne and the woken task's resumption; a round trip is two.
Figures Run(Context ctx) {
  Figures f;
  RunUntilComplete([&]() -> awaitable<void> {
    WaitQueue ping, pong;
    WaitGroup done;
    constexpr int kTrips = (kWarm + kHandOvers) / 2;
    done.Add();
    Spawn([](WaitQueue& ping, WaitQueue& pong, WaitGroup& done, Context ctx) -> awaitable<void> {
      for (int i = 0; i < kTrips; i++) {
        if (!co_await ping.Wait(ctx)) break;
        pong.NotifyOne();
      }
      done.Done();
    }(ping, pong, done, ctx));
    co_await Yield();
    SteadyTime start{};
    uint64_t allocs = 0;
    for (int i = 0; i < kTrips; i++) {
      if (i == kWarm / 2) {
        start = SteadyClock::now();
        allocs = g_allocs.load(std::memory_order_relaxed);
      }
      ping.NotifyOne();
      if (!co_await pong.Wait(ctx)) break;
    }
    const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    f.allocs = double(g_allocs.load(std::memory_order_relaxed) - allocs) / kHandOvers;
    f.ns = secs * 1e9 / kHandOvers;
    co_await done.Wait();
  });
  return f;
}

}  // namespace

int main() {
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<double> plain_ns, plain_allocs, ctx_ns, ctx_allocs;
  zup::bench::Alternate([] { return Run(Context()); }, [&] { return Run(ctx); },
                        [&](Figures plain, Figures with_ctx) {
                          plain_ns.push_back(plain.ns);
                          plain_allocs.push_back(plain.allocs);
                          ctx_ns.push_back(with_ctx.ns);
                          ctx_allocs.push_back(with_ctx.allocs);
                          std::printf(
                              "round %zu: background context %.1f ns and %.2f allocations per hand-over, "
                              "cancelable context %.1f ns and %.2f allocations\n",
                              plain_ns.size(), plain.ns, plain.allocs, with_ctx.ns, with_ctx.allocs);
                          std::fflush(stdout);
                        });
  cancel();
  using zup::bench::Median;
  std::printf("waitqueue_handover_ns: %.1f\n", Median(plain_ns));
  std::printf("waitqueue_handover_allocations: %.2f\n", Median(plain_allocs));
  std::printf("waitqueue_handover_ctx_ns: %.1f\n", Median(ctx_ns));
  std::printf("waitqueue_handover_ctx_allocations: %.2f\n", Median(ctx_allocs));
  return 0;
}
