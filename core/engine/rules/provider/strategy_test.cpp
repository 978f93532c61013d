/*
 * Exercises the strategies through rulesParse and rulesParseInline, checking Count, the answers of
 * Match and the logged warnings. Text, YAML and inline cases feed literal input. The binary cases
 * assemble raw bytes with the helpers below, compress them with Zstd and read them back, for
 * well-formed files as well as damaged ones whose error text is compared. Tests that look at
 * warnings create their Logs object before parsing.
 */
#include "core/engine/rules/provider/strategy.h"

#include <gtest/gtest.h>

#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/testutil_test.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::rules::provider {
namespace {

using namespace testutil;

// Unwraps a parse that is expected to succeed. EXPECT does not stop the test, so a failure comes
// back as null and callers assert on the pointer before using it.
RuleStrategyPtr Parse(std::string_view bytes, RuleStrategyPtr s, RuleFormat f) {
  auto r = rulesParse(bytes, std::move(s), f);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

TEST(RulesParse, TextSkipsBlankAndCommentLines) {
  // Three of the seven lines are entries, the last without a line feed. ".b.test" covers names
  // below b.test but not b.test itself, hence the two different answers for them.
  const std::string text = "# comment\n\n  // note\n  a.test  \r\n\t.b.test\n#c.test\nc.test";
  auto s = Parse(text, NewDomainStrategy(), RuleFormat::TextRule);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 3);
  constant::RuleMatchHelper h;
  for (auto [host, want] : std::vector<std::pair<std::string, bool>>{
           {"a.test", true}, {"x.b.test", true}, {"c.test", true}, {"note", false}, {"b.test", false}}) {
    auto m = HostMeta(host);
    EXPECT_EQ(s->Match(m, h), want) << host;
  }
}

TEST(RulesParse, Yaml) {
  // Only hosts that must match are looked up, so count is what reveals an entry too many.
  struct Case {
    const char* what;
    std::string yaml;
    std::vector<std::string> covered;
    int64_t count;
  };
  // Each line is decoded apart from its neighbours, so the unclosed bracket in "not-a: [list" or
  // "[x, y" spoils only its own line, though either text as a whole is not valid YAML. In the
  // first case three items cover four hosts, because "+.b.test" takes in b.test as well as the
  // names below it.
  const Case cases[] = {
      {"payload list", "payload:\n  - 'a.test'\n  - \"+.b.test\"\n  - c.test\n", {"a.test", "b.test", "x.b.test", "c.test"}, 3},
      {"lines before header ignored", "name: x\nnot-a: [list\npayload:\n  - a.test\n", {"a.test"}, 1},
      {"comment between items", "payload:\n  - a.test\n  # - b.test\n  - c.test", {"a.test", "c.test"}, 2},
      {"rules key", "rules:\n  - a.test\n", {"a.test"}, 1},
      {"bad item skipped", "payload:\n  - a.test\n  - [x, y\n  - b.test\n", {"a.test", "b.test"}, 2},
      {"no header, final line feed", "a.test\nb.test\n", {}, 0},
      // Items are read as the configuration file reads text: a mapping or list item is no
      // entry, a null item is an empty one (not inserted), an alias names its anchor's text.
      {"non-text items skipped", "payload:\n  - {a: b}\n  - [c.test]\n  - ~\n  - &x d.test\n  - e.test\n",
       {"d.test", "e.test"}, 2},
      {"header inside a mapping line", "payload: # the list\n  - a.test\n", {"a.test"}, 1},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.yaml, NewDomainStrategy(), RuleFormat::YamlRule);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->Count(), c.count) << c.what;
    for (const auto& host : c.covered) {
      auto m = HostMeta(host);
      EXPECT_TRUE(s->Match(m, {})) << c.what << ": " << host;
    }
  }
  // The same two lines as in the table, now without the final line feed: the last one can no
  // longer be a header, which turns an empty result into an error.
  auto r = rulesParse("a.test\nb.test", NewDomainStrategy(), RuleFormat::YamlRule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file must have a `payload` field");
  // The cast produces a value with no case of its own, so the default branch of rulesParse
  // answers.
  auto bad = rulesParse("x", NewDomainStrategy(), static_cast<RuleFormat>(7));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid format");
}

