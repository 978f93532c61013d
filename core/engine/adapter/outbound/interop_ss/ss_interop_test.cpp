// The Shadowsocks outbound against shadowsocks-libev's ss-server (TCP for every method both
// know, UDP for a few), through simple-obfs's obfs-server in both disguises, and obfs-local
// against our server side of the disguises.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowsocks/core/interop/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "core/engine/transport/simple-obfs/obfs.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using transport::shadowsocks::interop::FreePort;
using transport::shadowsocks::interop::Echo;
using transport::shadowsocks::interop::Pattern;
using transport::shadowsocks::interop::Peer;
using transport::shadowsocks::interop::SsServer;
using transport::shadowsocks::interop::StartUdpEcho;

const IP kLoop = IP::V4(127, 0, 0, 1);

// Options for a server on loopback. UDP is switched on for all users of this helper, though the
// TCP tests do not need it.
ShadowSocksOption Opt(const std::string& cipher, const std::string& password, uint16_t port) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = cipher;
  o.Password = password;
  o.UDP = true;
  return o;
}

// Sends data through the adapter to the echo and reads it back.
awaitable<void> EchoThrough(std::shared_ptr<ShadowSocks> a, uint16_t echoPort, size_t size) {
  auto m = std::make_shared<Metadata>();
  m->DstIP = kLoop;
  m->DstPort = echoPort;
  auto c = co_await a->DialContext({}, m);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return;
  ConnPtr conn = *c;
  auto data = Pattern(size);
  // Writes in a task of its own while the caller reads. Sending 200000 bytes before reading any
  // could fill the socket buffers in both directions and stall the echo and the client on each
  // other. The pointer and data are parameters, not captures, because a coroutine's frame keeps
  // its parameters while the temporary lambda object is gone after this statement.
  Spawn([](ConnPtr c, std::vector<uint8_t> data) -> awaitable<void> {
    // Splits the data so that a short write comes first: 200000 bytes go out as 1000 and 199000,
    // while 20 bytes go out in a single write and the second is skipped.
    size_t first = std::min<size_t>(data.size(), 1000);
    EXPECT_TRUE(co_await c->Write(std::span(data).first(first)));
    if (first < data.size()) {
      EXPECT_TRUE(co_await c->Write(std::span(data).subspan(first)));
    }
  }(conn, data));
  std::vector<uint8_t> back(data.size());
  EXPECT_TRUE(co_await ReadFull(*conn, back));
  EXPECT_TRUE(back == data);
  (void)conn->Close();
}

// The first five are AEAD methods, the others stream ciphers. Each name goes unchanged to both
// ss-server and the adapter, so a new entry must be spelled the way both know it.
const char* kMethods[] = {
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "rc4-md5",     "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",           "aes-128-ctr",
    "aes-192-ctr", "aes-256-ctr", "chacha20",    "chacha20-ietf",
};

TEST(SsServer, AdapterTcpForEachMethod) {
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    // A new server for each method, since ss-server is started with one method and password; the
    // adapter below must be given the same pair.
    SsServer ss(method, "adapter-pass");
    const uint16_t port = ss.Port();
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    auto a = NewShadowSocks(Opt(method, "adapter-pass", port));
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Echo echo;
      // An AEAD chunk carries at most 16383 payload bytes, so 200000 bytes need at least 13 chunks
      // and the test covers the joining of chunks as well as a single one.
      co_await EchoThrough(*a, echo.port, 200000);
    }));
  }
}

