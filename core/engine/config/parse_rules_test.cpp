// Rules, sub-rules, rule providers and listeners.

#include "core/engine/config/parse_testutil_test.h"
#include "core/engine/config/ruleparse.h"

namespace engine::config::parse_test {
namespace {

const std::string kRulesHead =
    "proxies:\n" + SS("a") +
    "proxy-groups:\n  - {name: G, type: select, proxies: [a]}\n"
    "rule-providers:\n  set1: {type: inline, behavior: domain, payload: [\"+.set.test\"]}\n";

TEST(ParseRules, Messages) {
  struct Case {
    std::string rules;     // the rules and sub-rules sections
    std::string want;      // the whole message, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"rules:\n  - MATCH\n", "rules[0] [MATCH] error: format invalid"},
      {"rules:\n  - DOMAIN,x.test,a\n  - DOMAIN,y.test\n", "rules[1] [DOMAIN,y.test] error: format invalid"},
      {"rules:\n  - DOMAIN,x.test,nope\n", "rules[0] [DOMAIN,x.test,nope] error: proxy [nope] not found"},
      {"rules:\n  - SUB-RULE,(DOMAIN,x.test),nolist\n",
       "rules[0] [SUB-RULE,(DOMAIN,x.test),nolist] error: sub-rule [nolist] not found"},
      {"rules:\n  - NOSUCH,x,DIRECT\n", "rules[0] [NOSUCH,x,DIRECT] error: ..."},
      {"rules:\n  - RULE-SET,set2,DIRECT\n", "rules[0] [RULE-SET,set2,DIRECT] error: rule set [set2] not found"},
      {"sub-rules:\n  \"\": [MATCH,DIRECT]\n", "sub-rule name is empty"},
      {"sub-rules:\n  s: [\"DOMAIN,x.test,DIRECT\", \"DOMAIN,y.test,nope\"]\n",
       "sub-rules[s][1] [DOMAIN,y.test,nope] error: proxy [nope] not found"},
      {"sub-rules:\n  s: [\"SUB-RULE,(DOMAIN,x.test),DIRECT\"]\n", "sub-rule[0:s] error: [DIRECT] not found"},
      {"sub-rules:\n  a: [\"SUB-RULE,(DOMAIN,x.test),b\"]\n  b: [\"SUB-RULE,(DOMAIN,y.test),a\"]\n",
       "sub-rule error: circular references [a->b->a]"},
      {"sub-rules:\n  a: [\"SUB-RULE,(DOMAIN,x.test),a\"]\n", "sub-rule error: circular references [a->a]"},
      {"rules:\n  - MATCH,DIRECT\n  - DOMAIN,g.test,G\n  - DOMAIN,r.test,REJECT-DROP\n  - DOMAIN,gl.test,GLOBAL\n", ""},
      {"rules:\n  - RULE-SET,set1,a\n  - AND,((DOMAIN,x.test),(NETWORK,tcp)),G\n", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseText(kRulesHead + c.rules);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.rules << " gave " << ErrorText(r);
    } else if (c.want.ends_with("...")) {
      EXPECT_TRUE(ErrorText(r).starts_with(c.want.substr(0, c.want.size() - 3))) << c.rules << " gave " << ErrorText(r);
    } else {
      EXPECT_EQ(ErrorText(r), c.want) << c.rules;
    }
  }
}

TEST(ParseRules, LinesSplitWrapAndSubRuleLists) {
  auto r = ParseText(kRulesHead +
                     "sub-rules:\n  inner: [\"domain , In.test , a\", \"MATCH,REJECT\"]\n"
                     "  outer: [\"SUB-RULE,(DOMAIN-SUFFIX,test),inner\"]\n"
                     "rules:\n  - \"  domain-suffix ,  x.test , G \"\n"
                     "  - AND,((DOMAIN,x.test),(NETWORK,tcp)),a\n"
                     "  - SUB-RULE,(NETWORK,tcp),outer\n"
                     "  - MATCH,DIRECT,ignored\n");
  ASSERT_TRUE(r) << ErrorText(r);
  ASSERT_EQ(r->Rules.size(), 4u);
  struct Want {
    constant::RuleType type;
    std::string payload, target;
  };
  const Want want[] = {
      {constant::RuleType::DomainSuffix, "x.test", "G"},
      {constant::RuleType::AND, "((DOMAIN,x.test),(NETWORK,tcp))", "a"},
      {constant::RuleType::SubRules, "(NETWORK,tcp)", "outer"},
      {constant::RuleType::Match, "", "DIRECT"},
  };
  for (size_t i = 0; i < 4; i++) {
    const auto& rule = r->Rules[i];
    EXPECT_NE(dynamic_cast<const constant::RuleWrapper*>(rule.get()), nullptr) << i;
    EXPECT_EQ(rule->RuleType(), want[i].type) << i;
    EXPECT_EQ(rule->Adapter(), want[i].target) << i;
    if (want[i].type != constant::RuleType::AND && want[i].type != constant::RuleType::SubRules) {
      EXPECT_EQ(rule->Payload(), want[i].payload) << i;
    }
  }
  ASSERT_TRUE(r->SubRules);
  const auto& inner = r->SubRules->at("inner");
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(dynamic_cast<const constant::RuleWrapper*>(inner[0].get()), nullptr);
  EXPECT_EQ(inner[0]->Payload(), "in.test");
  EXPECT_EQ(inner[0]->Adapter(), "a");

  // A SUB-RULE rule sees the final lists of the table it was made with.
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "in.test";
  m->NetWork = constant::NetWork::TCP;
  constant::RuleMatchHelper helper;
  auto res = r->Rules[2]->Match(*m, helper);
  EXPECT_TRUE(res.matched);
  EXPECT_EQ(res.adapter, "a");
}

// Thirty diamonds in a chain: 2^30 paths for a walk without memory, thirty walks with it. The
// first error (at the chain's end) is still the one reported.
std::string Diamonds(int n, const std::string& last) {
  std::string s = "sub-rules:\n";
  for (int i = 0; i < n; i++) {
    s += "  d" + std::to_string(i) + ": [\"SUB-RULE,(DOMAIN,l.test),l" + std::to_string(i) +
         "\", \"SUB-RULE,(DOMAIN,r.test),r" + std::to_string(i) + "\"]\n";
    for (const char* side : {"l", "r"}) {
      s += "  " + std::string(side) + std::to_string(i) + ": [\"SUB-RULE,(DOMAIN,n.test),d" + std::to_string(i + 1) +
           "\"]\n";
    }
  }
  s += "  d" + std::to_string(n) + ": [\"" + last + "\"]\n";
  return s;
}

TEST(ParseRules, ChainedDiamondsAreWalkedOnce) {
  auto ok = ParseText(kRulesHead + Diamonds(30, "MATCH,DIRECT"));
  ASSERT_TRUE(ok) << ErrorText(ok);
  EXPECT_EQ(ok->SubRules->size(), 91u);
  auto bad = ParseText(kRulesHead + Diamonds(30, "SUB-RULE,(DOMAIN,e.test),DIRECT"));
  EXPECT_EQ(ErrorText(bad), "sub-rule[0:d30] error: [DIRECT] not found");
  auto loop = ParseText(kRulesHead + Diamonds(30, "SUB-RULE,(DOMAIN,e.test),d29"));
  std::string path;
  for (int i = 0; i < 30; i++) path += "d" + std::to_string(i) + "->l" + std::to_string(i) + "->";
  EXPECT_EQ(ErrorText(loop), "sub-rule error: circular references [" + path + "d30->d29]");
}

TEST(ParseListeners, Messages) {
  struct Case {
    std::string listeners;
    std::string want;
  };
  const Case cases[] = {
      {"  - {name: x, port: 0}\n", "listener 0: missing type"},
      {"  - {name: x, type: mixed, port: 0}\n  - {name: y, type: nosuch, port: 0}\n",
       "listener 1: unsupport proxy type: nosuch"},
      {"  - {name: x, type: mixed, port: 0}\n  - {name: x, type: socks, port: 0}\n", "listener x is the duplicate name"},
      {"  - {name: x, type: mixed, port: 0}\n  - {name: y, type: http, port: 0}\n", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseText("listeners:\n" + c.listeners);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.listeners << " gave " << ErrorText(r);
      EXPECT_EQ(r->Listeners.size(), 2u);
      EXPECT_TRUE(r->Listeners.contains("x") && r->Listeners.contains("y"));
    } else {
      EXPECT_EQ(ErrorText(r), c.want) << c.listeners;
    }
  }
}

}  // namespace
}  // namespace engine::config::parse_test
