// The cost of one log call: below the threshold with nobody listening (the common case of
// debug lines), and with one subscriber that receives every event.

#include <chrono>
#include <cstdio>

#include "bench/foundations/bench.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double NsPerCall(int n, F f) {
  auto start = Clock::now();
  for (int i = 0; i < n; i++) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

void Run(bench::Report& r) {
  namespace log = engine::log;
  constexpr int kCalls = 2'000'000;
  log::SetLevel(log::LogLevel::kInfo);
  double below = NsPerCall(kCalls, [](int i) { log::Debugln("[TCP] %s --> %s match %d", "1.2.3.4:5", "example.com:443", i); });
  r.Figure("log call below the threshold, no subscriber: " + std::to_string(below) + " ns");

  // Console off, so the figure is the formatting and the hand-over to the subscriber.
  log::SetLevel(log::LogLevel::kSilent);
  auto sub = *log::Subscribe();
  uint64_t received = 0;
  double one = NsPerCall(kCalls, [&](int i) {
    log::Infoln("[TCP] %s --> %s match %d", "1.2.3.4:5", "example.com:443", i);
    if (i % 100 == 99) {
      while (sub->TryReceive()) received++;
    }
  });
  while (sub->TryReceive()) received++;
  r.Figure("log call with one subscriber (draining): " + std::to_string(one) + " ns, received " +
           std::to_string(received) + " of " + std::to_string(kCalls));
  double below_sub = NsPerCall(kCalls, [&](int i) {
    log::Debugln("[TCP] %s --> %s match %d", "1.2.3.4:5", "example.com:443", i);
    if (i % 100 == 99) {
      while (sub->TryReceive()) {
      }
    }
  });
  r.Figure("log call below the threshold with one subscriber: " + std::to_string(below_sub) + " ns");
  log::UnSubscribe(sub);
  log::SetLevel(log::LogLevel::kInfo);
  r.Ratio("log_below_threshold_ns", below);
  r.Ratio("log_one_subscriber_ns", one);
}

const bool registered = bench::RegisterSection("log", Run);

}  // namespace
