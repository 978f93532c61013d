#include "core/engine/listener/manager/manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/peer.h"

namespace engine::listener::manager {
namespace {

using namespace std::chrono_literals;
using testing::AsBytes;
using testing::FakeTunnel;
using testing::ReadUntil;
using zup::interop::dialer::FreePort;
using InboundMap = std::map<std::string, std::shared_ptr<InboundListener>>;

// A legacy server that binds nothing: its addresses are the record's listen text.
class FakeServer final : public config::MultiAddrListener {
 public:
  FakeServer(std::string config, std::string listen, int* closed) : config_(std::move(config)), listen_(std::move(listen)), closed_(closed) {}
  std::vector<std::string> AddrList() const override { return {listen_}; }
  Result<void> Close() override {
    ++*closed_;
    return Ok();
  }
  std::string Config() const override { return config_; }

 private:
  std::string config_, listen_;
  int* closed_;
};

class FakeTun final : public kinds::TunListener {
 public:
  FakeTun(config::Tun settings, int* reloads, int* closed) : settings_(std::move(settings)), reloads_(reloads), closed_(closed) {}
  std::string Address() const override { return "fake-tun(" + settings_.Device + ")"; }
  Result<void> Close() override {
    ++*closed_;
    return Ok();
  }
  void OnReload() override { ++*reloads_; }
  config::Tun Config() const override {
    config::Tun c = settings_;
    c.MTU = 9000;  // its own defaults filled in
    return c;
  }

 private:
  config::Tun settings_;
  int* reloads_;
  int* closed_;
};

awaitable<void> ResetManager() {
  SetAllowLan(false);
  SetBindAddress("*");
  co_await StopListener();
  InboundMap none;
  co_await PatchInboundListeners(none, nullptr, true);
  std::vector<config::Tunnel> noTunnels;
  co_await PatchTunnel(noTunnels, nullptr);
  config::Tun off;
  co_await ReCreateTun(off, nullptr);
  config::TuicServer tuicOff;
  co_await ReCreateTuic(tuicOff, nullptr);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = *log::Subscribe();
    inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
    inbound::SetDisAllowedIPs({});
    inbound::SetSkipAuthPrefixes({});
    EXPECT_TRUE(RunFor(30s, ResetManager));
    (void)Logs();
  }
  void TearDown() override {
    EXPECT_TRUE(RunFor(30s, ResetManager));
    kinds::SetTunConstructor({});
    kinds::SetShadowsocksConstructor({});
    kinds::SetVmessConstructor({});
    kinds::SetTuicConstructor({});
    log::UnSubscribe(logs_);
  }
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    while (auto e = logs_->TryReceive()) out.push_back(e->Payload);
    return out;
  }
  static bool Has(const std::vector<std::string>& logs, std::string_view prefix) {
    for (const auto& l : logs) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  log::Subscription logs_;
};

bool Listening(uint16_t port, IP host = IP::V4(127, 0, 0, 1)) {
  bool ok = false;
  (void)RunFor(10s, [&]() -> awaitable<void> {
    auto c = co_await DialTCP({}, AddrPort(host, port));
    ok = bool(c);
    if (c) (void)(*c)->Close();
  });
  return ok;
}

Ports PortsNow() {
  Ports p;
  (void)RunFor(10s, [&]() -> awaitable<void> { p = co_await GetPorts(); });
  return p;
}

TEST(ManagerAddr, GenAddrAndPortIsZero) {
  EXPECT_EQ(genAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(genAddr("*", 7890, true), ":7890");
  EXPECT_EQ(genAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  struct Case {
    const char* addr;
    bool zero;
  };
  const Case cases[] = {{"127.0.0.1:0", true}, {":0", true}, {"127.0.0.1:", true}, {"nonsense", true},
                        {"127.0.0.1:00", false}, {":7890", false}, {"[::1]:1", false}};
  for (const auto& c : cases) EXPECT_EQ(portIsZero(c.addr), c.zero) << c.addr;

  Ports p;
  p.Port = 7890;
  p.MixedPort = 7893;
  p.VmessConfig = "{}";
  common::structure::JSONWriter w;
  p.WriteJSON(w);
  EXPECT_EQ(w.Text(),
            R"({"port":7890,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":7893,"ss-config":"",)"
            R"("vmess-config":"{}"})");
}

TEST_F(ManagerTest, ReCreateHTTPTable) {
  uint16_t port = FreePort();
  auto t = std::make_shared<FakeTunnel>();
  struct Step {
    const char* what;
    bool allowLan;
    const char* bind;
    int port;  // -1: the free port
    bool restarted;
    const char* listening;  // the bound host, empty: off
  };
  const Step steps[] = {
      {"port 0 starts nothing", false, "*", 0, false, ""},
      {"start", false, "192.168.1.2", -1, true, "127.0.0.1"},
      {"same again is kept", false, "10.0.0.1", -1, false, "127.0.0.1"},
      {"allow-LAN with * rebinds", true, "*", -1, true, "0.0.0.0"},
      {"same again is kept", true, "*", -1, false, "0.0.0.0"},
      {"bind address", true, "127.0.0.1", -1, true, "127.0.0.1"},
      {"port 0 closes", true, "127.0.0.1", 0, false, ""},
      {"port 0 again does nothing", false, "*", 0, false, ""},
  };
  for (const auto& s : steps) {
    SetAllowLan(s.allowLan);
    SetBindAddress(s.bind);
    int p = s.port < 0 ? port : s.port;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await ReCreateHTTP(p, t); })) << s.what;
    auto logs = Logs();
    EXPECT_EQ(Has(logs, "HTTP proxy listening at: "), s.restarted) << s.what;
    if (!s.restarted) {
      EXPECT_TRUE(logs.empty()) << s.what << ": " << (logs.empty() ? "" : logs[0]);
    }
    Ports ports = PortsNow();
    EXPECT_EQ(ports.Port, *s.listening ? port : 0) << s.what;
    EXPECT_EQ(Listening(port), *s.listening != 0) << s.what;
  }
}

