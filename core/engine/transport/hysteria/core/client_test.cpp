// The client against the test's server half behind every carrier: what the server read
// (checked against hand-written bytes), TCP through local echoes, UDP with fragments both
// ways, refusals, fast open, reconnection, rates, deadlines and the session queue.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/transport/hysteria/congestion/brutal.h"
#include "core/engine/transport/hysteria/conns/udp/udp.h"
#include "core/engine/transport/hysteria/conns/wechat/wechat.h"
#include "core/engine/transport/hysteria/core/client.h"
#include "core/engine/transport/hysteria/core/testdialer_test.h"
#include "core/engine/transport/hysteria/core/testserver_test.h"

namespace engine::transport::hysteria::core {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackDialer;
using testing::TestServer;
using testing::TestServerConfig;

std::vector<uint8_t> Chars(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Deterministic test data in which misplaced blocks show. The product alone would repeat every 256
// bytes; adding i >> 10 shifts the values by one in each further 1024 bytes, so byte 0 is seed and
// byte 1024 is seed + 1.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + seed + (i >> 10));
  return v;
}

// The server side of port hopping for one client: datagrams of several sockets read as one,
// all reported from the client's first address, so the QUIC server sees one peer; answers go
// to the client's latest address through the socket that last heard from it.
class FanInPacketConn final : public PacketConn {
 public:
  explicit FanInPacketConn(std::vector<::engine::UDPConnPtr> socks) : socks_(std::move(socks)) {
    // One pump for each socket; the index travels with every datagram, so that answers can leave
    // through the same socket.
    for (size_t i = 0; i < socks_.size(); i++) Spawn(pump(i));
  }
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    // The wait ends empty once Close() has closed the queue, which the layer above sees as a
    // closed socket.
    auto item = co_await q_.Receive();
    if (!item) co_return ErrNetClosing;
    // first_ is fixed by the first datagram, while latest_ and latestSocket_ follow each one. They
    // change when a datagram is read here, not when it arrives in pump().
    if (!first_) first_ = item->addr;
    latest_ = item->addr;
    latestSocket_ = item->index;
    // A datagram longer than the caller's buffer is cut, and the rest is lost, as with a UDP
    // socket.
    const size_t n = std::min(b.size(), item->data.size());
    std::copy_n(item->data.begin(), n, b.begin());
    co_return Datagram{n, first_};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    // The server knows the client only as first_. If the client began at address A and has hopped
    // to B, packets from B are reported as coming from A, and an answer addressed to A is sent to
    // B. Other addresses pass unchanged.
    if (first_ && addr == first_) addr = latest_;
    co_return co_await socks_[latestSocket_]->WriteTo(b, addr);
  }
  Result<void> Close() override {
    // Each pump returns at its first failed read, so closing the sockets is what stops them;
    // closing the queue then releases a waiting ReadFrom.
    for (auto& s : socks_) (void)s->Close();
    q_.Close();
    return Ok();
  }
  NetAddr LocalAddr() const override { return socks_[0]->LocalAddr(); }
  // Deadlines are accepted but have no effect on reads, which wait on the queue and not on a
  // socket.
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  // The server sockets that received something, and the client addresses seen.
  std::set<size_t> used;
  std::set<std::string> clients;

 private:
  struct Item {
    std::vector<uint8_t> data;
    NetAddr addr;
    size_t index;
  };
  awaitable<void> pump(size_t i) {
    std::vector<uint8_t> buf(65535);
    auto s = socks_[i];
    for (;;) {
      auto r = co_await s->ReadFrom(buf);
      if (!r) co_return;
      // Recorded on arrival, before queueing, so the hopping case can watch these sets grow while
      // the connection is in use.
      used.insert(i);
      clients.insert(r->addr.String());
      // The bytes are copied because buf is reused by the next read. A full queue drops the
      // datagram, which to QUIC looks like ordinary packet loss.
      q_.TrySend(Item{std::vector<uint8_t>(buf.begin(), buf.begin() + r->n), r->addr, i});
    }
  }
  std::vector<::engine::UDPConnPtr> socks_;
  Channel<Item> q_{1024};
  NetAddr first_, latest_;
  size_t latestSocket_ = 0;
};

enum class Carrier { kUDP, kXPlus, kVideoCall, kHopping };

