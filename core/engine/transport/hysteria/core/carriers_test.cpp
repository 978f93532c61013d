// The carriers: the port list, XPlus and the video-call header over real loopback sockets,
// the hopping connection's sockets, ports and late answers, and the carrier choice.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/hysteria/conns/udp/udp.h"
#include "core/engine/transport/hysteria/conns/wechat/wechat.h"
#include "core/engine/transport/hysteria/core/testdialer_test.h"
#include "core/engine/transport/hysteria/transport/transport.h"

namespace engine::transport::hysteria {
namespace {

using namespace std::chrono_literals;
using conns::udp::ObfsUDPHopClientPacketConn;
using testing::LoopbackDialer;

std::vector<uint8_t> Text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

UDPConnPtr Loopback() {
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  return *u;
}

NetAddr AddrOf(const PacketConn& c) { return NetAddr("udp", c.LocalAddr().AddrPortValue()); }

TEST(HysteriaPorts, ParseTable) {
  struct Case {
    const char* in;
    std::vector<uint16_t> want;
    const char* err;
  };
  const Case cases[] = {
      {"1000-1002,443", {1000, 1001, 1002, 443}, nullptr},
      {"1002-1000", {1000, 1001, 1002}, nullptr},
      {"443,443,80", {443, 443, 80}, nullptr},
      {"0,65535", {0, 65535}, nullptr},
      {"7-7", {7}, nullptr},
      {"1000-", {}, "invalid port range"},
      {"1-2-3", {}, "invalid port range"},
      {"-5", {}, "invalid port range"},
      {"1-65536", {}, "invalid port range"},
      {"", {}, "invalid port"},
      {"a", {}, "invalid port"},
      {"65536", {}, "invalid port"},
      {" 443", {}, "invalid port"},
      {"443,", {}, "invalid port"},
      {"+443", {}, "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = conns::udp::parsePorts(c.in);
    if (c.err) {
      EXPECT_FALSE(r) << c.in;
      if (!r) {
        EXPECT_EQ(r.error().Message(), c.err) << c.in;
      }
    } else {
      EXPECT_TRUE(r) << c.in;
      if (r) {
        EXPECT_EQ(*r, c.want) << c.in;
      }
    }
  }
}

TEST(HysteriaCarriers, XPlusConnDropsShortDatagramsAndReadsTheNext) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto key = std::make_shared<obfs::XPlusObfuscator>(Text("k"));
    auto a = Loopback(), b = Loopback();
    auto oa = std::make_shared<conns::udp::ObfsUDPConn>(a, key);
    auto ob = std::make_shared<conns::udp::ObfsUDPConn>(b, key);
    // Raw: 16 bytes (a salt and nothing), then a proper packet.
    std::vector<uint8_t> salt(16, 9);
    HY_REQUIRE(co_await a->WriteTo(salt, AddrOf(*b)), "raw send");
    const auto msg = Text("through xplus");
    auto w = co_await oa->WriteTo(msg, AddrOf(*b));
    HY_REQUIRE(w && *w == msg.size(), "obfuscated send");
    std::vector<uint8_t> buf(2000);
    auto r = co_await ob->ReadFrom(buf);
    HY_REQUIRE(r, r.error().Message());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r->n), msg);
    EXPECT_EQ(r->addr.AddrPortValue(), a->LocalAddr().AddrPortValue());
    // On the wire it is 16 bytes longer.
    (void)co_await oa->WriteTo(msg, AddrOf(*b));
    auto raw = co_await b->ReadFrom(buf);
    HY_REQUIRE(raw, "raw read");
    EXPECT_EQ(raw->n, msg.size() + 16);
    (void)oa->Close();
    (void)ob->Close();
  }));
}

