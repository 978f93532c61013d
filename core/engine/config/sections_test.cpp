// The IPv6 check, the TUN record, authentication lines and the sniffer section.

#include "core/engine/config/sections.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/json.h"
#include "core/engine/config/testutil_test.h"

namespace engine::config::sections_test {

using component::sniffer::Type;

// Uses EXPECT because ASSERT macros can only be used in functions returning void. After a failed
// parse it hands back the default record, so the caller can carry on with the failure already
// recorded.
RawConfig RawFrom(const std::string& yaml) {
  auto raw = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? std::move(*raw) : DefaultRawConfig();
}

// Builds a lookup that knows a single key; std::nullopt stands for an unset variable. Since the
// returned function is never empty, verifyIP6 does not fall back to getenv, and the machine's own
// setting cannot change the results.
EnvLookup Env(std::optional<std::string> value) {
  return [value](const std::string& key) -> std::optional<std::string> {
    if (key != "SKIP_SYSTEM_IPV6_CHECK") return std::nullopt;
    return value;
  };
}

TEST(VerifyIP6, InterfacesAndEnvironment) {
  // Has IPv6 addresses, but only loopback and link-local ones, and neither is global unicast. This
  // makes it the negative base for the environment cases below.
  auto no_v6 = config_test::FakeInterfaces({{"127.0.0.1/8", "::1/128"}, {"192.168.1.2/24", "fe80::1/64"}});
  auto ula = config_test::FakeInterfaces({{"192.168.1.2/24", "fd12:3456::1/64"}});
  auto global = config_test::FakeInterfaces({{"2001:db8::5/64"}});
  auto bare_global = config_test::FakeInterfaces({{"2001:db8::5"}});
  auto mapped = config_test::FakeInterfaces({{"::ffff:192.0.2.1/128"}});
  EXPECT_FALSE(verifyIP6(no_v6, Env(std::nullopt)));
  EXPECT_TRUE(verifyIP6(ula, Env(std::nullopt)));
  EXPECT_TRUE(verifyIP6(global, Env(std::nullopt)));
  EXPECT_FALSE(verifyIP6(bare_global, Env(std::nullopt)));  // no prefix form: skipped
  EXPECT_FALSE(verifyIP6(mapped, Env(std::nullopt)));
  EXPECT_TRUE(verifyIP6(config_test::FailingInterfaces(), Env(std::nullopt)));
  // The interfaces alone would give false here, so a true result can only come from the variable.
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(verifyIP6(no_v6, Env(yes))) << yes;
  for (const char* no : {"0", "false", "yes", "tRUE", ""}) EXPECT_FALSE(verifyIP6(no_v6, Env(no))) << no;
}

// Passes no lookup, which is what sends verifyIP6 to getenv.
TEST(VerifyIP6, ReadsTheProcessEnvironment) {
  const char* old = std::getenv("SKIP_SYSTEM_IPV6_CHECK");
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("SKIP_SYSTEM_IPV6_CHECK", "1", 1);
  EXPECT_TRUE(verifyIP6(config_test::FakeInterfaces({{"127.0.0.1/8"}})));
  // The variable is set but not to a true form, so the check goes on to the interfaces and finds
  // only IPv4.
  setenv("SKIP_SYSTEM_IPV6_CHECK", "0", 1);
  EXPECT_FALSE(verifyIP6(config_test::FakeInterfaces({{"127.0.0.1/8"}})));
  // Puts the environment back for tests that run later in the same process. A variable that was
  // absent is removed rather than left set to some value.
  if (saved) {
    setenv("SKIP_SYSTEM_IPV6_CHECK", saved->c_str(), 1);
  } else {
    unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  }
}

TEST(ApplyIPv6Check, DropsIPv6PartsWhenOff) {
  const char* doc = "dns: {fake-ip-range6: 'fd00::/64'}\ntun: {inet6-address: ['fd01::1/126']}\n";
  // Here the configuration alone switches IPv6 off, as the system is said to have it.
  RawConfig off = RawFrom(std::string("ipv6: false\n") + doc);
  applyIPv6Check(off, true);
  EXPECT_TRUE(off.DNS.FakeIPRange6.empty());
  EXPECT_TRUE(off.Tun.Inet6Address.empty());
  RawConfig absent = RawFrom(doc);
  // The reverse case: the document does not mention ipv6, and the system's answer alone clears the
  // range.
  applyIPv6Check(absent, false);
  EXPECT_TRUE(absent.DNS.FakeIPRange6.empty());
  RawConfig on = RawFrom(doc);
  // Runs both functions in sequence. The interface has only IPv4, so the true answer comes from
  // the variable. The document has no ipv6 key, so the surviving values also show that the setting
  // defaults to on.
  applyIPv6Check(on, verifyIP6(config_test::FakeInterfaces({{"127.0.0.1/8"}}), Env("1")));
  EXPECT_EQ(on.DNS.FakeIPRange6, "fd00::/64");
  ASSERT_EQ(on.Tun.Inet6Address.size(), 1u);
}

TEST(ParseTun, AddressFromTheFakeIPRange) {
  struct Case {
    std::optional<const char*> range;  // none: absent from the DNS record
    const char* want;
  };
  const Case cases[] = {
      {"198.18.0.1/16", "198.18.0.1/30"},
      {std::nullopt, "198.18.0.1/30"},
      // The network address of the /30 names no host: its first host is taken.
      {"10.10.0.0/16", "10.10.0.1/30"},
      {"10.10.0.4/16", "10.10.0.5/30"},
      {"10.10.0.6/16", "10.10.0.6/30"},
      {"172.16.3.2/24", "172.16.3.2/30"},
  };
  for (const auto& c : cases) {
    DNS dns;
    // Left unset for the row without a range, which makes parseTun use its built-in default.
    if (c.range) dns.FakeIPRange = *Prefix::Parse(*c.range);
    auto tun = parseTun(DefaultRawConfig().Tun, dns);
    ASSERT_EQ(tun.Inet4Address.size(), 1u);
    EXPECT_EQ(tun.Inet4Address[0].value.String(), c.want) << (c.range ? *c.range : "none");
  }
}

// Comparing the JSON text of both records checks all the keys at once. Values must differ from the
// defaults because some fields are left out of the text at their default, as mtu is in
// DefaultRecord, and a lost copy of such a field could go unnoticed. A new TUN key should be added
// to this document too.
TEST(ParseTun, EveryKeyCopied) {
  // Every key set away from its default: the TUN record's JSON form equals the section's,
  // plus the derived IPv4 address.
  RawConfig raw = RawFrom(R"(
tun:
  enable: true
  device: utun9
  stack: System
  dns-hijack: [any:53, tcp://any:53]
  auto-route: false
  auto-detect-interface: false
  mtu: 1400
  gso: true
  gso-max-size: 65536
  inet6-address: [fd02::1/126]
  iproute2-table-index: 2022
  iproute2-rule-index: 9000
  auto-redirect: true
  auto-redirect-input-mark: 1
  auto-redirect-output-mark: 2
  auto-redirect-iproute2-fallback-rule-index: 3
  loopback-address: [10.7.0.1]
  strict-route: true
  route-address: [0.0.0.0/1]
  route-address-set: [set1]
  route-exclude-address: [192.168.0.0/16]
  route-exclude-address-set: [set2]
  include-interface: [eth0]
  exclude-interface: [eth1]
  include-uid: [1000]
  include-uid-range: ["1000:2000"]
  exclude-uid: [0]
  exclude-uid-range: ["0:99"]
  exclude-src-port: [22]
  exclude-src-port-range: ["100:200"]
  exclude-dst-port: [25]
  exclude-dst-port-range: ["300:400"]
  include-android-user: [0, 10]
  include-package: [a.b]
  exclude-package: [c.d]
  include-mac-address: ["00:11:22:33:44:55"]
  exclude-mac-address: ["66:77:88:99:aa:bb"]
  endpoint-independent-nat: true
  udp-timeout: 300
  icmp-timeout: 30
  disable-icmp-forwarding: true
  congestion-controller: bbr
  file-descriptor: 5
  inet4-route-address: [1.0.0.0/8]
  inet6-route-address: ["2000::/3"]
  inet4-route-exclude-address: [2.0.0.0/8]
  inet6-route-exclude-address: ["fc00::/7"]
  recvmsgx: false
  sendmsgx: true
  processors-per-channel: 4
)");
  DNS dns;
  dns.FakeIPRange = *Prefix::Parse("198.18.0.1/16");
  auto tun = parseTun(raw.Tun, dns);
  common::structure::JSONWriter a, b;
  common::structure::WriteJSONValue(a, raw.Tun);
  common::structure::WriteJSONValue(b, tun);
  std::string want = a.Text();
  // Confirms that the character about to be removed is the closing brace; the final comparison
  // adds it back.
  ASSERT_EQ(want.back(), '}');
  want.pop_back();
  // inet4-address sits in field order, between gso-max-size and inet6-address.
  size_t at = want.find(",\"inet6-address\"");
  // Stops the test here if the key is missing, since inserting at npos would throw
  // std::out_of_range.
  ASSERT_NE(at, std::string::npos) << want;
  want.insert(at, ",\"inet4-address\":[\"198.18.0.1/30\"]");
  EXPECT_EQ(b.Text(), want + "}");
  EXPECT_EQ(tun.Stack, constant::TUNStack::System);
}

// The empty DNS record has no fake-IP range, so the IPv4 address is the fallback. MTU and
// GSOMaxSize are checked as fields because zero values do not appear in the text. The exact text
// also pins the order of the keys, so a new default that is written out has to be added here.
TEST(ParseTun, DefaultRecord) {
  auto tun = parseTun(DefaultRawConfig().Tun, DNS{});
  EXPECT_EQ(tun.MTU, 0u);
  EXPECT_EQ(tun.GSOMaxSize, 0u);
  EXPECT_EQ(tun.Stack, constant::TUNStack::Mips);
  common::structure::JSONWriter w;
  common::structure::WriteJSONValue(w, tun);
  EXPECT_EQ(w.Text(),
            "{\"enable\":false,\"device\":\"\",\"stack\":\"Mips\",\"dns-hijack\":[\"0.0.0.0:53\"],\"auto-route\":true,"
            "\"auto-detect-interface\":true,\"inet4-address\":[\"198.18.0.1/30\"],"
            "\"inet6-address\":[\"fdfe:dcba:9876::1/126\"],\"file-descriptor\":0,\"recvmsgx\":true,"
            "\"processors-per-channel\":1}");
}

TEST(ParseAuthentication, LinesAndRefusedForms) {
  // Covers a password containing a colon, an empty password and a plain pair. The users come back
  // in the order of the lines.
  auto users = parseAuthentication({"a:b:c", "user:", "u2:p"});
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[0].User, "a");
  EXPECT_EQ((*users)[0].Pass, "b:c");
  EXPECT_EQ((*users)[1].User, "user");
  EXPECT_EQ((*users)[1].Pass, "");
  EXPECT_EQ((*users)[2].User, "u2");
  // No lines at all is a success with no users, unlike a malformed line.
  EXPECT_TRUE(parseAuthentication({})->empty());
  // A typo must not switch authentication off: lines without ":" or without a user fail.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"a:b", "nocolon"}, "authentication[1] format error: want user:pass"},
      {{":x"}, "authentication[0] format error: want user:pass"},
      {{""}, "authentication[0] format error: want user:pass"},
  };
  // One bad line refuses the whole list: in the first case "a:b" is fine, yet the result is an
  // error that names index 1, the line at fault.
  for (const auto& [lines, want] : cases) {
    auto r = parseAuthentication(lines);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
}

// The section turns override-destination on. The tls entry has no setting and inherits it, while
// QUIC sets its own false, which must win. The two keys also differ in case, and both must be
// recognised.
TEST(ParseSniffer, SniffForm) {
  RawConfig raw = RawFrom(R"(
sniffer:
  enable: true
  override-destination: true
  sniff:
    tls: {}
    QUIC: {ports: [443, "8443-8444", ""], override-destination: false}
  force-domain: [+.force.test]
  skip-domain: [skip.test]
  skip-src-address: [10.0.0.0/8]
  skip-dst-address: [192.168.0.0/16, 192.168.1.0/24]
  force-dns-mapping: false
  parse-pure-ip: false
)");
  auto c = parseSniffer(raw.Sniffer, {});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Enable);
  EXPECT_FALSE(c->ForceDnsMapping);
  EXPECT_FALSE(c->ParsePureIp);
  // Checked before the lookups below, because indexing with a missing type would add an entry and
  // hide the gap.
  ASSERT_EQ(c->Sniffers.size(), 2u);
  EXPECT_TRUE(c->Sniffers[Type::TLS].OverrideDest);
  EXPECT_TRUE(c->Sniffers[Type::TLS].Ports.empty());  // the sniffer's own port, 443
  EXPECT_FALSE(c->Sniffers[Type::QUIC].OverrideDest);
  EXPECT_TRUE(c->Sniffers[Type::QUIC].Ports.Check(443));
  // Both ends of 8443-8444 belong to the range, so 8444 matches and 8445 is the first port
  // outside.
  EXPECT_TRUE(c->Sniffers[Type::QUIC].Ports.Check(8444));
  EXPECT_FALSE(c->Sniffers[Type::QUIC].Ports.Check(8445));
  ASSERT_EQ(c->ForceDomain.size(), 1u);
  EXPECT_TRUE(c->ForceDomain[0]->MatchDomain("a.force.test"));
  ASSERT_EQ(c->SkipDomain.size(), 1u);
  ASSERT_EQ(c->SkipSrcAddress.size(), 1u);
  ASSERT_EQ(c->SkipDstAddress.size(), 1u);
  EXPECT_TRUE(c->SkipDstAddress[0]->MatchIp(IP::MustParse("192.168.3.3")));
}

