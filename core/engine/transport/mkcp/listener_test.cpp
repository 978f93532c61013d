// Dial and Listener over loopback UDP: the conversation counter, connections keyed by sender
// and conversation (none for a first terminate), Close terminating everything at once, the
// context and read-error ends, refused settings, a stream both ways for each header and
// protection, and a burst waiting in a dialled socket taken whole.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/mkcp/mkcp.h"

namespace engine::transport::mkcp {
namespace {

using namespace std::chrono_literals;

const AddrPort kLoop(IP::V4(127, 0, 0, 1), 0);

// A raw sender of hand-made segments to the listener, from one UDP socket.
struct RawPeer {
  explicit RawPeer(const Config& cfg, NetAddr to) : cfg(cfg), to(std::move(to)) {
    sock = *ListenUDP(kLoop);
    sec = *NewSecurity(cfg);
  }
  awaitable<void> Send(const Segment& s) {
    std::vector<uint8_t> d;
    PacketWriter w(sec, NewPacketHeader(cfg.Header), nullptr);
    w.Build(s, d);
    (void)co_await sock->WriteTo(d, to);
  }
  Config cfg;
  NetAddr to;
  UDPConnPtr sock;
  SecurityPtr sec;
};

Segment CmdSeg(uint16_t conv, uint8_t cmd) {
  Segment s;
  s.kind = SegmentKind::kCmdOnly;
  s.conv = conv;
  s.cmd = cmd;
  return s;
}

// Waits on the loop until cond holds (or the limit passes).
awaitable<bool> Eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
  const auto end = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() > end) co_return false;
    co_await SleepFor(5ms);
  }
  co_return true;
}

NetAddr UDPAddr(const NetAddr& a) { return NetAddr("udp", a.AddrPortValue()); }

TEST(MkcpListener, ConversationCounter) {
  const uint16_t a = NextConversation();
  const uint16_t b = NextConversation();
  EXPECT_EQ(uint16_t(a + 1), b);
}

TEST(MkcpListener, SessionsBySenderAndConversation) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Config cfg;
    auto pc = ListenUDP(kLoop);
    EXPECT_TRUE(pc);
    auto l = Listener::Listen(Context(), *pc, cfg);
    EXPECT_TRUE(l);
    if (!l) co_return;
    RawPeer peer(cfg, UDPAddr((*pc)->LocalAddr()));

    // A first terminate opens nothing; a ping then does.
    co_await peer.Send(CmdSeg(40, kCmdTerminate));
    co_await peer.Send(CmdSeg(40, kCmdPing));
    auto c1 = co_await (*l)->Accept();
    EXPECT_TRUE(c1);
    if (!c1) co_return;
    EXPECT_EQ((*c1)->Conv(), 40);
    EXPECT_EQ((*l)->Sessions(), 1u);
    // The same sender with another conversation: a second connection.
    co_await peer.Send(CmdSeg(41, kCmdPing));
    auto c2 = co_await (*l)->Accept();
    EXPECT_TRUE(c2);
    if (!c2) co_return;
    EXPECT_EQ((*c2)->Conv(), 41);
    // Another sender with the first conversation id: a third.
    RawPeer other(cfg, UDPAddr((*pc)->LocalAddr()));
    co_await other.Send(CmdSeg(40, kCmdPing));
    auto c3 = co_await (*l)->Accept();
    EXPECT_TRUE(c3);
    EXPECT_EQ((*l)->Sessions(), 3u);
    // A datagram that does not authenticate opens nothing.
    std::vector<uint8_t> junk(40, 0x11);
    (void)co_await peer.sock->WriteTo(junk, UDPAddr((*pc)->LocalAddr()));
    co_await peer.Send(CmdSeg(42, kCmdPing));
    auto c4 = co_await (*l)->Accept();
    EXPECT_TRUE(c4);
    if (c4) {
      EXPECT_EQ((*c4)->Conv(), 42);
    }

    // Close: every connection terminated at once, without the handshake.
    (*l)->Close();
    EXPECT_EQ((*c1)->state(), State::kTerminated);
    EXPECT_EQ((*c2)->state(), State::kTerminated);
    EXPECT_EQ((*l)->Sessions(), 0u);
    auto after = co_await (*l)->Accept();
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().Message(), "use of closed network connection");
    }
    (void)peer.sock->Close();
    (void)other.sock->Close();
  }));
}