// One server with its matching client. The dialer counts the sockets the client opens; fan stays
// null except with Carrier::kHopping.
struct Setup {
  std::shared_ptr<TestServer> server;
  std::shared_ptr<Client> client;
  std::shared_ptr<LoopbackDialer> dialer = std::make_shared<LoopbackDialer>();
  std::shared_ptr<FanInPacketConn> fan;
};

// Starts a server on loopback and builds a client whose carrier settings match it. Nothing is
// dialled until the test makes its first request. The protocol and auth given in o are kept when
// not empty, apart from kVideoCall, which sets its own protocol; rates, TLS and the QUIC settings
// below are overwritten.
Setup Make(Carrier carrier, TestServerConfig scfg = {}, Client::Options o = {}) {
  Setup s;
  auto key = std::make_shared<obfs::XPlusObfuscator>(Chars("xplus key"));
  // Port 0 lets the system pick a free port, which is then read back for the client's server
  // address.
  auto sock = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(sock);
  PacketConnPtr serverSide = *sock;
  o.serverAddr = "127.0.0.1:" + std::to_string((*sock)->LocalAddr().Port());
  switch (carrier) {
    case Carrier::kUDP:
      break;
    case Carrier::kXPlus:
      serverSide = std::make_shared<conns::udp::ObfsUDPConn>(serverSide, key);
      o.obfuscator = key;
      break;
    case Carrier::kVideoCall:
      serverSide = std::make_shared<conns::wechat::ObfsWeChatUDPConn>(serverSide, std::make_shared<obfs::DummyObfuscator>(), 1);
      o.protocol = "wechat-video";
      o.serverPorts = "1-3";  // ignored by this carrier
      break;
    case Carrier::kHopping: {
      std::vector<::engine::UDPConnPtr> socks = {*sock};
      // The port list starts with the port already in serverAddr and gains two more, giving a
      // string of the form "p1,p2,p3".
      std::string ports = std::to_string((*sock)->LocalAddr().Port());
      for (int i = 0; i < 2; i++) {
        auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
        EXPECT_TRUE(u);
        socks.push_back(*u);
        ports += "," + std::to_string((*u)->LocalAddr().Port());
      }
      s.fan = std::make_shared<FanInPacketConn>(socks);
      serverSide = s.fan;
      o.serverPorts = ports;
      // Far below the default of 10 seconds, so that many hops fit into one test.
      o.hopInterval = 200ms;
      o.obfuscator = key;
      serverSide = std::make_shared<conns::udp::ObfsUDPConn>(serverSide, key);
      break;
    }
  }
  s.server = TestServer::Start(serverSide, std::move(scfg));
  EXPECT_TRUE(s.server);
  if (o.protocol.empty()) o.protocol = "udp";
  // These exact rates are expected again in the hello that the server records and in the
  // congestion factory test.
  o.sendBPS = 12'500'000;
  o.recvBPS = 25'000'000;
  if (o.auth.empty()) o.auth = Chars("abc");
  o.tlsConfig = testing::ClientTLS();
  o.quicConfig.keep_alive_period = 10s;
  // A non-zero size announces support for QUIC datagrams, which carry the UDP sessions.
  o.quicConfig.max_datagram_frame_size = 65535;
  o.quicConfig.handshake_idle_timeout = 30s;  // a loaded machine under sanitizers is slow
  s.client = std::make_shared<Client>(std::move(o));
  return s;
}

std::vector<uint8_t> TCPRequest(std::string_view host, uint16_t port) {
  std::vector<uint8_t> v = {0, uint8_t(host.size() >> 8), uint8_t(host.size())};
  v.insert(v.end(), host.begin(), host.end());
  v.push_back(uint8_t(port >> 8));
  v.push_back(uint8_t(port));
  return v;
}

awaitable<Result<void>> EchoRoundTrip(Conn& c, size_t n) {
  // The seed is the low byte of n, so 200'000 gives 64 and transfers of different sizes usually
  // carry different data.
  auto data = Pattern(n, uint8_t(n));
  if (auto w = co_await c.Write(data); !w) co_return w.error();
  std::vector<uint8_t> back(n);
  // ReadFull is needed because a stream may return the echo in pieces of any size.
  if (auto r = co_await ReadFull(c, back); !r) co_return r.error();
  if (back != data) co_return NewError("echo differs");
  co_return Ok();
}