TEST(DomainStrategy, InvalidLinesSkippedWithWarnings) {
  Logs logs;
  // Two different checks are hit: the slash is refused by DomainStrategy::Insert itself, the empty
  // label by the set builder, which counts labels from 1.
  auto s = Parse("a.test/path\na..test\nok.test\n", NewDomainStrategy(), RuleFormat::TextRule);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 1);
  EXPECT_TRUE(logs.Has("skip invalid domain from rule provider: invalid domain \"a.test/path\": slash is not allowed"));
  EXPECT_TRUE(logs.Has("skip invalid domain from rule provider: invalid domain \"a..test\": label 2 is empty"));
  // The sniffed host wins over the connection's host.
  auto m = HostMeta("other.test", "ok.test");
  EXPECT_TRUE(s->Match(m, {}));
  // With the two hosts exchanged, the lookup is for other.test and the matching connection host no
  // longer helps.
  auto n = HostMeta("ok.test", "other.test");
  EXPECT_FALSE(s->Match(n, {}));
}

TEST(IPCidrStrategy, PrefixesMergedAndBareAddressRefused) {
  Logs logs;
  // Of four lines three are accepted; the bare address has no prefix length and is logged instead.
  auto s = Parse("192.0.2.0/25\n192.0.2.128/25\n198.51.100.7\n2001:db8::/32\n", NewIPCidrStrategy(),
                 RuleFormat::TextRule);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 3);
  EXPECT_TRUE(logs.Has("invalid Ipcidr:[198.51.100.7]"));
  auto* ip = dynamic_cast<IPCidrStrategy*>(s.get());
  ASSERT_EQ(ip->ToIpCidr()->Ranges().size(), 2u);
  int resolved = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { resolved++; };
  for (auto [addr, want] : std::vector<std::pair<std::string, bool>>{
           {"192.0.2.200", true}, {"198.51.100.7", false}, {"2001:db8::1", true}, {"::ffff:192.0.2.1", false}}) {
    auto m = DstMeta(addr);
    EXPECT_EQ(s->Match(m, h), want) << addr;
  }
  // The resolver is called once per lookup, even though each connection already has its address.
  EXPECT_EQ(resolved, 4);
}

TEST(ClassicalStrategy, RefusedTypesAndTargetlessRules) {
  Logs logs;
  // Six lines, two rules kept. The first three are refused by the strategy by type, while BOGUS
  // gets as far as ParseRule and fails there.
  auto s = Parse("MATCH\nRULE-SET,other\nSUB-RULE,(NETWORK,tcp),x\nDOMAIN-SUFFIX,a.test\nIP-CIDR,10.0.0.0/8,no-resolve\n"
                 "BOGUS,1\n",
                 NewClassicalStrategy(ParseRule), RuleFormat::TextRule);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 2);
  for (const char* t : {"MATCH", "RULE-SET", "SUB-RULE"})
    EXPECT_TRUE(logs.Has(std::string("parse classical rule [") + t)) << t;
  EXPECT_TRUE(logs.Has("unsupported rule type on classical rule-set: RULE-SET"));
  EXPECT_TRUE(logs.Has("parse classical rule [BOGUS,1] error: unsupported rule type: BOGUS"));
  auto* c = dynamic_cast<ClassicalStrategy*>(s.get());
  ASSERT_EQ(c->Rules().size(), 2u);
  // Rules inside a provider carry no target of their own.
  EXPECT_EQ(c->Rules()[0]->Adapter(), "");
  auto m = HostMeta("x.a.test");
  EXPECT_TRUE(s->Match(m, {}));
  auto d = DstMeta("10.1.2.3");
  EXPECT_TRUE(s->Match(d, {}));
  auto o = DstMeta("11.1.2.3");
  EXPECT_FALSE(s->Match(o, {}));
}

TEST(RulesParseInline, EntriesNotTrimmed) {
  Logs logs;
  // Two of four entries survive: "b.test " reaches the builder with its space and is refused, and
  // the empty string is skipped before Insert, so it causes no warning.
  auto s = rulesParseInline({"a.test", "b.test ", "", "+.c.test"}, NewDomainStrategy());
  EXPECT_EQ(s->Count(), 2);
  EXPECT_TRUE(logs.Has("trailing whitespace is not allowed"));
  auto m = HostMeta("b.test");
  EXPECT_FALSE(s->Match(m, {}));
  auto c = HostMeta("c.test");
  EXPECT_TRUE(s->Match(c, {}));
  // A fresh fill replaces the old content.
  s = rulesParseInline({"d.test"}, s);
  // The same strategy object was passed back in. Its count restarts at 1, and c.test, matched a
  // moment ago through "+.c.test", is gone.
  EXPECT_EQ(s->Count(), 1);
  EXPECT_FALSE(s->Match(c, {}));
}

