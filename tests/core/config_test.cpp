// The configuration actions against the real core: setupConfig with no, empty and broken
// files, selections from the cache against the client's, updateConfig, external providers.
#include <sys/socket.h>

#include <set>

#include "core/engine/component/profile/cachefile/cachefile.h"
#include "tests/core/core_process.h"

namespace zup::testcore {

// Drives a freshly started core through its configuration actions and judges it by the text of its
// replies, the proxies and providers it then lists, and whether a loopback port accepts
// connections. SetUp links the core and gives it an empty home directory. A test then writes YAML
// there, applies it with Setup and reads the result back with further actions. The steps of a test
// build on one another, since they share one core process and one home.
class CoreConfig : public ::testing::Test {
 protected:
  // If the core does not dial back within the constructor's 30 seconds, the ASSERT ends SetUp and
  // GoogleTest skips the test body, so no test talks to a missing link.
  void SetUp() override {
    core_ = std::make_unique<CoreProcess>(dir_.path());
    ASSERT_TRUE(core_->linked());
    InitHome(*core_, dir_);
  }
  std::string home(const std::string& name = "") const { return dir_.file("home/" + name); }
  // Overwrites config.yaml on each call, so a test can apply several configurations in turn. An
  // empty string means success, other text is the failure.
  std::string Setup(const std::string& yaml, Json params = Json::object()) {
    dir_.write("home/config.yaml", yaml);
    return core_->CallText("setup", "setupConfig", params.dump());
  }
  Json Proxies() { return core_->Call("proxies", "getProxies")["data"]; }

  // Declared before core_ and so destroyed after it: the process is gone before its directory is
  // removed.
  TempDir dir_;
  std::unique_ptr<CoreProcess> core_;
};

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The socket
// is closed before returning so that the core can bind the same number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The kernel completes the handshake for a listening socket, so this does not depend on the core
// accepting the connection.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Whatever fails, the built-in defaults are applied and the failure is replied.
TEST_F(CoreConfig, FailedParsesApplyTheDefaults) {
  // Sent directly because Setup would create the file whose absence is tested here.
  EXPECT_EQ(core_->CallText("1", "setupConfig", "{}"),
            "stat " + home("config.yaml") + ": no such file or directory");
  EXPECT_TRUE(Proxies().contains("DIRECT"));
  EXPECT_EQ(Setup(""), "configuration file " + home("config.yaml") + " is empty");
  // This is broken YAML; the next is well-formed YAML whose value has the wrong type for its key.
  EXPECT_NE(Setup("proxies: [\n"), "");
  EXPECT_NE(Setup("mixed-port: nope\n"), "");
  EXPECT_TRUE(Proxies().contains("DIRECT"));
  // G must be absent here, so that its presence at the end proves the last file was applied.
  EXPECT_FALSE(Proxies().contains("G"));
  // Parameters that do not decode: the file is applied all the same, the decode failure replied.
  dir_.write("home/config.yaml", "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n");
  EXPECT_NE(core_->CallText("2", "setupConfig", "not json"), "");
  EXPECT_TRUE(Proxies().contains("G"));
}

TEST_F(CoreConfig, ClientSelectionsWinOverTheCache) {
  // Neither "b" nor "c" is the first member of G, so a group merely showing its first entry would
  // fail both checks.
  const std::string yaml = R"(profile: {store-selected: true}
proxies:
  - {name: a, type: socks5, server: 127.0.0.1, port: 1}
  - {name: b, type: socks5, server: 127.0.0.1, port: 2}
  - {name: c, type: socks5, server: 127.0.0.1, port: 3}
proxy-groups:
  - {name: G, type: select, proxies: [a, b, c]}
)";
  // The cache holds "b" for G from an earlier run.
  {
    // The inner scope drops the test's handle before the core is asked to apply the configuration.
    auto cache = engine::component::profile::cachefile::CacheFile::Open(home("cache.db"));
    ASSERT_TRUE(cache->IsOpen());
    cache->SetSelectedBlocking("G", "b");
  }
  // The parameters are an empty object, so no selected-map competes with the cache.
  ASSERT_EQ(Setup(yaml), "");
  EXPECT_EQ(Proxies()["G"]["now"], "b");
  // ...unless the client sends its own.
  ASSERT_EQ(Setup(yaml, Json{{"selected-map", {{"G", "c"}}}}), "");
  EXPECT_EQ(Proxies()["G"]["now"], "c");
}

