// The ssr outbound with plain and origin is byte for byte a stream-cipher Shadowsocks client:
// shadowsocks-libev's ss-server carries its streams and datagrams.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/shadowsocksr.h"
#include "core/engine/transport/shadowsocks/core/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using transport::shadowsocks::interop::Echo;
using transport::shadowsocks::interop::Pattern;
using transport::shadowsocks::interop::SsServer;
using transport::shadowsocks::interop::StartUdpEcho;

// Both tests build their client here, so only the cipher and port vary. The password has to equal
// the one each test passes to SsServer, because both ends derive the cipher key from it.
ShadowSocksROption Opt(const std::string& cipher, uint16_t port) {
  ShadowSocksROption o;
  o.Name = "ssr";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "ssr-interop";
  o.Cipher = cipher;
  o.Obfs = "plain";
  o.Protocol = "origin";
  o.UDP = true;
  return o;
}

TEST(SSRInterop, StreamsThroughSsServer) {
  for (const char* method : {"aes-256-cfb", "rc4-md5", "chacha20-ietf", "aes-128-ctr"}) {
    SCOPED_TRACE(method);
    SsServer ss(method, "ssr-interop");
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    auto a = NewShadowSocksR(Opt(method, ss.Port()));
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_TRUE(RunFor(15s, [&]() -> awaitable<void> {
      Echo echo;
      // One adapter serves three dials in turn, each with its own connection. 300000 bytes will
      // not arrive in a single read, so ReadFull has to gather the pieces.
      for (size_t size : {size_t(1), size_t(3000), size_t(300000)}) {
        auto m = std::make_shared<Metadata>();
        m->DstIP = IP::V4(127, 0, 0, 1);
        m->DstPort = echo.port;
        auto c = co_await (*a)->DialContext({}, m);
        EXPECT_TRUE(c) << (c ? "" : c.error().Message());
        // A coroutine cannot use gtest's ASSERT macros, which expand to a plain return; hence
        // EXPECT followed by co_return.
        if (!c) co_return;
        ConnPtr conn = *c;
        auto data = Pattern(size);
        // Writing runs in its own coroutine so that reading starts meanwhile; otherwise a large
        // echo could fill the buffers both ways and stall. The lambda takes its values as
        // parameters, not captures, because the temporary lambda is gone once this statement ends.
        Spawn([](ConnPtr c, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await c->Write(d); }(conn, data));
        std::vector<uint8_t> back(size);
        auto r = co_await ReadFull(*conn, back);
        EXPECT_TRUE(r) << size << ": " << (r ? "" : r.error().Message());
        EXPECT_TRUE(back == data) << size;
        (void)conn->Close();
      }
    }));
  }
}

TEST(SSRInterop, DatagramsThroughSsServer) {
  for (const char* method : {"aes-256-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(method);
    SsServer ss(method, "ssr-interop", true);
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    auto a = NewShadowSocksR(Opt(method, ss.Port()));
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(15s, [&]() -> awaitable<void> {
      auto echo = StartUdpEcho();
      EXPECT_TRUE(echo);
      if (!echo) co_return;
      auto m = std::make_shared<Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = echo->LocalAddr().AddrPortValue().Port();
      auto pc = co_await (*a)->ListenPacketContext({}, m);
      EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
      if (!pc) co_return;
      const NetAddr target("udp", AddrPort(m->DstIP, m->DstPort));
      auto data = Pattern(1200);
      // ss-server may drop the first datagrams while it sets up the session: send until one
      // comes back, with a bounded number of tries.
      std::vector<uint8_t> buf(4096);
      bool got = false;
      // Fifty tries of 200 ms wait at most about 10 s, which stays inside the 15 s given to
      // RunFor.
      for (int i = 0; i < 50 && !got; ++i) {
        // Each try sends the same bytes, so a late reply to an earlier try still compares equal.
        EXPECT_TRUE(co_await (*pc)->WriteTo(data, target));
        (void)(*pc)->SetReadDeadline(SteadyClock::now() + 200ms);
        auto d = co_await (*pc)->ReadFrom(buf);
        if (!d) continue;
        got = true;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(d->n)), data);
        EXPECT_EQ(d->addr.AddrPortValue().Port(), m->DstPort);
      }
      // The checks on content and port run only once a reply arrives, so without this line fifty
      // silent tries would pass.
      EXPECT_TRUE(got);
      (void)(*echo).Close();
      (void)(*pc)->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::adapter::outbound
