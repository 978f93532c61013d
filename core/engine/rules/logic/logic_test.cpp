/*
 * Tests logic rules from the text line to the match result, going through the real rule parser.
 * Two helpers build a rule and a connection; the tests then cover combining, bracket positions,
 * sub-rule lists and concurrent use of the display text.
 */
#include "core/engine/rules/logic/logic.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/rules/parser.h"

namespace engine::rules::logic {
namespace {

// A parse failure is recorded as a test failure and yields null, so callers check the pointer
// before using it.
RulePtr Parse(std::string_view line, SubRuleTablePtr table = nullptr) {
  auto p = common::ParseRulePayload(line, true);
  auto r = ParseRule(p.type, p.payload, p.target, p.params, std::move(table));
  EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error().Message());
  return r ? *r : nullptr;
}

// Sets only the fields these rules read; port 443 keeps the port 22 conditions from matching
// unless a case asks for it.
Metadata Conn(std::string host, constant::NetWork net, uint16_t port = 443) {
  Metadata m;
  m.Host = std::move(host);
  m.NetWork = net;
  m.DstPort = port;
  return m;
}

TEST(Logic, Combinations) {
  using constant::NetWork;
  struct Case {
    std::string line;
    Metadata m;
    bool want;
  };
  // The empty groups fix the edge results: AND over nothing matches, OR over nothing does not.
  const Case cases[] = {
      {"AND,((DOMAIN,a.test),(NETWORK,UDP)),P", Conn("a.test", NetWork::UDP), true},
      {"AND,((DOMAIN,a.test),(NETWORK,UDP)),P", Conn("a.test", NetWork::TCP), false},
      {"AND,((DOMAIN,a.test),(NETWORK,UDP)),P", Conn("b.test", NetWork::UDP), false},
      {"OR,((DOMAIN,a.test),(NETWORK,UDP)),P", Conn("b.test", NetWork::UDP), true},
      {"OR,((DOMAIN,a.test),(NETWORK,UDP)),P", Conn("a.test", NetWork::TCP), true},
      {"OR,((DOMAIN,a.test),(NETWORK,UDP)),P", Conn("b.test", NetWork::TCP), false},
      {"AND,(),P", Conn("x", NetWork::TCP), true},
      {"OR,(),P", Conn("x", NetWork::TCP), false},
      {"NOT,((DST-PORT,22)),P", Conn("x", NetWork::TCP, 22), false},
      {"NOT,((DST-PORT,22)),P", Conn("x", NetWork::TCP, 80), true},
      // No enclosing pair: both groups are read, the text between them ignored.
      {"AND,(DOMAIN,a.test),(NETWORK,UDP),P", Conn("a.test", NetWork::TCP), false},
      {"AND,(DOMAIN,a.test),(NETWORK,UDP),P", Conn("a.test", NetWork::UDP), true},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NOT,((NETWORK,UDP)))),P", Conn("b.test", NetWork::TCP), true},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NOT,((NETWORK,UDP)))),P", Conn("b.test", NetWork::UDP), false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.line);
    if (!r) continue;
    // Match takes a non-const reference, so each case is copied first.
    Metadata m = c.m;
    auto got = r->Match(m, {});
    EXPECT_EQ(got.matched, c.want) << c.line << " host " << c.m.Host;
    if (got.matched) EXPECT_EQ(got.adapter, "P");
  }
}

TEST(Logic, Brackets) {
  auto r = FormatRanges("((a),(b(c)))");
  ASSERT_TRUE(r.has_value());
  std::vector<std::pair<int, int>> got;
  for (auto& x : *r) got.emplace_back(x.start, x.end);
  // Position 11 closes the bracket at 0, and the inner pair 7-9 comes after 5-10 because the order
  // is by start, not by closing.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 11}, {1, 3}, {5, 10}, {7, 9}}));
  // One "(" stays on the stack at the end; in the next line the last ")" finds the stack empty.
  EXPECT_EQ(FormatRanges("(()").error().Message(), "format error is missing )");
  EXPECT_EQ(FormatRanges("())").error().Message(), "missing '('");
}

TEST(Logic, SubRules) {
  using constant::NetWork;
  // The table is handed to rules while it is still being filled. That works because a list name is
  // looked up at match time, so s1 can refer to s2 before s2 exists. This local pointer also keeps
  // the table alive for the rules, which hold it weakly.
  auto table = std::make_shared<common::SubRuleTable>();
  (*table)["s1"] = {Parse("DOMAIN,pass.test,PASS-RULE"), Parse("DOMAIN,pass.test,Skip"),
                    Parse("DOMAIN-SUFFIX,test,Inner"), Parse("SUB-RULE,(DST-PORT,22),s2", table)};
  (*table)["s2"] = {Parse("MATCH,Deep")};
  auto rule = Parse("SUB-RULE,(NETWORK,TCP),s1", table);
  // An unknown list name is no parse error; it shows only as a rule that does not match.
  auto missing = Parse("SUB-RULE,(NETWORK,TCP),nope", table);
  ASSERT_TRUE(rule && missing);
  constant::RuleMatchHelper h;
  h.CheckPassRule = [](const std::string& name) { return name == "Skip"; };
  struct Case {
    Metadata m;
    bool want;
    std::string adapter;
  };
  // For a.other on port 22 the three domain entries of s1 miss, the fourth entry's condition
  // holds, and MATCH in s2 supplies "Deep". On port 80 that condition fails too, so s1 yields
  // nothing.
  const Case cases[] = {
      {Conn("pass.test", NetWork::TCP), true, "Inner"},  // PASS-RULE and a pass outbound are skipped
      {Conn("a.test", NetWork::TCP), true, "Inner"},
      {Conn("a.other", NetWork::TCP, 22), true, "Deep"},  // a nested sub-rule gives its own list's adapter
      {Conn("a.other", NetWork::TCP, 80), false, ""},     // no decisive entry: the tunnel goes on
      {Conn("a.test", NetWork::UDP), false, ""},          // the condition keeps UDP out of s1
  };
  for (const auto& c : cases) {
    Metadata m = c.m;
    auto got = rule->Match(m, h);
    EXPECT_EQ(got.matched, c.want) << c.m.Host << ":" << c.m.DstPort;
    if (c.want) EXPECT_EQ(got.adapter, c.adapter) << c.m.Host;
  }
  Metadata m = Conn("a.test", NetWork::TCP);
  EXPECT_FALSE(missing->Match(m, h).matched);
  // Adapter() gives the list name, while match results carry the entry's adapter.
  EXPECT_EQ(rule->Adapter(), "s1");
}

// Four threads ask for the display text of one rule that has not computed it yet, and all must see
// the finished string.
TEST(Logic, PayloadOnceConcurrent) {
  auto r = Parse("OR,((DOMAIN,a.test),(NOT,((NETWORK,udp)))),P");
  ASSERT_TRUE(r);
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the vector needs no lock; the strings are read only
  // after the joins.
  for (int i = 0; i < 4; i++) threads.emplace_back([&, i] { seen[static_cast<size_t>(i)] = r->Payload(); });
  for (auto& t : threads) t.join();
  // Type names come from constant::ToString, not from the spelling in the line, while the payload
  // "udp" stays as written.
  for (const auto& s : seen) EXPECT_EQ(s, "((Domain,a.test) || (NOT,(!(Network,udp))))");
}

}  // namespace
}  // namespace engine::rules::logic
