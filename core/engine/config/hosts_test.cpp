// The hosts mapping as a table: addresses, aliases, cycles, "lan" and skipped patterns.

#include "core/engine/config/hosts.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/yaml.h"
#include "core/engine/config/testutil_test.h"

namespace engine::config::hosts_test {

namespace structure = engine::common::structure;
using component::resolver::HostValue;

// An empty document loads as null and counts as an empty mapping. Anything else that is not a map
// records a failure and also yields an empty one.
structure::Map HostsOf(const std::string& yaml) {
  auto v = structure::LoadYAML(yaml);
  EXPECT_TRUE(v && (v->IsMap() || v->IsNull())) << yaml;
  return v && v->IsMap() ? v->AsMap() : structure::Map();
}

// Searches as the engine does, wildcard patterns included, and copies the value out. An empty
// optional means that no pattern covers the name.
std::optional<HostValue> Lookup(const HostsTrie& t, const std::string& name) {
  const auto* n = t.Search(name);
  if (!n) return std::nullopt;
  return n->data;
}

HostValue Addrs(std::vector<std::string> ips) {
  HostValue v;
  for (const auto& s : ips) v.IPs.push_back(IP::MustParse(s));
  return v;
}

HostValue Alias(std::string d) { return HostValue{true, {}, std::move(d)}; }

// The built-in `localhost` is inserted before the entries of the mapping, so an entry of the same
// name replaces it.
TEST(ParseHosts, EntriesAndBuiltInLocalhost) {
  auto empty = parseHosts({});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(Lookup(**empty, "localhost"), Addrs({"127.0.0.1"}));
  EXPECT_FALSE(Lookup(**empty, "other.test"));

  auto t = parseHosts(HostsOf(R"(
localhost: 10.0.0.1
"+.a.example": 10.0.0.2
multi.test: [192.0.2.1, "::ffff:192.0.2.2", 2001:db8::1]
alias.test: .b.example.
b.example: 192.0.2.9
)"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Lookup(**t, "localhost"), Addrs({"10.0.0.1"}));
  EXPECT_EQ(Lookup(**t, "a.example"), Addrs({"10.0.0.2"}));
  EXPECT_EQ(Lookup(**t, "x.y.a.example"), Addrs({"10.0.0.2"}));
  EXPECT_EQ(Lookup(**t, "multi.test"), Addrs({"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  // The dots around the alias target `.b.example.` are dropped.
  EXPECT_EQ(Lookup(**t, "alias.test"), Alias("b.example"));
}

TEST(ParseHosts, Failures) {
  // A cycle is reported under the entry that closes it. `a.example` is stored while its target is
  // still unknown, then `b.example` leads back and is named. For `+.a.example` the target
  // b.a.example falls under the pattern itself, so the walk meets the same node twice.
  const std::pair<const char*, const char*> cases[] = {
      {"a.example: b.example\nb.example: a.example\n", "b.example, there is a cycle in domain name mapping"},
      {"self.example: self.example\n", "self.example, there is a cycle in domain name mapping"},
      {"\"+.a.example\": b.a.example\n", "+.a.example, there is a cycle in domain name mapping"},
      {"a.example: c.example\nc.example: d.example\nd.example: a.example\n",
       "d.example, there is a cycle in domain name mapping"},
      {"x.test: [192.0.2.1, not-an-ip]\n", "[192.0.2.1 not-an-ip] is not a valid value"},
      {"x.test: single\n", "single is not a valid value"},
      {"x.test: []\n", "[] is not a valid value"},
      {"x.test: [1, 2]\n", "[1 2] is not a valid value"},
      {"x.test: {a: b}\n", "value format error, must be string or array"},
  };
  for (const auto& [yaml, want] : cases) {
    auto r = parseHosts(HostsOf(yaml));
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().Message(), want) << yaml;
  }
}

// A bad pattern costs only its own entry, whereas a bad value or a cycle fails the whole mapping.
TEST(ParseHosts, BadPatternSkippedRestStands) {
  auto t = parseHosts(HostsOf("a..example: 192.0.2.1\nok.example: 192.0.2.2\n"));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Lookup(**t, "ok.example"), Addrs({"192.0.2.2"}));
  EXPECT_FALSE(Lookup(**t, "a..example"));
}

TEST(ParseHosts, LanFromInterfaceAddresses) {
  auto lister = config_test::FakeInterfaces(
      {{"127.0.0.1/8", "::1/128"}, {"192.168.7.2/24", "fe80::1/64", "fd00::7/64", "203.0.113.9"}});
  auto t = parseHosts(HostsOf("my.lan: lan\n"), lister);
  ASSERT_TRUE(t) << t.error().Message();
  // Loopback, link-local and addresses without a prefix are left out.
  EXPECT_EQ(Lookup(**t, "my.lan"), Addrs({"192.168.7.2", "fd00::7"}));

  // With every address filtered out the list is empty, which is no valid value. The message prints
  // the text as configured, `lan`, and not the empty list.
  auto only_local = parseHosts(HostsOf("my.lan: lan\n"), config_test::FakeInterfaces({{"127.0.0.1/8", "fe80::2/64"}}));
  ASSERT_FALSE(only_local);
  EXPECT_EQ(only_local.error().Message(), "lan is not a valid value");
  // Here the lookup itself fails. That is only logged, and the literal `lan` is then refused as a
  // value, so the message is the same by another route.
  auto unreadable = parseHosts(HostsOf("my.lan: lan\n"), config_test::FailingInterfaces());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "lan is not a valid value");
}

}  // namespace engine::config::hosts_test