TEST_F(CoreConfig, UpdateConfig) {
  EXPECT_NE(core_->CallText("0", "updateConfig", Json{{"mode", "global"}}.dump()), "")
      << "nothing applied yet: a failure, and nothing changes";
  const int port = FreePort();
  ASSERT_EQ(Setup("mixed-port: 0\n"), "");
  struct Case {
    Json params;
    bool ok;
  };
  // The accepted values show that letter case is ignored; the quoted "yes" and "7890" show that
  // strings are not converted to a boolean or a number.
  const Case cases[] = {
      {Json{{"mode", "Global"}}, true},
      {Json{{"mode", "sideways"}}, false},
      {Json{{"find-process-mode", "OFF"}}, true},
      {Json{{"find-process-mode", "sometimes"}}, false},
      {Json{{"log-level", "Debug"}}, true},
      {Json{{"log-level", "loud"}}, false},
      {Json{{"ipv6", "yes"}}, false},
      {Json{{"mixed-port", "7890"}}, false},
      {Json{{"tun", {{"stack", "nonsense"}}}}, false},
      {Json{{"tun", {{"route-address", {"not a prefix"}}}}}, false},
      {Json{{"tun", {{"device", "utun9"}}}}, true},
      {Json{{"sniffing", true}, {"tcp-concurrent", true}, {"unified-delay", true}, {"interface-name", ""}}, true},
  };
  // Ids run from "1" to "12", clear of the "0" used above.
  int n = 0;
  for (const auto& c : cases) {
    const std::string reply = core_->CallText(std::to_string(++n), "updateConfig", c.params.dump());
    EXPECT_EQ(reply.empty(), c.ok) << c.params.dump() << " replied " << reply;
  }
  EXPECT_NE(core_->CallText("bad", "updateConfig", "{"), "");

  // The mixed port follows only while the listeners run.
  ASSERT_EQ(core_->CallText("p1", "updateConfig", Json{{"mixed-port", port}}.dump()), "");
  EXPECT_FALSE(Listening(port));
  // The port is probed right after each reply, so the listener must be open, or closed, by the
  // time the core answers.
  EXPECT_EQ(core_->Call("start", "startListener")["data"], true);
  EXPECT_TRUE(Listening(port));
  EXPECT_EQ(core_->Call("stop", "stopListener")["data"], true);
  EXPECT_FALSE(Listening(port));
}

