// Rule-set figures: the succinct domain set against the domain trie over the same 100,000
// domain patterns: lookup cost for covered and uncovered names, and heap bytes per domain
// (measured from the allocator's counters around each build).

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/component/trie/domain.h"
#include "core/engine/component/trie/domain_set.h"

using namespace engine;
using Clock = std::chrono::steady_clock;

namespace {

size_t HeapInUse() { return mallinfo2().uordblks; }

std::string Label(std::mt19937& rng, int min_len, int max_len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(min_len, max_len);
  std::uniform_int_distribution<int> c(0, 35);
  std::string s(static_cast<size_t>(len(rng)), 'a');
  for (char& ch : s) ch = kChars[c(rng)];
  return s;
}

}  // namespace

int main() {
  constexpr int kDomains = 100000;
  constexpr int kLookups = 1000000;
  std::mt19937 rng(42);
  const std::vector<std::string> tlds = {"com", "net", "org", "cn", "io", "co.uk", "de", "jp"};
  std::vector<std::string> patterns, hits, misses;
  patterns.reserve(kDomains);
  for (int i = 0; i < kDomains; i++) {
    std::string base = Label(rng, 4, 12) + "." + tlds[rng() % tlds.size()];
    // Rule lists are mostly suffix patterns with some exact names.
    patterns.push_back(i % 4 == 0 ? base : "+." + base);
    hits.push_back(i % 4 == 0 ? base : "www." + base);
    misses.push_back(Label(rng, 4, 12) + "x." + tlds[rng() % tlds.size()]);
  }

  size_t before = HeapInUse();
  auto* trie = new component::trie::DomainTrie<bool>();
  for (const auto& p : patterns) (void)trie->Insert(p, true);
  trie->Optimize();
  const double trie_bytes = static_cast<double>(HeapInUse() - before) / kDomains;

  before = HeapInUse();
  component::trie::DomainSetPtr set;
  {
    component::trie::DomainSetBuilder b;
    for (const auto& p : patterns) (void)b.Insert(p);
    set = b.Build();
  }
  const double set_bytes = static_cast<double>(HeapInUse() - before) / kDomains;

  auto time_ns = [&](auto&& fn) {
    size_t found = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kLookups; i++) {
      const auto& name = (i & 1) ? misses[static_cast<size_t>(i) % misses.size()] : hits[static_cast<size_t>(i) % hits.size()];
      if (fn(name)) found++;
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kLookups;
    return std::pair<double, size_t>(ns, found);
  };
  auto set_has = [&](const std::string& n) { return set->Has(n); };
  auto trie_has = [&](const std::string& n) { return trie->Search(n) != nullptr; };

  // The memory figures are exact; the lookup costs alternate in rounds (the side that goes
  // first too), each round printed, the median ratio last.
  std::printf("succinct_bytes_per_domain: %.1f (%zu nodes, %zu labels)\n", set_bytes, set->NodeCount(), set->LabelCount());
  std::printf("trie_bytes_per_domain: %.1f\n", trie_bytes);
  std::printf("succinct_vs_trie_memory: %.3f\n", set_bytes / trie_bytes);
  zup::bench::RatioRounds rounds("succinct_vs_trie_has_cost");
  bool same = true;
  zup::bench::Alternate([&] { return time_ns(set_has); }, [&] { return time_ns(trie_has); },
                        [&](std::pair<double, size_t> s, std::pair<double, size_t> t) {
                          same = same && s.second == t.second;
                          rounds.Add(s.first / t.first,
                                     "succinct has %.0f ns (covered %zu of %d, half of them uncovered names), trie "
                                     "search %.0f ns (covered %zu)",
                                     s.first, s.second, kLookups, t.first, t.second);
                        });
  rounds.PrintMedian();
  delete trie;
  return same ? 0 : 1;
}