TEST_F(ManagerTest, PairWithoutUDPLeavesNeither) {
  auto t = std::make_shared<FakeTunnel>();
  for (int kind = 0; kind < 2; kind++) {
    uint16_t port = FreePort();
    auto blocker = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), port));
    ASSERT_TRUE(blocker);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      if (kind == 0) {
        co_await ReCreateSocks(port, t);
      } else {
        co_await ReCreateMixed(port, t);
      }
    }));
    auto logs = Logs();
    EXPECT_TRUE(Has(logs, kind == 0 ? "Start SOCKS server error: " : "Start Mixed(http+socks) server error: ")) << kind;
    Ports p = PortsNow();
    EXPECT_EQ(kind == 0 ? p.SocksPort : p.MixedPort, 0) << kind;
    EXPECT_FALSE(Listening(port)) << kind;
    (void)(*blocker)->Close();
    // Once the port is free the pair starts, and a second call keeps it.
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      if (kind == 0) {
        co_await ReCreateSocks(port, t);
        co_await ReCreateSocks(port, t);
      } else {
        co_await ReCreateMixed(port, t);
        co_await ReCreateMixed(port, t);
      }
    }));
    logs = Logs();
    EXPECT_EQ(logs.size(), 1u) << kind;
    p = PortsNow();
    EXPECT_EQ(kind == 0 ? p.SocksPort : p.MixedPort, port) << kind;
    EXPECT_FALSE(ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), port))) << kind;
  }
}

TEST_F(ManagerTest, RedirectKeepsItsStreamWhenUDPFails) {
  auto t = std::make_shared<FakeTunnel>();
  uint16_t port = FreePort();
  auto blocker = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), port));
  ASSERT_TRUE(blocker);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await ReCreateRedir(port, t); }));
  auto logs = Logs();
  EXPECT_TRUE(Has(logs, "Failed to start Redir UDP Listener: ")) << (logs.empty() ? "" : logs[0]);
  EXPECT_TRUE(Has(logs, "Redirect proxy listening at: 127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(PortsNow().RedirPort, port);
  // TPROXY either starts (with the privilege) or logs the platform's refusal.
  uint16_t tp = FreePort();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await ReCreateTProxy(tp, t); }));
  logs = Logs();
  EXPECT_TRUE(Has(logs, "TProxy server listening at: ") || Has(logs, "Start TProxy server error: "));
  EXPECT_EQ(PortsNow().TProxyPort != 0, Has(logs, "TProxy server listening at: "));
}