// Providers "b", "a", "C": the list is in byte order, a rule provider hides a proxy provider
// of the same name, and compatible providers never show.
TEST_F(CoreConfig, ExternalProviders) {
  // With nothing applied, the list is an empty array, a lookup is empty text and an update is a
  // failure.
  EXPECT_EQ(core_->CallText("0", "getExternalProviders"), "[]");
  EXPECT_EQ(core_->CallText("1", "getExternalProvider", "a"), "");
  EXPECT_EQ(core_->CallText("2", "updateExternalProvider", "a"), "external provider is not exist");
  dir_.write("home/a.yaml", "proxies:\n  - {name: pa, type: socks5, server: 127.0.0.1, port: 1}\n");
  dir_.write("home/b.yaml", "proxies:\n  - {name: pb, type: socks5, server: 127.0.0.1, port: 2}\n");
  dir_.write("home/rb.yaml", "payload:\n  - example.org\n");
  dir_.write("home/rc.yaml", "payload:\n  - example.com\n");
  // "b" is declared as both kinds of provider, and the relative paths resolve against the home
  // directory.
  const std::string yaml = R"(proxy-providers:
  b: {type: file, path: ./b.yaml}
  a: {type: file, path: ./a.yaml}
rule-providers:
  C: {type: file, behavior: domain, path: ./rc.yaml}
  b: {type: file, behavior: domain, path: ./rb.yaml}
proxy-groups:
  - {name: G, type: select, use: [a]}
rules:
  - RULE-SET,C,DIRECT
  - MATCH,G
)";
  ASSERT_EQ(Setup(yaml), "");
  // The providers load in their own tasks, in any order.
  std::set<std::string> loading{"a", "b", "C"};
  // Events that arrived while Setup waited for its reply were kept aside and are scanned first, so
  // an early load is not missed. Both providers named "b" share one entry in the set.
  ASSERT_TRUE(core_->WaitEvent("loaded", [&](const Json& d) {
    loading.erase(d.get<std::string>());
    return loading.empty();
  }));
  Json list = Json::parse(core_->CallText("3", "getExternalProviders"));
  // Four providers are declared and three listed, as the two named "b" collapse into one. An
  // ASSERT, because the lines below index the list.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // Upper case sorts first in byte order: 'C' is 0x43, 'a' is 0x61.
  EXPECT_EQ(list[0]["name"], "C");
  EXPECT_EQ(list[1]["name"], "a");
  EXPECT_EQ(list[2]["name"], "b");
  EXPECT_EQ(list[2]["type"], "Rule");
  std::vector<std::string> keys;
  for (auto& [k, v] : list[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "name", "path", "subscription-info", "type", "update-at",
                                            "vehicle-type"}))
      << "nlohmann sorts keys; the order on the wire is checked below";
  // Compares the raw text, since parsing would lose the key order, and stops before the path,
  // which differs on each run.
  const std::string a = core_->CallText("4", "getExternalProvider", "a");
  EXPECT_EQ(a.rfind(R"({"name":"a","type":"Proxy","vehicle-type":"File","count":1,"path":")", 0), 0u) << a;
  const std::string at = Json::parse(a)["update-at"];
  EXPECT_EQ(at.back(), 'Z') << at;
  // Indexing a missing key would also yield null; the key list above is what proves the key is
  // present.
  EXPECT_EQ(Json::parse(a)["subscription-info"], nullptr);
  EXPECT_EQ(Json::parse(core_->CallText("5", "getExternalProvider", "C"))["count"], 1);
  EXPECT_EQ(core_->CallText("6", "getExternalProvider", "default"), "") << "compatible providers are left out";
  EXPECT_EQ(core_->CallText("7", "updateExternalProvider", "G"), "external provider is not exist");
  EXPECT_EQ(core_->CallText("8", "updateExternalProvider", "a"), "");

  // Side loads: content that does not parse is refused with the parse failure; a rule
  // provider takes new rules.
  Json badLoad{{"providerName", "a"}, {"data", "proxies: [\n"}};
  EXPECT_NE(core_->CallText("9", "sideLoadExternalProvider", badLoad.dump()), "");
  Json ruleLoad{{"providerName", "C"}, {"data", "payload:\n  - x.com\n  - y.com\n"}};
  EXPECT_EQ(core_->CallText("10", "sideLoadExternalProvider", ruleLoad.dump()), "");
  // The count goes from 1 to 2, not 3: the side load replaces the old rules instead of adding to
  // them.
  EXPECT_EQ(Json::parse(core_->CallText("11", "getExternalProvider", "C"))["count"], 2);
  Json unknownLoad{{"providerName", "zz"}, {"data", ""}};
  EXPECT_EQ(core_->CallText("12", "sideLoadExternalProvider", unknownLoad.dump()), "external provider is not exist");
  EXPECT_NE(core_->CallText("13", "sideLoadExternalProvider", "nope"), "");
}

}  // namespace zup::testcore
