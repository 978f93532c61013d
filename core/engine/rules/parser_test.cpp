/*
 * Checks how one line of rule text becomes a rule object, in two stages. ParseRulePayload splits
 * the line into type, payload, target and params, and ParseRule builds a rule from those four
 * parts; the Line helper chains the two for the later tests. Most cases sit in tables run by a
 * loop, with the input line added to the checks so that a failing row can be told apart. One table
 * also runs Match, to see whether a rule asks for the host to be resolved.
 */
#include "core/engine/rules/parser.h"

#include <gtest/gtest.h>

#include "core/engine/rules/common/parse.h"

namespace engine::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

TEST(ParseRulePayload, Splits) {
  struct Case {
    std::string line;
    bool target;
    std::string type, payload, want_target;
    std::vector<std::string> params;
  };
  // Ordinary types split by position: DST-PORT,80,443,Proxy gives payload 80, target 443 and
  // params {Proxy}. Regex and logic payloads keep their commas, so ^a{1,3}\.test$ stays whole and
  // the last word is the target. With the flag off, a logic line keeps everything after the type
  // as payload. Spaces around commas are dropped but tabs are kept, and MATCH takes its next word
  // as target whatever the flag says.
  const Case cases[] = {
      {"domain-suffix,Shop.TEST,Proxy", true, "DOMAIN-SUFFIX", "Shop.TEST", "Proxy", {}},
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT", false, "MATCH", "", "DIRECT", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"DOMAIN-REGEX,^a{1,3}\\.test$,Proxy", true, "DOMAIN-REGEX", "^a{1,3}\\.test$", "Proxy", {}},
      {"DST-PORT,80,443,Proxy", true, "DST-PORT", "80", "443", {"Proxy"}},
      {" IP-CIDR , 10.0.0.0/8 , Proxy , no-resolve", true, "IP-CIDR", "10.0.0.0/8", "Proxy", {"no-resolve"}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"DOMAIN,a.test", true, "DOMAIN", "a.test", "", {}},
      {"AND,((DOMAIN,a.test),(NETWORK,UDP)),Proxy", true, "AND", "((DOMAIN,a.test),(NETWORK,UDP))", "Proxy", {}},
      {"AND,((DOMAIN , a.test)),Proxy", false, "AND", "((DOMAIN,a.test)),Proxy", "", {}},
      {"OR,Proxy", true, "OR", "", "Proxy", {}},
      {"DOMAIN,\ta.test\t", true, "DOMAIN", "\ta.test\t", "", {}},
  };
  for (const auto& c : cases) {
    auto p = common::ParseRulePayload(c.line, c.target);
    EXPECT_EQ(p.type, c.type) << c.line;
    EXPECT_EQ(p.payload, c.payload) << c.line;
    EXPECT_EQ(p.target, c.want_target) << c.line;
    EXPECT_EQ(p.params, c.params) << c.line;
  }
}

// Passes no sub-rule table, so the SUB-RULE rows below must parse without s1 being looked up.
Result<constant::RulePtr> Line(std::string_view line) {
  auto p = common::ParseRulePayload(line, true);
  return ParseRule(p.type, p.payload, p.target, p.params, nullptr);
}

