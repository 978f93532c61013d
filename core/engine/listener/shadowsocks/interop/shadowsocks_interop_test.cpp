/*
 * Runs the Shadowsocks server against foreign clients (ss-local, v2ray, a Python script) and
 * against the engine's own adapter, all on loopback. A test first checks that its programs exist,
 * then starts an nginx page and mostly a UDP echo, and for each method opens a fresh server with
 * StartOurs and points a client at its port. A fetch of the page proves the stream path and an
 * echoed datagram the UDP path. The server and the echo run on the engine's loop, so the blocking
 * commands go through Blocking, which keeps that loop turning while curl or Python waits for an
 * answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/shadowsocks/legacy.h"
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

// A running server with the tunnel it feeds. When the start fails, listener stays null and port
// stays 0, which is why callers assert on listener before they use the port.
struct Ours {
  std::shared_ptr<testing::FakeTunnel> tunnel = std::make_shared<testing::FakeTunnel>();
  MultiAddrListenerPtr listener;
  uint16_t port = 0;
};

// Opens one server on a free loopback port, with UDP on. An empty obfs leaves the record's
// SimpleObfs as it was built; "http" or "tls" switches it on in that mode. A failure is reported
// here through EXPECT and shows to the caller as a null listener.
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
  // Reading the port back from the first listed address is enough for both protocols, because TCP
  // and UDP were given the same Listen string.
  s.port = AddrPort::Parse((*l)->AddrList().at(0))->Port();
  return s;
}

// Fetches the page through a client's SOCKS5 port. With -s curl prints no error text, so a failed
// fetch comes back as an empty string; the retry loop of the obfs test depends on that.
std::string Curl(uint16_t socks, uint16_t page) {
  return dialer::CommandOutput("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                               " http://127.0.0.1:" + std::to_string(page) + "/ 2>&1");
}

// Runs fn on the blocking pool while the loop serves the server.
std::string Blocking(std::function<std::string()> fn) {
  std::string out;
  // The 90 s bound leaves room for the slowest command: curl gives up after 20 s, and the Python
  // datagram client waits three times 5 s. If the bound passes, the EXPECT fails.
  EXPECT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
    auto f = fn;
    out = co_await RunBlocking(f);
  }));
  return out;
}

// Sends each datagram back to its sender until a read fails. Closing the connection is what makes
// the read fail, so ~Echo ends this task by closing. The task holds its own pointer, so the
// connection object outlives the Echo if the task finishes later.
awaitable<void> EchoUDP(UDPConnPtr c) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto d = co_await c->ReadFrom(buf);
    if (!d) co_return;
    (void)co_await c->WriteTo(std::span<const uint8_t>(buf.data(), d->n), d->addr);
  }
}

// A UDP echo for the length of a test. It binds port 0 so that the system picks a free port, then
// reads the real one back. If the bind fails, conn stays null, port stays 0 and the destructor has
// nothing to close.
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

// Runs the Python client and returns what it printed. The script is passed to the shell inside
// single quotes, so kSocksUDP must not contain one. The script cuts 10 bytes off the answer (3 of
// SOCKS header, 1 type, 4 IPv4, 2 port) and prints the rest with a newline; after three unanswered
// tries it prints nothing.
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
  // Each method gets its own server on its own port and its own ss-local, while the page and the
  // echo serve the whole loop.
  for (std::string cipher :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    auto ours = StartOurs(cipher, kPassword);
    ASSERT_TRUE(ours.listener);
    auto client = carriers::StartSSLocal(ours.port, cipher, kPassword);
    ZUP_NEED_PEER(bool(client), client.why);
    EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << cipher << "\n" << client.LogTails();
    // The newline is Python's print, not part of the datagram.
    EXPECT_EQ(SocksUDP(client.port, echo.port), "ping over shadowsocks\n") << cipher << "\n" << client.LogTails();
    EXPECT_TRUE(ours.listener->Close());
  }
}

// The legacy server serves ss-local's stream ciphers: TCP through curl, UDP through SOCKS5.
TEST(ShadowsocksServerInterop, SsLocalStreamCiphersThroughTheLegacyServer) {
  ZUP_NEED_PROGRAMS("ss-local", "nginx", "curl", "python3");
  // Registers the constructor that takes over the method names the method library does not serve,
  // which the stream ciphers below need. It has to be in place before StartOurs calls New.
  SetLegacyConstructor(legacy::New);
  carriers::PeerPKI pki("Shadowsocks Legacy Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  Echo echo;
  for (std::string cipher : {"aes-256-cfb", "rc4-md5", "chacha20-ietf", "aes-128-ctr"}) {
    auto ours = StartOurs(cipher, kPassword);
    ASSERT_TRUE(ours.listener);
    auto client = carriers::StartSSLocal(ours.port, cipher, kPassword);
    ZUP_NEED_PEER(bool(client), client.why);
    EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << cipher << "\n" << client.LogTails();
    EXPECT_EQ(SocksUDP(client.port, echo.port), "ping over shadowsocks\n") << cipher << "\n" << client.LogTails();
    EXPECT_TRUE(ours.listener->Close());
  }
  // The registration outlasts this test, so it is cleared for the tests that run after it in the
  // same process.
  SetLegacyConstructor({});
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
    // ss-local listens before the obfs-local it starts beside itself may: until that one listens
    // too, ss-local drops each request. The first request is tried again until the way answers.
    std::string first;
    // The deadline is looked at only after a fetch, so there is at least one try, and one begun
    // just before the 20 s are over may still run for curl's own 20 s. Any output ends the loop,
    // even a wrong page, which the comparison below then shows.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
      first = Blocking([&] { return Curl(client.port, page.port); });
      if (!first.empty() || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(first, kPage) << mode << "\n" << client.LogTails();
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
  // The names differ only for ChaCha20: the server's "chacha20-ietf-poly1305" is v2ray's
  // "chacha20-poly1305".
  for (const Case& c : {Case{"aes-128-gcm", "aes-128-gcm"}, Case{"chacha20-ietf-poly1305", "chacha20-poly1305"}}) {
    auto ours = StartOurs(c.ours, kPassword);
    ASSERT_TRUE(ours.listener);
    // The JSON is put together without escaping, so the method and the password must hold no
    // quotes or backslashes.
    const std::string settings = "{\"servers\": [{\"address\": \"127.0.0.1\", \"port\": " + std::to_string(ours.port) +
                                 ", \"method\": \"" + c.theirs + "\", \"password\": \"" + kPassword + "\"}]}";
    auto client = carriers::StartV2rayOutbound(pki, "shadowsocks", settings, carriers::Carrier::kTCP, "");
    ZUP_NEED_PEER(bool(client), client.why);
    EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << c.ours << "\n" << client.LogTails();
    EXPECT_EQ(SocksUDP(client.port, echo.port), "ping over shadowsocks\n") << c.ours << "\n" << client.LogTails();
    EXPECT_TRUE(ours.listener->Close());
  }
}

// 16 and 32 bytes of Base64 keys for the 2022 methods.
constexpr const char* kKey16 = "MDEyMzQ1Njc4OWFiY2RlZg==";
constexpr const char* kKey32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// Picks the key by length: a name with "128" in it takes the 16-byte key, every other name the
// 32-byte one. "2022-blake3-aes-128-ccm" gives kKey16; "2022-blake3-chacha20-poly1305" has "1305"
// but no "128" and gives kKey32.
std::string KeyOf(const std::string& cipher) { return cipher.find("128") != std::string::npos ? kKey16 : kKey32; }

// Runs the Python client with its arguments in a fixed order: method, key, server port, mode,
// target port, clock skew in seconds. Errors are folded into the output, so a crash shows up in
// the comparison as a traceback.
std::string Client2022(const std::string& cipher, uint16_t server, const std::string& mode, uint16_t target,
                       int skew = 0) {
  const std::string script = dialer::SourcePath("core/engine/listener/shadowsocks/interop/ss2022_client.py");
  return Blocking([&] {
    return dialer::CommandOutput("/usr/bin/python3 " + script + " " + cipher + " " + KeyOf(cipher) + " " +
                                 std::to_string(server) + " " + mode + " " + std::to_string(target) + " " +
                                 std::to_string(skew) + " 2>&1");
  });
}

// A client written from the published 2022 description (ChaCha8 is not in python3-cryptography;
// our adapter covers it).
TEST(ShadowsocksServerInterop, Client2022FromTheDescription) {
  ZUP_NEED_PROGRAMS("python3", "b3sum", "nginx");
  // A successful import prints nothing, so empty output means the module is there; the error text
  // of a failed one makes the string non-empty.
  ZUP_NEED_PACKAGE(dialer::CommandOutput("/usr/bin/python3 -c 'import cryptography' 2>&1").empty(),
                   "python3's cryptography module", "python3-cryptography");
  carriers::PeerPKI pki("Shadowsocks 2022 Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  Echo echo;
  for (std::string cipher : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                             "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"}) {
    auto ours = StartOurs(cipher, KeyOf(cipher));
    ASSERT_TRUE(ours.listener);
    EXPECT_EQ(Client2022(cipher, ours.port, "tcp", page.port), std::string(kPage) + "\n") << cipher;
    // Three lines are expected: the first datagram is answered, its replay is not, and a later one
    // still gets through, so a refused replay must not end the session.
    EXPECT_EQ(Client2022(cipher, ours.port, "udp", echo.port), "ping 2022\nreplay dropped\nnext\n") << cipher;
    EXPECT_TRUE(ours.listener->Close());
  }
  // A request resent whole within 60 s, and clocks 31 s off.
  const std::string cipher = "2022-blake3-aes-128-gcm";
  auto ours = StartOurs(cipher, KeyOf(cipher));
  ASSERT_TRUE(ours.listener);
  // The first request must still get its page; the empty bytes after "replay:" say that the resent
  // copy got nothing back.
  EXPECT_EQ(Client2022(cipher, ours.port, "tcp-replay", page.port), std::string(kPage) + "\nreplay: b''\n");
  // The 2022 methods allow 30 s between the clocks, so 31 s is just outside in either direction.
  for (int skew : {31, -31}) {
    auto out = Client2022(cipher, ours.port, "tcp", page.port, skew);
    // rfind from position 0 is a starts-with test: the stream client may print more after "no
    // answer", while the datagram client's output must match whole.
    EXPECT_EQ(out.rfind("no answer", 0), 0u) << skew << ": " << out;
    EXPECT_EQ(Client2022(cipher, ours.port, "udp", echo.port, skew), "no answer\n") << skew;
  }
  // 25 s is inside the bound and must be served, which shows that the refusals above come from the
  // size of the skew and not from any skew at all.
  EXPECT_EQ(Client2022(cipher, ours.port, "tcp", page.port, 25), std::string(kPage) + "\n");
  EXPECT_TRUE(ours.listener->Close());
}

// Our own adapter on our server: every 2022 method over TCP, UDP and UDP-over-TCP v1 and v2.
TEST(ShadowsocksServerInterop, OurAdapterEvery2022Method) {
  ZUP_NEED_PROGRAMS("nginx");
  carriers::PeerPKI pki("Shadowsocks Adapter Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  Echo echo;
  for (std::string cipher : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                             "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"}) {
    auto ours = StartOurs(cipher, KeyOf(cipher));
    ASSERT_TRUE(ours.listener);
    // 0 sends plain UDP, 1 and 2 are the UDP-over-TCP versions. Each round builds a new adapter on
    // the same server.
    for (int uot : {0, 1, 2}) {
      adapter::outbound::ShadowSocksOption o;
      o.Name = "ss";
      o.Server = "127.0.0.1";
      o.Port = ours.port;
      o.Cipher = cipher;
      o.Password = KeyOf(cipher);
      o.UDP = true;
      o.UDPOverTCP = uot != 0;
      o.UDPOverTCPVersion = uot;
      auto a = adapter::outbound::NewShadowSocks(o);
      ASSERT_TRUE(a) << cipher;
      EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
        // The stream check runs once per method, since the UDP-over-TCP setting concerns only
        // datagrams.
        if (uot == 0) {
          auto m = std::make_shared<constant::Metadata>();
          m->DstIP = IP::V4(127, 0, 0, 1);
          m->DstPort = page.port;
          auto c = co_await (*a)->DialContext({}, m);
          EXPECT_TRUE(c) << cipher;
          if (!c) co_return;
          std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
          (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
          auto got = co_await testing::ReadUntil(**c, "");
          // The page is searched for, not compared, because the status line and headers come
          // before it.
          EXPECT_NE(got.find(kPage), std::string::npos) << cipher << ": " << got;
          (void)(*c)->Close();
        }
        auto m = std::make_shared<constant::Metadata>();
        m->NetWork = constant::NetWork::UDP;
        m->DstIP = IP::V4(127, 0, 0, 1);
        m->DstPort = echo.port;
        auto pc = co_await (*a)->ListenPacketContext({}, m);
        EXPECT_TRUE(pc) << cipher;
        if (!pc) co_return;
        std::vector<uint8_t> buf(2048);
        // Three datagrams share one packet connection, and each answer must arrive before the next
        // is sent. The number in the text tells a late answer from the right one, and the 5 s
        // deadline turns a lost one into a failed read; the break still reaches the Close below.
        for (int i = 0; i < 3; ++i) {
          std::string msg = "datagram " + std::to_string(i);
          (void)co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()),
                                        NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), echo.port)));
          (void)(*pc)->SetReadDeadline(SteadyClock::now() + 5s);
          auto d = co_await (*pc)->ReadFrom(buf);
          EXPECT_TRUE(d) << cipher << " uot " << uot;
          if (!d) break;
          EXPECT_EQ(std::string(buf.begin(), buf.begin() + d->n), msg);
        }
        (void)(*pc)->Close();
      })) << cipher << " uot " << uot;
    }
    EXPECT_TRUE(ours.listener->Close());
  }
}

}  // namespace
}  // namespace engine::listener::shadowsocks
