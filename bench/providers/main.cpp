// Provider content figures: a 5,000-proxy YAML subscription through the proxies parser (one
// filter, a two-expression override, every proxy built) against yaml-cpp's YAML::Load of the
// same bytes as the floor, both timed in this run (best of several rounds), and the heap
// bytes per proxy the parsed list holds.

#include <malloc.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/adapter/provider/proxies_parser.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/log/log.h"

using namespace engine;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one subscription text in memory and gives the same string to two closures, parse and
// load, which return seconds and leave their counts in variables of main. Each runs once untimed;
// then one parsed list is kept alive between two heap readings, and the alternating rounds come
// last. The times per proxy divide by the number generated, the memory per proxy by the number
// left after the filter.
constexpr int kProxies = 5000;

// Counts bytes in allocated blocks, not freed ones, so the difference of two readings is what is
// still held.
size_t HeapInUse() { return mallinfo2().uordblks; }

std::string Subscription() {
  static const char* kRegions[] = {"HK", "US", "JP", "SG", "TW", "DE"};
  static const char* kCiphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
  std::string out = "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    // i % 6 also fixes i % 3, so a region goes with one cipher: HK and SG have aes-128-gcm. Entry
    // 7 is named "US 7 | 1x".
    out += "  - name: \"" + std::string(kRegions[i % 6]) + " " + std::to_string(i) + " | 1x\"\n";
    out += "    type: ss\n";
    out += "    server: node" + std::to_string(i) + ".example.net\n";
    out += "    port: " + std::to_string(10000 + i % 50000) + "\n";
    out += "    cipher: " + std::string(kCiphers[i % 3]) + "\n";
    out += "    password: \"p" + std::to_string(i * 7919) + "x\"\n";
    out += "    udp: true\n";
  }
  return out;
}

adapter::provider::ProxiesParserPtr MakeParser() {
  adapter::provider::ProxiesParserSettings s;
  s.name = "bench";
  // Anchored at the start of the name: of 5,000 entries the 833 DE ones go and 4,167 stay.
  s.filter = "^(HK|US|JP|SG|TW) ";  // drops one region in six
  auto block = common::structure::LoadYAML("{override-expr: ['.tfo = true', '.name |= upcase']}");
  (void)common::structure::Decoder(common::structure::ProviderSettings()).Decode(*block, &s.override_);
  auto p = adapter::provider::NewProxiesParser(std::move(s));
  if (!p) {
    std::fprintf(stderr, "parser: %s\n", p.error().Message().c_str());
    std::exit(1);
  }
  return *p;
}

// The result of f is dropped, so a caller passes values out through captures, as parse does with
// kept.
template <class F>
double Seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  log::SetLevel(log::LogLevel::kSilent);
  const std::string content = Subscription();
  auto parser = MakeParser();

  size_t kept = 0;
  auto parse = [&] {
    return Seconds([&] {
      // The list is local to the timed lambda, so destroying it counts in the time, as destroying
      // doc does in load.
      auto list = parser->Parse(content);
      if (!list) {
        std::fprintf(stderr, "parse: %s\n", list.error().Message().c_str());
        std::exit(1);
      }
      kept = list->size();
    });
  };
  size_t nodes = 0;
  auto load = [&] {
    return Seconds([&] {
      YAML::Node doc = YAML::Load(content);
      nodes = doc["proxies"].size();
    });
  };
  (void)parse();  // the first runs warm the allocator and the caches
  (void)load();

  // Read after the warm-up runs, so that what they allocated for good is not charged to the list.
  // held must still be alive at the second reading.
  const size_t before = HeapInUse();
  auto held = parser->Parse(content);
  const double bytes_per_proxy = static_cast<double>(HeapInUse() - before) / static_cast<double>(held->size());

  std::printf("subscription: %d proxies, %zu bytes; kept after the filter: %zu (yaml-cpp nodes: %zu)\n", kProxies,
              content.size(), kept, nodes);
  std::printf("memory per parsed proxy: %.0f bytes\n", bytes_per_proxy);
  zup::bench::RatioRounds rounds("provider_parse_vs_yamlcpp");
  zup::bench::Alternate(parse, load, [&](double ours, double floor) {
    // Here lower is better: 30 ms over a floor of 20 ms gives 1.5, and 30 ms is 6 us per proxy.
    rounds.Add(ours / floor, "proxies parser %.2f ms (%.2f us per proxy), YAML::Load %.2f ms (%.2f us per proxy)",
               ours * 1e3, ours * 1e6 / kProxies, floor * 1e3, floor * 1e6 / kProxies);
  });
  rounds.PrintMedian();
  return 0;
}
