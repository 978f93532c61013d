// Groups built by the group parser over real members: a fallback group moves on when
// ss-server stops under it, and a url-test group leaves a member that starts failing once
// five failures have started a health check.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outbound/interop/peer.h"
#include "core/engine/adapter/outboundgroup/parser.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/yaml.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::outboundgroup {
namespace groups_interop {

using namespace std::chrono_literals;
namespace peers = zup::interop::dialer;
using outbound::interop::Peer;

// nginx with a 204 location on a free loopback port.
class Site {
 public:
  Site() {
    if (why_ = peers::MissingPrograms({"nginx"}); !why_.empty()) return;
    port_ = peers::FreePort();
    const std::string d = dir_.path();
    dir_.Write("nginx.conf", "error_log " + d + "/error.log;\npid " + d +
                                 "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n access_log off;\n"
                                 " client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                                 "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d +
                                 "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
                                 std::to_string(port_) + ";\n  location = /204 { return 204; }\n }\n}\n");
    peer_ = peers::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                               "127.0.0.1", port_, d + "/nginx.out", &why_);
  }
  bool Ok() const { return peer_ != nullptr; }
  const std::string& Why() const { return why_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/204"; }

 private:
  peers::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<peers::Peer> peer_;
  std::string why_;
};

// Accepts on a port and closes every connection at once: a server that broke.
class BrokenServer {
 public:
  explicit BrokenServer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    if (ok_) {
      thread_ = std::thread([this] {
        while (true) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          ::close(c);
        }
      });
    }
  }
  ~BrokenServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Listens on a free loopback port and never accepts: the kernel completes the handshakes
// and keeps the requests, and no answer ever comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 256) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  bool Ok() const { return ok_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/204"; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

ProxyPtr Member(const std::string& yaml) {
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v);
  auto p = parser::ParseProxy(*v);
  EXPECT_TRUE(p) << yaml << ": " << (p ? "" : p.error().Message());
  return p ? ProxyPtr(*p) : nullptr;
}

struct Maps {
  ProxyMap proxies;
  provider::ProxyProviderMap providers;
  void Add(const ProxyPtr& p) { proxies[p->Name()] = p; }
  ProxyGroupPtr Group(const std::string& yaml) {
    auto v = common::structure::LoadYAML(yaml);
    EXPECT_TRUE(v);
    auto g = ParseProxyGroup(v->AsMap(), proxies, providers, {}, {});
    EXPECT_TRUE(g) << yaml << ": " << (g ? "" : g.error().Message());
    return g ? *g : nullptr;
  }
  ~Maps() {
    for (auto& [_, p] : providers) (void)p->Close();
  }
};

// One HTTP exchange through the group: true when nginx's 204 came back.
awaitable<bool> FetchThrough(ProxyGroupPtr g, std::string url) {
  auto m = urlToMetadata(url);
  if (!m) co_return false;
  auto [ctx, cancel] = WithTimeout(Context(), 10s);
  auto c = co_await g->DialContext(ctx, *m);
  cancel();
  if (!c) co_return false;
  const std::string req = "GET /204 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) co_return false;
  (*c)->SetReadDeadline(SteadyClock::now() + 10s);
  std::string got;
  uint8_t buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto r = co_await (*c)->Read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf), *r);
  }
  (void)(*c)->Close();
  co_return got.rfind("HTTP/1.1 204", 0) == 0;
}

// Waits, within the caller's RunFor limit, until the group's current member is `want`.
awaitable<bool> WaitForNow(ProxyGroupPtr g, std::string want, Duration limit) {
  auto until = SteadyClock::now() + limit;
  while (g->Now() != want) {
    if (SteadyClock::now() > until) co_return false;
    auto r = co_await Sleep(Context(), 20ms);
    (void)r;
  }
  co_return true;
}

TEST(GroupsInterop, FallbackMovesOnWhenSsServerStops) {
  Site site;
  ZUP_NEED_PEER(site.Ok(), site.Why());
  for (const char* prog : {"ss-server", "danted", "tinyproxy"}) {
    ZUP_NEED_PROGRAMS(prog);
  }
  auto ss = std::make_unique<Peer>(std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", "{port}", "-k",
                                                            "group-pass", "-m", "chacha20-ietf-poly1305"});
  auto dante = outbound::interop::StartDante();
  auto tiny = outbound::interop::StartTinyproxy("u", "p");
  ASSERT_TRUE(ss->Ready()) << ss->Why();
  ASSERT_TRUE(dante.Ready()) << dante.Why();
  ASSERT_TRUE(tiny.Ready()) << tiny.Why();
  const uint16_t closed = peers::FreePort();

  Maps maps;
  maps.Add(Member("{name: dead, type: socks5, server: 127.0.0.1, port: " + std::to_string(closed) + "}"));
  maps.Add(Member("{name: ss, type: ss, server: 127.0.0.1, port: " + std::to_string(ss->Port()) +
                  ", cipher: chacha20-ietf-poly1305, password: group-pass}"));
  maps.Add(Member("{name: dante, type: socks5, server: 127.0.0.1, port: " + std::to_string(dante.Port()) + "}"));
  maps.Add(Member("{name: tiny, type: http, server: 127.0.0.1, port: " + std::to_string(tiny.Port()) +
                  ", username: u, password: p}"));
  maps.Add(NewProxy(outbound::NewCompatible()));
  auto g = maps.Group("{name: fb, type: fallback, proxies: [dead, ss, dante, tiny], url: '" + site.Url() +
                      "', expected-status: '204', timeout: 3000}");
  ASSERT_TRUE(g);

  const Ranges only204{{204, 204}};
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // The group delay test: every real member answers, the closed port does not.
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    auto delays = co_await g->URLTest(ctx, site.Url(), only204);
    cancel();
    EXPECT_TRUE(delays);
    if (delays) {
      EXPECT_EQ(delays->count("dead"), 0u);
      EXPECT_EQ(delays->count("ss"), 1u);
      EXPECT_EQ(delays->count("dante"), 1u);
      EXPECT_EQ(delays->count("tiny"), 1u);
    }
    EXPECT_EQ(g->Now(), "ss");
    EXPECT_TRUE(co_await FetchThrough(g, site.Url()));

    // ss-server goes away: the next dial is refused, which checks the group at once, and
    // the group moves on to the next alive member.
    ss.reset();
    EXPECT_FALSE(co_await FetchThrough(g, site.Url()));
    EXPECT_TRUE(co_await WaitForNow(g, "dante", 20s));
    EXPECT_TRUE(co_await FetchThrough(g, site.Url()));
  }));
}