TEST(ParseRule, KindsAndPayloads) {
  struct Case {
    std::string line;
    RuleType type;
    std::string payload;
    std::string adapter;
  };
  const Case cases[] = {
      {"MATCH,DIRECT", RuleType::Match, "", "DIRECT"},
      {"DOMAIN,A.test,P", RuleType::Domain, "a.test", "P"},
      {"domain-suffix,Shop.TEST,Proxy", RuleType::DomainSuffix, "shop.test", "Proxy"},
      {"DOMAIN-KEYWORD,Mail,P", RuleType::DomainKeyword, "mail", "P"},
      {"DOMAIN-WILDCARD,*.A.test,P", RuleType::DomainWildcard, "*.a.test", "P"},
      {"DOMAIN-REGEX,^A{1,3}\\.test$,P", RuleType::DomainRegex, "^A{1,3}\\.test$", "P"},
      {"IP-CIDR,10.1.2.3/8,P", RuleType::IPCIDR, "10.1.2.3/8", "P"},
      {"IP-CIDR6,2001:db8::/32,P", RuleType::IPCIDR, "2001:db8::/32", "P"},
      {"IP-CIDR,10.0.0.0/8,P,src", RuleType::SrcIPCIDR, "10.0.0.0/8", "P"},
      {"SRC-IP-CIDR,10.0.0.0/8,P", RuleType::SrcIPCIDR, "10.0.0.0/8", "P"},
      {"IP-SUFFIX,0.0.0.5/8,P", RuleType::IPSuffix, "0.0.0.5/8", "P"},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", RuleType::SrcIPSuffix, "0.0.0.5/8", "P"},
      {"SRC-PORT,1000-2000,P", RuleType::SrcPort, "1000-2000", "P"},
      {"DST-PORT,80/443,P", RuleType::DstPort, "80/443", "P"},
      {"IN-PORT,7890,P", RuleType::InPort, "7890", "P"},
      {"DSCP,*,P", RuleType::DSCP, "*", "P"},
      {"NETWORK,Tcp,P", RuleType::Network, "tcp", "P"},
      {"NETWORK,udp,P", RuleType::Network, "udp", "P"},
      {"IN-NAME,a / b,P", RuleType::InName, "a / b", "P"},
      {"IN-TYPE,socks/http,P", RuleType::InType, "SOCKS/HTTP", "P"},
      {"IN-USER,u1/u2,P", RuleType::InUser, "u1/u2", "P"},
      {"PROCESS-NAME,app.exe,P", RuleType::ProcessName, "app.exe", "P"},
      {"PROCESS-PATH,/usr/bin/app,P", RuleType::ProcessPath, "/usr/bin/app", "P"},
      {"PROCESS-NAME-REGEX,^app,x$,P", RuleType::ProcessNameRegex, "^app,x$", "P"},
      {"PROCESS-PATH-REGEX,bin/.*,P", RuleType::ProcessPathRegex, "bin/.*", "P"},
      {"PROCESS-NAME-WILDCARD,a*,P", RuleType::ProcessNameWildcard, "a*", "P"},
      {"PROCESS-PATH-WILDCARD,c:/*,P", RuleType::ProcessPathWildcard, "c:/*", "P"},
      {"REMATCH-NAME,r1/r2,P", RuleType::RematchName, "r1/r2", "P"},
      {"AND,((DOMAIN,a.test),(NETWORK,UDP)),P", RuleType::AND, "((Domain,a.test) && (Network,udp))", "P"},
      {"OR,((DOMAIN,a.test),(OR,((NETWORK,TCP),(DST-PORT,22)))),P", RuleType::OR,
       "((Domain,a.test) || (OR,((Network,tcp) || (DstPort,22))))", "P"},
      {"NOT,((DOMAIN-SUFFIX,a.test)),P", RuleType::NOT, "(!(DomainSuffix,a.test))", "P"},
      {"SUB-RULE,(NETWORK,TCP),s1", RuleType::SubRules, "(NETWORK,TCP)", "s1"},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    // A failed row is recorded and skipped, since *r must not be read without a value; the
    // remaining rows still run.
    if (!r) {
      ADD_FAILURE() << c.line << ": " << r.error().Message();
      continue;
    }
    EXPECT_EQ((*r)->RuleType(), c.type) << c.line;
    EXPECT_EQ((*r)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*r)->Adapter(), c.adapter) << c.line;
    EXPECT_TRUE((*r)->ProviderNames().empty()) << c.line;
  }
}