TEST(MkcpListener, EndsByContextAndReadError) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto pc = ListenUDP(kLoop);
    auto [ctx, cancel] = WithCancel(Context());
    auto l = Listener::Listen(ctx, *pc, Config{});
    EXPECT_TRUE(l);
    if (!l) co_return;
    cancel();
    EXPECT_TRUE(co_await Eventually([&] { return (*l)->Closed(); }));

    auto pc2 = ListenUDP(kLoop);
    auto l2 = Listener::Listen(Context(), *pc2, Config{});
    EXPECT_TRUE(l2);
    (void)(*pc2)->Close();  // the read fails
    EXPECT_TRUE(co_await Eventually([&] { return (*l2)->Closed(); }));
    auto a = co_await (*l2)->Accept();
    EXPECT_FALSE(a);
  }));
}

TEST(MkcpListener, RefusedSettings) {
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Config cfg;
    cfg.TTI = 1001;
    auto pc = ListenUDP(kLoop);
    auto l = Listener::Listen(Context(), *pc, cfg);
    EXPECT_FALSE(l);
    if (!l) {
      EXPECT_EQ(l.error().Message(), "mkcp: tti 1001 is above 1000");
    }
    auto c = common::net::NewBindPacketConn(*pc, UDPAddr((*pc)->LocalAddr()));
    auto d = Dial(Context(), c, cfg);
    EXPECT_FALSE(d);
    (void)(*pc)->Close();
    co_return;
  }));
}

// Dial against Listen, each header and protection: 256 KiB each way through an echo, then the
// client's close ends both.
TEST(MkcpListener, StreamBothWays) {
  struct Case {
    const char* header;
    const char* seed;
  };
  const Case cases[] = {{"", ""}, {"srtp", "k"}, {"utp", ""}, {"wechat-video", "seed"}, {"dtls", ""}, {"wireguard", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + "/" + c.seed);
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      Config cfg;
      cfg.Header = c.header;
      cfg.Seed = c.seed;
      cfg.TTI = 10;
      auto pc = ListenUDP(kLoop);
      auto l = Listener::Listen(Context(), *pc, cfg);
      EXPECT_TRUE(l);
      if (!l) co_return;
      Spawn([](ListenerPtr l) -> awaitable<void> {
        auto c = co_await l->Accept();
        if (!c) co_return;
        std::vector<uint8_t> buf(8192);
        for (;;) {
          auto n = co_await (*c)->Read(buf);
          if (!n) break;
          if (!co_await (*c)->Write(std::span(buf).first(*n))) break;
        }
        (void)(*c)->Close();
      }(*l));

      auto sock = ListenUDP(kLoop);
      auto carrier = common::net::NewBindPacketConn(*sock, UDPAddr((*pc)->LocalAddr()));
      auto conn = Dial(Context(), carrier, cfg);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      std::vector<uint8_t> data(256 * 1024);
      for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 31 + i / 977);
      Spawn([](ConnPtr c, std::vector<uint8_t>* d) -> awaitable<void> { (void)co_await c->Write(*d); }(*conn, &data));
      std::vector<uint8_t> got;
      std::vector<uint8_t> buf(8192);
      (void)(*conn)->SetReadDeadline(SteadyClock::now() + 20s);
      while (got.size() < data.size()) {
        auto n = co_await (*conn)->Read(buf);
        EXPECT_TRUE(n);
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
      }
      EXPECT_TRUE(got == data);
      EXPECT_EQ((*conn)->LocalAddr().String(), carrier->LocalAddr().String());
      EXPECT_TRUE((*conn)->Close());
      if (&c == &cases[0]) {
        // The server's reader sees the end 4 s after our terminate, and its terminate then
        // ends the client.
        EXPECT_TRUE(co_await Eventually([&] { return (*conn)->Done(); }, 20s));
      }
      (*l)->Close();
    }));
  }
}