// A profile's ss-config, vmess-config and tuic-server name their own listen address; without
// LAN access they listen on this computer only, at the port they name.
TEST_F(ManagerTest, LegacyServersListenOnLoopbackWithoutLanAccess) {
  int closed = 0;
  std::vector<std::string> listens;
  auto make = [&](std::string listen) {
    listens.push_back(listen);
    return std::make_shared<FakeServer>(listen, listen, &closed);
  };
  kinds::SetShadowsocksConstructor([&](const inbound::ListenConfig&, config::ShadowsocksServer s, TunnelPtr,
                                       inbound::Additions) -> Result<std::shared_ptr<config::MultiAddrListener>> {
    return make(s.Listen);
  });
  kinds::SetVmessConstructor([&](const inbound::ListenConfig&, config::VmessServer s, TunnelPtr,
                                 inbound::Additions) -> Result<std::shared_ptr<config::MultiAddrListener>> {
    return make(s.Listen);
  });
  kinds::SetTuicConstructor([&](const inbound::ListenConfig&, config::TuicServer s, TunnelPtr,
                                inbound::Additions) -> Result<std::shared_ptr<config::MultiAddrListener>> {
    return make(s.Listen);
  });
  auto t = std::make_shared<FakeTunnel>();
  struct Case {
    std::string host;  // as the profile names it
    bool allowLan;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0:8388", false, "127.0.0.1:8388"},
      {":8388", false, "127.0.0.1:8388"},
      {"[::]:8388", false, "127.0.0.1:8388"},
      {"192.168.1.2:8388", false, "127.0.0.1:8388"},
      {"example.com:8388", false, "127.0.0.1:8388"},
      {"127.0.0.1:8388", false, "127.0.0.1:8388"},
      {"127.0.0.2:8388", false, "127.0.0.2:8388"},
      {"[::1]:8388", false, "[::1]:8388"},
      {"localhost:8388", false, "localhost:8388"},
      {"0.0.0.0:8388", true, "0.0.0.0:8388"},
      {":8388", true, ":8388"},
  };
  for (const auto& c : cases) {
    SetAllowLan(c.allowLan);
    const std::string where = c.host + (c.allowLan ? " with LAN access" : "");
    config::TuicServer tuic;
    tuic.Enable = true;
    tuic.Listen = c.host;
    config::TuicServer running, last;
    listens.clear();
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      co_await ReCreateShadowSocks("ss://aes-128-gcm:pw@" + c.host, t);
      co_await ReCreateVmess("vmess://user:b831381d-6324-4d53-ad4f-8cda48b30811@" + c.host, t);
      co_await ReCreateTuic(tuic, t);
      running = co_await GetTuicConf();
      last = co_await LastTuicConf();
      co_await ReCreateShadowSocks("", t);
      co_await ReCreateVmess("", t);
      config::TuicServer off;
      co_await ReCreateTuic(off, t);
    })) << where;
    EXPECT_EQ(listens, (std::vector<std::string>{c.want, c.want, c.want})) << where;
    EXPECT_EQ(running.Listen, c.want) << where;
    EXPECT_EQ(last.Listen, c.host) << where;  // the configuration as given
  }
}