TEST(HysteriaCarriers, VideoCallHeaderAndSequence) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto a = Loopback(), b = Loopback();
    auto w = conns::wechat::NewObfsWeChatUDPConn(a, std::make_shared<obfs::DummyObfuscator>());
    const uint32_t first = w->SN();
    EXPECT_LE(first, 65535u) << "the sequence starts from 16 random bits";
    std::vector<uint8_t> buf(2000);
    for (uint32_t i = 0; i < 3; i++) {
      const auto msg = Text("call " + std::to_string(i));
      HY_REQUIRE(co_await w->WriteTo(msg, AddrOf(*b)), "send");
      auto r = co_await b->ReadFrom(buf);
      HY_REQUIRE(r, "raw read");
      HY_REQUIRE(r->n == 13 + msg.size(), r->n);
      const uint32_t sn = first + i;
      const std::vector<uint8_t> want = {0xa1, 0x08, uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn),
                                         0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 13), want) << i;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 13, buf.begin() + r->n), msg);
    }
    // The sequence wraps at 2^32.
    auto wrap = std::make_shared<conns::wechat::ObfsWeChatUDPConn>(a, std::make_shared<obfs::DummyObfuscator>(),
                                                                   0xffffffffu);
    for (uint32_t want : {0xffffffffu, 0u}) {
      HY_REQUIRE(co_await wrap->WriteTo(Text("x"), AddrOf(*b)), "send");
      auto r = co_await b->ReadFrom(buf);
      HY_REQUIRE(r && r->n == 14, "raw read");
      EXPECT_EQ(uint32_t(buf[2]) << 24 | uint32_t(buf[3]) << 16 | uint32_t(buf[4]) << 8 | buf[5], want);
    }
    // Reading: 13 bytes or fewer give 0 bytes and no error; the header is skipped unchecked.
    auto rb = conns::wechat::NewObfsWeChatUDPConn(b, std::make_shared<obfs::DummyObfuscator>());
    struct Case {
      std::vector<uint8_t> raw;
      std::string want;
    };
    const Case cases[] = {
        {std::vector<uint8_t>(10, 0xee), ""},
        {std::vector<uint8_t>(13, 0xee), ""},
        {Text("0123456789abcpayload"), "payload"},
    };
    for (const auto& c : cases) {
      HY_REQUIRE(co_await a->WriteTo(c.raw, AddrOf(*b)), "raw send");
      auto r = co_await rb->ReadFrom(buf);
      HY_REQUIRE(r, r.error().Message());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), c.want) << c.raw.size();
    }
    (void)a->Close();
    (void)b->Close();
  }));
}

TEST(HysteriaCarriers, ChoiceByProtocol) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto server = Loopback();
    const NetAddr to = AddrOf(*server);
    auto key = std::make_shared<obfs::XPlusObfuscator>(Text("k"));
    struct Case {
      const char* protocol;
      const char* ports;
      bool xplus;
      const char* err;
      const char* kind;
      int listens;
    };
    const Case cases[] = {
        {"", "", false, nullptr, "socket", 1},
        {"udp", "", true, nullptr, "xplus", 1},
        {"udp", "1000-1002", false, nullptr, "hop", 1},
        {"wechat-video", "1000-1002", false, nullptr, "wechat", 1},
        {"wechat-video", "", true, nullptr, "wechat", 1},
        {"faketcp", "", false, "faketcp is not supported on this platform", nullptr, 0},
        {"UDP", "", false, "unsupported protocol: UDP", nullptr, 0},
        {"udp", "1000-", false, "invalid port range", nullptr, 0},
    };
    for (const auto& c : cases) {
      auto d = std::make_shared<LoopbackDialer>();
      obfs::ObfuscatorPtr o;
      if (c.xplus) o = key;
      auto pc = co_await transport::quicPacketConn(c.protocol, to, c.ports, o, 10s, d);
      if (c.err) {
        EXPECT_FALSE(pc) << c.protocol;
        if (!pc) {
          EXPECT_EQ(pc.error().Message(), c.err) << c.protocol;
        }
        EXPECT_EQ(d->listens, c.listens) << c.protocol;
        continue;
      }
      HY_REQUIRE(pc, c.protocol << ": " << pc.error().Message());
      const std::string kind = dynamic_cast<ObfsUDPHopClientPacketConn*>(pc->get())          ? "hop"
                               : dynamic_cast<conns::wechat::ObfsWeChatUDPConn*>(pc->get()) ? "wechat"
                               : dynamic_cast<conns::udp::ObfsUDPConn*>(pc->get())          ? "xplus"
                                                                                             : "socket";
      EXPECT_EQ(kind, c.kind) << c.protocol << " " << c.ports;
      EXPECT_EQ(d->listens, c.listens) << c.protocol;
      // Every carrier asks for its socket towards the resolved server address.
      if (!d->listenedFor.empty()) {
        EXPECT_EQ(d->listenedFor[0], to) << c.protocol;
      }
      (void)(*pc)->Close();
    }
    (void)server->Close();
  }));
}