TEST(SsServer, AdapterUdpRelay) {
  // Three AEAD methods and one stream cipher, as the two kinds frame a datagram differently: a
  // salt and tag against a bare IV.
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "aes-128-ctr"}) {
    SCOPED_TRACE(method);
    SsServer ss(method, "udp", true);
    const uint16_t port = ss.Port();
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    auto a = NewShadowSocks(Opt(method, "udp", port));
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto tgt = StartUdpEcho();
      EXPECT_TRUE(tgt);
      if (!tgt) co_return;
      auto m = std::make_shared<Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->DstIP = kLoop;
      m->DstPort = tgt->LocalAddr().Port();
      auto pc = co_await (*a)->ListenPacketContext({}, m);
      EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
      if (!pc) co_return;
      // Used as the destination and, further down, as the source each answer must name; the
      // address of ss-server itself would be wrong there.
      NetAddr to("udp", AddrPort(kLoop, m->DstPort));
      std::vector<uint8_t> buf(65536);
      // All sizes share one packet connection and one buffer that is not cleared. Going from 1200
      // to 100 and then 1 shows that the reported length is that of the current datagram, not of a
      // longer one before it.
      for (size_t size : {size_t(1200), size_t(100), size_t(1), size_t(1400)}) {
        SCOPED_TRACE(size);
        auto payload = Pattern(size);
        // Datagrams may be lost (the relay's UDP side can come up after its TCP port): resend.
        Result<Datagram> d = ErrEOF;
        // Starting d as an error lets the loop begin, and the first answer ends it. The deadline
        // is an absolute time and is therefore renewed for each attempt; a size that gets no
        // answer costs about 5 of the 10 seconds.
        for (int attempt = 0; attempt < 5 && !d; ++attempt) {
          EXPECT_TRUE(co_await (*pc)->WriteTo(payload, to));
          (void)(*pc)->SetReadDeadline(SteadyClock::now() + 1s);
          d = co_await (*pc)->ReadFrom(buf);
        }
        EXPECT_TRUE(d);
        // Leaves the loop rather than the coroutine, so the packet connection and the echo are
        // still closed.
        if (!d) break;
        EXPECT_EQ(d->n, size);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
        EXPECT_EQ(d->addr.String(), to.String());
      }
      (void)(*pc)->Close();
      (void)tgt->Close();
    }));
  }
}

// Our client disguises through obfs-server, which strips them before ss-server.
TEST(ObfsServer, AdapterThroughBothDisguises) {
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    SsServer ss("aes-128-gcm", "obfs");
    // Two ports form the chain: the adapter dials obfsPort, and obfs-server forwards the
    // undisguised stream to ssPort.
    const uint16_t ssPort = ss.Port(), obfsPort = FreePort();
    ZUP_NEED_PEER(ss.Ready(), ss.Why());
    Peer obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(obfsPort), "--obfs", mode, "-r",
               "127.0.0.1:" + std::to_string(ssPort)},
              obfsPort);
    ZUP_NEED_PEER(obfs.Ready(), obfs.Why());
    // Cipher and password are those of ss-server, although the port is obfs-server's, because
    // obfs-server handles the disguise and not the encryption.
    auto o = Opt("aes-128-gcm", "obfs", obfsPort);
    o.Plugin = "obfs";
    // The mode has to equal the one given to obfs-server. The host is the name shown in the
    // disguise; the connection still goes to loopback.
    o.PluginOpts = {{"mode", mode}, {"host", "www.example.com"}};
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Echo echo;
      co_await EchoThrough(*a, echo.port, 100000);
      co_await EchoThrough(*a, echo.port, 20);  // a second connection, a first write below one record
    }));
  }
}

