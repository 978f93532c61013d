// The client's config.yaml through the engine's whole parse: the default engine settings over
// a sample profile, built by the client's configuration build and written by its YAML writer.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "client/models/engine_settings.h"
#include "client/state/config_build.h"
#include "client/yaml/yaml.h"
#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/config/config.h"
#include "core/engine/constant/path/path.h"

namespace zup::tests::configparse_client {

using Json = common::Json;
using namespace std::chrono_literals;

// Settings read from an empty object are the client's defaults, so what the engine is given is the
// profile as a user who changed nothing would have it written.
Json ClientDocument(const Json& profile) {
  state::BuildInput input;
  input.map = profile;
  input.settings = models::OrvexConfig::fromJson(Json::object());
  input.ua = "zup/test";
  input.profileId = "sample";
  input.profilesDir = "/nonexistent/profiles";
  return state::buildRealConfig(std::move(input));
}

// Follows one profile all the way: through the client's build, its YAML writer and the engine's
// Parse, then compares the finished Config with the profile and the default settings.
TEST(ConfigParseClient, ClientWrittenFileParses) {
  auto home = std::filesystem::temp_directory_path() / ("zup-configparse-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  // Set before the parse, so that the engine's home is this test's own folder, named by process
  // id.
  engine::constant::Path().SetHomeDir(home.string());

  // PROXY lists AUTO, which is defined after it, so the parse must cope with a group that refers
  // forward. USE has no proxies of its own and draws on the inline provider. The inline providers
  // carry their payload here, so nothing has to be fetched for them.
  Json profile = Json::parse(R"({
    "proxies": [
      {"name": "ss 1", "type": "ss", "server": "192.0.2.1", "port": 8388, "cipher": "aes-128-gcm",
       "password": "12345", "udp": true},
      {"name": "socks", "type": "socks5", "server": "192.0.2.2", "port": 1080, "username": "u", "password": "p"},
      {"name": "http", "type": "http", "server": "proxy.test", "port": 3128, "headers": {"X-A": "1"}}
    ],
    "proxy-providers": {"inl": {"type": "inline", "payload": [{"name": "i1", "type": "direct"}]}},
    "proxy-groups": [
      {"name": "PROXY", "type": "select", "proxies": ["AUTO", "ss 1", "http"]},
      {"name": "AUTO", "type": "url-test", "proxies": ["ss 1", "socks"], "url": "http://127.0.0.1:9/"},
      {"name": "USE", "type": "fallback", "use": ["inl"]}
    ],
    "rule-providers": {"ads": {"type": "inline", "behavior": "domain", "payload": ["+.ads.test"]}},
    "sub-rules": {"inner": ["DOMAIN,x.test,PROXY", "MATCH,DIRECT"]},
    "rules": ["RULE-SET,ads,REJECT", "DOMAIN-SUFFIX,example.test,PROXY", "SUB-RULE,(NETWORK,tcp),inner",
              "MATCH,DIRECT"],
    "dns": {"enable": true, "nameserver": ["192.0.2.53"], "nameserver-policy": {"+.b.test": "192.0.2.54"}},
    "tunnels": ["tcp/udp,127.0.0.1:6553,8.8.8.8:53,PROXY"],
    "hosts": {"router.test": "192.168.1.1"}
  })");
  Json doc = ClientDocument(profile);
  std::string text = yaml::yaml().encode(doc);

  std::optional<engine::Result<engine::config::Config>> out;
  // RunFor must report that the coroutine finished before out is read, since it is empty until
  // then.
  ASSERT_TRUE(engine::RunFor(60s, [&]() -> engine::awaitable<void> { out.emplace(co_await engine::config::Parse(text)); }));
  ASSERT_TRUE(*out) << (*out).error().Message() << "\n" << text;
  const auto& cfg = **out;

  // Expected values come from the same defaults the document was built from, so a changed default
  // does not break the test.
  Json settings = models::OrvexConfig::fromJson(Json::object()).toJson();
  EXPECT_EQ(cfg.General.MixedPort, settings["mixed-port"].get<int64_t>());
  EXPECT_EQ(cfg.General.Mode.String(), settings["mode"].get<std::string>());
  EXPECT_EQ(cfg.General.IPv6, settings["ipv6"].get<bool>());
  // GLOBAL and DIRECT are not defined in the profile, yet must be in the finished table beside its
  // own three proxies and three groups.
  for (const char* name : {"ss 1", "socks", "http", "PROXY", "AUTO", "USE", "GLOBAL", "DIRECT"}) {
    EXPECT_TRUE(cfg.Proxies.contains(name)) << name;
  }
  // The table holds every entry behind a common proxy type; the cast shows that PROXY really
  // became a group. Its members must keep the order in which the profile lists them.
  auto group = std::dynamic_pointer_cast<engine::adapter::outboundgroup::ProxyGroup>(cfg.Proxies.at("PROXY")->Adapter());
  ASSERT_TRUE(group);
  EXPECT_EQ(group->Proxies()->Names(), (std::vector<std::string>{"AUTO", "ss 1", "http"}));
  EXPECT_TRUE(cfg.Providers.contains("inl"));
  EXPECT_TRUE(cfg.RuleProviders.contains("ads"));
  ASSERT_TRUE(cfg.SubRules);
  EXPECT_TRUE(cfg.SubRules->contains("inner"));
  // The four entries under "rules" only: the two inside "inner" belong to the sub-rule and are not
  // counted here.
  EXPECT_EQ(cfg.Rules.size(), 4u);
  ASSERT_EQ(cfg.Tunnels.size(), 1u);
  EXPECT_EQ(cfg.Tunnels[0].Proxy, "PROXY");
  EXPECT_TRUE(cfg.DNS.Enable);
  std::filesystem::remove_all(home);
}

}  // namespace zup::tests::configparse_client