// Sends the same TCP and UDP traffic through each carrier in turn, with a new server and client
// each time, so a failure can be traced to the carrier named by SCOPED_TRACE.
TEST(HysteriaClient, CarriersCarryTCPAndFragmentedUDP) {
  auto echo = testing::StartTCPEcho();
  struct Case {
    const char* name;
    Carrier carrier;
  };
  const Case cases[] = {
      {"udp", Carrier::kUDP}, {"xplus", Carrier::kXPlus}, {"video call", Carrier::kVideoCall}, {"hopping", Carrier::kHopping}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.carrier);
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto conn = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
      HY_REQUIRE(conn, conn.error().Message());
      auto e = co_await EchoRoundTrip(**conn, 200'000);
      HY_REQUIRE(e, e.error().Message());

      auto u = co_await s.client->DialUDP(s.dialer);
      HY_REQUIRE(u, u.error().Message());
      struct Packet {
        std::string to;
        size_t size;
        bool fragmented;
      };
      // The targets come from address ranges reserved for documentation; each packet is expected
      // back with the target as its source. The last one checks that an IPv6 host keeps its
      // brackets on the way through.
      const Packet packets[] = {
          {"192.0.2.1:53", 100, false}, {"192.0.2.1:53", 3000, true}, {"[2001:db8::1]:443", 20, false}};
      for (const auto& p : packets) {
        auto data = Pattern(p.size, 3);
        auto w = co_await (*u)->WriteTo(data, p.to);
        HY_REQUIRE(w, w.error().Message());
        (void)(*u)->SetReadDeadline(SteadyClock::now() + 20s);
        auto r = co_await (*u)->ReadFrom();
        HY_REQUIRE(r, p.to << " " << p.size << ": " << r.error().Message());
        EXPECT_EQ(r->addr, p.to);
        EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), data) << p.size;
        // Guards the back() calls below, which are undefined on an empty container.
        HY_REQUIRE(!s.server->udpFragments.empty(), "server saw nothing");
        // With any payload limit under 1500 bytes, two pieces cannot hold 3000 bytes, hence at
        // least three.
        if (p.fragmented)
          EXPECT_GE(s.server->udpFragments.back(), 3u) << "sent whole first, then in fragments";
        else
          EXPECT_EQ(s.server->udpFragments.back(), 1u);
      }
      if (c.carrier == Carrier::kHopping) {
        // Keep using the connection across hops until packets came from more than one client
        // socket to more than one server port (the port is drawn at random at each hop).
        for (int i = 0; i < 150 && (s.fan->used.size() < 2 || s.fan->clients.size() < 2 || s.dialer->listens < 3); i++) {
          // The pause equals the hop interval, so each round allows about one hop. 150 rounds wait
          // about 30 seconds in total, which stays inside the 60 given to RunFor.
          co_await SleepFor(200ms);
          auto again = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
          HY_REQUIRE(again, again.error().Message());
          auto e2 = co_await EchoRoundTrip(**again, 2000);
          HY_REQUIRE(e2, e2.error().Message());
          (void)(*again)->Close();
        }
        EXPECT_GE(s.dialer->listens, 3) << "sockets opened by hops";
        EXPECT_GE(s.fan->used.size(), 2u) << "packets came to more than one server port";
        EXPECT_GE(s.fan->clients.size(), 2u) << "from more than one client socket";
      }
      // What the server read: the hello and the requests, byte for byte.
      HY_REQUIRE(s.server->hellos.size() == 1, s.server->hellos.size());
      // Having exactly one hello shows that all the requests shared one connection, in the hopping
      // case across its hops too.
      const auto& h = s.server->hellos[0];
      EXPECT_EQ(h.version, 3);
      EXPECT_EQ(h.sendBPS, 12'500'000u);
      EXPECT_EQ(h.recvBPS, 25'000'000u);
      EXPECT_EQ(h.auth, "abc");
      // Requests are recorded in the order they were dialled, TCP first and then UDP. The hopping
      // loop adds more after them, so the count is only a minimum.
      HY_REQUIRE(s.server->requests.size() >= 2, s.server->requests.size());
      EXPECT_EQ(s.server->requests[0], TCPRequest("127.0.0.1", echo->port));
      // Type 1 for UDP, then an empty host and port 0, as DialUDP passes them.
      EXPECT_EQ(s.server->requests[1], (std::vector<uint8_t>{1, 0, 0, 0, 0}));
      (void)(*u)->Close();
      (void)(*conn)->Close();
      EXPECT_TRUE(s.client->Close());
      s.server->Close();
    }));
  }
}