TEST(ParseRule, Errors) {
  struct Case {
    std::string line;
    // Part of the expected message; empty marks a row that must parse.
    std::string error;
  };
  // NOT takes exactly one inner rule, while AND accepts a single one, which is the row with the
  // empty error. MATCH and SUB-RULE are refused inside a logic rule. In the last row the bad
  // network sits two levels down, and its message must still reach the caller.
  const Case cases[] = {
      {"DOMAIN,,P", "missing subsequent parameters: DOMAIN"},
      {"FOO,x,P", "unsupported rule type: FOO"},
      {"IP-ASN,,P", "missing subsequent parameters: IP-ASN"},
      {"UID,1000,P", "uid rule not support this platform"},
      {"IP-CIDR,10.0.0.0/33,P", "payloadRule error"},
      {"IP-CIDR,foo,P", "payloadRule error"},
      {"SRC-IP-SUFFIX,1.2.3.4,P", "payloadRule error"},
      {"DST-PORT,*,P", "payloadRule error"},
      {"DST-PORT,a-b,P", "payloadRule error, "},
      {"DSCP,64,P", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,x,P", "parse DSCP rule fail: "},
      {"NETWORK,quic,P", "unsupported network type, only TCP/UDP"},
      {"IN-NAME,a//b,P", "in name couldn't be empty"},
      {"IN-TYPE,http/,P", "in type couldn't be empty"},
      {"IN-TYPE,foo,P", "unknown type: FOO"},
      {"IN-USER,a/ /b,P", "in user couldn't be empty"},
      {"REMATCH-NAME,/,P", "rematch name couldn't be empty"},
      {"DOMAIN-REGEX,(a,P", "missing closing parenthesis"},
      {"PROCESS-NAME-REGEX,[a,P", "missing terminating ]"},
      {"NOT,((DOMAIN,a.test),(NETWORK,UDP)),P", "not rule must contain one rule"},
      {"AND,DOMAIN,a.test,P", "payload format error"},
      {"AND,((DOMAIN,a.test),P", "format error is missing )"},
      {"AND,(DOMAIN,a.test)),P", "missing '('"},
      {"AND,((MATCH)),P", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(NETWORK,TCP))),P", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((,x)),P", "[,x] format is error"},
      {"AND,((DOMAIN,a.test)),P", ""},
      {"SUB-RULE,NETWORK,TCP,s1", "Sub-Rule rule must contain one rule"},
      {"OR,((DOMAIN,a.test),(AND,((NETWORK,TCP),(NETWORK,foo)))),P", "unsupported network type, only TCP/UDP"},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.line;
      continue;
    }
    // Stops the test if the row parsed, because the next check reads r.error().
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.line << ": " << r.error().Message();
  }
  // A logic line read from a rule set has no target: the last word stays in the payload.
  auto p = common::ParseRulePayload("AND,((DOMAIN,a.test)),Proxy", false);
  EXPECT_FALSE(ParseRule(p.type, p.payload, p.target, p.params, nullptr).has_value());
}

TEST(ParseRule, ParamFlags) {
  struct Case {
    std::string line;
    bool resolves;  // whether matching a host-only connection asks to resolve
    RuleType type;
  };
  // Params are case-sensitive: no-resolve stops the lookup, NO-RESOLVE does not. Source rules do
  // not ask for the destination to be resolved, and an AND asks when its inner rule asks.
  const Case cases[] = {
      {"IP-CIDR,10.0.0.0/8,P", true, RuleType::IPCIDR},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", false, RuleType::IPCIDR},
      {"IP-CIDR,10.0.0.0/8,P,NO-RESOLVE", true, RuleType::IPCIDR},
      {"IP-CIDR,10.0.0.0/8,P,src", false, RuleType::SrcIPCIDR},
      {"IP-SUFFIX,0.0.0.5/8,P,no-resolve", false, RuleType::IPSuffix},
      {"IP-SUFFIX,0.0.0.5/8,P", true, RuleType::IPSuffix},
      {"SRC-IP-CIDR,10.0.0.0/8,P", false, RuleType::SrcIPCIDR},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve)),P", false, RuleType::AND},
      {"AND,((IP-CIDR,10.0.0.0/8)),P", true, RuleType::AND},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ((*r)->RuleType(), c.type) << c.line;
    Metadata m;
    m.Host = "a.test";
    bool asked = false;
    RuleMatchHelper h;
    // Writes into the same m that is passed to Match, so the rule finds the address there after
    // the call.
    h.ResolveIP = [&] {
      asked = true;
      m.DstIP = IP::MustParse("10.1.1.1");
    };
    auto got = (*r)->Match(m, h);
    EXPECT_EQ(asked, c.resolves) << c.line;
    if (c.type == RuleType::IPCIDR || c.type == RuleType::AND) EXPECT_EQ(got.matched, c.resolves) << c.line;
  }
}

// An inner regular expression takes the words after it as part of its pattern.
TEST(ParseRule, InnerRegexKeepsCommas) {
  // The outer split takes P as target and no-resolve stays in the inner pattern, whereas the same
  // word after an inner IP-CIDR in ParamFlags is a param that stops the lookup.
  auto r = Line("AND,((DOMAIN-REGEX,^a.*$,no-resolve)),P");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Payload(), "((DomainRegex,^a.*$,no-resolve))");
}

}  // namespace
}  // namespace engine::rules
