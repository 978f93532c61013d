/*
 * Checks the basic rule kinds with tables of rule, metadata and expected result. Each test builds
 * its rules through the New functions and calls Match directly, with no tunnel or provider behind
 * it. The process test also supplies the lookup callback that fills in the metadata during the
 * match, and the last test shares one compiled expression between threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/engine/rules/common/domain.h"
#include "core/engine/rules/common/inbound.h"
#include "core/engine/rules/common/ipcidr.h"
#include "core/engine/rules/common/port.h"
#include "core/engine/rules/common/process.h"

namespace engine::rules::common {
namespace {

using constant::Type;

Metadata Host(std::string host, std::string sniff = "") {
  Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniff);
  return m;
}

TEST(RuleKinds, HostNames) {
  struct Case {
    RulePtr rule;
    Metadata m;
    bool want;
  };
  auto re = NewDomainRegex("^a{1,3}\\.test$", "P");
  ASSERT_TRUE(re.has_value());
  // The lookahead here and the back reference below need a backtracking expression engine, which
  // is also why the nested repeat further down can run away.
  auto look = NewDomainRegex("^(?!ads\\.).*\\.test$", "P");
  ASSERT_TRUE(look.has_value());
  auto back = NewDomainRegex("^(\\w+)\\.\\1\\.test$", "P");
  ASSERT_TRUE(back.has_value());
  auto evil = NewDomainRegex("^(a+)+$", "P");
  ASSERT_TRUE(evil.has_value());
  // The two "A.test" cases show that the rule's text is lowered when it is built while the host is
  // compared as given. A sniffed host takes precedence over Host. In wildcards "*" crosses dots
  // but still needs the dot before a.test, and "?" stands for exactly one character. Expressions
  // ignore case, so AA.test matches.
  const Case cases[] = {
      {NewDomainSuffix("shop.test", "P"), Host("shop.test"), true},
      {NewDomainSuffix("shop.test", "P"), Host("a.shop.test"), true},
      {NewDomainSuffix("shop.test", "P"), Host("badshop.test"), false},
      {NewDomain("A.test", "P"), Host("a.test"), true},
      {NewDomain("A.test", "P"), Host("A.test"), false},
      {NewDomain("w.a.test", "P"), Host("1.2.3.4", "w.a.test"), true},
      {NewDomainSuffix("a.test", "P"), Host("a.test.b", "w.a.test"), true},
      {NewDomainKeyword("mail", "P"), Host("smtp.mail.a.test"), true},
      {NewDomainKeyword("mail", "P"), Host("smtp.a.test"), false},
      {NewDomainWildcard("*.a.test", "P"), Host("x.a.test"), true},
      {NewDomainWildcard("*.a.test", "P"), Host("x.y.a.test"), true},
      {NewDomainWildcard("*.a.test", "P"), Host("a.test"), false},
      {NewDomainWildcard("a?.test", "P"), Host("ab.test"), true},
      {NewDomainWildcard("a?.test", "P"), Host("abc.test"), false},
      {NewDomainWildcard("*", "P"), Host(""), true},
      {*re, Host("AA.test"), true},
      {*re, Host("aaaa.test"), false},
      {*look, Host("ads.x.test"), false},
      {*look, Host("web.x.test"), true},
      {*back, Host("ab.ab.test"), true},
      {*back, Host("ab.cd.test"), false},
      // Catastrophic backtracking runs into the limit and counts as no match.
      {*evil, Host(std::string(40, 'a') + "!"), false},
  };
  for (const auto& c : cases) {
    // Match takes its metadata by non-const reference, so each case works on a copy.
    Metadata m = c.m;
    auto got = c.rule->Match(m, {});
    EXPECT_EQ(got.matched, c.want) << ToString(c.rule->RuleType()) << " " << c.rule->Payload() << " vs "
                                   << c.m.RuleHost();
    // The adapter is checked just for matches; a rule may return its adapter on a miss as well.
    if (got.matched) EXPECT_EQ(got.adapter, "P");
  }
}

// An empty string leaves that address unset, which the rules must treat as no match.
Metadata Addr(std::string dst, std::string src = "") {
  Metadata m;
  if (!dst.empty()) m.DstIP = IP::MustParse(dst);
  if (!src.empty()) m.SrcIP = IP::MustParse(src);
  return m;
}

TEST(RuleKinds, Addresses) {
  // One flag sets both options: a rule on the source address is also built as one that needs no
  // resolving.
  auto cidr = [](std::string p, bool src = false) {
    return *NewIPCIDR(p, "P", {WithIPCIDRSourceIP(src), WithIPCIDRNoResolve(src)});
  };
  auto suffix = [](std::string p, bool src = false) { return *NewIPSuffix(p, "P", src, src); };
  struct Case {
    RulePtr rule;
    Metadata m;
    bool want;
  };
  const Case cases[] = {
      {cidr("10.1.2.3/8"), Addr("10.200.0.1"), true},
      {cidr("10.0.0.0/8"), Addr("11.0.0.1"), false},
      {cidr("0.0.0.0/0"), Addr("::1"), false},
      {cidr("::/0"), Addr("1.2.3.4"), false},
      {cidr("fe80::/10"), Addr("fe80::1%eth0"), true},
      {cidr("10.0.0.0/8"), Addr(""), false},
      {cidr("10.0.0.0/8", true), Addr("1.1.1.1", "10.0.0.9"), true},
      {cidr("10.0.0.0/8", true), Addr("10.0.0.9", "1.1.1.1"), false},
      {suffix("0.0.0.5/8"), Addr("9.8.7.5"), true},
      {suffix("0.0.0.5/8"), Addr("9.8.7.6"), false},
      {suffix("0.0.0.5/8"), Addr("::5"), false},
      {suffix("0.0.0.0/0"), Addr("200.1.1.1"), true},
      {suffix("0.0.1.5/12"), Addr("7.7.17.5"), true},  // low 4 bits of the third byte: 1
      {suffix("0.0.1.5/12"), Addr("7.7.18.5"), false},
      {suffix("::1:2/32"), Addr("2001:db8::1:2"), true},
      {suffix("0.0.0.5/8", true), Addr("1.1.1.1", "9.9.9.5"), true},
  };
  for (const auto& c : cases) {
    Metadata m = c.m;
    EXPECT_EQ(c.rule->Match(m, {}).matched, c.want)
        << c.rule->Payload() << " vs " << c.m.DstIP.String() << "/" << c.m.SrcIP.String();
  }
}

TEST(RuleKinds, PortsNetworkInbound) {
  auto port = [](std::string p, constant::RuleType t) { return *NewPort(p, "P", t); };
  Metadata m;
  m.DstPort = 8042;
  m.SrcPort = 50000;
  m.InPort = 7890;
  m.NetWork = constant::NetWork::UDP;
  m.InName = "b";
  m.InUser = "alice";
  m.RematchName = "r2";
  m.Type = Type::SOCKS4;
  m.DSCP = 46;
  struct Case {
    RulePtr rule;
    bool want;
  };
  // A reversed range such as 8080-8000 still covers 8042, while 8000-8041 ends one short of it.
  // Network names ignore case; inbound and rematch names do not.
  const Case cases[] = {
      {port("80/443/8000-8080", constant::RuleType::DstPort), true},
      {port("8080-8000", constant::RuleType::DstPort), true},
      {port("80/443/8000-8041", constant::RuleType::DstPort), false},
      {port("50000", constant::RuleType::SrcPort), true},
      {port("8042", constant::RuleType::SrcPort), false},
      {port("7890", constant::RuleType::InPort), true},
      {*NewDSCP("*", "P"), true},
      {*NewDSCP("40-50", "P"), true},
      {*NewDSCP("0/10", "P"), false},
      {*NewNetworkType("udp", "P"), true},
      {*NewNetworkType("TCP", "P"), false},
      {*NewInName("a / b", "P"), true},
      {*NewInName("B", "P"), false},
      {*NewInUser("bob/alice", "P"), true},
      {*NewRematchName("r1/r2", "P"), true},
      {*NewRematchName("R2", "P"), false},
      {*NewInType("socks", "P"), true},
      {*NewInType("http/socks5", "P"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule->Match(m, {}).matched, c.want) << ToString(c.rule->RuleType()) << " " << c.rule->Payload();
  }
  // "socks" stands for both SOCKS versions: the table matched it against SOCKS4, and here it has
  // to match SOCKS5.
  m.Type = Type::SOCKS5;
  EXPECT_TRUE((*NewInType("socks", "P"))->Match(m, {}).matched);
  EXPECT_EQ((*NewInType("socks", "P"))->Payload(), "SOCKS");
}

TEST(RuleKinds, Process) {
  struct Case {
    constant::RuleType type;
    std::string pattern;
    std::string name, path;
    bool want;
  };
  // Plain names and paths must match in full, ignoring case even for letters outside ASCII, so
  // "app" does not match app.exe. Wildcards treat "/" and "\" alike. Expressions search anywhere
  // unless anchored, so "bin/c" matches /usr/bin/curl and "^bin" does not.
  const Case cases[] = {
      {constant::RuleType::ProcessName, "app.exe", "App.EXE", "", true},
      {constant::RuleType::ProcessName, "ÄPP", "äpp", "", true},
      {constant::RuleType::ProcessName, "app", "app.exe", "", false},
      {constant::RuleType::ProcessPath, "C:\\Apps\\a.exe", "", "c:\\apps\\A.EXE", true},
      {constant::RuleType::ProcessPathWildcard, "c:/program files/*", "", "C:\\Program Files\\App\\app.exe", true},
      {constant::RuleType::ProcessPathWildcard, "/usr/*/curl", "", "/usr/bin/curl", true},
      {constant::RuleType::ProcessNameWildcard, "*", "", "", true},
      {constant::RuleType::ProcessNameWildcard, "CUR?", "curl", "", true},
      {constant::RuleType::ProcessNameRegex, "^cu", "CURL", "", true},
      {constant::RuleType::ProcessPathRegex, "bin/c", "", "/usr/bin/curl", true},
      {constant::RuleType::ProcessPathRegex, "^bin", "", "/usr/bin/curl", false},
  };
  for (const auto& c : cases) {
    auto r = NewProcess(c.pattern, "P", c.type);
    ASSERT_TRUE(r.has_value()) << c.pattern;
    Metadata m;
    int finds = 0;
    RuleMatchHelper h;
    // Captures the same metadata object that Match receives, so the rule sees the name and path
    // once the callback returns.
    h.FindProcess = [&] {
      finds++;
      m.Process = c.name;
      m.ProcessPath = c.path;
    };
    EXPECT_EQ((*r)->Match(m, h).matched, c.want) << ToString(c.type) << " " << c.pattern;
    // The lookup runs exactly once per match, even for the pattern "*", which accepts an empty
    // name.
    EXPECT_EQ(finds, 1);
  }
}

// Compiled expressions are shared by every connection handler.
TEST(RuleKinds, RegexConcurrent) {
  auto r = *NewDomainRegex("^(a|b)+\\.test$", "P");
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        // Odd rounds match and even ones fail on the "c", so each of the 4 threads adds 500 hits,
        // 2000 in total.
        Metadata m = Host(i % 2 ? "abab.test" : "abc.test");
        if (r->Match(m, {}).matched) hits++;
      }
    });
  }
  // Joined before the count is read, so no hit is still outstanding.
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 2000);
}

}  // namespace
}  // namespace engine::rules::common