TEST(HysteriaClient, RefusedHello) {
  struct Case {
    std::string refusal;
    std::string want;
  };
  const Case cases[] = {{"msg", "auth error: msg"}, {"", "auth error: "}};
  for (const auto& c : cases) {
    Client::Options o;
    o.auth = Chars("wrong");
    TestServerConfig sc;
    sc.refusal = c.refusal;
    auto s = Make(Carrier::kUDP, sc, o);
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      // The target is not contacted: the hello is refused before any request is written.
      auto conn = co_await s.client->DialTCP("127.0.0.1", 9, s.dialer);
      HY_REQUIRE(!conn, "dial should fail");
      EXPECT_EQ(conn.error().Message(), c.want);
      HY_REQUIRE(s.server->conns.size() == 1, s.server->conns.size());
      auto sc = s.server->conns[0];
      // The client's close takes time to reach the server, so the reason is read only once the
      // connection has ended.
      co_await sc->Done();
      const auto* a = As<quic::ApplicationError>(sc->CloseReason());
      HY_REQUIRE(a, sc->CloseReason().Message());
      // The value of kCloseAuthError as it arrives at the server; remote is true because the
      // client did the closing.
      EXPECT_EQ(a->code, 2u);
      EXPECT_EQ(a->reason, "auth error");
      EXPECT_TRUE(a->remote);
      // connectToServer stores the connection only after an accepted hello, so a refused one is
      // not left behind for the next request.
      EXPECT_EQ(s.client->Session(), nullptr);
      s.server->Close();
    }));
  }
}

// The same refusal surfaces in two places: in DialTCP when it waits for the answer, and in the
// first Read with fast open, where DialTCP has already returned a connection.
TEST(HysteriaClient, RejectedRequestWithAndWithoutFastOpen) {
  for (bool fastOpen : {false, true}) {
    Client::Options o;
    o.fastOpen = fastOpen;
    auto s = Make(Carrier::kUDP, {}, o);
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto conn = co_await s.client->DialTCP("reject.test", 443, s.dialer);
      if (!fastOpen) {
        HY_REQUIRE(!conn, "dial should fail");
        EXPECT_EQ(conn.error().Message(), "connection rejected: blocked");
      } else {
        HY_REQUIRE(conn, "fast open returns at once: " << conn.error().Message());
        const uint8_t early[] = {'x'};
        EXPECT_TRUE(co_await (*conn)->Write(early)) << "Write does not wait for the answer";
        uint8_t b[16];
        auto r = co_await (*conn)->Read(b);
        HY_REQUIRE(!r, "the first read reports the refusal");
        EXPECT_EQ(r.error().Message(), "connection rejected: blocked");
      }
      (void)s.client->Close();
      s.server->Close();
    }));
  }
}

TEST(HysteriaClient, FastOpenReadsTheAnswerFirst) {
  auto echo = testing::StartTCPEcho();
  Client::Options o;
  o.fastOpen = true;
  auto s = Make(Carrier::kUDP, {}, o);
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto conn = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
    HY_REQUIRE(conn, conn.error().Message());
    // If Read passed the server's answer on as payload, the echoed bytes would be shifted and the
    // comparison would fail.
    auto e = co_await EchoRoundTrip(**conn, 5000);
    HY_REQUIRE(e, e.error().Message());
    (void)s.client->Close();
    s.server->Close();
  }));
}

TEST(HysteriaClient, ReconnectReplacesAndClosesTheOldConnection) {
  auto echo = testing::StartTCPEcho();
  auto s = Make(Carrier::kUDP);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto first = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
    HY_REQUIRE(first, first.error().Message());
    auto u = co_await s.client->DialUDP(s.dialer);
    HY_REQUIRE(u, u.error().Message());
    // Holding the old pointer keeps that object alive, so the later comparison cannot be fooled by
    // a new connection at the same address.
    auto old = s.client->Session();
    HY_REQUIRE(old && s.server->conns.size() == 1, "one connection");
    (void)s.server->conns[0]->CloseWithError(0x42, "going away");
    // Once the client side has noticed the close, opening a stream on this connection fails with
    // an error that is not temporary, which sends the next dial down the reconnect path.
    co_await old->Done();
    auto second = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
    HY_REQUIRE(second, second.error().Message());
    EXPECT_EQ(s.server->conns.size(), 2u);
    EXPECT_NE(s.client->Session(), old);
    // One socket for each connection: the first and its replacement.
    EXPECT_EQ(s.dialer->listens, 2);
    EXPECT_GE(s.dialer->closes, 1) << "the old connection's socket is released";
    auto e = co_await EchoRoundTrip(**second, 1000);
    HY_REQUIRE(e, e.error().Message());
    // The session of the old connection ends instead of waiting for ever.
    (void)(*u)->SetReadDeadline(SteadyClock::now() + 20s);
    auto r = co_await (*u)->ReadFrom();
    HY_REQUIRE(!r, "old session read");
    EXPECT_EQ(r.error().Message(), "closed");
    (void)s.client->Close();
    s.server->Close();
  }));
}

