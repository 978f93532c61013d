#pragma once
// The round structure of the benchmarks that report a ratio: both sides are measured in
// alternating rounds (ZUP_BENCH_ROUNDS, five by default), each round's figures are printed
// as "round N: ...: ratio", and the median of the rounds' ratios is printed last as
// "key: median", so a figure can be checked on another machine and a round that another
// program on a shared machine slowed down weighs on one round only.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zup::bench {

inline int RoundCount() {
  const char* v = std::getenv("ZUP_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 5;
  return n > 0 ? n : 5;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Measures two sides in RoundCount() rounds; the side that goes first alternates, so a drift
// of the machine's load weighs on both. Each round's two measurements go to round(a, b).
template <class A, class B, class Round>
void Alternate(A&& measure_a, B&& measure_b, Round&& round) {
  const int n = RoundCount();
  for (int i = 0; i < n; i++) {
    if (i % 2 == 0) {
      auto a = measure_a();
      auto b = measure_b();
      round(a, b);
    } else {
      auto b = measure_b();
      auto a = measure_a();
      round(a, b);
    }
  }
}

class RatioRounds {
 public:
  explicit RatioRounds(std::string key, int precision = 2) : key_(std::move(key)), precision_(precision) {}

  // Keeps a round's ratio and prints the round: "round N: <detail>: <key> <ratio>".
  __attribute__((format(printf, 3, 4))) void Add(double ratio, const char* detail, ...) {
    char text[512];
    va_list ap;
    va_start(ap, detail);
    std::vsnprintf(text, sizeof text, detail, ap);
    va_end(ap);
    ratios_.push_back(ratio);
    std::printf("round %zu: %s: %s %.*f\n", ratios_.size(), text, key_.c_str(), precision_ + 1, ratio);
    std::fflush(stdout);
  }

  double Median() const { return zup::bench::Median(ratios_); }
  const std::vector<double>& Ratios() const { return ratios_; }

  // The last line: "key: median".
  void PrintMedian() const {
    std::printf("%s: %.*f\n", key_.c_str(), precision_, Median());
    std::fflush(stdout);
  }

 private:
  std::string key_;
  int precision_;
  std::vector<double> ratios_;
};

}  // namespace zup::bench