// Written by the set's own serializer, so the body has the layout that ReadDomainSetBin expects.
// At least one pattern is needed, since the result of Build is dereferenced unchecked.
std::string DomainBody(const std::vector<std::string>& patterns) {
  component::trie::DomainSetBuilder b;
  for (const auto& p : patterns) EXPECT_TRUE(b.Insert(p));
  std::vector<uint8_t> bin;
  b.Build()->WriteBin(bin);
  return {bin.begin(), bin.end()};
}

// Sixteen bytes whatever the family; callers spell IPv4 addresses in the ::ffff: form themselves.
std::string Addr16(const std::string& ip) {
  auto a = IP::MustParse(ip).As16();
  return {a.begin(), a.end()};
}

// Lays out a leading byte of 1, the range count, then 32 bytes per range, both ends included. A
// non-negative n replaces the true count, which lets a case announce 2^40 ranges and supply one.
std::string IpBody(const std::vector<std::pair<std::string, std::string>>& ranges, int64_t n = -1) {
  std::string s(1, '\x01');
  s += Be64(n < 0 ? ranges.size() : static_cast<uint64_t>(n));
  for (const auto& [from, to] : ranges) s += Addr16(from) + Addr16(to);
  return s;
}

TEST(Mrs, FixturesBuiltByZstd) {
  ZUP_NEED_PROGRAMS("zstd");
  // The pattern forms differ at their own name: "+.a.test" includes a.test, while "*.b.test"
  // leaves out b.test. The lookups of the first case check both.
  const std::string domains = DomainBody({"+.a.test", "*.b.test", "c.test"});
  struct Case {
    const char* what;
    std::string raw;
    bool ip;
    int64_t count;
    std::vector<std::pair<std::string, bool>> lookups;
  };
  // Ranges stored in ::ffff: form must match plain IPv4 addresses and not the mapped spelling. The
  // IPv6 lookups straddle the range's end: ::10 is inside ::ff, ::100 just beyond it.
  const Case cases[] = {
      {"domain, no extra", MrsHeader(0, 3) + domains, false, 3,
       {{"a.test", true}, {"x.a.test", true}, {"x.b.test", true}, {"b.test", false}, {"c.test", true}}},
      {"extra bytes skipped, data after body ignored", MrsHeader(0, 3, "\x05\x04\x03\x02\x01") + domains + "trailing",
       false, 3, {{"c.test", true}, {"d.test", false}}},
      {"IPv4-mapped range", MrsHeader(1, 1) + IpBody({{"::ffff:192.0.2.0", "::ffff:192.0.2.255"}}), true, 1,
       {{"192.0.2.77", true}, {"192.0.3.1", false}, {"::ffff:192.0.2.77", false}}},
      {"IPv4 then IPv6", MrsHeader(1, 2) + IpBody({{"::ffff:10.0.0.0", "::ffff:10.255.255.255"}, {"2001:db8::", "2001:db8::ff"}}),
       true, 2, {{"10.9.9.9", true}, {"2001:db8::10", true}, {"2001:db8::100", false}}},
  };
  for (const auto& c : cases) {
    // Both arms are converted to the base pointer because the two concrete shared pointers have no
    // common type for the conditional.
    RuleStrategyPtr s = c.ip ? RuleStrategyPtr(NewIPCidrStrategy()) : RuleStrategyPtr(NewDomainStrategy());
    auto got = rulesParse(Zstd(c.raw), s, RuleFormat::MrsRule);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ((*got)->Count(), c.count) << c.what;
    for (const auto& [name, want] : c.lookups) {
      auto m = c.ip ? DstMeta(name) : HostMeta(name);
      EXPECT_EQ((*got)->Match(m, {}), want) << c.what << ": " << name;
    }
  }
  // Two frames in sequence read as one stream.
  std::string raw = MrsHeader(0, 3) + domains;
  // Cutting after ten bytes makes the reader continue across the frame boundary in the middle of
  // its data.
  auto two = Zstd(raw.substr(0, 10)) + Zstd(raw.substr(10));
  auto got = rulesParse(two, NewDomainStrategy(), RuleFormat::MrsRule);
  ASSERT_TRUE(got) << got.error().Message();
  auto m = HostMeta("c.test");
  EXPECT_TRUE((*got)->Match(m, {}));
}

