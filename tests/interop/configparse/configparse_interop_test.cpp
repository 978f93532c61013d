// The large profile with real peers: its Config goes to the tunnel, and in-memory inbound
// connections reach nginx by the profile's rules through ss-server (select group) and
// dante-server (url-test group, and the select group once switched).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/adapter/outboundgroup/group.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/config/largeprofile/largeprofile.h"
#include "core/engine/config/parse_testutil_test.h"
#include "core/engine/tunnel/tunnel.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace zup::tests::configparse_interop {

namespace dialer = zup::interop::dialer;
namespace config = engine::config;
namespace tunnel = engine::tunnel;
using namespace std::chrono_literals;
using engine::awaitable;

class PeerDir {
 public:
  PeerDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("zup-configparse-" + std::to_string(::getpid()) + "-" + std::to_string(dialer::FreePort()));
    std::filesystem::create_directories(path_);
  }
  ~PeerDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }

 private:
  std::filesystem::path path_;
};

struct Peers {
  PeerDir dir;
  uint16_t ss = 0, socks = 0, httpA = 0, httpB = 0;
  std::unique_ptr<dialer::Peer> ssPeer, dantePeer, nginxPeer;
  std::string why;

  bool Start() {
    why = dialer::MissingPrograms({"ss-server", "danted", "nginx"});
    if (!why.empty()) return false;
    ss = dialer::FreePort();
    ssPeer = dialer::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "large-pass", "-m",
                                  "aes-256-gcm"},
                                 "127.0.0.1", ss, dir.File("ss.log"), &why);
    if (!ssPeer) return false;
    socks = dialer::FreePort();
    dir.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(socks) +
                                 "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                 "user.privileged: root\nuser.unprivileged: nobody\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
    dantePeer = dialer::Peer::Start({dialer::ProgramPath("danted"), "-f", dir.File("danted.conf"), "-N", "1"},
                                    "127.0.0.1", socks, dir.File("danted.log"), &why);
    if (!dantePeer) return false;
    httpA = dialer::FreePort();
    httpB = dialer::FreePort();
    const std::string d = dir.File("");
    dir.Write("nginx.conf", "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
                            "http {\n access_log off;\n client_body_temp_path " + d + ";\n proxy_temp_path " + d +
                            ";\n fastcgi_temp_path " + d + ";\n uwsgi_temp_path " + d + ";\n scgi_temp_path " + d +
                            ";\n default_type text/plain;\n"
                            " server { listen 127.0.0.1:" + std::to_string(httpA) +
                            "; location / { return 200 \"select-route\\n\"; } }\n"
                            " server { listen 127.0.0.1:" + std::to_string(httpB) +
                            "; location / { return 200 \"urltest-route\\n\"; } }\n}\n");
    nginxPeer = dialer::Peer::Start({"nginx", "-p", d, "-c", dir.File("nginx.conf"), "-g", "daemon off; master_process off;"},
                                    "127.0.0.1", httpA, dir.File("nginx.out"), &why);
    if (!nginxPeer) return false;
    if (dialer::Accepts("127.0.0.1", httpB)) return true;
    why = "nginx listens on port " + std::to_string(httpA) + " but not on its second port " + std::to_string(httpB) +
          "; its log: " + dialer::LogTail(dir.File("nginx.out"));
    return false;
  }
};

struct Exchange {
  std::string proxy;  // the rule's target
  std::string body;
};

awaitable<void> ServeTunnel(std::shared_ptr<engine::Conn> in, engine::constant::MetadataPtr m, engine::WaitGroup* done) {
  co_await tunnel::HandleTCPConn(std::move(in), std::move(m));
  done->Done();
}