TEST_F(ManagerTest, LegacyServersKeepReplaceAndHideCredentials) {
  int made = 0, closed = 0;
  kinds::SetShadowsocksConstructor([&](const inbound::ListenConfig&, config::ShadowsocksServer s, TunnelPtr,
                                       inbound::Additions) -> Result<std::shared_ptr<config::MultiAddrListener>> {
    ++made;
    return std::make_shared<FakeServer>(s.String(), s.Listen, &closed);
  });
  kinds::SetVmessConstructor([&](const inbound::ListenConfig&, config::VmessServer s, TunnelPtr,
                                 inbound::Additions) -> Result<std::shared_ptr<config::MultiAddrListener>> {
    ++made;
    return std::make_shared<FakeServer>(s.String(), s.Listen, &closed);
  });
  auto t = std::make_shared<FakeTunnel>();
  struct Step {
    const char* url;
    int made, closed;
    bool logged;
  };
  const Step steps[] = {
      {"ss://aes-128-gcm:secret-pw@127.0.0.1:8388", 1, 0, true},
      {"ss://aes-128-gcm:secret-pw@127.0.0.1:8388", 1, 0, false},  // kept
      {"ss://aes-128-gcm:other-pw@127.0.0.1:8388", 2, 1, true},    // replaced
      {"", 2, 2, false},                                           // off
      {"ss://aes-128-gcm:pw@127.0.0.1:8388", 3, 2, true},
      {"ss://a:b@host:notaport", 3, 3, false},  // no URL: off, silently
  };
  for (const auto& s : steps) {
    std::string url = s.url;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await ReCreateShadowSocks(url, t); })) << s.url;
    EXPECT_EQ(made, s.made) << s.url;
    EXPECT_EQ(closed, s.closed) << s.url;
    auto logs = Logs();
    EXPECT_EQ(Has(logs, "ShadowSocks proxy listening at: 127.0.0.1:8388"), s.logged) << s.url;
    if (!s.logged) {
      EXPECT_TRUE(logs.empty()) << s.url;
    }
  }
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    co_await ReCreateShadowSocks("ss://aes-128-gcm:secret-pw@127.0.0.1:8388", t);
    co_await ReCreateVmess("vmess://user:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086", t);
  }));
  Ports p = PortsNow();
  EXPECT_EQ(p.ShadowSocksConfig.find("secret-pw"), std::string::npos) << p.ShadowSocksConfig;
  EXPECT_NE(p.ShadowSocksConfig.find(R"("Password":"","Cipher":"aes-128-gcm")"), std::string::npos)
      << p.ShadowSocksConfig;
  EXPECT_EQ(p.VmessConfig.find("b831381d"), std::string::npos) << p.VmessConfig;
  EXPECT_NE(p.VmessConfig.find(R"({"Username":"user","UUID":"","AlterID":1})"), std::string::npos) << p.VmessConfig;
  EXPECT_TRUE(Has(Logs(), "Vmess proxy listening at: 127.0.0.1:10086"));

  // Without a constructor the start fails with a clear cause.
  kinds::SetShadowsocksConstructor({});
  kinds::SetTuicConstructor({});
  config::TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:443";
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    co_await ReCreateShadowSocks("ss://aes-256-gcm:x@127.0.0.1:1", t);
    co_await ReCreateTuic(tuic, t);
  }));
  auto logs = Logs();
  EXPECT_TRUE(Has(logs, "Start ShadowSocks server error: shadowsocks server is not available in this build"));
  EXPECT_TRUE(Has(logs, "Start Tuic server error: tuic server is not available in this build"));
  config::TuicServer running, last;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    running = co_await GetTuicConf();
    last = co_await LastTuicConf();
  }));
  EXPECT_FALSE(running.Enable);
  EXPECT_EQ(last.String(), tuic.String());
  EXPECT_EQ(PortsNow().ShadowSocksConfig, "");
}

