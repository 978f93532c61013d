// The action table against the real core: file actions and the safe-path check, groups,
// delay tests, traffic and connections, log forwarding, the delay batch's limit.
#include "tests/core/core_process.h"
#include "tests/core/holding_http.h"

namespace zup::testcore {

class CoreActions : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<CoreProcess>(dir_.path());
    ASSERT_TRUE(core_->linked());
    InitHome(*core_, dir_);
  }
  std::string home(const std::string& name = "") const { return dir_.file("home/" + name); }
  // Writes config.yaml and applies it; the reply's text.
  std::string Setup(const std::string& yaml, Json params = Json::object()) {
    dir_.write("home/config.yaml", yaml);
    return core_->CallText("setup", "setupConfig", params.dump());
  }
  Json Proxies() {
    Json r = core_->Call("proxies", "getProxies");
    return r["data"];
  }

  TempDir dir_;
  std::unique_ptr<CoreProcess> core_;
};

const char* const kGroupsYaml = R"(mixed-port: 0
log-level: info
proxies:
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}
  - {name: s2, type: socks5, server: 127.0.0.1, port: 2}
proxy-groups:
  - {name: G, type: select, proxies: [s1, s2, DIRECT]}
  - {name: U, type: url-test, proxies: [s1, s2], url: "http://127.0.0.1:1/", interval: 3600}
rules:
  - MATCH,G
)";

