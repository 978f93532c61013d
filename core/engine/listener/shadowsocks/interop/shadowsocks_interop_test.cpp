#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener::shadowsocks {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace dialer = zup::interop::dialer;

constexpr const char* kPassword = "interop-ss-pass";
constexpr const char* kPage = "served through shadowsocks";

// SOCKS5 UDP through a client's port: one datagram to 127.0.0.1:echo, the answer's payload.
constexpr const char* kSocksUDP = R"(
import socket, struct, sys
port, echo = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
r = s.recv(10)
assert r[1] == 0, r
relay = ("127.0.0.1", struct.unpack(">H", r[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(5)
for attempt in range(3):
    u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo) + b"ping over shadowsocks", relay)
    try:
        d, _ = u.recvfrom(4096)
        print(d[10:].decode())
        break
    except socket.timeout:
        pass
)";

struct Ours {
  std::shared_ptr<testing::FakeTunnel> tunnel = std::make_shared<testing::FakeTunnel>();
  MultiAddrListenerPtr listener;
  uint16_t port = 0;
};

Ours StartOurs(const std::string& cipher, const std::string& password, const std::string& obfs = "") {
  Ours s;
  s.tunnel->direct = true;
  config::ShadowsocksServer r;
  r.Enable = true;
  // One port for TCP and UDP, as the clients send both to it.
  r.Listen = "127.0.0.1:" + std::to_string(dialer::FreePort());
  r.Cipher = cipher;
  r.Password = password;
  r.Udp = true;
  if (!obfs.empty()) r.SimpleObfs = {true, obfs};
  auto l = New(inbound::ListenConfig(), r, s.tunnel, {});
  EXPECT_TRUE(l) << (l ? "" : l.error().Message());
  if (!l) return s;
  s.listener = *l;
  s.port = AddrPort::Parse((*l)->AddrList().at(0))->Port();
  return s;
}

std::string Curl(uint16_t socks, uint16_t page) {
  return dialer::CommandOutput("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                               " http://127.0.0.1:" + std::to_string(page) + "/ 2>&1");
}

// Runs fn on the blocking pool while the loop serves the server.
std::string Blocking(std::function<std::string()> fn) {
  std::string out;
  EXPECT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
    auto f = fn;
    out = co_await RunBlocking(f);
  }));
  return out;
}

awaitable<void> EchoUDP(UDPConnPtr c) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto d = co_await c->ReadFrom(buf);
    if (!d) co_return;
    (void)co_await c->WriteTo(std::span<const uint8_t>(buf.data(), d->n), d->addr);
  }
}

struct Echo {
  UDPConnPtr conn;
  uint16_t port = 0;
  Echo() {
    auto e = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(e);
    if (!e) return;
    conn = *e;
    port = conn->LocalAddr().Port();
    Spawn(EchoUDP(conn));
  }
  ~Echo() {
    if (conn) (void)conn->Close();
  }
};

std::string SocksUDP(uint16_t socks, uint16_t echo) {
  return Blocking([&] {
    return dialer::CommandOutput("/usr/bin/python3 -c '" + std::string(kSocksUDP) + "' " + std::to_string(socks) +
                                 " " + std::to_string(echo) + " 2>&1");
  });
}

TEST(ShadowsocksServerInterop, SsLocalEveryMethodOverTCPAndUDP) {
  ZUP_NEED_PROGRAMS("ss-local", "nginx", "curl", "python3");
  carriers::PeerPKI pki("Shadowsocks Server Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  Echo echo;
  for (std::string cipher :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    auto ours = StartOurs(cipher, kPassword);
    ASSERT_TRUE(ours.listener);
    auto client = carriers::StartSSLocal(ours.port, cipher, kPassword);
    ZUP_NEED_PEER(bool(client), client.why);
    EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << cipher << "\n" << client.LogTails();
    EXPECT_EQ(SocksUDP(client.port, echo.port), "ping over shadowsocks\n") << cipher << "\n" << client.LogTails();
    EXPECT_TRUE(ours.listener->Close());
  }
}

TEST(ShadowsocksServerInterop, SsLocalBehindObfsLocal) {
  ZUP_NEED_PROGRAMS("ss-local", "obfs-local", "nginx", "curl");
  carriers::PeerPKI pki("Shadowsocks Obfs Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  for (std::string mode : {"http", "tls"}) {
    auto ours = StartOurs("chacha20-ietf-poly1305", kPassword, mode);
    ASSERT_TRUE(ours.listener);
    auto client =
        carriers::StartSSLocal(ours.port, "chacha20-ietf-poly1305", kPassword, "obfs=" + mode + ";obfs-host=example.com");
    ZUP_NEED_PEER(bool(client), client.why);
    EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << mode << "\n" << client.LogTails();
    // Two streams in a row: each opens its own disguise.
    EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << mode << "\n" << client.LogTails();
    EXPECT_TRUE(ours.listener->Close());
  }
}

TEST(ShadowsocksServerInterop, V2rayShadowsocksClient) {
  ZUP_NEED_PROGRAMS("v2ray", "nginx", "curl", "python3");
  carriers::PeerPKI pki("Shadowsocks V2ray Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  Echo echo;
  // v2ray's names of the methods.
  struct Case {
    std::string ours, theirs;
  };
  for (const Case& c : {Case{"aes-128-gcm", "aes-128-gcm"}, Case{"chacha20-ietf-poly1305", "chacha20-poly1305"}}) {
    auto ours = StartOurs(c.ours, kPassword);
    ASSERT_TRUE(ours.listener);
    const std::string settings = "{\"servers\": [{\"address\": \"127.0.0.1\", \"port\": " + std::to_string(ours.port) +
                                 ", \"method\": \"" + c.theirs + "\", \"password\": \"" + kPassword + "\"}]}";
    auto client = carriers::StartV2rayOutbound(pki, "shadowsocks", settings, carriers::Carrier::kTCP, "");
    ZUP_NEED_PEER(bool(client), client.why);
    EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << c.ours << "\n" << client.LogTails();
    EXPECT_EQ(SocksUDP(client.port, echo.port), "ping over shadowsocks\n") << c.ours << "\n" << client.LogTails();
    EXPECT_TRUE(ours.listener->Close());
  }
}

}  // namespace
}  // namespace engine::listener::shadowsocks