TEST_F(ManagerTest, ReCreateTunReloadReplaceAndRetry) {
  int made = 0, reloads = 0, closed = 0;
  bool fail = false;
  kinds::SetTunConstructor([&](config::Tun s, TunnelPtr, inbound::Additions) -> Result<kinds::TunListenerPtr> {
    ++made;
    if (fail) return NewError("configure tun interface: operation not permitted");
    return std::make_shared<FakeTun>(s, &reloads, &closed);
  });
  auto t = std::make_shared<FakeTunnel>();
  config::Tun base;
  base.Enable = true;
  base.Device = "utun";
  base.DNSHijack = {"1.1.1.1:53", "0.0.0.0:53"};
  auto run = [&](config::Tun s) { EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await ReCreateTun(s, t); })); };

  run(base);
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(Has(Logs(), "[TUN] Tun adapter listening at: fake-tun(utun)"));
  config::Tun reordered = base;
  std::swap(reordered.DNSHijack[0], reordered.DNSHijack[1]);
  run(reordered);  // equal after sorting: reload only
  EXPECT_EQ(made, 1);
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(Logs().empty());
  config::Tun running;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { running = co_await GetTunConf(); }));
  EXPECT_EQ(running.MTU, 9000u);  // the listener's own record

  config::Tun changed = base;
  changed.MTU = 1500;
  run(changed);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(closed, 1);

  fail = true;
  run(base);
  EXPECT_EQ(closed, 2);
  EXPECT_TRUE(Has(Logs(), "Start TUN listening error: configure tun interface: operation not permitted"));
  config::Tun last;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { last = co_await GetTunConf(); }));
  EXPECT_FALSE(last.Enable);  // cleared after the failed start
  EXPECT_EQ(last.DNSHijack, (std::vector<std::string>{"0.0.0.0:53", "1.1.1.1:53"}));  // kept sorted
  fail = false;
  run(base);  // the same settings try again
  EXPECT_EQ(made, 4);
  config::Tun off = base;
  off.Enable = false;
  run(off);
  EXPECT_EQ(closed, 3);
}

TEST_F(ManagerTest, CleanupClosesTheTunOnlyAndStopListenerTheRest) {
  int reloads = 0, tunClosed = 0, serverClosed = 0;
  kinds::SetTunConstructor([&](config::Tun s, TunnelPtr, inbound::Additions) -> Result<kinds::TunListenerPtr> {
    return std::make_shared<FakeTun>(s, &reloads, &tunClosed);
  });
  kinds::SetTuicConstructor([&](const inbound::ListenConfig&, config::TuicServer s, TunnelPtr,
                                inbound::Additions) -> Result<std::shared_ptr<config::MultiAddrListener>> {
    return std::make_shared<FakeServer>(s.String(), s.Listen, &serverClosed);
  });
  auto t = std::make_shared<FakeTunnel>();
  uint16_t http = FreePort(), tunnelPort = FreePort();
  config::Tun tun;
  tun.Enable = true;
  config::TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = "127.0.0.1:8443";
  std::vector<config::Tunnel> tunnels{{{"tcp"}, "127.0.0.1:" + std::to_string(tunnelPort), "1.1.1.1:80", ""}};
  config::TuicServer running;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    co_await ReCreateHTTP(http, t);
    co_await ReCreateTun(tun, t);
    co_await ReCreateTuic(tuic, t);
    co_await PatchTunnel(tunnels, t);
    running = co_await GetTuicConf();
    co_await Cleanup();
  }));
  EXPECT_EQ(running.Listen, "127.0.0.1:8443");
  EXPECT_TRUE(Has(Logs(), "Tuic proxy listening at: 127.0.0.1:8443"));
  EXPECT_EQ(tunClosed, 1);
  EXPECT_TRUE(Listening(http));
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    co_await StopListener();
    running = co_await GetTuicConf();
  }));
  EXPECT_EQ(serverClosed, 1);
  EXPECT_FALSE(running.Enable);
  EXPECT_FALSE(Listening(http));
  EXPECT_TRUE(Listening(tunnelPort));  // tunnels outlive StopListener
  // The keep tests fail on empty slots: the same settings start again.
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await ReCreateHTTP(http, t); }));
  EXPECT_TRUE(Listening(http));
}

