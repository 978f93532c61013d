#pragma once
// Alternating rounds (bench/rounds.h) for sides measured by coroutines on the engine loop.

#include "bench/rounds.h"
#include "core/engine/common/runtime/loop.h"

namespace zup::bench {

// Measures two sides in RoundCount() rounds, the side that goes first alternating; each
// round's two measurements go to round(a, b), which returns false to end the rounds there (a
// side failed). True when every round ran. The sides and the round are the caller's and
// outlive the wait.
template <class A, class B, class Round>
engine::awaitable<bool> AlternateAsync(A& measure_a, B& measure_b, Round& round) {
  const int n = RoundCount();
  for (int i = 0; i < n; i++) {
    bool go_on;
    if (i % 2 == 0) {
      auto a = co_await measure_a();
      auto b = co_await measure_b();
      go_on = round(a, b);
    } else {
      auto b = co_await measure_b();
      auto a = co_await measure_a();
      go_on = round(a, b);
    }
    if (!go_on) co_return false;
  }
  co_return true;
}

}  // namespace zup::bench
