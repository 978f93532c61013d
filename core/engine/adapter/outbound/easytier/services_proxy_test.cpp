// The node services' sockets through a dialer-proxy: a SOCKS5 outbound to microsocks, whose
// outgoing connections leave from an address of their own, so the listener sees which way a
// connection came.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/interop/peer.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/easytier/services.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace et = component::easytier;

TEST(EasyTierServicesProxy, TCPConnectsGoThroughTheDialerProxy) {
  // microsocks binds its outgoing connections to 127.0.0.3: a connection that went past the
  // proxy would come from 127.0.0.1.
  interop::Peer micro({"microsocks", "-i", "127.0.0.1", "-p", "{port}", "-u", "alice", "-P", "s3cret", "-b",
                       "127.0.0.3"});
  ZUP_NEED_PEER(micro.Ready(), micro.Why());
  Socks5Option o;
  o.Name = "via-socks";
  o.Server = "127.0.0.1";
  o.Port = micro.Port();
  o.UserName = "alice";
  o.Password = "s3cret";
  auto socks = NewSocks5(std::move(o));
  ASSERT_TRUE(socks) << socks.error().Message();
  et::SocketFactory viaProxy(component::proxydialer::New(*socks, false));

  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto listener = co_await component::dialer::Listen(Context(), "tcp4", "127.0.0.1:0");
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    et::TCPConnectOptions to;
    to.remote = et::NodeAddr{IP::MustParse("127.0.0.1"), (*listener)->Addr().AddrPortValue().Port()};
    auto conn = co_await viaProxy.ConnectTCP(Context(), to);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (!conn) co_return;
    auto accepted = co_await (*listener)->Accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    EXPECT_EQ((*accepted)->RemoteAddr().AddrPortValue().Addr(), IP::MustParse("127.0.0.3"));

    // Bytes cross both ways through the proxy.
    const std::string hello = "node hello";
    std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    auto w = co_await (*conn)->Write(out);
    EXPECT_TRUE(w);
    std::string got(hello.size(), '\0');
    std::span<uint8_t> in(reinterpret_cast<uint8_t*>(got.data()), got.size());
    auto r = co_await ReadFull(**accepted, in);
    EXPECT_TRUE(r);
    EXPECT_EQ(got, hello);

    // A wrong password is the proxy's refusal, not a direct connection.
    Socks5Option bad;
    bad.Name = "bad-socks";
    bad.Server = "127.0.0.1";
    bad.Port = micro.Port();
    bad.UserName = "alice";
    bad.Password = "wrong";
    auto refused = NewSocks5(std::move(bad));
    EXPECT_TRUE(refused);
    if (!refused) co_return;
    et::SocketFactory viaRefusing(component::proxydialer::New(*refused, false));
    auto denied = co_await viaRefusing.ConnectTCP(Context(), to);
    EXPECT_FALSE(denied);
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
