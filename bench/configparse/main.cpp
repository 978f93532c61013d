// Configuration parse figures: the generated large profile (3,000 proxies, three providers,
// 60 groups, 30,000 rules, ten sub-rule lists, 1,000 hosts, DNS policies) through Parse, and
// yaml-cpp's YAML::Load of the same bytes as the floor, both timed in this run (best of
// several rounds); the heap bytes the parsed configuration holds per configured proxy, and
// the bytes one more proxy and one more rule add to the configuration the apply installs
// (bytes_per_proxy, bytes_per_rule: the held heap of profiles with 1,000 more proxies and
// 10,000 more rules against the base one), so a change that inflates either shows.

#include <malloc.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/config/config.h"
#include "core/engine/config/largeprofile/largeprofile.h"
#include "core/engine/log/log.h"

using namespace engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

size_t HeapInUse() {
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

Result<config::Config> ParseOnce(const std::string& text) {
  std::optional<Result<config::Config>> out;
  RunUntilComplete([&]() -> awaitable<void> { out.emplace(co_await config::Parse(text)); });
  return std::move(*out);
}

template <class F>
double BestSeconds(F&& f) {
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The heap a parsed profile holds while it is kept.
size_t HeldBytes(const std::string& text) {
  const size_t before = HeapInUse();
  auto cfg = ParseOnce(text);
  if (!cfg) {
    std::fprintf(stderr, "parse: %s\n", cfg.error().Message().c_str());
    std::exit(1);
  }
  const size_t after = HeapInUse();
  return after > before ? after - before : 0;
}

}  // namespace

int main() {
  log::SetLevel(log::LogLevel::kSilent);
  const config::largeprofile::Options options;
  const std::string text = config::largeprofile::Generate(options);

  const double ours = BestSeconds([&] {
    auto cfg = ParseOnce(text);
    if (!cfg) {
      std::fprintf(stderr, "parse: %s\n", cfg.error().Message().c_str());
      std::exit(1);
    }
  });
  size_t nodes = 0;
  const double floor = BestSeconds([&] {
    YAML::Node doc = YAML::Load(text);
    nodes = doc["proxies"].size() + doc["rules"].size();
  });

  const double bytesPerProxy = static_cast<double>(HeldBytes(text)) / options.proxies;

  constexpr int kMoreProxies = 1000, kMoreRules = 10000;
  config::largeprofile::Options moreProxies = options, moreRules = options;
  moreProxies.proxies += kMoreProxies;
  moreRules.rules += kMoreRules;
  const double base = static_cast<double>(HeldBytes(text));
  const double withProxies = static_cast<double>(HeldBytes(config::largeprofile::Generate(moreProxies)));
  const double withRules = static_cast<double>(HeldBytes(config::largeprofile::Generate(moreRules)));

  const double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::printf("profile: %zu bytes (%.2f MB), %d proxies, %d rules (yaml-cpp list entries: %zu)\n", text.size(), mb,
              options.proxies, options.rules, nodes);
  std::printf("Parse:      %.1f ms (%.1f ms per MB)\n", ours * 1e3, ours * 1e3 / mb);
  std::printf("YAML::Load: %.1f ms (%.1f ms per MB)\n", floor * 1e3, floor * 1e3 / mb);
  std::printf("memory per configured proxy: %.0f bytes\n", bytesPerProxy);
  std::printf("held profile: %.1f MiB; %d more proxies: +%.1f MiB; %d more rules: +%.1f MiB\n", base / (1 << 20),
              kMoreProxies, (withProxies - base) / (1 << 20), kMoreRules, (withRules - base) / (1 << 20));
  std::printf("bytes_per_proxy: %.0f\n", (withProxies - base) / kMoreProxies);
  std::printf("bytes_per_rule: %.0f\n", (withRules - base) / kMoreRules);
  std::printf("config_parse_vs_yamlcpp: %.2f\n", ours / floor);
  return 0;
}