TEST_F(ManagerTest, PatchTunnelSetDifference) {
  auto t = std::make_shared<FakeTunnel>();
  uint16_t port = FreePort();
  std::string a = "127.0.0.1:" + std::to_string(port);
  config::Tunnel both{{"tcp", "udp"}, a, "10.0.0.53:53", "proxy-a"};
  // Names with "/" in them: the joined "address/target/proxy" text does not split back into
  // its parts, the running set still comes out exact.
  config::Tunnel slashA{{"tcp"}, "127.0.0.1:0", "h/x:1", "p/q"};
  config::Tunnel slashB{{"tcp"}, "127.0.0.1:0", "h:1", "x/p/q"};
  auto patch = [&](std::vector<config::Tunnel> list) {
    std::vector<config::Tunnel> running;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      co_await PatchTunnel(list, t);
      running = co_await RunningTunnels();
    }));
    return running;
  };
  auto runs = [](const std::vector<config::Tunnel>& running, const config::Tunnel& t) {
    return std::find(running.begin(), running.end(), t) != running.end();
  };

  auto running = patch({both, both, slashA, slashB, slashA});
  EXPECT_EQ(running.size(), 4u);
  auto logs = Logs();
  EXPECT_FALSE(Has(logs, "Start tunnel"));  // a duplicate is not started twice
  EXPECT_TRUE(Has(logs, "Tunnel(tcp/10.0.0.53:53) proxy proxy-a listening at: " + a));
  EXPECT_TRUE(Has(logs, "Tunnel(udp/10.0.0.53:53) proxy proxy-a listening at: " + a));
  EXPECT_TRUE(Listening(port));
  EXPECT_TRUE(runs(running, slashA) && runs(running, slashB));

  running = patch({both, slashA, slashB});
  EXPECT_EQ(running.size(), 4u);
  EXPECT_TRUE(Logs().empty());  // nothing changed

  running = patch({both, slashB});  // only slashA goes
  EXPECT_EQ(running.size(), 3u);
  EXPECT_TRUE(Logs().empty());
  EXPECT_TRUE(runs(running, slashB));
  EXPECT_FALSE(runs(running, slashA));

  running = patch({slashB});
  EXPECT_EQ(running.size(), 1u);
  EXPECT_FALSE(Listening(port));
  // A tunnel whose port is taken logs its failure and is not recorded.
  auto taken = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(taken);
  config::Tunnel busy{{"tcp"}, (*taken)->Addr().String(), "1.1.1.1:80", ""};
  running = patch({slashB, busy});
  EXPECT_EQ(running.size(), 1u);
  EXPECT_TRUE(Has(Logs(), "Start tunnel 1.1.1.1:80 error: "));
}

Result<std::shared_ptr<InboundListener>> FromYAML(std::string_view yaml) {
  auto v = common::structure::LoadYAML(yaml);
  if (!v) return v.error();
  if (!v->IsMap()) return NewError("not a mapping");
  return ParseListener(v->AsMap());
}

TEST(ListenerFactory, Table) {
  struct Case {
    std::string_view yaml;
    std::string error;  // empty: built
    std::string kind;
  };
  const Case cases[] = {
      {"{name: a, port: 1}", "missing type", ""},
      {"{name: a, type: 5}", "missing type", ""},
      {"{name: a, type: HTTP}", "unsupport proxy type: HTTP", ""},
      {"{name: a, type: http, port: 7890}", "", "http"},
      {"{name: a, type: socks}", "", "socks"},
      {"{name: a, type: mixed, listen: '::1'}", "", "mixed"},
      {"{name: a, type: redir}", "", "redir"},
      {"{name: a, type: tproxy}", "", "tproxy"},
      {"{name: a, type: tunnel, network: [tcp], target: '1.1.1.1:53'}", "", "tunnel"},
      {"{name: a, type: tun}", "", "tun"},
      {"{name: a, type: vless, uuid: x}", "", "vless"},
      {"{name: a, type: hysteria2-realm}", "", "hysteria2-realm"},
      {"{type: http}", "'' has unset fields: name", ""},
      {"{name: a, type: http, listen: localhost}", "ParseAddr(\"localhost\"): unable to parse IP", ""},
  };
  for (const auto& c : cases) {
    auto l = FromYAML(c.yaml);
    if (!c.error.empty()) {
      EXPECT_FALSE(l) << c.yaml;
      if (!l) {
        EXPECT_EQ(l.error().Message(), c.error) << c.yaml;
      }
      continue;
    }
    EXPECT_TRUE(l) << c.yaml << ": " << (l ? "" : l.error().Message());
    if (!l) continue;
    auto cfg = std::dynamic_pointer_cast<const kinds::OptionConfig>((*l)->Config());
    EXPECT_TRUE(cfg) << c.yaml;
    if (cfg) {
      EXPECT_EQ(cfg->Kind(), c.kind) << c.yaml;
    }
    EXPECT_EQ((*l)->Name(), "a") << c.yaml;
  }
}