TEST(Mrs, HostileAndMismatchedFilesRefused) {
  ZUP_NEED_PROGRAMS("zstd");
  const std::string domains = DomainBody({"a.test"});
  // The behavior field chooses the strategy, independently of the one written into the file's
  // header, so the first case can pair a domain file with an IP strategy. want is a fragment
  // searched for in the message.
  struct Case {
    const char* what;
    std::string raw;
    int behavior;  // 0 domain, 1 ipcidr
    std::string want;
  };
  const Case cases[] = {
      {"domain file to ipcidr provider", MrsHeader(0, 1) + domains, 1, "invalid behavior"},
      {"bad magic", "MRX\x01" + MrsHeader(0, 1).substr(4) + domains, 0, "invalid MrsMagic bytes"},
      {"negative extra length", MrsHeader(0, 1, "", -1) + domains, 0, "length is invalid"},
      {"huge extra length", MrsHeader(0, 1, "", int64_t{1} << 62) + domains, 0, "unexpected EOF"},
      {"body version", MrsHeader(0, 1) + "\x02" + domains.substr(1), 0, "version is invalid"},
      {"label count 0", MrsHeader(0, 0) + std::string("\x01", 1) + Be64(1) + Be64(0) + Be64(1) + Be64(1) + Be64(0), 0,
       "length is invalid"},
      {"leaf count beyond data", MrsHeader(0, 1) + std::string("\x01", 1) + Be64(uint64_t{1} << 24), 0, "EOF"},
      {"leaf words cut short", MrsHeader(0, 1) + std::string("\x01", 1) + Be64(9000) + std::string(8 * 8500, '\0'), 0,
       "unexpected EOF"},
      {"inconsistent bitmap", MrsHeader(0, 1) + std::string("\x01", 1) + Be64(1) + Be64(2) + Be64(1) + Be64(0b101) +
                                  Be64(1) + "a",
       0, "inconsistent domain set"},
      {"short header", "MRS", 0, "unexpected EOF"},
      {"no ranges", MrsHeader(1, 0) + IpBody({}), 1, "length is invalid"},
      {"range count beyond data", MrsHeader(1, 1) + IpBody({{"::ffff:1.0.0.0", "::ffff:1.0.0.9"}}, int64_t{1} << 40), 1,
       "unexpected EOF"},
      {"unsorted ranges", MrsHeader(1, 2) + IpBody({{"::ffff:10.0.0.0", "::ffff:10.0.0.9"}, {"::ffff:9.0.0.0", "::ffff:9.0.0.9"}}),
       1, "not sorted and disjoint"},
      {"overlapping ranges", MrsHeader(1, 2) + IpBody({{"::ffff:10.0.0.0", "::ffff:10.0.0.9"}, {"::ffff:10.0.0.9", "::ffff:10.0.1.0"}}),
       1, "not sorted and disjoint"},
      {"reversed range", MrsHeader(1, 1) + IpBody({{"::ffff:10.0.0.9", "::ffff:10.0.0.0"}}), 1, "invalid ip range"},
      {"mixed family range", MrsHeader(1, 1) + IpBody({{"::ffff:10.0.0.0", "2001:db8::"}}), 1, "invalid ip range"},
  };
  for (const auto& c : cases) {
    RuleStrategyPtr s = c.behavior ? RuleStrategyPtr(NewIPCidrStrategy()) : RuleStrategyPtr(NewDomainStrategy());
    auto got = rulesParse(Zstd(c.raw), s, RuleFormat::MrsRule);
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << c.what << ": " << got.error().Message();
  }
  // Not compressed at all, and cut short inside a frame.
  auto plain = rulesParse(MrsHeader(0, 1) + domains, NewDomainStrategy(), RuleFormat::MrsRule);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Message().find("zstd"), std::string::npos) << plain.error().Message();
  std::string z = Zstd(MrsHeader(0, 1) + domains);
  // Half of the compressed bytes end inside the frame, which has to surface as an end-of-input
  // error and not as a shorter rule set.
  auto cut = rulesParse(z.substr(0, z.size() / 2), NewDomainStrategy(), RuleFormat::MrsRule);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Message().find("EOF"), std::string::npos) << cut.error().Message();
  // A classical provider refuses the form before decompressing anything.
  auto classical = rulesParse("not even zstd", NewClassicalStrategy(ParseRule), RuleFormat::MrsRule);
  ASSERT_FALSE(classical);
  EXPECT_EQ(classical.error().Message(), "invalid format");
}

}  // namespace
}  // namespace engine::rules::provider
