// Routing figures: the cost of walking 10,000 domain, suffix, keyword and CIDR rules for one
// connection, and a domain-trie lookup among 100,000 names.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/component/trie/domain.h"
#include "core/engine/rules/common/parse.h"
#include "core/engine/rules/parser.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/tunnel/tunnel.h"

// Both functions are defined in tunnel_iperf.cpp and have no header, so a changed signature must
// be changed here too.
int TunnelIperf();
std::shared_ptr<engine::constant::Proxy> NewBenchProxy(const std::string& name);

namespace {

using Clock = std::chrono::steady_clock;

std::string Name(std::mt19937& rng) {
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; i++) s += kAlpha[rng() % 26];
  return s + ".test";
}

}  // namespace

int main() {
  using namespace engine;
  // A fixed seed makes the names the same on each run. The rules and the trie draw from this one
  // generator, so adding a Name() call shifts all later names.
  std::mt19937 rng(7);
  std::vector<constant::RulePtr> rules;
  std::vector<std::string> hosts;
  // Four rules per pass give 10,000, with the kinds interleaved.
  for (int i = 0; i < 2500; i++) {
    auto d = Name(rng);
    hosts.push_back(d);
    const std::string lines[] = {"DOMAIN," + d + ",P", "DOMAIN-SUFFIX,s" + Name(rng) + ",P",
                                 "DOMAIN-KEYWORD,k" + std::to_string(i) + "x,P",
                                 "IP-CIDR," + std::to_string(i % 200 + 1) + "." + std::to_string(i / 200) + ".0.0/16,P,no-resolve"};
    for (const auto& l : lines) {
      auto p = rules::common::ParseRulePayload(l, true);
      rules.push_back(*rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr));
    }
  }
  // Connections that match nothing walk the whole list, the worst case of a linear scan.
  constexpr int kConns = 2000;
  size_t matched = 0;
  auto walk = [&] {
    auto t0 = Clock::now();
    for (int i = 0; i < kConns; i++) {
      constant::Metadata m;
      m.Host = "miss" + std::to_string(i) + ".example";
      m.DstIP = IP::V4(250, 1, 2, 3);
      for (const auto& r : rules) {
        if (r->Match(m, {}).matched) {
          matched++;
          break;
        }
      }
    }
    // Average per connection, including the building of its metadata.
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kConns;
  };

  // The same rules through the tunnel's matching, which indexes runs of such rules.
  auto table = std::make_shared<tunnel::ProxyTable>();
  (*table)["DIRECT"] = NewBenchProxy("DIRECT");
  (*table)["P"] = NewBenchProxy("P");
  tunnel::UpdateProxies(table);
  // The tunnel gets its own copy of the list, so walk() can go on using `rules`.
  tunnel::UpdateRules(std::make_shared<std::vector<constant::RulePtr>>(rules), nullptr);
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::SetFindProcessMode(component::process::FindProcessMode::kOff);
  constexpr int kIndexed = 200000;
  size_t indexed_hits = 0;
  auto indexed = [&] {
    double ns = 0;
    RunUntilComplete([&]() -> awaitable<void> {
      // The clock starts inside the coroutine, which keeps the event loop's setup out of the
      // figure.
      auto start = Clock::now();
      for (int i = 0; i < kIndexed; i++) {
        auto m = std::make_shared<constant::Metadata>();
        // Cycles through the same 2,000 hosts as walk(), a hundred times over, so both sides
        // answer the same questions.
        m->Host = "miss" + std::to_string(i % kConns) + ".example";
        m->DstIP = IP::V4(250, 1, 2, 3);
        auto r = co_await tunnel::ResolveMetadata(m);
        if (r && r->rule) indexed_hits++;
      }
      ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kIndexed;
    });
    return ns;
  };
  // Alternating rounds; each prints both costs, the median ratio comes last.
  zup::bench::RatioRounds rounds("rule_match_vs_linear", 1);
  const int n = zup::bench::RoundCount();
  for (int round = 0; round < n; round++) {
    double walk_ns = 0, indexed_ns = 0;
    if (round % 2 == 0) {
      walk_ns = walk();
      indexed_ns = indexed();
    } else {
      indexed_ns = indexed();
      walk_ns = walk();
    }
    // Above 1 the index is faster: 50000 ns against 500 ns gives 100.
    rounds.Add(walk_ns / indexed_ns, "rule_walk_10000_rules_ns_per_conn %.0f, rule_match_indexed_ns_per_conn %.0f", walk_ns,
               indexed_ns);
  }
  // Both counters add up over all rounds. With these inputs no listed rule matches, so a walk
  // count other than zero means the list was not walked to its end.
  std::printf("connections matched: walk %zu, indexed %zu\n", matched, indexed_hits);
  rounds.PrintMedian();

  component::trie::DomainTrie<int> trie;
  std::vector<std::string> names;
  for (int i = 0; i < 100000; i++) {
    names.push_back(Name(rng));
    (void)trie.Insert(names.back(), i);
  }
  trie.Optimize();
  constexpr int kLookups = 1000000;
  size_t found = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < kLookups; i++) {
    // Each name is looked up ten times, in insertion order. All of them were passed to Insert, so
    // this times hits, not misses, and `found` should equal kLookups.
    if (trie.Search(names[static_cast<size_t>(i) % names.size()]) != nullptr) found++;
  }
  const double trie_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kLookups;
  std::printf("trie_lookup_100000_domains_ns: %.0f (found %zu)\n", trie_ns, found);
  // Runs last because it replaces the proxy table and switches the tunnel to Direct mode, which
  // would spoil the rule figures above. Its result becomes the exit code.
  return TunnelIperf();
}