TEST(GroupsInterop, URLTestLeavesAFailingMemberAfterFiveFailures) {
  Site site;
  ZUP_NEED_PEER(site.Ok(), site.Why());
  for (const char* prog : {"danted", "tinyproxy"}) {
    ZUP_NEED_PROGRAMS(prog);
  }
  // Made in place: the peer type stops its program when a copy goes.
  auto dante = std::make_unique<Peer>(std::vector<std::string>{"danted", "-f", "{dir}/danted.conf", "-N", "1"},
                                      "danted.conf", outbound::interop::kDanteConf);
  auto tiny = outbound::interop::StartTinyproxy("u", "p");
  ASSERT_TRUE(dante->Ready()) << dante->Why();
  ASSERT_TRUE(tiny.Ready()) << tiny.Why();
  const uint16_t dantePort = dante->Port();

  Maps maps;
  maps.Add(Member("{name: dante, type: socks5, server: 127.0.0.1, port: " + std::to_string(dantePort) + "}"));
  maps.Add(Member("{name: tiny, type: http, server: 127.0.0.1, port: " + std::to_string(tiny.Port()) +
                  ", username: u, password: p}"));
  maps.Add(NewProxy(outbound::NewCompatible()));
  auto g = maps.Group("{name: ut, type: url-test, proxies: [dante, tiny], url: '" + site.Url() +
                      "', timeout: 3000, max-failed-times: 5}");
  ASSERT_TRUE(g);
  auto sel = std::dynamic_pointer_cast<SelectAble>(g);
  ASSERT_TRUE(sel);

  std::unique_ptr<BrokenServer> broken;
  ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    auto delays = co_await g->URLTest(ctx, site.Url(), {});
    cancel();
    EXPECT_TRUE(delays && delays->size() == 2u);
    auto r = co_await sel->Set("dante");
    EXPECT_TRUE(r);
    EXPECT_EQ(g->Now(), "dante");
    EXPECT_TRUE(co_await FetchThrough(g, site.Url()));

    // danted is replaced by a server that drops every connection: handshakes fail (not
    // refused), so failures are counted, and the fifth starts the check that finds it dead.
    dante.reset();
    broken = std::make_unique<BrokenServer>(dantePort);
    EXPECT_TRUE(broken->Ok());
    for (int i = 0; i < 4; i++) {
      EXPECT_FALSE(co_await FetchThrough(g, site.Url()));
      co_await Yield();
    }
    EXPECT_EQ(g->Now(), "dante");
    EXPECT_FALSE(co_await FetchThrough(g, site.Url()));
    EXPECT_TRUE(co_await WaitForNow(g, "tiny", 30s));
    EXPECT_TRUE(co_await FetchThrough(g, site.Url()));
  }));
}

// A delay test whose members' server never answers ends when its context does, by its
// deadline or by the caller's cancel, with every member's request closed then.
TEST(GroupsInterop, URLTestEndsWithItsContextWhenNoMemberAnswers) {
  SilentServer silent;
  ASSERT_TRUE(silent.Ok());
  Maps maps;
  std::string names;
  for (int i = 0; i < 60; i++) {
    const std::string name = "d" + std::to_string(i);
    maps.Add(Member("{name: " + name + ", type: direct}"));
    names += (i ? ", " : "") + name;
  }
  maps.Add(NewProxy(outbound::NewCompatible()));
  auto g = maps.Group("{name: ut, type: url-test, proxies: [" + names + "], url: '" + silent.Url() + "'}");
  ASSERT_TRUE(g);
  for (bool by_cancel : {false, true}) {
    ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      // The request's own time-out (30 s) is later than the test's end either way.
      auto [ctx, cancel] = WithTimeout(Context(), by_cancel ? 15s : 300ms);
      if (by_cancel) {
        Spawn([](CancelFunc cancel) -> awaitable<void> {
          (void)co_await Sleep(Context(), 300ms);
          cancel();
        }(cancel));
      }
      auto delays = co_await g->URLTest(ctx, silent.Url(), {});
      cancel();
      EXPECT_FALSE(delays) << by_cancel;
      if (!delays) {
        EXPECT_EQ(delays.error().Message(), "get delay: all proxies timeout") << by_cancel;
      }
    })) << by_cancel;
  }
}

}  // namespace groups_interop
}  // namespace engine::adapter::outboundgroup
