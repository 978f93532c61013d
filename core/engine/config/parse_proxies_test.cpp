// Proxies, providers, groups in dependency order, the built-ins and the dialer-proxy checks.

#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/config/parse_testutil_test.h"

namespace engine::config::parse_test {
namespace {

std::vector<std::string> Members(const constant::ProxyPtr& group) {
  auto g = std::dynamic_pointer_cast<adapter::outboundgroup::ProxyGroup>(group->Adapter());
  if (!g) return {};
  return g->Proxies()->Names();
}

TEST(ParseProxies, Messages) {
  struct Case {
    std::string doc;
    std::string want;  // the whole message, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"proxies:\n  - {name: a, server: 127.0.0.1}\n", "proxy 0: missing type"},
      {"proxies:\n" + SS("a") + "  - {name: b, type: nosuch}\n", "proxy 1: unsupport proxy type: nosuch"},
      {"proxies:\n" + SS("a") + SS("a", 9000), "proxy a is the duplicate name"},
      {"proxies:\n" + SS("DIRECT"), "proxy DIRECT is the duplicate name"},
      {"proxy-groups:\n  - {type: select, proxies: [DIRECT]}\n", "proxy group 0: missing name"},
      {"proxy-groups:\n  - {name: g, type: select, proxies: [DIRECT]}\n  - {name: 5, type: select, proxies: [DIRECT]}\n",
       "proxy group 1: missing name"},
      {"proxy-groups:\n  - {name: g, type: select, proxies: [DIRECT], interval: soon}\n", "ProxyGroup g: ..."},
      {"proxy-groups:\n  - {name: g, type: select, proxies: [DIRECT]}\n  - {name: g, type: select, proxies: [REJECT]}\n",
       "ProxyGroup g: duplicate group name"},
      {"proxy-groups:\n  - {name: a, type: select, proxies: [b, d]}\n  - {name: b, type: select, proxies: [a]}\n"
       "  - {name: c, type: select, proxies: [a]}\n  - {name: d, type: select, proxies: [DIRECT]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [a b]"},
      {"proxy-groups:\n  - {name: self, type: select, proxies: [self]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [self]"},
      {"proxy-providers:\n  default: {type: inline, payload: []}\n", "can not defined a provider called `default`"},
      {"proxy-providers:\n  p: {type: inline, payload: [{name: x}]}\n", "parse proxy provider p error: ..."},
      {"proxy-providers:\n  p: {type: nosuch}\n", "parse proxy provider p error: unsupport vehicle type: nosuch"},
      {"proxy-groups:\n  - {name: g, type: select, proxies: [nowhere]}\n", "proxy group[0]: ..."},
      {"proxy-groups:\n  - {name: DIRECT, type: select, proxies: [REJECT]}\n", "proxy group DIRECT: the duplicate name"},
      {"proxies:\n" + SS("a", 8388, ", dialer-proxy: nope"), "proxy [a] dialer-proxy [nope] not found"},
      {"proxies:\n" + SS("a", 8388, ", dialer-proxy: a"), "proxy [a] has circular dialer-proxy dependency"},
      {"proxies:\n" + SS("a", 8388, ", dialer-proxy: b") + SS("b", 8389, ", dialer-proxy: a"),
       "proxy [a] has circular dialer-proxy dependency"},
      {"proxies:\n" + SS("a", 8388, ", dialer-proxy: b") + SS("b", 8389, ", dialer-proxy: GLOBAL"), ""},
      {"proxies:\n" + SS("a", 8388, ", dialer-proxy: G") +
           "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n",
       ""},
      {"proxy-groups:\n  - {name: g, type: relay, proxies: [DIRECT]}\n", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseText(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.doc << " gave " << ErrorText(r);
    } else if (c.want.ends_with("...")) {
      EXPECT_TRUE(ErrorText(r).starts_with(c.want.substr(0, c.want.size() - 3))) << c.doc << " gave " << ErrorText(r);
    } else {
      EXPECT_EQ(ErrorText(r), c.want) << c.doc;
    }
  }
}

// The dependency order, not the document's, counts the groups in "proxy group[%d]".
TEST(ParseProxies, GroupIndexCountsInDependencyOrder) {
  auto r = ParseText(
      "proxy-groups:\n"
      "  - {name: bad, type: select, proxies: [missing]}\n"
      "  - {name: x, type: select, proxies: [y]}\n"
      "  - {name: y, type: select, proxies: [DIRECT]}\n");
  EXPECT_TRUE(ErrorText(r).starts_with("proxy group[2]: ")) << ErrorText(r);
}

TEST(ParseProxies, DagSortPutsListedGroupsFirst) {
  // Every permutation of a chain and a fork parses, and each group comes after its members.
  std::vector<std::string> groups{
      "{name: top, type: select, proxies: [mid, side]}",
      "{name: mid, type: select, proxies: [low, DIRECT]}",
      "{name: side, type: select, proxies: [low]}",
      "{name: low, type: select, proxies: [REJECT]}",
  };
  std::sort(groups.begin(), groups.end());
  do {
    std::vector<common::structure::Map> list;
    for (const auto& g : groups) list.push_back(common::structure::LoadYAML(g)->AsMap());
    ASSERT_TRUE(proxyGroupsDagSort(list));
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < list.size(); i++) at[list[i].Find("name")->AsText()] = i;
    EXPECT_LT(at["low"], at["mid"]);
    EXPECT_LT(at["low"], at["side"]);
    EXPECT_LT(at["mid"], at["top"]);
    EXPECT_LT(at["side"], at["top"]);
  } while (std::next_permutation(groups.begin(), groups.end()));
}

TEST(ParseProxies, BuiltinsDefaultAndGlobal) {
  auto r = ParseText("proxies:\n" + SS("s2") + SS("s1") +
                     "proxy-providers:\n  pv: {type: inline, payload: [{name: pv1, type: direct}]}\n"
                     "proxy-groups:\n"
                     "  - {name: A, type: select, proxies: [B]}\n"
                     "  - {name: B, type: url-test, proxies: [s1, s2], url: 'http://127.0.0.1:1/'}\n"
                     "  - {name: global, type: select, use: [pv]}\n"
                     "  - {name: dropped, type: relay, proxies: [s1]}\n");
  ASSERT_TRUE(r) << ErrorText(r);
  const auto& proxies = r->Proxies;
  struct Want {
    std::string name;
    constant::AdapterType type;
  };
  const Want builtins[] = {
      {"DIRECT", constant::AdapterType::Direct},     {"REJECT", constant::AdapterType::Reject},
      {"REJECT-DROP", constant::AdapterType::RejectDrop}, {"COMPATIBLE", constant::AdapterType::Compatible},
      {"PASS", constant::AdapterType::Pass},         {"PASS-RULE", constant::AdapterType::PassRule},
      {"GLOBAL", constant::AdapterType::Selector},   {"A", constant::AdapterType::Selector},
      {"B", constant::AdapterType::URLTest},         {"global", constant::AdapterType::Selector},
  };
  for (const auto& w : builtins) {
    ASSERT_TRUE(proxies.contains(w.name)) << w.name;
    EXPECT_EQ(proxies.at(w.name)->Type(), w.type) << w.name;
    EXPECT_TRUE(proxies.at(w.name)->SupportUDP() || w.type == constant::AdapterType::Selector ||
                w.type == constant::AdapterType::URLTest)
        << w.name;
  }
  EXPECT_FALSE(proxies.contains("dropped"));
  EXPECT_FALSE(proxies.contains("pv1"));
  const std::vector<std::string> globalMembers{"DIRECT", "REJECT", "s2", "s1", "A", "B", "global"};
  EXPECT_EQ(Members(proxies.at("GLOBAL")), globalMembers);
  EXPECT_EQ(Members(proxies.at("A")), (std::vector<std::string>{"B"}));
  EXPECT_EQ(Members(proxies.at("global")), (std::vector<std::string>{"pv1"}));
  EXPECT_TRUE(r->Providers.contains("default"));
  EXPECT_TRUE(r->Providers.contains("pv"));
}

TEST(ParseProxies, UserGroupNamedGlobalReplacesTheBuiltin) {
  auto r = ParseText("proxies:\n" + SS("s") + "proxy-groups:\n  - {name: GLOBAL, type: select, proxies: [s, DIRECT]}\n");
  ASSERT_TRUE(r) << ErrorText(r);
  EXPECT_EQ(Members(r->Proxies.at("GLOBAL")), (std::vector<std::string>{"s", "DIRECT"}));
  std::vector<std::string> defaults;
  for (const auto& p : r->Providers.at("default")->Proxies()) defaults.push_back(p->Name());
  EXPECT_EQ(defaults, (std::vector<std::string>{"DIRECT", "REJECT", "s", "GLOBAL"}));
}

TEST(ParseProxies, IncludeAllTakesSortedProxiesAndProviders) {
  auto r = ParseText("proxies:\n" + SS("zeta") + SS("alpha") +
                     "proxy-providers:\n  p2: {type: inline, payload: [{name: two, type: direct}]}\n"
                     "  p1: {type: inline, payload: [{name: one, type: direct}]}\n"
                     "proxy-groups:\n  - {name: all, type: select, include-all: true}\n"
                     "  - {name: some, type: select, include-all-proxies: true, filter: '^z'}\n");
  ASSERT_TRUE(r) << ErrorText(r);
  EXPECT_EQ(Members(r->Proxies.at("all")), (std::vector<std::string>{"alpha", "zeta", "one", "two"}));
  EXPECT_EQ(Members(r->Proxies.at("some")), (std::vector<std::string>{"zeta"}));
}

}  // namespace
}  // namespace engine::config::parse_test