// A burst that waits in the dialled socket before the connection's reader gets a turn (more
// datagrams than one batch read takes, with a datagram that does not open among them) is all
// delivered in order, and answered by a few acknowledgements rather than one per datagram;
// then a datagram larger than a batch read's first slots.
TEST(MkcpListener, DialTakesAWaitingBurst) {
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Config cfg;
    cfg.Seed = "burst";
    cfg.TTI = 10;
    auto sock = ListenUDP(kLoop);
    auto peerSock = ListenUDP(kLoop);
    RawPeer peer(cfg, UDPAddr((*sock)->LocalAddr()));
    peer.sock = *peerSock;
    auto carrier = common::net::NewBindPacketConn(*sock, UDPAddr((*peerSock)->LocalAddr()));
    auto conn = Dial(Context(), carrier, cfg);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // Sent without a turn of the loop, so the dialled connection's reader finds all of them.
    constexpr uint32_t kBurst = 40;
    std::string want;
    const sockaddr_in to{AF_INET, htons((*sock)->LocalAddr().Port()), {htonl(INADDR_LOOPBACK)}, {}};
    PacketWriter w(peer.sec, NewPacketHeader(cfg.Header), nullptr);
    for (uint32_t i = 0; i < kBurst; i++) {
      const std::string payload = "segment " + std::to_string(i) + std::string(i * 7, char('a' + i % 26));
      want += payload;
      Segment s;
      s.kind = SegmentKind::kData;
      s.cmd = kCmdData;
      s.conv = (*conn)->Conv();
      s.number = i;
      s.timestamp = i;
      s.payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
      std::vector<uint8_t> d;
      w.Build(s, d);
      EXPECT_EQ(::sendto(peer.sock->NativeHandle(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                ssize_t(d.size()));
      if (i == 20) {
        const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
        EXPECT_EQ(::sendto(peer.sock->NativeHandle(), junk, sizeof junk, 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to),
                  ssize_t(sizeof junk));
      }
    }
    std::string got;
    std::vector<uint8_t> buf(65536);
    (void)(*conn)->SetReadDeadline(SteadyClock::now() + 20s);
    while (got.size() < want.size()) {
      auto n = co_await (*conn)->Read(buf);
      EXPECT_TRUE(n);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, want);
    // The acknowledgements until one says that everything arrived.
    PacketReader reader(peer.sec, 0);
    std::vector<Segment> segs;
    int acks = 0;
    bool all = false;
    (void)peer.sock->SetReadDeadline(SteadyClock::now() + 20s);
    while (!all) {
      auto d = co_await peer.sock->ReadFrom(buf);
      EXPECT_TRUE(d);
      if (!d) break;
      reader.Read(std::span(buf).first(d->n), segs);
      for (const auto& s : segs) {
        if (s.kind != SegmentKind::kAck) continue;
        acks++;
        if (s.receivingNext == kBurst) all = true;
      }
    }
    EXPECT_TRUE(all);
    EXPECT_LE(acks, 4) << "one acknowledgement per datagram or so";
    // A datagram larger than the reader's first slots is lost like a dropped one, and gets
    // through when it is sent again.
    const std::string big(6000, 'z');
    Segment s;
    s.kind = SegmentKind::kData;
    s.cmd = kCmdData;
    s.conv = (*conn)->Conv();
    s.number = kBurst;
    s.payload = {reinterpret_cast<const uint8_t*>(big.data()), big.size()};
    std::vector<uint8_t> d;
    w.Build(s, d);
    std::string more;
    for (int sent = 0; sent < 50 && more.size() < big.size(); sent++) {
      EXPECT_EQ(::sendto(peer.sock->NativeHandle(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                ssize_t(d.size()));
      (void)(*conn)->SetReadDeadline(SteadyClock::now() + 200ms);
      while (more.size() < big.size()) {
        auto n = co_await (*conn)->Read(buf);
        if (!n) break;
        more.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }
    EXPECT_EQ(more, big);
    (*conn)->Terminate();
  }));
}

}  // namespace
}  // namespace engine::transport::mkcp