// obfs-local disguises a plain client's bytes; our server side takes them off and echoes.
TEST(ObfsLocal, AgainstOurServerSide) {
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(RunFor(15s, [&]() -> awaitable<void> {
      // Wraps the echo's connection in the server side of the disguise, so the echo reads plain
      // bytes and its answers are disguised on the way back.
      Echo echo([mode](ConnPtr c) {
        return mode == "http" ? transport::simpleobfs::NewHTTPObfsServer(c) : transport::simpleobfs::NewTLSObfsServer(c);
      });
      // obfs-local takes its listening port on the command line, so the number is picked before it
      // starts.
      uint16_t local = FreePort();
      // The peer's start-up blocks this thread; the echo waits on the loop meanwhile.
      auto start = [&] {
        return std::make_unique<Peer>(std::vector<std::string>{"obfs-local", "-s", "127.0.0.1", "-p",
                                                               std::to_string(echo.port), "-l", std::to_string(local),
                                                               "-b", "127.0.0.1", "--obfs", mode, "--obfs-host",
                                                               "www.example.com"},
                                      local);
      };
      auto peer = start();
      EXPECT_TRUE(peer->Ready()) << peer->Why();
      if (!peer->Ready()) co_return;
      // A plain TCP connection without an adapter or encryption: what is compared in the end is
      // the disguise's work alone.
      auto c = co_await DialTCP(Context::Background(), AddrPort(kLoop, local));
      EXPECT_TRUE(c);
      if (!c) co_return;
      ConnPtr conn = *c;
      auto data = Pattern(60000);
      Spawn([](ConnPtr c, std::vector<uint8_t> data) -> awaitable<void> {
        // 500 bytes go first and 59500 follow, so the stream covers both the opening exchange of
        // the disguise and the data after it.
        EXPECT_TRUE(co_await c->Write(std::span(data).first(500)));
        EXPECT_TRUE(co_await c->Write(std::span(data).subspan(500)));
      }(conn, data));
      std::vector<uint8_t> back(data.size());
      EXPECT_TRUE(co_await ReadFull(*conn, back));
      EXPECT_TRUE(back == data);
      (void)conn->Close();
    }));
  }
}

