/*
 * Checks the indexed rule walk against a plain walk over randomly generated rules and connections.
 * Both sides get the same rules, disabled flags and DNS table, and must agree on the chosen proxy,
 * the resulting address, the number of lookups and the hit and miss counts. A second test pins
 * down which rule positions end up in a run.
 */
#include "core/engine/tunnel/rule_index.h"

#include <random>

#include "core/engine/rules/wrapper/wrapper.h"
#include "core/engine/tunnel/testing_test.h"

namespace engine::tunnel {
namespace {

using rules::wrapper::RuleWrapper;

// Every call makes new wrappers, so two calls with the same lines give rule sets that count hits
// and misses independently.
std::vector<std::shared_ptr<RuleWrapper>> Wrapped(const std::vector<std::string>& lines) {
  std::vector<std::shared_ptr<RuleWrapper>> out;
  for (const auto& r : Rules(lines)) out.push_back(rules::wrapper::NewRuleWrapper(r));
  return out;
}

// The walk the index must agree with: every rule asked in order, lookups made when asked.
struct Reference {
  const std::map<std::string, IP>& dns;
  // Adds up over Walk calls; the test sets it back to zero after each connection.
  int resolves = 0;
  std::string Walk(const std::vector<std::shared_ptr<RuleWrapper>>& rules, Metadata& m) {
    bool resolved = false;
    constant::RuleMatchHelper h;
    // Resolves at most once per walk, and only for a host without an address. A failed lookup is
    // counted too and leaves DstIP invalid.
    h.ResolveIP = [&] {
      if (resolved || m.Host.empty() || m.DstIP.IsValid()) return;
      resolved = true;
      resolves++;
      if (auto it = dns.find(m.Host); it != dns.end()) m.DstIP = it->second;
    };
    for (const auto& r : rules) {
      auto res = r->Match(m, h);
      // A match whose target is PASS does not end the walk; later rules are still asked.
      if (!res.matched || res.adapter == "PASS") continue;
      return res.adapter + "|" + r->Payload();
    }
    // The fallback when no rule decides, with an empty payload just as the tunnel's result is
    // written when it carries no rule.
    return "DIRECT|";
  }
};

class RuleIndexTest : public TunnelTest {};

TEST_F(RuleIndexTest, IndexedWalkAgreesWithTheLinearWalk) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261215);
  // So few labels make hosts, rules and DNS names coincide often, which gives the matches
  // something to disagree about.
  const std::vector<std::string> labels = {"alpha", "beta", "gamma", "delta", "cdn", "api", "x"};
  auto name = [&](int parts) {
    std::string s;
    for (int i = 0; i < parts; i++) s += (i ? "." : "") + labels[rng() % labels.size()];
    return s;
  };
  std::map<std::string, IP> dns;
  // DNS names have one to three labels while hosts have up to four, so some lookups fail. A
  // repeated name overwrites its earlier address.
  for (int i = 0; i < 40; i++) dns[name(1 + static_cast<int>(rng() % 3))] = IP::V4(10, uint8_t(rng() % 4), uint8_t(rng() % 4), 1);

  for (int round = 0; round < 6; round++) {
    std::vector<std::string> lines;
    const int n = 60 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; i++) {
      const std::string target = rng() % 9 == 0 ? "PASS" : "P" + std::to_string(rng() % 3);
      switch (rng() % 9) {
        case 0:
        case 1:
          lines.push_back("DOMAIN," + name(1 + static_cast<int>(rng() % 3)) + "," + target);
          break;
        case 2:
        case 3:
          lines.push_back("DOMAIN-SUFFIX," + name(1 + static_cast<int>(rng() % 2)) + "," + target);
          break;
        case 4:
          // Keywords are one to three letters long, so they also turn up inside unrelated labels
          // and several times in one host.
          lines.push_back("DOMAIN-KEYWORD," + labels[rng() % labels.size()].substr(0, 1 + rng() % 3) + "," + target);
          break;
        case 5:
        case 6: {
          // Gives lengths from 8 to 32, so prefixes nest and overlap.
          const int bits = 8 + static_cast<int>(rng() % 25);
          lines.push_back("IP-CIDR,10." + std::to_string(rng() % 4) + "." + std::to_string(rng() % 4) + ".0/" +
                          std::to_string(bits) + "," + target + (rng() % 2 ? ",no-resolve" : ""));
          break;
        }
        case 7:
          // Port rules (1 line in 36) and network rules (1 in 54) cannot be indexed and break the
          // list into runs, so the walk has to cross between indexed and plain rules.
          if (rng() % 4 == 0) lines.push_back("DST-PORT," + std::to_string(440 + rng() % 6) + "," + target);
          else lines.push_back("DOMAIN," + name(2) + "," + target);
          break;
        default:
          if (rng() % 6 == 0) lines.push_back("NETWORK,UDP," + target);
          else lines.push_back("DOMAIN-SUFFIX," + name(1) + "," + target);
      }
    }
    auto indexed = Wrapped(lines), linear = Wrapped(lines);
    for (size_t i = 0; i < indexed.size(); i++) {
      // One draw sets both copies, as the walks are comparable only when the same rules are
      // disabled.
      if (rng() % 10 == 0) {
        indexed[i]->SetDisabled(true);
        linear[i]->SetDisabled(true);
      }
    }
    auto proxies = std::make_shared<ProxyTable>();
    for (std::string p : {"DIRECT", "P0", "P1", "P2"}) (*proxies)[p] = P(p);
    (*proxies)["PASS"] = P("PASS", AdapterType::Pass);
    UpdateProxies(proxies);
    UpdateRules(std::make_shared<std::vector<RulePtr>>(indexed.begin(), indexed.end()), nullptr);
    // Without an index the comparison would pass without testing it.
    ASSERT_NE(CurrentTables()->index, nullptr);

