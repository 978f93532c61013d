#include "core/engine/component/slowdown/backoff.h"

#include <cmath>
#include <random>

namespace engine::component::slowdown {
namespace {

// One generator per thread, seeded from the system: safe for concurrent use.
uint64_t Random64() {
  thread_local std::mt19937_64 gen{(static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
  return gen();
}

}  // namespace

engine::Duration Backoff::ForAttempt(double a) const {
  using namespace std::chrono_literals;
  const engine::Duration min = Min > engine::Duration(0) ? Min : engine::Duration(100ms);
  const engine::Duration max = Max > engine::Duration(0) ? Max : engine::Duration(10s);
  if (min >= max) return max;
  const double factor = Factor > 0 ? Factor : 2;
  const double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, a);
  if (Jitter) {
    double r = static_cast<double>(Random64() & ((1ULL << 53) - 1)) * 0x1p-53;
    d = r * (d - minf) + minf;
  }
  // Past the largest double below 2^63 the conversion would overflow.
  if (d > 9223372036854774784.0) return max;
  engine::Duration out(static_cast<int64_t>(d));
  if (out < min) return min;
  if (out > max) return max;
  return out;
}

}  // namespace engine::component::slowdown
