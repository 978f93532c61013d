/*
 * Checks reading and writing of the raw configuration by feeding short YAML texts to
 * UnmarshalRawConfig and looking at members, error messages or the JSON text. MustRead and Json
 * carry the success cases, while failure cases call the reader directly and compare its message.
 * Expected JSON is matched as exact fragments, so key order, null against [] and omitted keys are
 * all part of what is tested.
 */
#include "core/engine/config/raw.h"

#include <gtest/gtest.h>

#include "core/engine/component/geodata/geodata.h"

namespace engine::config::raw_test {

// The expectation is not fatal, so after a failed read the test goes on with a bare RawConfig,
// which is not the same as the defaults. The message after << is evaluated only on failure, so
// error() is not called on a good result.
RawConfig MustRead(const std::string& yaml) {
  auto r = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(r) << yaml << ": " << r.error().Message();
  return r ? *r : RawConfig{};
}

// Gives tests one text by which two whole records can be compared. A failure is reported and
// yields an empty string.
std::string Json(const RawConfig& c) {
  auto j = MarshalRawConfigJSON(c);
  EXPECT_TRUE(j) << j.error().Message();
  return j ? *j : std::string();
}

TEST(RawConfig, EmptyDocumentIsTheDefaults) {
  const std::string defaults = Json(DefaultRawConfig());
  // All four texts hold no YAML value, so they take the early return for a null document and must
  // match the defaults in every written key.
  for (std::string doc : {"", "\n", "# nothing\n", "---\n"}) EXPECT_EQ(Json(MustRead(doc)), defaults) << doc;
  RawConfig d = DefaultRawConfig();
  EXPECT_EQ(d.Mode, tunnel::TunnelMode::Rule);
  EXPECT_EQ(d.LogLevel, log::LogLevel::kInfo);
  EXPECT_TRUE(d.IPv6);
  EXPECT_EQ(d.BindAddress, "*");
  EXPECT_EQ(d.GlobalUA, "orvex.halden/" + std::string(EngineVersion()));
  // A space in the version text would split the user agent into two words; this catches it.
  EXPECT_EQ(d.GlobalUA.find(' '), std::string::npos);
  EXPECT_EQ(d.GeoUpdateInterval, 24);
  EXPECT_EQ(d.GeodataLoader, "memconservative");
  EXPECT_EQ(d.Tun.Stack, constant::TUNStack::Mips);
  EXPECT_EQ(d.DNS.EnhancedMode, constant::DNSMode::Mapping);
  EXPECT_EQ(d.DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ(d.DNS.NameServer.size(), 2u);
  EXPECT_EQ(d.DNS.FakeIPFilter.size(), 3u);
  EXPECT_EQ(d.TuicServer.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(d.NTP.Port, 123);
  ASSERT_EQ(d.LanAllowedIPs.size(), 2u);
  EXPECT_EQ(d.LanAllowedIPs[1].MarshalText(), "::/0");
}

// The geodata mode is shared by the whole process, so the test saves it and puts it back at the
// end. It uses EXPECT and not ASSERT because an early exit would skip the restore and affect later
// tests.
TEST(RawConfig, DefaultsFollowTheGeodataMode) {
  bool before = component::geodata::GeodataMode();
  component::geodata::SetGeodataMode(true);
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  // With the mode on, a document that does not mention geodata-mode inherits true, while the next
  // line shows that a written false wins.
  EXPECT_TRUE(MustRead("mode: rule").GeodataMode);
  EXPECT_FALSE(MustRead("geodata-mode: false").GeodataMode);
  component::geodata::SetGeodataMode(false);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
  component::geodata::SetGeodataMode(before);
}

TEST(RawConfig, AbsentKeysKeepDefaultsKeyByKey) {
  auto c = MustRead("mode: Global\n");
  EXPECT_EQ(c.Mode, tunnel::TunnelMode::Global);
  // Changing one member of the defaults and comparing the full JSON shows that the document moved
  // nothing else.
  RawConfig want = DefaultRawConfig();
  want.Mode = tunnel::TunnelMode::Global;
  EXPECT_EQ(Json(c), Json(want));

  // A section with a single key must not reset its neighbours, nor the nested fallback-filter one
  // level further down.
  auto dns = MustRead("dns:\n  enable: true\n");
  EXPECT_TRUE(dns.DNS.Enable);
  RawConfig d = DefaultRawConfig();
  EXPECT_EQ(dns.DNS.NameServer, d.DNS.NameServer);
  EXPECT_EQ(dns.DNS.DefaultNameserver, d.DNS.DefaultNameserver);
  EXPECT_EQ(dns.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_TRUE(dns.DNS.FallbackFilter.GeoIP);
  EXPECT_EQ(dns.DNS.FallbackFilter.GeoIPCode, "CN");
  EXPECT_TRUE(dns.DNS.UseHosts && dns.DNS.UseSystemHosts);

  // The unknown key must be skipped without failing the read. Of the two tun lists, the written
  // dns-hijack is replaced and the unwritten inet6-address keeps its one entry.
  auto tun = MustRead("tun: {enable: true, mtu: 9000, dns-hijack: [any:53]}\nunknown-key: 1\n");
  EXPECT_TRUE(tun.Tun.Enable && tun.Tun.AutoRoute && tun.Tun.RecvMsgX);
  EXPECT_EQ(tun.Tun.MTU, 9000u);
  EXPECT_EQ(tun.Tun.DNSHijack, std::vector<std::string>{"any:53"});  // lists replace
  EXPECT_EQ(tun.Tun.Inet6Address.size(), 1u);

  // A written empty list is not the same as an absent key: it removes both default prefixes.
  auto lan = MustRead("lan-allowed-ips: []\n");
  EXPECT_TRUE(lan.LanAllowedIPs.empty());
  auto hosts = MustRead("hosts: {a.test: 1.2.3.4, b.test: [::1, 10.0.0.1]}\n");
  EXPECT_EQ(hosts.Hosts.size(), 2u);
  // Keys in another letter case count as unknown, so both members keep their defaults although the
  // values would be valid.
  auto keysAreExact = MustRead("Mode: global\nLOG-LEVEL: debug\n");
  EXPECT_EQ(keysAreExact.Mode, tunnel::TunnelMode::Rule);
  EXPECT_EQ(keysAreExact.LogLevel, log::LogLevel::kInfo);
}

TEST(RawConfig, EnumWordsInAnyCase) {
  struct Case {
    std::string yaml;
    std::function<bool(const RawConfig&)> check;
    std::string err;
  };
  const Case cases[] = {
      {"mode: DIRECT", [](const RawConfig& c) { return c.Mode == tunnel::TunnelMode::Direct; }, ""},
      {"mode: bogus", nullptr, "invalid mode"},
      {"log-level: Warning", [](const RawConfig& c) { return c.LogLevel == log::LogLevel::kWarning; }, ""},
      {"log-level: verbose", nullptr, "invalid log-level"},
      {"find-process-mode: ALWAYS",
       [](const RawConfig& c) { return c.FindProcessMode == component::process::FindProcessMode::kAlways; }, ""},
      {"find-process-mode: sometimes", nullptr, "invalid find process mode"},
      {"tun: {stack: gVisor}", [](const RawConfig& c) { return c.Tun.Stack == constant::TUNStack::GVisor; }, ""},
      {"tun: {stack: SYSTEM}", [](const RawConfig& c) { return c.Tun.Stack == constant::TUNStack::System; }, ""},
      {"tun: {stack: lwip}", nullptr, "invalid tun stack"},
      {"dns: {enhanced-mode: Fake-IP}", [](const RawConfig& c) { return c.DNS.EnhancedMode == constant::DNSMode::FakeIP; }, ""},
      {"dns: {enhanced-mode: hosts}", nullptr, "invalid mode"},
      {"dns: {fake-ip-filter-mode: WhiteList}",
       [](const RawConfig& c) { return c.DNS.FakeIPFilterMode == constant::FilterMode::WhiteList; }, ""},
      {"dns: {fake-ip-filter-mode: greylist}", nullptr, "invalid mode"},
      {"lan-allowed-ips: [10.0.0.0/8, bogus]", nullptr, "netip.ParsePrefix(\"bogus\"): invalid prefix"},
      {"port: abc", nullptr, "'port' expected type 'int', got unconvertible type 'string'"},
      {"dns: {ipv6-timeout: -1}", nullptr, "'dns.ipv6-timeout' expected type 'uint32', got unconvertible type 'int'"},
      {"secret: 123456", [](const RawConfig& c) { return c.Secret == "123456"; }, ""},
      {"mixed-port: 7890", [](const RawConfig& c) { return c.MixedPort == 7890; }, ""},
      {"[1, 2]", nullptr, "'' expected a map, got 'slice'"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalRawConfig(c.yaml);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
      EXPECT_TRUE(c.check(*r)) << c.yaml;
    } else {
      // Fatal, because the next line reads the error, which exists only if the read failed.
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().Message(), c.err) << c.yaml;
    }
  }
}

TEST(RawConfig, YAMLErrorsCarryLineAndColumn) {
  // The inner brace is never closed, so the failure comes from the YAML loader and not from the
  // decoder. Finding the text at position 0 with rfind makes it a prefix test.
  auto r = UnmarshalRawConfig("mode: rule\nproxies:\n  - {name: a\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("yaml: line ", 0), 0u) << r.error().Message();
  EXPECT_NE(r.error().Message().find(", column "), std::string::npos) << r.error().Message();
}

// The keys are written as b, a, c so that a sorted map would show up as a, b, c. The order is
// checked both in the record and in the JSON.
TEST(RawConfig, PolicyMapsKeepTheirOrder) {
  auto c = MustRead(R"(
dns:
  nameserver-policy:
    b.test: 1.1.1.1
    a.test: [2.2.2.2, 3.3.3.3]
    c.test: 4.4.4.4
  proxy-server-nameserver-policy: {z: x}
)");
  std::vector<std::string> keys;
  for (const auto& p : c.DNS.NameServerPolicy) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b.test", "a.test", "c.test"}));
  std::string j = Json(c);
  EXPECT_NE(j.find(R"("nameserver-policy":{"b.test":"1.1.1.1","a.test":["2.2.2.2","3.3.3.3"],"c.test":"4.4.4.4"})"),
            std::string::npos)
      << j;
  // A sequence where a mapping belongs is an error, not an empty policy.
  auto bad = UnmarshalRawConfig("dns: {nameserver-policy: [a]}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "pipeline must contain YAML mapping, has 2");
}

TEST(RawConfig, Tunnels) {
  // An entry may be one comma-separated text or a mapping; both fill the same Tunnel type.
  auto c = MustRead(R"(
tunnels:
  - tcp/udp,127.0.0.1:6553,8.8.8.8:53,proxy
  - " udp , [::1]:5353 , one.one.one.one:53 "
  - {network: [tcp], address: 127.0.0.1:7777, target: target.test:80}
)");
  ASSERT_TRUE(c.Tunnels);
  ASSERT_EQ(c.Tunnels->size(), 3u);
  EXPECT_EQ((*c.Tunnels)[0], (listener::config::Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "8.8.8.8:53", "proxy"}));
  // Spaces around the parts are trimmed, the colons inside the brackets do not disturb the
  // address, and the missing fourth part leaves the proxy empty.
  EXPECT_EQ((*c.Tunnels)[1], (listener::config::Tunnel{{"udp"}, "[::1]:5353", "one.one.one.one:53", ""}));
  EXPECT_EQ((*c.Tunnels)[2].Target, "target.test:80");
  // The text form takes three or four parts, so two and five are refused. In "tcp/icmp" only the
  // unknown word is named, and an address or target without a port is refused in both forms.
  const std::pair<std::string, std::string> bad[] = {
      {"tunnels: ['tcp,1.2.3.4:1']", "invalid tunnel config tcp,1.2.3.4:1"},
      {"tunnels: ['tcp,a:1,b:2,c,d']", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"tunnels: ['sctp,a:1,b:2']", "invalid tunnel network sctp"},
      {"tunnels: ['tcp/icmp,a:1,b:2']", "invalid tunnel network icmp"},
      {"tunnels: ['tcp,a,b:2']", "invalid tunnel target or address a"},
      {"tunnels: [{network: [tcp], address: 'a:1', target: b}]", "invalid tunnel target or address b"},
  };
  for (const auto& [yaml, err] : bad) {
    auto r = UnmarshalRawConfig(yaml);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().Message(), err) << yaml;
  }
}

TEST(RawConfig, JSONForm) {
  auto c = MustRead(R"(
mode: direct
rules:
  - DOMAIN,a.test,DIRECT
  - MATCH,PROXY
proxies:
  - {name: p, type: ss, server: s, port: 1, z: 1, a: 2}
tuic-server: {enable: true, listen: ':443', users: {u: p}}
tun: {sendmsgx: true, mtu: 1500}
)");
  std::string j = Json(c);
  // The list is read from "rules" but must appear under "rule" alone; the quotes in the next
  // search keep it from matching a longer key.
  EXPECT_NE(j.find(R"("rule":["DOMAIN,a.test,DIRECT","MATCH,PROXY"])"), std::string::npos) << j;
  EXPECT_EQ(j.find(R"("rules")"), std::string::npos);
  EXPECT_NE(j.find(R"("mode":"direct")"), std::string::npos);
  EXPECT_NE(j.find(R"("log-level":"info")"), std::string::npos);
  EXPECT_EQ(j.rfind(R"({"port":0,"socks-port":0,)", 0), 0u) << j.substr(0, 80);
  // Generic maps are written in sorted key order: name, type, server, port, z, a in the document
  // becomes a, name, port, server, type, z.
  EXPECT_NE(j.find(R"("proxies":[{"a":2,"name":"p","port":1,"server":"s","type":"ss","z":1}])"), std::string::npos) << j;
  // Absent lists and maps are null, empty defaults [] and {}.
  EXPECT_NE(j.find(R"("skip-auth-prefixes":null)"), std::string::npos);
  EXPECT_NE(j.find(R"("authentication":[])"), std::string::npos);
  EXPECT_NE(j.find(R"("hosts":{})"), std::string::npos);
  EXPECT_NE(j.find(R"("proxy-providers":null)"), std::string::npos);
  EXPECT_NE(j.find(R"("lan-allowed-ips":["0.0.0.0/0","::/0"])"), std::string::npos);
  // An empty policy map is written as null although its member is not optional, unlike hosts,
  // which gives {}.
  EXPECT_NE(j.find(R"("nameserver-policy":null)"), std::string::npos);
  EXPECT_NE(j.find(R"("tunnels":null)"), std::string::npos);
  // tuic-server leaves out its empty optional keys; the defaults that are set stay.
  EXPECT_NE(j.find(R"("tuic-server":{"enable":true,"listen":":443","token":null,"users":{"u":"p"},"certificate":"",)"
                   R"("private-key":"","max-idle-time":15000,"authentication-timeout":1000,"alpn":["h3"],)"
                   R"("max-udp-relay-packet-size":1500})"),
            std::string::npos)
      << j;
  // tun: after auto-detect-interface only what is set, and file-descriptor always.
  EXPECT_NE(j.find(R"("tun":{"enable":false,"device":"","stack":"Mips","dns-hijack":["0.0.0.0:53"],"auto-route":true,)"
                   R"("auto-detect-interface":true,"mtu":1500,"inet6-address":["fdfe:dcba:9876::1/126"],)"
                   R"("file-descriptor":0,"recvmsgx":true,"sendmsgx":true,"processors-per-channel":1})"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("sub-rules":null)"), std::string::npos);
  EXPECT_NE(j.find(R"("custom-certifactes":null)"), std::string::npos);
}

// Only the prefix is compared, since the rest of the message comes from the decryption step. The
// prefix also proves that the text was not handed to the YAML loader.
TEST(RawConfig, ArmouredDocumentsAreRefused) {
  const std::string armoured =
      "-----BEGIN AGE ENCRYPTED FILE-----\n"
      "YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSB4\n"
      "-----END AGE ENCRYPTED FILE-----\n";
  auto r = UnmarshalRawConfig(armoured);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("decrypt config error: ", 0), 0u) << r.error().Message();
}

}  // namespace engine::config::raw_test
