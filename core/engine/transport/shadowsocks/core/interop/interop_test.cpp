// Transfers through shadowsocks-libev's ss-server for every method both sides know.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/shadowsocks/core/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::shadowsocks::interop {
namespace {

using namespace std::chrono_literals;

const IP kLoop = IP::V4(127, 0, 0, 1);

// Appends to out until it holds at least want bytes. The last read is added whole, so out can end
// up longer, which the callers' equality checks would catch. A failed read gives false and leaves
// what had arrived in out.
awaitable<bool> ReadExactly(Conn& c, std::vector<uint8_t>& out, size_t want) {
  std::vector<uint8_t> buf(32768);
  while (out.size() < want) {
    auto n = co_await c.Read(buf);
    if (!n) co_return false;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
  co_return true;
}

// The names go both to SsServer and to PickCipher, so each must be spelled in a way both accept.
const char* kMethods[] = {
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "rc4-md5",     "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",           "aes-128-ctr",
    "aes-256-ctr", "chacha20",    "chacha20-ietf",
};

TEST(SsServer, TcpTransferForEachMethod) {
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    SsServer ss(method, "interop-pass");
    const uint16_t port = ss.Port();
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    auto cipher = core::PickCipher(method, {}, "interop-pass");
    ASSERT_TRUE(cipher);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Echo echo;
      EXPECT_NE(echo.port, 0);
      auto raw = co_await DialTCP(Context::Background(), AddrPort(kLoop, port));
      // The ASSERT macros contain a plain return, which a coroutine may not use, so failures in
      // here are recorded with EXPECT and left with co_return.
      EXPECT_TRUE(raw);
      if (!raw) co_return;
      auto c = (*cipher)->StreamConn(*raw);
      // The target address goes with the first payload, as ss-server expects.
      auto first = socks5::AddrFromStdAddrPort(AddrPort(kLoop, echo.port));
      // The first write carries the address and bytes 0 to 999; the second carries the other
      // 299000.
      auto data = Pattern(300000);
      first.insert(first.end(), data.begin(), data.begin() + 1000);
      // Writing runs in its own task so that the echo is read meanwhile. Sending all 300000 bytes
      // first could fill the buffers in both directions and stall the transfer. The lambda
      // captures nothing and takes its arguments by value, because the coroutine can outlive the
      // lambda object and must own what it uses.
      Spawn([](ConnPtr c, std::vector<uint8_t> first, std::vector<uint8_t> data) -> awaitable<void> {
        EXPECT_TRUE(co_await c->Write(first));
        EXPECT_TRUE(co_await c->Write(std::span(data).subspan(1000)));
      }(c, first, data));
      std::vector<uint8_t> got;
      // The address is not echoed, so the expected length is that of data alone.
      EXPECT_TRUE(co_await ReadExactly(*c, got, data.size()));
      EXPECT_TRUE(got == data);
      (void)c->Close();
      (void)echo.ln->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::transport::shadowsocks::interop

namespace engine::transport::shadowsocks::interop {
namespace {

TEST(SsServer, EndOfStreamMarker) {
  SsServer ss("aes-128-gcm", "k");
  const uint16_t port = ss.Port();
  ZUP_NEED_PEER(ss.Ready(), ss.Why());
  auto cipher = core::PickCipher("aes-128-gcm", {}, "k");
  ASSERT_TRUE(cipher);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Echo echo;
    auto raw = co_await DialTCP(Context::Background(), AddrPort(kLoop, port));
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    // The cast holds because this method yields an AeadCipher, whose StreamConn builds a
    // shadowaead::Conn. With a stream method it would be undefined behaviour.
    auto c = std::static_pointer_cast<shadowaead::Conn>((*cipher)->StreamConn(*raw));
    auto first = socks5::AddrFromStdAddrPort(AddrPort(kLoop, echo.port));
    std::string hello = "hello through ss-server";
    first.insert(first.end(), hello.begin(), hello.end());
    EXPECT_TRUE(co_await c->Write(first));
    // Our copy loop ends with the zero-length chunk; ss-server must neither drop the
    // connection nor the data still on its way back.
    ScriptedConn none({});
    // The source has nothing to give, so the count is 0 even though an end marker goes out.
    auto n = co_await c->ReadFrom(none);
    EXPECT_TRUE(n && *n == 0);
    std::vector<uint8_t> got;
    // Read only after the end marker was written, which shows that the reply survives it.
    EXPECT_TRUE(co_await ReadExactly(*c, got, hello.size()));
    (void)c->Close();
    EXPECT_EQ(std::string(got.begin(), got.end()), hello);
  }));
}

TEST(SsServer, UdpRelay) {
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(method);
    SsServer ss(method, "udp-pass", true);
    const uint16_t port = ss.Port();
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    auto cipher = core::PickCipher(method, {}, "udp-pass");
    ASSERT_TRUE(cipher);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto tgt = StartUdpEcho();
      EXPECT_TRUE(tgt);
      if (!tgt) co_return;
      auto local = ListenUDP(AddrPort(kLoop, 0));
      EXPECT_TRUE(local);
      if (!local) co_return;
      auto pc = (*cipher)->PacketConn(*local);
      auto pkt = socks5::AddrFromStdAddrPort(AddrPort(kLoop, tgt->LocalAddr().Port()));
      // Kept to find the payload in the reply. A SOCKS5 IPv4 address takes 1 + 4 + 2 = 7 bytes, so
      // the packet is 7 + 1200 = 1207 bytes before encryption.
      size_t addr_len = pkt.size();
      auto payload = Pattern(1200);
      pkt.insert(pkt.end(), payload.begin(), payload.end());
      // Datagrams may be lost (the server's relay socket can come up after its TCP port
      // accepts), so the query is sent again after a silent second.
      std::vector<uint8_t> buf(65536);
      // Starts as an error so that the loop condition lets the first attempt run.
      Result<Datagram> d = Error();
      for (int attempt = 0; attempt < 3 && !d; attempt++) {
        (void)pc->SetReadDeadline(SteadyClock::now() + 1s);
        // The datagram is sent to ss-server; the echo target is named only by the address inside
        // the packet.
        EXPECT_TRUE(co_await pc->WriteTo(pkt, NetAddr("udp", AddrPort(kLoop, port))));
        d = co_await pc->ReadFrom(buf);
      }
      EXPECT_TRUE(d);
      if (d) {
        // The reply has an address in front too, so its length equals that of the query.
        EXPECT_EQ(d->n, pkt.size());
        // Compares the payload only, skipping the address bytes.
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin() + addr_len));
      }
      (void)pc->Close();
      (void)tgt->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::transport::shadowsocks::interop