// One HTTP request through the tunnel to 127.0.0.1:port; the routed proxy and the body.
awaitable<Exchange> Fetch(uint16_t port) {
  auto m = std::make_shared<engine::constant::Metadata>();
  m->DstIP = engine::IP::MustParse("127.0.0.1");
  m->DstPort = port;
  m->NetWork = engine::constant::NetWork::TCP;
  m->Type = engine::constant::Type::SOCKS5;
  m->SrcIP = engine::IP::MustParse("127.0.0.1");
  m->SrcPort = 40000;
  Exchange out;
  auto resolved = co_await tunnel::ResolveMetadata(m);
  if (resolved) out.proxy = resolved->proxy->Name();
  auto [client, inbound] = engine::common::net::deadline::Pipe();
  engine::WaitGroup done;
  done.Add(1);
  engine::Spawn(ServeTunnel(inbound, m, &done));
  const std::string req = "GET / HTTP/1.0\r\nHost: peer.test\r\n\r\n";
  auto w = co_await client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w) {
    std::string all;
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await client->Read(buf);
      if (!n || *n == 0) break;
      all.append(reinterpret_cast<char*>(buf), *n);
    }
    auto at = all.find("\r\n\r\n");
    if (at != std::string::npos) out.body = all.substr(at + 4);
  }
  (void)client->Close();
  co_await done.Wait();
  co_return out;
}

awaitable<engine::Result<void>> Select(engine::constant::ProxyPtr group, std::string name) {
  auto s = std::dynamic_pointer_cast<engine::adapter::outboundgroup::SelectAble>(group->Adapter());
  if (!s) co_return engine::NewError("not selectable");
  co_return co_await s->Set(name);
}

TEST(ConfigParseInterop, LargeProfileRoutesThroughRealPeers) {
  Peers peers;
  ZUP_NEED_PEER(peers.Start(), peers.why);
  config::largeprofile::Options o;
  o.ssPort = peers.ss;
  o.socksPort = peers.socks;
  o.httpSelectPort = peers.httpA;
  o.httpUrlTestPort = peers.httpB;
  auto cfg = config::parse_test::ParseText(config::largeprofile::Generate(o));
  ASSERT_TRUE(cfg) << cfg.error().Message();

  tunnel::UpdateProxies(std::make_shared<const tunnel::ProxyTable>(cfg->Proxies),
                        std::make_shared<const engine::adapter::provider::ProxyProviderMap>(cfg->Providers));
  tunnel::UpdateRules(std::make_shared<const std::vector<engine::constant::RulePtr>>(cfg->Rules), cfg->SubRules,
                      std::make_shared<const engine::adapter::provider::RuleProviderMap>(cfg->RuleProviders));
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::SetFindProcessMode(engine::component::process::FindProcessMode::kOff);
  tunnel::OnRunning();

  auto select = cfg->Proxies.at(config::largeprofile::kSelectGroup);
  auto urltest = cfg->Proxies.at(config::largeprofile::kURLTestGroup);
  auto now = [](const engine::constant::ProxyPtr& g) {
    auto group = std::dynamic_pointer_cast<engine::adapter::outboundgroup::ProxyGroup>(g->Adapter());
    return group ? group->Now() : std::string();
  };
  EXPECT_TRUE(engine::RunFor(60s, [&]() -> awaitable<void> {
    Exchange a = co_await Fetch(peers.httpA);
    EXPECT_EQ(a.proxy, config::largeprofile::kSelectGroup);
    EXPECT_EQ(a.body, "select-route\n");
    EXPECT_EQ(now(select), config::largeprofile::kSSProxy);

    Exchange b = co_await Fetch(peers.httpB);
    EXPECT_EQ(b.proxy, config::largeprofile::kURLTestGroup);
    EXPECT_EQ(b.body, "urltest-route\n");
    EXPECT_EQ(now(urltest), config::largeprofile::kSocksProxy);

  }));

  // Without ss-server the select route fails: its bytes went through it. Switched to the SOCKS
  // peer, the select group reaches nginx again.
  peers.ssPeer.reset();
  EXPECT_TRUE(engine::RunFor(60s, [&]() -> awaitable<void> {
    Exchange gone = co_await Fetch(peers.httpA);
    EXPECT_EQ(gone.body, "");
    auto set = co_await Select(select, config::largeprofile::kSocksProxy);
    EXPECT_TRUE(set) << set.error().Message();
    Exchange c = co_await Fetch(peers.httpA);
    EXPECT_EQ(c.body, "select-route\n");
    EXPECT_EQ(now(select), config::largeprofile::kSocksProxy);
  }));
  tunnel::UpdateRules(std::make_shared<const std::vector<engine::constant::RulePtr>>(), nullptr);
  tunnel::UpdateProxies(std::make_shared<const tunnel::ProxyTable>());
}

}  // namespace zup::tests::configparse_interop