TEST(HysteriaClient, StreamLimitIsTemporaryAndKeepsTheConnection) {
  auto echo = testing::StartTCPEcho();
  TestServerConfig sc;
  sc.maxStreams = 3;  // the control stream and two more
  auto s = Make(Carrier::kUDP, sc);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto a = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
    // Both connections stay in scope until the end, because destroying one closes its stream and
    // might give credit back.
    auto b = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
    HY_REQUIRE(a && b, "two streams");
    auto c = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
    HY_REQUIRE(!c, "a third stream has no credit");
    // openStreamWithReconnect hands this error through unchanged; treating it as a dead connection
    // would cut the two streams still in use.
    EXPECT_EQ(c.error(), quic::ErrStreamLimit);
    EXPECT_TRUE(IsTemporary(c.error()));
    EXPECT_EQ(s.server->conns.size(), 1u) << "no reconnect";
    EXPECT_EQ(s.dialer->listens, 1);
    (void)s.client->Close();
    s.server->Close();
  }));
}

TEST(HysteriaClient, RateGivenToTheCongestionFactory) {
  struct Row {
    uint64_t send, server, want;
  };
  // The last row has the top bit set. Compared as unsigned it is far above 100, so our own rate is
  // kept; as a signed number it would be negative and look smaller.
  const Row rows[] = {
      {100, 50, 50}, {100, 100, 100}, {100, 0, 100}, {100, 101, 100}, {100, uint64_t(1) << 63, 100}};
  for (const auto& r : rows) EXPECT_EQ(CongestionRate(r.send, r.server), r.want) << r.server;

  auto echo = testing::StartTCPEcho();
  TestServerConfig sc;
  sc.recvBPS = uint64_t(1) << 63;  // a server granting any rate
  // Declared before the client, and so destroyed after it, because the factory holds a reference
  // to it.
  std::vector<uint64_t> asked;
  Client::Options o;
  o.congestionFactory = [&](uint64_t bps) -> std::unique_ptr<quic::CongestionControl> {
    asked.push_back(bps);
    return congestion::NewBrutalSender(bps);
  };
  auto s = Make(Carrier::kUDP, sc, o);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto conn = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
    HY_REQUIRE(conn, conn.error().Message());
    auto e = co_await EchoRoundTrip(**conn, 100'000);
    HY_REQUIRE(e, e.error().Message());
    (void)s.client->Close();
    s.server->Close();
  }));
  // A single entry shows that the factory ran once for the one connection, with the client's own
  // rate, since the server's is higher.
  EXPECT_EQ(asked, std::vector<uint64_t>{12'500'000});
}

TEST(HysteriaClient, SilentSessionEndsAtItsReadDeadline) {
  auto s = Make(Carrier::kUDP);
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto u = co_await s.client->DialUDP(s.dialer);
    HY_REQUIRE(u, u.error().Message());
    (void)(*u)->SetReadDeadline(SteadyClock::now() + 300ms);
    auto r = co_await (*u)->ReadFrom();
    HY_REQUIRE(!r, "nothing came");
    // The error must be the timeout and not "closed": a passed deadline ends one ReadFrom but
    // leaves the queue and the stream open.
    EXPECT_EQ(r.error(), ErrDeadlineExceeded);
    EXPECT_EQ(r.error().Kind(), ErrorKind::kTimeout);
    // A later deadline lets the session go on.
    (void)(*u)->SetReadDeadline(SteadyClock::now() + 20s);
    // The temporary vector lives until the whole co_await expression is finished, so the span into
    // it stays valid during the send.
    auto w = co_await (*u)->WriteTo(Chars("ping"), "192.0.2.7:7");
    HY_REQUIRE(w, w.error().Message());
    auto back = co_await (*u)->ReadFrom();
    HY_REQUIRE(back, back.error().Message());
    EXPECT_EQ(back->addr, "192.0.2.7:7");
    // Close twice: the second only closes the stream again.
    EXPECT_TRUE((*u)->Close());
    (void)(*u)->Close();
    // The 20-second deadline is still set, so ReadFrom takes its deadline branch and has to notice
    // the closed queue to answer "closed" instead of a timeout.
    auto after = co_await (*u)->ReadFrom();
    HY_REQUIRE(!after, "closed session");
    EXPECT_EQ(after.error().Message(), "closed");
    (void)s.client->Close();
    s.server->Close();
  }));
}