int ReceiveBuffer(const UDPConnPtr& u) {
  int v = 0;
  socklen_t l = sizeof v;
  getsockopt(u->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &v, &l);
  return v;
}

TEST(HysteriaHopping, LateAnswersSocketsAndPorts) {
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // Three server sockets; the port list names them.
    std::vector<UDPConnPtr> servers = {Loopback(), Loopback(), Loopback()};
    std::string ports;
    for (auto& s : servers) ports += (ports.empty() ? "" : ",") + std::to_string(s->LocalAddr().Port());
    auto d = std::make_shared<LoopbackDialer>();
    const std::string server = "127.0.0.1:" + std::to_string(servers[0]->LocalAddr().Port());
    auto h = co_await ObfsUDPHopClientPacketConn::New(server, ports, 1h, nullptr, d);
    HY_REQUIRE(h, h.error().Message());
    auto hop = *h;
    EXPECT_EQ(hop->ServerAddrs().size(), 3u);
    EXPECT_EQ(d->listens, 1);
    EXPECT_TRUE(hop->SetReadDeadline(SteadyClock::now()));  // accepted, no effect

    std::vector<uint8_t> buf(2000);
    // A send reaches the port addrIndex names, whatever address the caller gives.
    auto sendAndSee = [&](std::string text) -> awaitable<Result<NetAddr>> {
      auto w = co_await hop->WriteTo(Text(text), NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 9)));
      if (!w) co_return w.error();
      const uint16_t port = hop->ServerAddrs()[hop->AddrIndex()].Port();
      for (auto& s : servers) {
        if (s->LocalAddr().Port() != port) continue;
        auto r = co_await s->ReadFrom(buf);
        if (!r) co_return r.error();
        if (std::string(buf.begin(), buf.begin() + r->n) != text) co_return NewError("wrong bytes");
        co_return r->addr;
      }
      co_return NewError("no such port");
    };
    auto first = co_await sendAndSee("one");
    HY_REQUIRE(first, first.error().Message());

    const int before = ReceiveBuffer(d->sockets[0]->Socket());
    HY_REQUIRE(hop->SetReadBuffer(4096), "SetReadBuffer");
    const int applied = ReceiveBuffer(d->sockets[0]->Socket());
    EXPECT_NE(applied, before);

    co_await hop->hop();
    EXPECT_EQ(d->listens, 2);
    EXPECT_EQ(d->closes, 0) << "the previous socket stays open";
    EXPECT_EQ(ReceiveBuffer(d->sockets[1]->Socket()), applied) << "the buffer size goes to later sockets";
    auto second = co_await sendAndSee("two");
    HY_REQUIRE(second, second.error().Message());
    EXPECT_NE(second->AddrPortValue(), first->AddrPortValue()) << "a new local socket";

    // A late answer to the previous socket still arrives, from the udp-hop address.
    HY_REQUIRE(co_await servers[0]->WriteTo(Text("late"), *first), "late send");
    auto late = co_await hop->ReadFrom(buf);
    HY_REQUIRE(late, late.error().Message());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + late->n), "late");
    EXPECT_EQ(late->addr.Network(), "udp-hop");
    EXPECT_EQ(late->addr.String(), server);
    HY_REQUIRE(co_await servers[1]->WriteTo(Text("new"), *second), "send to the new socket");
    auto fresh = co_await hop->ReadFrom(std::span<uint8_t>(buf).first(2));
    HY_REQUIRE(fresh, fresh.error().Message());
    EXPECT_EQ(fresh->n, 2u) << "a short buffer takes what fits";

    // A failed socket skips the hop.
    d->failNext = true;
    co_await hop->hop();
    EXPECT_EQ(d->listens, 3);
    EXPECT_EQ(d->closes, 0);
    // The next hop closes the first socket.
    co_await hop->hop();
    EXPECT_EQ(d->listens, 4);
    EXPECT_EQ(d->closes, 1);
    EXPECT_TRUE(d->sockets[0]->Closed());
    EXPECT_FALSE(d->sockets[1]->Closed());

    EXPECT_TRUE(hop->Close());
    EXPECT_TRUE(hop->Close()) << "a second close succeeds";
    EXPECT_EQ(d->closes, 3);
    auto after = co_await hop->ReadFrom(buf);
    HY_REQUIRE(!after, "a read after Close");
    EXPECT_EQ(after.error(), ErrNetClosing);
    for (auto& s : servers) (void)s->Close();
  }));
}

