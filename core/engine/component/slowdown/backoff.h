#pragma once
// Backoff: the delay of the n-th attempt, growing from Min by Factor up to Max, optionally
// drawn at random between Min and that value. The attempt counter is atomic, so a shared
// value needs no lock; settings are written before the value is shared.

#include <atomic>
#include <cstdint>

#include "core/engine/common/errors/gofmt.h"

namespace engine::component::slowdown {

struct Backoff {
  std::atomic<uint64_t> attempt{0};
  double Factor = 0;            // 0 or less: 2
  bool Jitter = false;
  engine::Duration Min{0};      // 0 or less: 100 ms
  engine::Duration Max{0};      // 0 or less: 10 s

  // The delay of attempt a; the counter is not touched.
  engine::Duration ForAttempt(double a) const;
  // The delay of the current attempt; the counter goes up by one.
  engine::Duration Duration() { return ForAttempt(static_cast<double>(attempt.fetch_add(1))); }
  double Attempt() const { return static_cast<double>(attempt.load()); }
  void AddAttempt() { attempt.fetch_add(1); }
  void Reset() { attempt.store(0); }
};

}  // namespace engine::component::slowdown
