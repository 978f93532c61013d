// Load throughput of the concurrent map under 8 readers and 1 writer against
// std::unordered_map behind std::shared_mutex, and the LRU cache's Get hit cost.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/foundations/bench.h"
#include "core/engine/common/lru/lru.h"
#include "core/engine/common/xsync/map.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaders = 8;
constexpr uint64_t kKeys = 50000;
constexpr auto kRunTime = std::chrono::milliseconds(1500);

// f must hold exactly one conversion for a double, such as %.0f. Text beyond 127 characters is cut
// off.
std::string Fmt(const char* f, double v) {
  char buf[128];
  std::snprintf(buf, sizeof(buf), f, v);
  return buf;
}

// Every seed gives the same 50,000 distinct keys in another order, so what one call stores, a
// thread shuffling with another seed will look up.
std::vector<uint64_t> Shuffled(uint64_t seed) {
  std::vector<uint64_t> keys(kKeys);
  for (uint64_t i = 0; i < kKeys; i++) keys[i] = i * 2654435761ULL;
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
  return keys;
}

// Runs kReaders readers and one writer for kRunTime; returns loads per second.
template <class Load, class Store>
double Measure(Load load, Store store) {
  // Threads build their key order first and then spin on start, so they set out together once it
  // turns true.
  std::atomic<bool> start{false}, stop{false};
  std::atomic<uint64_t> total{0}, sink{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < kReaders; r++) {
    ts.emplace_back([&, r] {
      auto keys = Shuffled(r + 1);
      while (!start.load()) std::this_thread::yield();
      uint64_t n = 0, acc = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // stop is checked once per 1,024 loads, which keeps the check out of the measured cost.
        // The index wraps: with n = 49,152, i = 848 is back at keys[0].
        for (int i = 0; i < 1024; i++) acc += load(keys[(n + i) % kKeys]);
        n += 1024;
      }
      // Counts stay local until the end, so readers don't contend for a shared counter while they
      // are timed.
      total += n;
      sink += acc;
    });
  }
  ts.emplace_back([&] {
    auto keys = Shuffled(99);
    while (!start.load()) std::this_thread::yield();
    uint64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      store(keys[i % kKeys], i);
      i++;
    }
  });
  // The time runs until after the joins, so batches finished after stop are counted along with the
  // time they took.
  auto t0 = Clock::now();
  start = true;
  std::this_thread::sleep_for(kRunTime);
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Using the sum gives the loads a visible effect, so the compiler can't drop them.
  if (sink.load() == 42) std::printf(" ");
  return static_cast<double>(total.load()) / secs;
}

void MapSection(bench::Report& report) {
  engine::common::xsync::Map<uint64_t, uint64_t> m;
  // The map holds every key before the threads start, so the writer only replaces values and the
  // map doesn't grow during the run.
  for (uint64_t k : Shuffled(0)) m.Store(k, k);
  double xs = Measure([&](uint64_t k) { return m.Load(k).first; }, [&](uint64_t k, uint64_t v) { m.Store(k, v); });

  std::unordered_map<uint64_t, uint64_t> um;
  std::shared_mutex mu;
  for (uint64_t k : Shuffled(0)) um[k] = k;
  double sm = Measure(
      [&](uint64_t k) {
        std::shared_lock lk(mu);
        auto it = um.find(k);
        // The value is copied into the result before lk releases the lock, so the writer can't
        // change it halfway through the read.
        return it == um.end() ? 0 : it->second;
      },
      [&](uint64_t k, uint64_t v) {
        std::unique_lock lk(mu);
        um[k] = v;
      });

  report.Figure(Fmt("map_load_xsync_per_s: %.0f", xs));
  report.Figure(Fmt("map_load_shared_mutex_per_s: %.0f", sm));
  // Above 1 the concurrent map is the faster one.
  report.Ratio("map_load_vs_shared_mutex", xs / sm);
}

void LruSection(bench::Report& report) {
  constexpr int kEntries = 4096;
  auto run = [&](auto& cache, const char* label) {
    std::vector<std::string> keys;
    for (int i = 0; i < kEntries; i++) keys.push_back("example" + std::to_string(i) + ".com.:1:1");
    // Each value is 1, so the sum of the Gets below equals the number of hits.
    for (const auto& k : keys) cache.Set(k, 1);
    std::vector<int> order(kEntries);
    for (int i = 0; i < kEntries; i++) order[i] = i;
    // The fixed seed gives both caches the same access order.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    constexpr int kRounds = 500;
    uint64_t acc = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; r++) {
      for (int i : order) acc += cache.Get(keys[i]).first;
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (kRounds * kEntries);
    // 500 rounds over 4,096 keys must add up to 2,048,000; a smaller sum means entries were
    // missing and the figure isn't a pure hit cost.
    if (acc != static_cast<uint64_t>(kRounds) * kEntries) std::printf("unexpected misses\n");
    report.Figure(Fmt(label, ns));
  };
  engine::common::lru::LruCache<std::string, int> plain(engine::common::lru::WithSize(kEntries));
  run(plain, "lru_get_hit_ns: %.1f");
  engine::common::lru::LruCache<std::string, int> aged(engine::common::lru::WithSize(kEntries),
                                                       engine::common::lru::WithAge(600),
                                                       engine::common::lru::WithUpdateAgeOnGet());
  run(aged, "lru_get_hit_with_age_ns: %.1f");
}

const bool kRegistered = bench::RegisterSection("containers", [](bench::Report& r) {
  LruSection(r);
  MapSection(r);
});

}  // namespace