TEST(ListenerFactory, PresetsWeakTypingAndUnderscores) {
  auto udpOf = [](std::string_view yaml) {
    auto l = FromYAML(yaml);
    EXPECT_TRUE(l) << yaml;
    if (!l) return false;
    auto o = std::dynamic_pointer_cast<const kinds::SocksOption>((*l)->Config());
    EXPECT_TRUE(o) << yaml;
    return o && o->UDP;
  };
  EXPECT_TRUE(udpOf("{name: s, type: socks}"));
  EXPECT_FALSE(udpOf("{name: s, type: socks, udp: false}"));
  EXPECT_FALSE(udpOf("{name: s, type: socks, udp: 0}"));  // weakly typed

  auto tunOf = [](std::string_view yaml) {
    auto l = FromYAML(yaml);
    EXPECT_TRUE(l) << yaml << ": " << (l ? "" : l.error().Message());
    config::Tun t;
    if (!l) return t;
    auto o = std::dynamic_pointer_cast<const kinds::TunOption>((*l)->Config());
    EXPECT_TRUE(o) << yaml;
    if (o) t = kinds::TunSettings(*o);
    return t;
  };
  config::Tun d = tunOf("{name: t, type: tun}");
  EXPECT_EQ(d.Stack, constant::TUNStack::Mips);
  EXPECT_EQ(d.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_FALSE(d.AutoRoute);
  EXPECT_TRUE(d.Enable);
  config::Tun own = tunOf("{name: t, type: tun, dns_hijack: ['1.1.1.1:53'], auto_route: true, mtu: '1500'}");
  EXPECT_EQ(own.DNSHijack, std::vector<std::string>{"1.1.1.1:53"});  // the whole list replaced
  EXPECT_TRUE(own.AutoRoute);
  EXPECT_EQ(own.MTU, 1500u);

  // A server kind gets its defaults under the keys the entry does not write itself.
  common::structure::Map seen;
  kinds::SetKindConstructor("tuic", [&](const common::structure::Map& e) -> Result<kinds::InboundListenerPtr> {
    seen = e;
    return kinds::NewUnavailable("tuic", e);
  });
  ASSERT_TRUE(FromYAML("{name: q, type: tuic, max_idle_time: 5, Alpn: [h3, x]}"));
  kinds::SetKindConstructor("tuic", {});
  auto text = [&](std::string_view key) {
    const auto* v = seen.Find(key);
    if (!v) return std::string("absent");
    auto j = common::structure::ToJSON(*v);
    return j ? *j : std::string("?");
  };
  EXPECT_EQ(text("max_idle_time"), "5");
  EXPECT_EQ(text("max-idle-time"), "absent");
  EXPECT_EQ(text("Alpn"), R"(["h3","x"])");
  EXPECT_EQ(text("alpn"), "absent");
  EXPECT_EQ(text("authentication-timeout"), "1000");
  EXPECT_EQ(text("max-udp-relay-packet-size"), "1500");
  EXPECT_EQ(text("congestion-controller"), R"("bbr")");

  auto port = FromYAML("{name: h, type: http, port: 7890, listen: 127.0.0.1}");
  ASSERT_TRUE(port);
  EXPECT_EQ((*port)->RawAddress(), "127.0.0.1:7890");
}

awaitable<std::string> ConnectAnswer(uint16_t port) {
  auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!c) co_return "dial failed";
  (void)co_await (*c)->Write(AsBytes("CONNECT 1.1.1.1:443 HTTP/1.1\r\n\r\n"));
  std::string answer = co_await ReadUntil(**c, "\r\n\r\n");
  (void)(*c)->Close();
  co_return answer;
}

