// The client's config.yaml: its default engine settings over a sample profile, encoded by the
// client's YAML writer, read back by the engine.

#include <gtest/gtest.h>

#include "client/models/engine_settings.h"
#include "client/state/config_build.h"
#include "client/yaml/yaml.h"
#include "core/engine/config/raw.h"

namespace zup::tests::config_client_file {

using Json = common::Json;

// What the client writes: the profile (as the core hands it back, rules under "rules")
// rewritten by its default engine settings through the client's own configuration build.
// Its DNS section stays the profile's because the profile turns DNS on, and the profile's
// groups are kept as they are.
Json ClientDocument(const Json& profile) {
  state::BuildInput input;
  input.map = profile;
  input.settings = models::OrvexConfig::fromJson(Json::object());
  input.ua = "zup/test";
  input.profileId = "sample";
  input.profilesDir = "/nonexistent/profiles";
  return state::buildRealConfig(std::move(input));
}

TEST(ConfigPeers, ClientWrittenFileReads) {
  Json profile = Json::parse(R"({
    "proxies": [
      {"name": "ss 1", "type": "ss", "server": "192.0.2.1", "port": 8388, "cipher": "aes-128-gcm",
       "password": "12345", "udp": true, "plugin": "obfs", "plugin-opts": {"mode": "tls", "host": "cdn.test"}},
      {"name": "http", "type": "http", "server": "proxy.test", "port": 3128, "headers": {"X-A": "1"}}
    ],
    "proxy-groups": [{"name": "PROXY", "type": "select", "proxies": ["ss 1", "http"]}],
    "rules": ["DOMAIN-SUFFIX,example.test,PROXY", "MATCH,DIRECT"],
    "dns": {"enable": true, "nameserver-policy": {"b.test": "1.1.1.1", "a.test": ["2.2.2.2"]}},
    "tunnels": ["tcp/udp,127.0.0.1:6553,8.8.8.8:53,PROXY"],
    "hosts": {"router.test": "192.168.1.1"}
  })");
  Json doc = ClientDocument(profile);
  std::string text = yaml::yaml().encode(doc);
  auto raw = engine::config::UnmarshalRawConfig(text);
  ASSERT_TRUE(raw) << raw.error().Message() << "\n" << text;

  Json settings = models::OrvexConfig::fromJson(Json::object()).toJson();
  EXPECT_EQ(raw->MixedPort, settings["mixed-port"].get<int64_t>());
  EXPECT_EQ(raw->Mode.String(), settings["mode"].get<std::string>());
  EXPECT_EQ(std::string(engine::log::LevelName(raw->LogLevel)), settings["log-level"].get<std::string>());
  EXPECT_EQ(raw->FindProcessMode.String(), settings["find-process-mode"].get<std::string>());
  EXPECT_EQ(raw->IPv6, settings["ipv6"].get<bool>());
  EXPECT_EQ(raw->UnifiedDelay, settings["unified-delay"].get<bool>());
  EXPECT_EQ(raw->TCPConcurrent, settings["tcp-concurrent"].get<bool>());
  EXPECT_EQ(raw->KeepAliveInterval, settings["keep-alive-interval"].get<int64_t>());
  EXPECT_EQ(raw->GeodataLoader, settings["geodata-loader"].get<std::string>());
  EXPECT_EQ(raw->Tun.Enable, settings["tun"]["enable"].get<bool>());

  ASSERT_EQ(raw->Proxy.size(), 2u);
  EXPECT_EQ(*raw->Proxy[0].Find("password"), engine::common::structure::Value("12345"));  // quoted: text
  EXPECT_EQ(*raw->Proxy[0].Find("port"), engine::common::structure::Value(8388));
  EXPECT_EQ(raw->ProxyGroup.size(), 1u);
  EXPECT_EQ(raw->Rule, (std::vector<std::string>{"DOMAIN-SUFFIX,example.test,PROXY", "MATCH,DIRECT"}));
  ASSERT_TRUE(raw->Tunnels);
  EXPECT_EQ((*raw->Tunnels)[0].Proxy, "PROXY");
  std::vector<std::string> order;
  for (const auto& p : raw->DNS.NameServerPolicy) order.push_back(p.Key);
  EXPECT_EQ(order, (std::vector<std::string>{"b.test", "a.test"}));

  // The getConfig form turns back into what the client started from.
  auto json = engine::config::MarshalRawConfigJSON(*raw);
  ASSERT_TRUE(json) << json.error().Message();
  Json back = Json::parse(*json);
  EXPECT_EQ(back["rule"], profile["rules"]);
  EXPECT_EQ(back["proxies"][1]["headers"], profile["proxies"][1]["headers"]);
  EXPECT_EQ(back["mixed-port"], settings["mixed-port"]);
}

}  // namespace zup::tests::config_client_file