TEST(HysteriaClient, SessionQueueAndUnknownSessions) {
  auto s = Make(Carrier::kUDP);
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto u = co_await s.client->DialUDP(s.dialer);
    HY_REQUIRE(u, u.error().Message());
    const uint32_t id = 1;  // the server's first session
    udpMessage m;
    m.Host = "192.0.2.1";
    m.Port = 53;
    // A named buffer, because m.Data only views it and m is packed repeatedly below.
    const auto data = Chars("q");
    m.Data = data;
    m.SessionID = 7;
    // HandleDatagram takes the same path as the connection's reader, so no network traffic is
    // needed. With no queue registered under 7, the message is dropped.
    EXPECT_FALSE(s.client->HandleDatagram(Pack(m))) << "no session 7";
    m.SessionID = id;
    int queued = 0;
    // Nothing in this loop suspends, so no reader can empty the queue in between; it takes
    // kSessionQueueSize messages and refuses the next.
    for (int i = 0; i < 1025; i++) queued += s.client->HandleDatagram(Pack(m));
    EXPECT_EQ(queued, 1024) << "the 1025th undelivered message is dropped";
    std::vector<uint8_t> bad = Pack(m);
    bad.push_back(0);
    EXPECT_FALSE(s.client->HandleDatagram(bad)) << "invalid data length";
    int read = 0;
    (void)(*u)->SetReadDeadline(SteadyClock::now() + 500ms);
    // Drains the queue until the deadline ends the wait on an empty one. ReadFrom checks the
    // deadline before the queue, so all 1024 reads must fit into the 500 ms.
    for (;;) {
      auto r = co_await (*u)->ReadFrom();
      if (!r) break;
      read++;
    }
    EXPECT_EQ(read, 1024);
    (void)s.client->Close();
    s.server->Close();
  }));
}

TEST(HysteriaClient, ClosedBeforeAnyDial) {
  auto s = Make(Carrier::kUDP);
  // Close() does not suspend, so it can be called outside the event loop.
  EXPECT_TRUE(s.client->Close()) << "no connection: no error";
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto c = co_await s.client->DialTCP("127.0.0.1", 80, s.dialer);
    HY_REQUIRE(!c, "closed");
    EXPECT_EQ(c.error().Message(), "closed");
    auto u = co_await s.client->DialUDP(s.dialer);
    HY_REQUIRE(!u, "closed");
    EXPECT_EQ(u.error().Message(), "closed");
  }));
  // closed_ is checked before connecting, so neither a socket nor a name lookup was asked of the
  // dialer.
  EXPECT_EQ(s.dialer->listens, 0) << "nothing dialled";
  EXPECT_EQ(s.dialer->resolves, 0);
  s.server->Close();
}

TEST(HysteriaClient, CloseSendsCodeZero) {
  auto echo = testing::StartTCPEcho();
  auto s = Make(Carrier::kUDP);
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto conn = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
    HY_REQUIRE(conn, conn.error().Message());
    EXPECT_TRUE(s.client->Close());
    auto sc = s.server->conns[0];
    // Waits for the close to arrive; before that there is no reason to inspect.
    co_await sc->Done();
    const auto* a = As<quic::ApplicationError>(sc->CloseReason());
    HY_REQUIRE(a, sc->CloseReason().Message());
    EXPECT_EQ(a->code, 0u);
    EXPECT_TRUE(a->reason.empty());
    // After Close() the session pointer is null, just as before the first dial. Only closed_ tells
    // the two apart and keeps this request from connecting again.
    auto again = co_await s.client->DialTCP("127.0.0.1", echo->port, s.dialer);
    HY_REQUIRE(!again, "closed");
    EXPECT_EQ(again.error().Message(), "closed");
    s.server->Close();
  }));
}

}  // namespace
}  // namespace engine::transport::hysteria::core