TEST_F(ManagerTest, NamedListenersKeptReplacedDropped) {
  auto t = std::make_shared<FakeTunnel>();
  uint16_t p1 = FreePort(), p2 = FreePort();
  auto entry = [](std::string yaml) {
    auto l = FromYAML(yaml);
    EXPECT_TRUE(l) << yaml;
    return l ? *l : nullptr;
  };
  auto patch = [&](InboundMap m, bool drop) {
    std::vector<std::string> names;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      co_await PatchInboundListeners(m, t, drop);
      names = co_await NamedListeners();
    }));
    return names;
  };
  std::string socksYAML = "{name: x, type: socks, listen: 127.0.0.1, port: " + std::to_string(p1) + "}";
  std::string mixedYAML = "{name: x, type: mixed, listen: 127.0.0.1, port: " + std::to_string(p1) + "}";
  std::string otherYAML = "{name: y, type: http, listen: 127.0.0.1, port: " + std::to_string(p2) + "}";

  EXPECT_EQ(patch({{"x", entry(socksYAML)}, {"y", entry(otherYAML)}}, true), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(Has(Logs(), "SOCKS[x] proxy listening at: 127.0.0.1:" + std::to_string(p1)));
  // Unchanged: the running one stays and the new object never listens.
  auto same = entry(socksYAML);
  patch({{"x", same}}, false);
  EXPECT_EQ(same->Address(), "");
  EXPECT_TRUE(Logs().empty());
  EXPECT_TRUE(Listening(p2));  // no drop flag: y stays
  // socks to mixed: replaced, so HTTP clients are served.
  std::string answer;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { answer = co_await ConnectAnswer(p1); }));
  EXPECT_EQ(answer, "");
  patch({{"x", entry(mixedYAML)}}, true);
  EXPECT_TRUE(Has(Logs(), "Mixed(http+socks)[x] proxy listening at: "));
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { answer = co_await ConnectAnswer(p1); }));
  EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_FALSE(Listening(p2));  // dropped

  // A listen that fails on its second port frees its first and forgets the name.
  auto taken = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), p2));
  ASSERT_TRUE(taken);
  uint16_t p3 = FreePort();
  std::string twoPorts = "{name: z, type: http, listen: 127.0.0.1, port: '" + std::to_string(p3) + "," +
                         std::to_string(p2) + "'}";
  auto names = patch({{"x", entry(mixedYAML)}, {"z", entry(twoPorts)}}, true);
  EXPECT_EQ(names, std::vector<std::string>{"x"});
  EXPECT_TRUE(Has(Logs(), "Listener z listen err: "));
  EXPECT_FALSE(Listening(p3));
  (void)(*taken)->Close();
  names = patch({{"x", entry(mixedYAML)}, {"z", entry(twoPorts)}}, true);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "z"}));
  EXPECT_TRUE(Listening(p3));

  // StopListener leaves named listeners and tunnels alone.
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await StopListener(); }));
  EXPECT_TRUE(Listening(p1));
}

TEST(ServerURL, Parts) {
  struct Case {
    const char* text;
    bool ok;
    const char *host, *user, *pass;
  };
  const Case cases[] = {
      {"ss://aes-128-gcm:pw@127.0.0.1:8388", true, "127.0.0.1:8388", "aes-128-gcm", "pw"},
      {"ss://chacha20-ietf-poly1305:p%40ss@[::1]:8388/?plugin=x", true, "[::1]:8388", "chacha20-ietf-poly1305", "p@ss"},
      {"vmess://user@:10086", true, ":10086", "user", ""},
      {"", true, "", "", ""},
      {"ss://a:b@host:port", false, "", "", ""},
      {"ss://a:%zz@host:1", false, "", "", ""},
      {"1ss://x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseServerURL(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!r || !c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.text;
    EXPECT_EQ(r->user, c.user) << c.text;
    EXPECT_EQ(r->password, c.pass) << c.text;
  }
}

}  // namespace
}  // namespace engine::listener::manager