TEST(HysteriaHopping, ReadWaitingAtCloseEndsAndTicksHop) {
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto s = Loopback();
    auto d = std::make_shared<LoopbackDialer>();
    const std::string server = "127.0.0.1:" + std::to_string(s->LocalAddr().Port());
    auto h = co_await ObfsUDPHopClientPacketConn::New(server, std::to_string(s->LocalAddr().Port()), 50ms, nullptr, d);
    HY_REQUIRE(h, h.error().Message());
    // The hop task opens sockets on its own.
    for (int i = 0; i < 400 && d->listens < 3; i++) co_await SleepFor(50ms);
    EXPECT_GE(d->listens, 3);
    bool ended = false;
    Spawn([](std::shared_ptr<ObfsUDPHopClientPacketConn> c, bool* ended) -> awaitable<void> {
      std::vector<uint8_t> b(100);
      auto r = co_await c->ReadFrom(b);
      EXPECT_FALSE(r);
      *ended = true;
    }(*h, &ended));
    co_await SleepFor(20ms);
    (void)(*h)->Close();
    for (int i = 0; i < 200 && !ended; i++) co_await SleepFor(10ms);
    EXPECT_TRUE(ended);
    const int listens = d->listens;
    co_await SleepFor(200ms);
    EXPECT_EQ(d->listens, listens) << "no hops after Close";
    EXPECT_EQ(d->closes, d->listens) << "every socket closed";
    (void)s->Close();
  }));
}

TEST(HysteriaHopping, BadInput) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    struct Case {
      const char* server;
      const char* ports;
      const char* err;
    };
    const Case cases[] = {
        {"127.0.0.1:1", "", "invalid port"},
        {"127.0.0.1:1", "1-", "invalid port range"},
        {"name.invalid:1", "1", "test: cannot resolve name.invalid:1"},
    };
    for (const auto& c : cases) {
      auto d = std::make_shared<LoopbackDialer>();
      auto h = co_await ObfsUDPHopClientPacketConn::New(c.server, c.ports, 1s, nullptr, d);
      EXPECT_FALSE(h) << c.ports;
      if (!h) {
        EXPECT_EQ(h.error().Message(), c.err);
      }
      EXPECT_EQ(d->listens, 0);
    }
  }));
}

}  // namespace
}  // namespace engine::transport::hysteria