TEST(ParseSniffer, OlderFormAndErrors) {
  // The sniffers are filled in although the section is disabled: enable is only carried over and,
  // in this form, decides whether the deprecation warning is logged. Mixed case such as "Http" is
  // accepted here as well.
  RawConfig old = RawFrom("sniffer: {enable: false, sniffing: [tls, Http], override-destination: false}\n");
  auto c = parseSniffer(old.Sniffer, {});
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Sniffers.size(), 2u);
  EXPECT_FALSE(c->Sniffers[Type::HTTP].OverrideDest);
  EXPECT_TRUE(c->Sniffers[Type::HTTP].Ports.empty());

  // In the older form one port list serves the listed sniffers together. Port 8500 lies inside
  // 8000-9000, so the range must have reached the TLS entry.
  RawConfig ports = RawFrom("sniffer: {sniffing: [tls], port-whitelist: [443, 8000-9000]}\n");
  auto p = parseSniffer(ports.Sniffer, {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->Sniffers[Type::TLS].Ports.Check(8500));

  // The messages are compared in full, so changing their wording means changing these rows. In the
  // second row TLS is accepted first and the error names smtp. The row with only port-whitelist
  // lists no sniffer and must still fail. The two address rows carry the "error in" prefix, while
  // the domain row shows the matcher's own message.
  const std::pair<const char*, const char*> cases[] = {
      {"sniffer: {sniff: {dns: {}}}", "not find the sniffer[dns]"},
      {"sniffer: {sniffing: [TLS, smtp]}", "not find the sniffer[smtp]"},
      {"sniffer: {sniff: {tls: {ports: [x]}}}", "invalid range: x"},
      {"sniffer: {port-whitelist: [1-2-3]}", "invalid range: 1-2-3"},
      {"sniffer: {skip-dst-address: [10.0.0.0/99]}",
       "error in skip-dst-address, error:netip.ParsePrefix(\"10.0.0.0/99\"): invalid prefix"},
      {"sniffer: {skip-src-address: [rule-set:none]}", "error in skip-src-address, error:not found rule-set: none"},
      {"sniffer: {force-domain: [a..test]}",
       "sniffer.force-domain[0]: invalid domain \"a..test\": label 2 is empty"},
  };
  for (const auto& [yaml, want] : cases) {
    // The faulty values have to get through RawFrom, which records a failure of its own if the
    // document does not load, so the expected error comes from parseSniffer.
    auto r = parseSniffer(RawFrom(yaml).Sniffer, {});
    // Ends the test before error() is read from a result that holds a value.
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().Message(), want) << yaml;
  }
}

}  // namespace engine::config::sections_test