// Every path-taking action refuses a path outside the home directory with the same text.
TEST_F(CoreActions, PathsOutsideTheHomeAreRefused) {
  const std::string outside = dir_.file("outside.yaml");
  dir_.write("outside.yaml", "mixed-port: 0\n");
  const std::string refusal = "path is not subpath of home directory or SAFE_PATHS: " + outside;
  EXPECT_EQ(core_->CallText("1", "deleteFile", outside).rfind(refusal, 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(core_->CallText("2", "validateConfig", outside).rfind(refusal, 0), 0u);
  Json get = core_->Call("3", "getConfig", outside);
  EXPECT_EQ(get["code"], -1);
  EXPECT_EQ(get["data"].get<std::string>().rfind(refusal, 0), 0u);
  Json geo{{"geo-type", "MMDB"}, {"geo-name", outside}};
  EXPECT_EQ(core_->CallText("4", "updateGeoData", geo.dump()).rfind(refusal, 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(CoreActions, FileActionsInsideTheHome) {
  // getConfig: a missing file is code -1; a valid one has its rules under "rule".
  Json missing = core_->Call("1", "getConfig", home("none.yaml"));
  EXPECT_EQ(missing["code"], -1);
  EXPECT_EQ(missing["data"]["Op"], "open");
  dir_.write("home/p.yaml", "mixed-port: 7\nrules:\n  - MATCH,DIRECT\n");
  Json got = core_->Call("2", "getConfig", home("p.yaml"));
  EXPECT_EQ(got["code"], 0);
  EXPECT_EQ(got["data"]["mixed-port"], 7);
  EXPECT_EQ(got["data"]["rule"], Json::array({"MATCH,DIRECT"}));
  EXPECT_FALSE(got["data"].contains("rules"));
  EXPECT_EQ(got["data"]["socks-port"], 0) << "absent keys appear with their defaults";

  // validateConfig decodes only.
  EXPECT_NE(core_->CallText("3", "validateConfig", home("none.yaml")), "");
  EXPECT_EQ(core_->CallText("4", "validateConfig", home("p.yaml")), "");
  dir_.write("home/bad.yaml", "mixed-port: [\n");
  EXPECT_NE(core_->CallText("5", "validateConfig", home("bad.yaml")), "");
  dir_.write("home/typed.yaml", "mixed-port: nope\n");
  EXPECT_NE(core_->CallText("6", "validateConfig", home("typed.yaml")), "");

  // deleteFile: a missing path is no failure; a directory goes with its content.
  EXPECT_EQ(core_->CallText("7", "deleteFile", home("gone")), "");
  dir_.write("home/d/e/f.txt", "x");
  EXPECT_EQ(core_->CallText("8", "deleteFile", home("d")), "");
  EXPECT_FALSE(std::filesystem::exists(home("d")));
  EXPECT_EQ(core_->CallText("9", "deleteFile", home("p.yaml")), "");
  EXPECT_FALSE(std::filesystem::exists(home("p.yaml")));

  // updateGeoData with a type it does not know does nothing.
  Json geo{{"geo-type", "FOO"}, {"geo-name", "x.dat"}};
  EXPECT_EQ(core_->CallText("10", "updateGeoData", geo.dump()), "");
  EXPECT_NE(core_->CallText("11", "updateGeoData", "not json"), "");
}

TEST_F(CoreActions, InitKeepsTheFirstHomeAndRefusesBadData) {
  EXPECT_EQ(core_->Call("1", "initOrvex", "not json")["data"], false);
  EXPECT_EQ(core_->Call("2", "getIsInit")["data"], true);
  Json other{{"home-dir", dir_.file("other")}, {"version", 2}};
  EXPECT_EQ(core_->Call("3", "initOrvex", other.dump())["data"], true);
  // The home is still the first one: a file there may be deleted, one in "other" may not.
  dir_.write("home/keep.txt", "x");
  dir_.write("other/x.txt", "x");
  EXPECT_EQ(core_->CallText("4", "deleteFile", home("keep.txt")), "");
  EXPECT_NE(core_->CallText("5", "deleteFile", dir_.file("other/x.txt")), "");
}

TEST_F(CoreActions, ChangeProxy) {
  ASSERT_EQ(Setup(kGroupsYaml), "");
  struct Case {
    Json params;
    std::string want;
  };
  const Case cases[] = {
      {Json{{"group-name", "nope"}, {"proxy-name", "s1"}}, "Not found group"},
      {Json{{"group-name", "s1"}, {"proxy-name", "s1"}}, "Group is not selectable"},
      {Json{{"group-name", "G"}, {"proxy-name", "s2"}}, ""},
      {Json{{"group-name", "G"}, {"proxy-name", "missing"}}, "proxy not exist"},
      {Json{{"group-name", "U"}, {"proxy-name", "s2"}}, ""},
      {Json{{"group-name", "U"}, {"proxy-name", ""}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(core_->CallText(std::to_string(n++), "changeProxy", c.params.dump()), c.want) << c.params.dump();
  }
  EXPECT_NE(core_->CallText("bad", "changeProxy", "{"), "");
  EXPECT_NE(core_->CallText("lack", "changeProxy", Json{{"group-name", "G"}}.dump()), "");
  Json proxies = Proxies();
  EXPECT_EQ(proxies["G"]["now"], "s2");
  // The lock went back with the reply: a later action that takes it gets through.
  EXPECT_EQ(core_->Call("after", "closeConnections")["data"], true);
}

TEST_F(CoreActions, DelayTestReplies) {
  ASSERT_EQ(Setup(kGroupsYaml), "");
  Json unknown{{"proxy-name", "nope"}, {"test-url", ""}, {"timeout", 1000}};
  EXPECT_EQ(core_->CallText("1", "asyncTestDelay", unknown.dump()), R"({"url":"","name":"nope","value":-1})");
  EXPECT_EQ(core_->CallText("2", "asyncTestDelay", "not json"), "");
  // A refused connection fails the test; the delay event carries -1 as well.
  Json refused{{"proxy-name", "DIRECT"}, {"test-url", "http://127.0.0.1:1/"}, {"timeout", 5000}};
  EXPECT_EQ(core_->CallText("3", "asyncTestDelay", refused.dump()),
            R"({"url":"http://127.0.0.1:1/","name":"DIRECT","value":-1})");
  auto ev = core_->WaitEvent("delay", [](const Json& d) { return d["name"] == "DIRECT"; });
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["data"]["value"], -1);
  Json zero{{"proxy-name", "DIRECT"}, {"test-url", "http://127.0.0.1:1/"}, {"timeout", 0}};
  EXPECT_EQ(Json::parse(core_->CallText("4", "asyncTestDelay", zero.dump()))["value"], -1);
}

TEST_F(CoreActions, TrafficAndConnections) {
  ASSERT_EQ(Setup(kGroupsYaml), "");
  EXPECT_EQ(core_->Call("1", "resetTraffic")["data"], true);
  EXPECT_EQ(core_->CallText("2", "getTraffic", true), R"({"down":0,"up":0})");
  EXPECT_EQ(core_->CallText("3", "getTotalTraffic", false), R"({"down":0,"up":0})");
  Json snapshot = Json::parse(core_->CallText("4", "getConnections"));
  EXPECT_TRUE(snapshot.contains("downloadTotal"));
  EXPECT_EQ(core_->Call("5", "closeConnection", "no-such-id")["data"], false);
  EXPECT_EQ(core_->Call("6", "closeConnections")["data"], true);
  EXPECT_EQ(core_->Call("7", "resetConnectionsMethod")["data"], true);
  EXPECT_EQ(core_->Call("8", "forceGc")["data"], true);
  const std::string mem = core_->CallText("9", "getMemory");
  EXPECT_FALSE(mem.empty());
  EXPECT_EQ(mem.find_first_not_of("0123456789"), std::string::npos) << mem;
  EXPECT_EQ(core_->CallText("10", "getCountryCode", "not an ip"), "");
}

TEST_F(CoreActions, LogForwardingFollowsTheLevel) {
  ASSERT_EQ(Setup(kGroupsYaml), "");
  EXPECT_EQ(core_->Call("1", "startLog")["data"], true);
  EXPECT_EQ(core_->Call("2", "startLog")["data"], true);  // replaces the first forwarder
  core_->Send("3", "forceGc");
  auto gc = core_->WaitEvent("log", [](const Json& d) { return d["Payload"] == "[APP] request force GC"; });
  ASSERT_TRUE(gc);
  EXPECT_EQ((*gc)["data"]["LogLevel"], "info");
  ASSERT_TRUE(core_->ReplyTo("3"));

  EXPECT_EQ(core_->CallText("4", "updateConfig", Json{{"log-level", "WARNING"}}.dump()), "");
  core_->Send("5", "forceGc");
  ASSERT_TRUE(core_->ReplyTo("5"));
  core_->Send("6", "shutdown");
  // Entries are forwarded in order: the info line after the change would come first.
  int gcLines = 0;
  auto down = core_->WaitEvent("log", [&](const Json& d) {
    if (d["Payload"] == "[APP] request force GC") gcLines++;
    return d["Payload"] == "Dravik shutting down";
  });
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["data"]["LogLevel"], "warning");
  EXPECT_EQ(gcLines, 0);
  ASSERT_TRUE(core_->ReplyTo("6"));
  EXPECT_EQ(core_->Call("7", "getIsInit")["data"], false);
  EXPECT_EQ(core_->Call("8", "stopLog")["data"], true);
}

// 60 delay tests at once: 50 run, the rest start as the first ones end.
TEST_F(CoreActions, DelayTestsRunFiftyAtOnce) {
  ASSERT_EQ(Setup("mixed-port: 0\n"), "");
  HoldingHTTP server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (int i = 0; i < 60; i++) {
    Json p{{"proxy-name", "DIRECT"}, {"test-url", url + std::to_string(i)}, {"timeout", 60000}};
    core_->Send("d" + std::to_string(i), "asyncTestDelay", p.dump());
  }
  ASSERT_TRUE(server.WaitAccepted(50, 60s));
  // The others wait for tokens while the dispatcher has long returned.
  EXPECT_EQ(core_->Call("probe", "getIsInit")["data"], true);
  server.Allow(60);
  for (int i = 0; i < 60; i++) {
    auto r = core_->ReplyTo("d" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_GT(Json::parse((*r)["data"].get<std::string>())["value"].get<int>(), 0) << i;
  }
  EXPECT_EQ(server.accepted(), 60);
  EXPECT_LE(server.maxWaiting(), 50);
}

}  // namespace zup::testcore
