// The generated large profile parses with every reference resolved.

#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/config/largeprofile/largeprofile.h"
#include "core/engine/config/parse_testutil_test.h"

namespace engine::config::parse_test {
namespace {

TEST(ParseLarge, GeneratedProfileResolves) {
  largeprofile::Options o;
  auto r = ParseText(largeprofile::Generate(o));
  ASSERT_TRUE(r) << ErrorText(r);
  // Proxies, the six built-ins, the groups and GLOBAL.
  EXPECT_EQ(r->Proxies.size(), static_cast<size_t>(o.proxies + 6 + o.groups + 1));
  EXPECT_EQ(r->Rules.size(), static_cast<size_t>(o.rules));
  ASSERT_TRUE(r->SubRules);
  EXPECT_EQ(r->SubRules->size(), static_cast<size_t>(o.subRuleLists));
  EXPECT_EQ(r->RuleProviders.size(), 7u);
  EXPECT_EQ(r->Listeners.size(), 2u);
  for (int k = 0; k < o.providers; k++) EXPECT_TRUE(r->Providers.contains("prov" + std::to_string(k))) << k;
  EXPECT_TRUE(r->Providers.contains("default"));
  // Every rule's target and rule set is in the tables.
  for (const auto& rule : r->Rules) {
    if (rule->RuleType() == constant::RuleType::SubRules) {
      EXPECT_TRUE(r->SubRules->contains(rule->Adapter())) << rule->Payload();
    } else {
      EXPECT_TRUE(r->Proxies.contains(rule->Adapter())) << rule->Payload();
    }
    for (const auto& set : rule->ProviderNames()) EXPECT_TRUE(r->RuleProviders.contains(set)) << set;
  }
  // Groups have members of every source: named proxies, a provider's filtered proxies,
  // include-all with filters, other groups.
  auto members = [&](const std::string& name) {
    auto g = std::dynamic_pointer_cast<adapter::outboundgroup::ProxyGroup>(r->Proxies.at(name)->Adapter());
    return g ? g->Proxies()->Names() : std::vector<std::string>{};
  };
  EXPECT_EQ(members("g00").size(), 10u);
  EXPECT_EQ(members("g01"), (std::vector<std::string>{"prov1-00", "prov1-10", "prov1-05", "prov1-15"}));  // by filter, then order
  for (const auto& n : members("g02")) EXPECT_TRUE(n.starts_with("p1") && !n.ends_with("9")) << n;
  EXPECT_EQ(members("g03"), (std::vector<std::string>{"g04", "g05", "DIRECT"}));
  for (const auto& n : members("g04")) EXPECT_TRUE(n.starts_with("p2")) << n;
  EXPECT_EQ(members(largeprofile::kSelectGroup),
            (std::vector<std::string>{largeprofile::kSSProxy, largeprofile::kSocksProxy, "DIRECT"}));
  EXPECT_EQ(r->Hosts != nullptr, true);
  EXPECT_EQ(r->DNS.Resolver.NameServerPolicy.size(), 101u);
}

}  // namespace
}  // namespace engine::config::parse_test
