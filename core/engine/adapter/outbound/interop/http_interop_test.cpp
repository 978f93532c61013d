/*
 * Checks the HTTP CONNECT outbound against real tinyproxy and squid processes. Each test starts a
 * proxy and a loopback echo listener, then passes both ports and a table of cases to DialCases,
 * which builds a fresh adapter and dials once per row. Closing the listener at the end makes the
 * echo's accept loop return.
 */
#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/http.h"
#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// One CONNECT through the proxy per case: the expected error, or a checked transfer.
struct StatusCase {
  std::string user, pass, host, err;
};

// Takes the table by value, so the coroutine frame owns it across suspensions. gtest's ASSERT
// macros contain a plain return, which a coroutine cannot have, hence EXPECT followed by
// co_return.
awaitable<void> DialCases(uint16_t proxyPort, uint16_t echoPort, std::vector<StatusCase> cases) {
  for (const auto& c : cases) {
    HttpOption o;
    o.Name = "http";
    o.Server = "127.0.0.1";
    o.Port = proxyPort;
    o.UserName = c.user;
    o.Password = c.pass;
    auto a = NewHttp(o);
    EXPECT_TRUE(a.has_value());
    if (!a) co_return;
    auto m = std::make_shared<Metadata>();
    m->Host = c.host;
    // With a host set, DstIP stays unset and the name goes into the metadata, which is what
    // squid's dstdomain rule needs to match.
    if (c.host.empty()) m->DstIP = IP::MustParse("127.0.0.1");
    m->DstPort = echoPort;
    auto r = co_await (*a)->DialContext({}, m);
    if (!c.err.empty()) {
      EXPECT_TRUE(!r && r.error().Message() == c.err)
          << c.user << "/" << c.pass << " " << c.host << ": " << (r ? "ok" : r.error().Message());
      continue;
    }
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) co_return;
    EXPECT_TRUE(co_await interop::Transfer(**r, 128 * 1024));
    (void)(*r)->Close();
  }
}

TEST(HttpInterop, TinyproxyBasicAuth) {
  auto peer = interop::StartTinyproxy("alice", "s3cret");
  ZUP_NEED_PEER(peer.Ready(), peer.Why());
  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(lr);
  std::shared_ptr<TCPListener> l = std::move(*lr);
  // tinyproxy answers wrong credentials with 401 and missing ones with 407.
  std::vector<StatusCase> cases = {{"alice", "s3cret", "", ""},
                                   {"alice", "wrong", "", "can not connect remote err code: 401"},
                                   {"", "", "", "HTTP need auth"}};
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Spawn(interop::EchoTCP(l));
    co_await DialCases(peer.Port(), l->Addr().Port(), cases);
    (void)l->Close();
  }));
}

TEST(HttpInterop, SquidStatusMapping) {
  // Declared before the peer so it is destroyed after it: squid's config, password and log paths
  // point in here.
  interop::TempDir dir;
  auto peer = interop::StartSquid(dir, "bob", "pa55");
  ZUP_NEED_PEER(peer.Ready(), peer.Why() + "\nsquid's cache.log:\n" + interop::ReadText(dir.File("cache.log")));
  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  ASSERT_TRUE(lr);
  std::shared_ptr<TCPListener> l = std::move(*lr);
  // Unlike tinyproxy, squid treats wrong credentials like missing ones. The last row logs in
  // correctly, but the deny rule for the domain stands before the allow rule.
  std::vector<StatusCase> cases = {{"bob", "pa55", "", ""},
                                   {"", "", "", "HTTP need auth"},
                                   {"bob", "wrong", "", "HTTP need auth"},
                                   {"bob", "pa55", "forbidden.test", "can not connect remote err code: 403"}};
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Spawn(interop::EchoTCP(l));
    co_await DialCases(peer.Port(), l->Addr().Port(), cases);
    (void)l->Close();
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
