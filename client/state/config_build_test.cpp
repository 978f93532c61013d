#include "client/state/config_build.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "client/common/utils.h"

namespace zup::state {
namespace config_build_test {

using models::OrvexConfig;
using models::Rule;

Json Fixture() {
  const char* root = std::getenv("ZUP_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/client/state/testdata/profile.json");
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str());
}

BuildInput BaseInput() {
  BuildInput in;
  in.map = Fixture();
  in.settings = OrvexConfig().copyWith({.tun = OrvexConfig().tun().getRealTun(enums::RouteMode::config)});
  in.ua = "Zup/v1.2.3+20261122 Platform/windows";
  in.profileId = "p1";
  in.profilesDir = "/home/u/profiles";
  return in;
}

Rule R(const std::string& value) { return Rule({.id = value, .value = value}); }

// One expectation: the value at a JSON pointer, or that nothing is there.
struct At {
  std::string pointer;
  std::optional<Json> value;
};

struct BuildCase {
  const char* name;
  std::function<void(BuildInput&)> change;
  std::vector<At> expect;
};

const std::string kPathA = "/home/u/profiles/providers/p1/proxies/" + common::toMd5("https://sub.example/a");
const Json kClientDns = models::Dns().toJson();

Json ClientNameservers(bool withSystem) {
  Json list = kClientDns["nameserver"];
  if (withSystem) list.push_back("system://");
  return list;
}

TEST(ConfigBuild, Table) {
  const Json profileNameservers = Json::array({"https://dns.profile.example/dns-query"});
  const BuildCase cases[] = {
      {"the client's general keys, TUN fields and user agent",
       nullptr,
       {{"/mixed-port", 7890},
        {"/allow-lan", false},
        {"/mode", "rule"},
        {"/log-level", "error"},
        {"/find-process-mode", "always"},
        {"/keep-alive-interval", 30},
        {"/tcp-concurrent", true},
        {"/tun/enable", false},
        {"/tun/stack", "mixed"},
        {"/tun/auto-route", true},
        {"/tun/route-address", Json::array()},
        {"/tun/mtu", 9000},
        {"/geodata-loader", "memconservative"},
        {"/geox-url", models::GeoXUrl().toJson()},
        {"/global-ua", "Zup/v1.2.3+20261122 Platform/windows"}}},
      {"control endpoints and bindings of the profile are blanked",
       nullptr,
       {{"/external-controller", ""},
        {"/external-controller-tls", ""},
        {"/external-controller-unix", ""},
        {"/external-controller-pipe", ""},
        {"/external-ui", ""},
        {"/external-ui-url", ""},
        {"/interface-name", ""}}},
      {"the profile's secret, CORS list and DoH path go with its control endpoints",
       [](BuildInput& in) {
         in.map["secret"] = "profile-secret";
         in.map["external-controller-cors"] =
             Json{{"allow-origins", Json::array({"*", "https://dash.example"})}, {"allow-private-network", true}};
         in.map["external-doh-server"] = "/dns-query";
       },
       {{"/secret", ""},
        {"/external-doh-server", ""},
        {"/external-controller-cors/allow-origins", Json::array()},
        {"/external-controller-cors/allow-private-network", false}}},
      {"a subscription's legacy servers listen on this computer without LAN access",
       [](BuildInput& in) {
         in.map["ss-config"] = "ss://aes-128-gcm:pw@0.0.0.0:8388";
         in.map["vmess-config"] = "vmess://user:b831381d-6324-4d53-ad4f-8cda48b30811@0.0.0.0:10086?x=1#name";
         in.map["tuic-server"] = Json{{"enable", true}, {"listen", "0.0.0.0:10443"}};
       },
       {{"/ss-config", "ss://aes-128-gcm:pw@127.0.0.1:8388"},
        {"/vmess-config", "vmess://user:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086?x=1#name"},
        {"/tuic-server/listen", "127.0.0.1:10443"},
        {"/tuic-server/enable", true}}},
      {"other addresses of theirs too, loopback ones stay",
       [](BuildInput& in) {
         in.map["ss-config"] = "ss://YWVzLTEyOC1nY206cHc@[::]:8388";
         in.map["vmess-config"] = "vmess://user:id@[::1]:10086";
         in.map["tuic-server"] = Json{{"enable", true}, {"listen", ":10443"}};
       },
       {{"/ss-config", "ss://YWVzLTEyOC1nY206cHc@127.0.0.1:8388"},
        {"/vmess-config", "vmess://user:id@[::1]:10086"},
        {"/tuic-server/listen", "127.0.0.1:10443"}}},
      {"with LAN access the legacy servers keep their addresses",
       [](BuildInput& in) {
         in.settings = in.settings.copyWith({.allowLan = true});
         in.map["ss-config"] = "ss://aes-128-gcm:pw@0.0.0.0:8388";
         in.map["tuic-server"] = Json{{"enable", true}, {"listen", "0.0.0.0:10443"}};
       },
       {{"/ss-config", "ss://aes-128-gcm:pw@0.0.0.0:8388"}, {"/tuic-server/listen", "0.0.0.0:10443"}}},
      {"an open controller is the client's loopback address",
       [](BuildInput& in) {
         in.settings = in.settings.copyWith({.externalController = enums::ExternalControllerStatus::open});
       },
       {{"/external-controller", "127.0.0.1:9090"}}},
      {"sniffer ports become texts",
       nullptr,
       {{"/sniffer/sniff/HTTP/ports", Json::array({"80", "8080-8880"})},
        {"/sniffer/sniff/TLS/ports", Json::array({"443"})},
        {"/sniffer/sniff/QUIC", Json::object()}}},
      {"selections are the client's, the engine's clock is left alone",
       nullptr,
       {{"/profile/store-selected", false}, {"/profile/store-fake-ip", true}, {"/ntp/write-to-system", false},
        {"/ntp/server", "time.example"}}},
      {"provider paths: http ones under the profile's folder by URL digest, others kept",
       nullptr,
       {{"/proxy-providers/sub-a/path", kPathA},
        {"/proxy-providers/sub-a-again/path", kPathA},
        {"/proxy-providers/local/path", "./local.yaml"},
        {"/rule-providers/ads/path",
         "/home/u/profiles/providers/p1/rules/" + common::toMd5("https://rules.example/ads.yaml")},
        {"/rule-providers/inline/path", std::nullopt}}},
      {"hosts: split values, the profile's other names stay",
       [](BuildInput& in) {
         in.settings = in.settings.copyWith(
             {.hosts = models::OrderedStringMap{{"a.test", "1.1.1.1, 2.2.2.2;3.3.3.3"}, {"b.test", "4.4.4.4"}}});
       },
       {{"/hosts/a.test", Json::array({"1.1.1.1", "2.2.2.2", "3.3.3.3"})},
        {"/hosts/b.test", "4.4.4.4"},
        {"/hosts/c.test", "10.0.0.3"}}},
      {"an enabled profile DNS stays (LAN off still keeps its listener local)",
       nullptr,
       {{"/dns/nameserver", profileNameservers}, {"/dns/listen", "127.0.0.1:53"}, {"/dns/fake-ip-range", std::nullopt}}},
      {"the DNS override replaces it without system://",
       [](BuildInput& in) { in.overrideDns = true; },
       {{"/dns/nameserver", ClientNameservers(false)},
        {"/dns/fake-ip-range", "198.18.0.1/16"},
        {"/dns/listen", "127.0.0.1:1053"}}},
      {"a profile without DNS gets the client's with system://, override or not",
       [](BuildInput& in) { in.map.erase("dns"); },
       {{"/dns/nameserver", ClientNameservers(true)}}},
      {"a disabled profile DNS counts as none",
       [](BuildInput& in) { in.map["dns"]["enable"] = false; },
       {{"/dns/nameserver", ClientNameservers(true)}, {"/dns/enable", true}}},
      {"appended system DNS, once",
       [](BuildInput& in) {
         in.appendSystemDns = true;
         in.map.erase("dns");
       },
       {{"/dns/nameserver", ClientNameservers(true)}}},
      {"appended system DNS to the profile's own",
       [](BuildInput& in) { in.appendSystemDns = true; },
       {{"/dns/nameserver", Json::array({"https://dns.profile.example/dns-query", "system://"})}}},
      {"policy values are split",
       [](BuildInput& in) {
         in.overrideDns = true;
         models::Dns dns = in.settings.dns().copyWith(
             {.nameserverPolicy = models::OrderedStringMap{{"geosite:cn", "https://a.example/dns-query, 223.5.5.5"},
                                                          {"+.corp.example", "10.0.0.1"}}});
         in.settings = in.settings.copyWith({.dns = dns});
       },
       {{"/dns/nameserver-policy", Json::parse(R"({"geosite:cn":["https://a.example/dns-query","223.5.5.5"],)"
                                               R"("+.corp.example":"10.0.0.1"})")}}},
      {"without LAN access nothing listens beyond this computer",
       nullptr,
       {{"/listeners/0/listen", "127.0.0.1"},
        {"/listeners/0/port", 7891},
        {"/listeners/1/listen", "127.0.0.1"},
        {"/listeners/2/listen", "127.0.0.1"},
        {"/listeners/3/listen", "127.0.0.1"},
        {"/tunnels/0", "tcp/udp,127.0.0.1:6553,8.8.8.8:53,proxy"},
        {"/tunnels/1", "tcp,127.0.0.1:6554,1.1.1.1:53,proxy"},
        {"/tunnels/2/address", "127.0.0.1:6555"}}},
      {"with LAN access the profile's addresses stay",
       [](BuildInput& in) { in.settings = in.settings.copyWith({.allowLan = true}); },
       {{"/allow-lan", true},
        {"/dns/listen", "0.0.0.0:53"},
        {"/listeners/0/listen", "0.0.0.0"},
        {"/listeners/2/listen", std::nullopt},
        {"/tunnels/0", "tcp/udp,0.0.0.0:6553,8.8.8.8:53,proxy"}}},
      {"rules: the settings' first, then the added ones with MATCH resolved, then the profile's",
       [](BuildInput& in) {
         in.settings = in.settings.copyWith({.rule = models::StringList{"DOMAIN,panel.example,DIRECT"}});
         in.added = {R("DOMAIN,x.example,MATCH"), R("DOMAIN,y.example,REJECT"), R("DOMAIN,z.example,match")};
       },
       {{"/rules", Json::array({"DOMAIN,panel.example,DIRECT", "DOMAIN,x.example,Final", "DOMAIN,y.example,REJECT",
                                "DOMAIN,z.example,Final", "MATCH,Early", "DOMAIN-SUFFIX,profile.example,Proxy",
                                "MATCH,Final"})}}},
      {"MATCH stays literal without a profile MATCH rule",
       [](BuildInput& in) {
         in.map["rules"] = Json::array({"DOMAIN,a.example,DIRECT"});
         in.added = {R("DOMAIN,x.example,MATCH"), R("NOT-A-KIND,whatever,MATCH")};
       },
       {{"/rules", Json::array({"DOMAIN,x.example,MATCH", "NOT-A-KIND,whatever,MATCH", "DOMAIN,a.example,DIRECT"})}}},
      {"no profile rules",
       [](BuildInput& in) { in.map.erase("rules"); },
       {{"/rules", Json::array()}}},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    BuildInput in = BaseInput();
    if (c.change) c.change(in);
    Json out = buildRealConfig(std::move(in));
    for (const At& at : c.expect) {
      const Json::json_pointer pointer(at.pointer);
      if (!at.value) {
        EXPECT_FALSE(out.contains(pointer)) << at.pointer << " = " << out.value(pointer, Json()).dump();
        continue;
      }
      ASSERT_TRUE(out.contains(pointer)) << at.pointer;
      EXPECT_EQ(out[pointer], *at.value) << at.pointer;
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(std::prev(out.end()).key(), "rules");
  }
}

// The rewritten map keeps the profile's key order; new keys follow, "rules" last.
TEST(ConfigBuild, KeyOrderIsTheProfiles) {
  Json out = buildRealConfig(BaseInput());
  std::vector<std::string> keys;
  for (auto& item : out.items()) keys.push_back(item.key());
  std::vector<std::string> expected;
  const Json fixture = Fixture();
  for (auto& item : fixture.items()) {
    if (item.key() != "rules") expected.push_back(item.key());
  }
  ASSERT_GE(keys.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(keys.back(), "rules");
}

TEST(ConfigBuild, SplitValue) {
  EXPECT_EQ(splitValue("1.1.1.1, 2.2.2.2; 3.3.3.3"), Json::array({"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  EXPECT_EQ(splitValue("1.1.1.1"), Json("1.1.1.1"));
  EXPECT_EQ(splitValue("1.1.1.1, "), Json("1.1.1.1, "));
  EXPECT_EQ(splitValue(""), Json(""));
}

}  // namespace config_build_test
}  // namespace zup::state
