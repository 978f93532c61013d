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
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::shadowsocks::interop {
namespace {

using namespace std::chrono_literals;

const IP kLoop = IP::V4(127, 0, 0, 1);

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// An echo server on the loop: each connection gets back what it sends, then a half-close.
struct Echo {
  std::shared_ptr<TCPListener> ln;
  uint16_t port = 0;
  Echo() {
    auto l = ListenTCP(AddrPort(kLoop, 0));
    if (!l) return;
    ln = std::move(*l);
    port = ln->Addr().Port();
    Spawn(Serve(ln));
  }
  ~Echo() {
    if (ln) (void)ln->Close();
  }
  static awaitable<void> Serve(std::shared_ptr<TCPListener> ln) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      Spawn([](TCPConnPtr c) -> awaitable<void> {
        std::vector<uint8_t> buf(32768);
        for (;;) {
          auto n = co_await c->Read(buf);
          if (!n) break;
          if (!co_await c->Write(std::span(buf).first(*n))) break;
        }
        (void)c->CloseWrite();
      }(std::move(*c)));
    }
  }
};

awaitable<bool> ReadExactly(Conn& c, std::vector<uint8_t>& out, size_t want) {
  std::vector<uint8_t> buf(32768);
  while (out.size() < want) {
    auto n = co_await c.Read(buf);
    if (!n) co_return false;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
  co_return true;
}

const char* kMethods[] = {
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "rc4-md5",     "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",           "aes-128-ctr",
    "aes-256-ctr", "chacha20",    "chacha20-ietf",
};

TEST(SsServer, TcpTransferForEachMethod) {
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    uint16_t port = FreePort();
    Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "interop-pass", "-m", method}, port);
    if (!ss.Ready()) GTEST_SKIP() << "ss-server (shadowsocks-libev) could not start";
    auto cipher = core::PickCipher(method, {}, "interop-pass");
    ASSERT_TRUE(cipher);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Echo echo;
      EXPECT_NE(echo.port, 0);
      auto raw = co_await DialTCP(Context::Background(), AddrPort(kLoop, port));
      EXPECT_TRUE(raw);
      if (!raw) co_return;
      auto c = (*cipher)->StreamConn(*raw);
      // The target address goes with the first payload, as ss-server expects.
      auto first = socks5::AddrFromStdAddrPort(AddrPort(kLoop, echo.port));
      auto data = Bytes(300000);
      first.insert(first.end(), data.begin(), data.begin() + 1000);
      Spawn([](ConnPtr c, std::vector<uint8_t> first, std::vector<uint8_t> data) -> awaitable<void> {
        EXPECT_TRUE(co_await c->Write(first));
        EXPECT_TRUE(co_await c->Write(std::span(data).subspan(1000)));
      }(c, first, data));
      std::vector<uint8_t> got;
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
  uint16_t port = FreePort();
  Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "k", "-m", "aes-128-gcm"}, port);
  if (!ss.Ready()) GTEST_SKIP() << "ss-server (shadowsocks-libev) could not start";
  auto cipher = core::PickCipher("aes-128-gcm", {}, "k");
  ASSERT_TRUE(cipher);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Echo echo;
    auto raw = co_await DialTCP(Context::Background(), AddrPort(kLoop, port));
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    auto c = std::static_pointer_cast<shadowaead::Conn>((*cipher)->StreamConn(*raw));
    auto first = socks5::AddrFromStdAddrPort(AddrPort(kLoop, echo.port));
    std::string hello = "hello through ss-server";
    first.insert(first.end(), hello.begin(), hello.end());
    EXPECT_TRUE(co_await c->Write(first));
    // Our copy loop ends with the zero-length chunk; ss-server must neither drop the
    // connection nor the data still on its way back.
    ScriptedConn none({});
    auto n = co_await c->ReadFrom(none);
    EXPECT_TRUE(n && *n == 0);
    std::vector<uint8_t> got;
    EXPECT_TRUE(co_await ReadExactly(*c, got, hello.size()));
    (void)c->Close();
    EXPECT_EQ(std::string(got.begin(), got.end()), hello);
  }));
}

TEST(SsServer, UdpRelay) {
  for (const char* method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(method);
    uint16_t port = FreePort();
    Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "udp-pass", "-m", method, "-u"}, port);
    if (!ss.Ready()) GTEST_SKIP() << "ss-server (shadowsocks-libev) could not start";
    auto cipher = core::PickCipher(method, {}, "udp-pass");
    ASSERT_TRUE(cipher);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto target = ListenUDP(AddrPort(kLoop, 0));
      EXPECT_TRUE(target);
      if (!target) co_return;
      auto tgt = *target;
      Spawn([](UDPConnPtr u) -> awaitable<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto d = co_await u->ReadFrom(buf);
          if (!d) co_return;
          (void)co_await u->WriteTo(std::span(buf).first(d->n), d->addr);
        }
      }(tgt));
      auto local = ListenUDP(AddrPort(kLoop, 0));
      EXPECT_TRUE(local);
      if (!local) co_return;
      auto pc = (*cipher)->PacketConn(*local);
      auto pkt = socks5::AddrFromStdAddrPort(AddrPort(kLoop, tgt->LocalAddr().Port()));
      size_t addr_len = pkt.size();
      auto payload = Bytes(1200);
      pkt.insert(pkt.end(), payload.begin(), payload.end());
      (void)pc->SetReadDeadline(SteadyClock::now() + 3s);
      EXPECT_TRUE(co_await pc->WriteTo(pkt, NetAddr("udp", AddrPort(kLoop, port))));
      std::vector<uint8_t> buf(65536);
      auto d = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(d);
      if (d) {
        EXPECT_EQ(d->n, pkt.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin() + addr_len));
      }
      (void)pc->Close();
      (void)tgt->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::transport::shadowsocks::interop