    int tunnel_resolves = 0;
    SetResolveHook([&](std::string host) -> awaitable<Result<IP>> {
      tunnel_resolves++;
      if (auto it = dns.find(host); it != dns.end()) co_return it->second;
      co_return NewError("couldn't find ip");
    });
    Reference ref{dns};
    for (int c = 0; c < 300; c++) {
      Metadata base;
      base.NetWork = rng() % 5 == 0 ? constant::NetWork::UDP : constant::NetWork::TCP;
      base.Type = constant::Type::SOCKS5;
      base.DstPort = static_cast<uint16_t>(440 + rng() % 6);
      // Shapes 0 and 1 have only a host, shape 3 only an address, and shape 2 a host with an
      // address half of the time.
      const int shape = static_cast<int>(rng() % 4);
      if (shape != 3) base.Host = name(1 + static_cast<int>(rng() % 4));
      if (shape == 3 || (shape == 2 && rng() % 2)) {
        base.DstIP = IP::V4(10, uint8_t(rng() % 4), uint8_t(rng() % 4), uint8_t(rng() % 250));
      }
      // Each side gets its own copy, because a lookup writes the address into the metadata.
      Metadata want_m = base;
      const std::string want = ref.Walk(linear, want_m);
      auto got_m = std::make_shared<Metadata>(base);
      const int before = tunnel_resolves;
      std::string got;
      EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
        auto r = co_await ResolveMetadata(got_m);
        if (r) got = r->proxy->Name() + "|" + (r->rule ? r->rule->Payload() : "");
      }));
      EXPECT_EQ(got, want) << "round " << round << " host " << base.Host << " ip " << base.DstIP.String();
      EXPECT_EQ(got_m->DstIP, want_m.DstIP) << base.Host;
      // Catches a lookup that is skipped, repeated or made when an earlier rule had already
      // matched.
      EXPECT_EQ(tunnel_resolves - before, ref.resolves) << base.Host;
      ref.resolves = 0;
    }
    // Compared after all 300 connections, so misses added in bulk must sum to what asking each
    // rule would have counted.
    for (size_t i = 0; i < indexed.size(); i++) {
      EXPECT_EQ(indexed[i]->HitCount(), linear[i]->HitCount()) << lines[i];
      EXPECT_EQ(indexed[i]->MissCount(), linear[i]->MissCount()) << lines[i];
    }
    // Switching a rule off and on again restarts its counting from its figures.
    const uint64_t misses = indexed[0]->MissCount();
    indexed[0]->SetDisabled(true);
    EXPECT_EQ(indexed[0]->MissCount(), misses);
    indexed[0]->SetDisabled(false);
    EXPECT_EQ(indexed[0]->MissCount(), misses);
    // The hook refers to this round's local variables and has to be gone before they are.
    SetResolveHook(nullptr);
  }
}

// Positions 0 to 6 are one rule short of kMinRun, position 7 is a port rule, and 8 to 15 form a
// run of exactly eight, so its end is 16.
TEST_F(RuleIndexTest, IndexCoversOnlyLongRunsOfIndexableRules) {
  std::vector<std::string> lines;
  for (int i = 0; i < 7; i++) lines.push_back("DOMAIN,a" + std::to_string(i) + ".test,P");
  lines.push_back("DST-PORT,80,P");
  for (int i = 0; i < 8; i++) lines.push_back("DOMAIN-SUFFIX,b" + std::to_string(i) + ".test,P");
  auto rules = Rules(lines);
  auto index = internal::RuleIndex::Build(rules);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->RunAt(0), nullptr);  // seven rules: walked one by one
  EXPECT_EQ(index->RunAt(7), nullptr);
  ASSERT_NE(index->RunAt(8), nullptr);
  EXPECT_EQ(index->RunAt(8), index->RunAt(15));
  EXPECT_EQ(index->RunEnd(*index->RunAt(8)), 16u);
  EXPECT_EQ(internal::RuleIndex::Build(Rules({"DOMAIN,a.test,P", "MATCH,P"})), nullptr);
}

}  // namespace
}  // namespace engine::tunnel