// ss-local, the reference client, against our server side of the framings: a stream
// (SOCKS5 CONNECT into ss-local) and datagrams (our socks5 outbound's UDP ASSOCIATE into
// ss-local -u). ss-local reaches the server's TCP and UDP on one port number.
TEST(SsLocal, AgainstOurServerSide) {
  namespace s5 = transport::socks5;
  using transport::shadowsocks::core::CipherPtr;
  for (std::string method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb"}) {
    SCOPED_TRACE(method);
    // The password must equal the -k argument given to ss-local below, as both ends derive their
    // key from it.
    auto cipher = transport::shadowsocks::core::PickCipher(method, {}, "local-pass");
    ASSERT_TRUE(cipher);
    std::shared_ptr<TCPListener> ln;
    UDPConnPtr udp;
    // Finds one port number free for both protocols. The system picks a TCP port and UDP tries the
    // same number; if that is taken, the listener is dropped and another port is tried, up to 20
    // times. Both variables are set together, so checking udp alone afterwards is enough.
    for (int i = 0; i < 20 && !udp; ++i) {
      auto l = ListenTCP(AddrPort(kLoop, 0));
      if (!l) continue;
      auto u = ListenUDP(AddrPort(kLoop, (*l)->Addr().Port()));
      if (!u) continue;
      ln = std::move(*l);
      udp = *u;
    }
    ASSERT_TRUE(udp) << "no port free for both TCP and UDP";
    uint16_t local = FreePort();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      // Plays the Shadowsocks server for a single connection. After decryption the stream starts
      // with the target address, which must be read off before echoing; otherwise those bytes
      // would come back first and shift everything the client compares.
      Spawn([](std::shared_ptr<TCPListener> ln, CipherPtr c) -> awaitable<void> {
        auto raw = co_await ln->Accept();
        if (!raw) co_return;
        auto s = c->StreamConn(*raw);
        auto dest = co_await s5::ReadAddr0(*s);
        EXPECT_TRUE(dest);
        if (dest) {
          // The target is a documentation address that is not contacted: the server checks that it
          // arrived intact and echoes by itself.
          EXPECT_EQ(s5::AddrString(*dest), "192.0.2.5:7");
        }
        std::vector<uint8_t> buf(32768);
        for (;;) {
          auto n = co_await s->Read(buf);
          if (!n) break;
          if (!co_await s->Write(std::span(buf).first(*n))) break;
        }
        (void)s->Close();
      }(ln, *cipher));
      // The datagram side of the server. It runs until udp is closed and ReadFrom fails.
      Spawn([](UDPConnPtr udp, CipherPtr c) -> awaitable<void> {
        auto pc = c->PacketConn(udp);
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto d = co_await pc->ReadFrom(buf);
          if (!d) co_return;
          // The plaintext is [target][payload]; the answer names the target as its source.
          (void)co_await pc->WriteTo(std::span(buf).first(d->n), d->addr);
        }
      }(udp, *cipher));
      // Listens on local for SOCKS5 and sends to the port shared by ln and udp; -u adds UDP
      // relaying to TCP. Both server tasks are spawned before this start.
      auto peer = std::make_unique<Peer>(
          std::vector<std::string>{"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ln->Addr().Port()), "-b",
                                   "127.0.0.1", "-l", std::to_string(local), "-k", "local-pass", "-m", method, "-u"},
          local);
      EXPECT_TRUE(peer->Ready()) << peer->Why();
      if (!peer->Ready()) co_return;

      auto c = co_await DialTCP(Context::Background(), AddrPort(kLoop, local));
      EXPECT_TRUE(c);
      if (!c) co_return;
      ConnPtr conn = *c;
      auto target = s5::ParseAddr("192.0.2.5:7");
      // The CONNECT request is made by hand on the raw connection, without login; the target in it
      // is what ss-local must pass on to the server above.
      auto hs = co_await s5::ClientHandshake(*conn, target, s5::kCmdConnect, std::nullopt);
      EXPECT_TRUE(hs);
      auto data = Pattern(50000);
      Spawn([](ConnPtr c, std::vector<uint8_t> data) -> awaitable<void> {
        EXPECT_TRUE(co_await c->Write(data));
      }(conn, data));
      // 50000 bytes exceed the server's 32768-byte buffer, so the echo takes at least two rounds,
      // and ReadFull collects the pieces.
      std::vector<uint8_t> back(data.size());
      EXPECT_TRUE(co_await ReadFull(*conn, back));
      EXPECT_TRUE(back == data);
      (void)conn->Close();

      // The datagram part goes through our own SOCKS5 outbound, with ss-local as its proxy on the
      // same port as the stream before.
      Socks5Option so;
      so.Name = "to-ss-local";
      so.Server = "127.0.0.1";
      so.Port = local;
      so.UDP = true;
      auto a = NewSocks5(so);
      EXPECT_TRUE(a);
      if (!a) co_return;
      auto m = std::make_shared<Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->DstIP = IP::V4(192, 0, 2, 5);
      m->DstPort = 7;
      auto pc = co_await (*a)->ListenPacketContext({}, m);
      EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
      if (!pc) co_return;
      NetAddr to("udp", AddrPort(m->DstIP, 7));
      auto payload = Pattern(900);
      std::vector<uint8_t> buf(65536);
      // The error value again starts the resend loop: at most five sends, each with a one-second
      // wait for the answer.
      Result<Datagram> d = ErrEOF;
      for (int attempt = 0; attempt < 5 && !d; ++attempt) {
        EXPECT_TRUE(co_await (*pc)->WriteTo(payload, to));
        (void)(*pc)->SetReadDeadline(SteadyClock::now() + 1s);
        d = co_await (*pc)->ReadFrom(buf);
      }
      EXPECT_TRUE(d);
      if (d) {
        EXPECT_EQ(d->n, payload.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
        // The server returned the target header it received, so the source must read as the target
        // and not as ss-local's address.
        EXPECT_EQ(d->addr.String(), "192.0.2.5:7");
      }
      (void)(*pc)->Close();
      // Stops ss-local while the server's sockets are still open; closing udp afterwards ends the
      // datagram loop.
      peer.reset();
      (void)ln->Close();
      (void)udp->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::adapter::outbound
