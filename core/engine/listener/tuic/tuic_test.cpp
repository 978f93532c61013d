// The TUIC server inbound end to end with the TUIC outbound as its client: TCP through both
// versions, UDP in both relay modes with datagrams that need fragments, UDP over a stream in
// both UDP-over-TCP versions, the metadata the tunnel gets (user, in-name, source), and what
// New derives and refuses.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/tuic.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/tuic/tuic.h"

namespace engine::listener::tuic {
namespace {

using namespace std::chrono_literals;
namespace outbound = adapter::outbound;

#define CO_REQUIRE(cond, msg)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

const char kUUID[] = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";

config::TuicServer Record() {
  config::TuicServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Token = std::vector<std::string>{"first", "second"};
  c.Users = std::map<std::string, std::string>{{kUUID, "pw"}};
  return c;
}

// A TCP echo server and a UDP echo socket on loopback for the tunnel to reach.
struct Echoes {
  std::unique_ptr<TCPListener> tcp;
  UDPConnPtr udp;
  uint16_t tcpPort = 0, udpPort = 0;
};

Echoes StartEchoes() {
  Echoes e;
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(l);
  e.tcp = std::move(*l);
  e.tcpPort = e.tcp->Addr().Port();
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  e.udp = *u;
  e.udpPort = e.udp->LocalAddr().Port();
  Spawn([](TCPListener* l) -> awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      Spawn([](ConnPtr c) -> awaitable<void> {
        std::vector<uint8_t> b(32 * 1024);
        for (;;) {
          auto r = co_await c->Read(b);
          if (!r) break;
          if (!co_await c->Write(std::span<const uint8_t>(b.data(), *r))) break;
        }
        (void)c->Close();
      }(*c));
    }
  }(e.tcp.get()));
  Spawn([](UDPConnPtr u) -> awaitable<void> {
    std::vector<uint8_t> b(70000);
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (!r) co_return;
      (void)co_await u->WriteTo(std::span<const uint8_t>(b.data(), r->n), r->addr);
    }
  }(e.udp));
  return e;
}

Result<std::shared_ptr<outbound::Tuic>> Client(const std::string& extra, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  auto v = common::structure::LoadYAML("{name: out, server: 127.0.0.1, port: " + hp->second +
                                       ", skip-cert-verify: true" + extra + "}");
  if (!v) return v.error();
  auto o = outbound::option::DecodeProxyOption<outbound::TuicOption>(*v);
  if (!o) return o.error();
  return outbound::NewTuic(std::move(*o));
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 17 + seed + (i >> 9));
  return v;
}

TEST(TuicInbound, EndToEnd) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  std::shared_ptr<Listener> l;
  Echoes echoes;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    echoes = StartEchoes();
    auto r = New(inbound::ListenConfig(), Record(), tunnel);
    CO_REQUIRE(r, r.error().Message());
    l = *r;
    co_return;
  }));
  ASSERT_EQ(l->AddrList().size(), 1u);
  const std::string addr = l->AddrList()[0];
  const std::string v5 = std::string(", uuid: ") + kUUID + ", password: pw";
  struct Case {
    std::string extra;
    std::string user;
    std::vector<size_t> udpSizes;
  };
  const Case cases[] = {
      {v5, kUUID, {20, 1300, 4000}},
      {v5 + ", udp-relay-mode: quic", kUUID, {20, 60000}},
      {", token: second", "", {20, 1000}},
      {", token: first, udp-relay-mode: quic", "", {20, 30000}},
      {v5 + ", udp-over-stream: true", kUUID, {20, 3000}},
      {v5 + ", udp-over-stream: true, udp-over-stream-version: 2", kUUID, {20, 3000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto out = Client(c.extra, addr);
    ASSERT_TRUE(out) << out.error().Message();
    auto adapter = *out;
    while (tunnel->tcp.TryReceive()) {
    }
    ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::TCP;
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = echoes.tcpPort;
      auto conn = co_await adapter->DialContext(Context(), m);
      CO_REQUIRE(conn, conn.error().Message());
      auto data = Pattern(300 * 1024, 5);
      CO_REQUIRE(co_await (*conn)->Write(data), "write");
      std::vector<uint8_t> got(data.size());
      auto rr = co_await ReadFull(**conn, got);
      CO_REQUIRE(rr, rr.error().Message());
      EXPECT_EQ(got, data);
      (void)(*conn)->Close();
      auto seen = co_await tunnel->tcp.Receive(WithTimeout(Context(), 20s).first);
      CO_REQUIRE(seen, "the tunnel got the stream");
      EXPECT_EQ(seen->metadata->InUser, c.user);
      EXPECT_EQ(seen->metadata->InName, "DEFAULT-TUIC");
      EXPECT_EQ(seen->metadata->Type, constant::Type::TUIC);
      EXPECT_EQ(seen->metadata->DstPort, echoes.tcpPort);

      auto um = std::make_shared<constant::Metadata>();
      um->NetWork = constant::NetWork::UDP;
      um->DstIP = IP::V4(127, 0, 0, 1);
      um->DstPort = echoes.udpPort;
      auto pc = co_await adapter->ListenPacketContext(Context(), um);
      CO_REQUIRE(pc, pc.error().Message());
      const NetAddr dst("udp", AddrPort(IP::V4(127, 0, 0, 1), echoes.udpPort));
      for (size_t n : c.udpSizes) {
        auto d = Pattern(n, uint8_t(n));
        auto w = co_await (*pc)->WriteTo(d, dst);
        CO_REQUIRE(w, n << ": " << w.error().Message());
        std::vector<uint8_t> b(70000);
        (void)(*pc)->SetReadDeadline(SteadyClock::now() + 20s);
        auto r = co_await (*pc)->ReadFrom(b);
        CO_REQUIRE(r, n << ": " << r.error().Message());
        b.resize(r->n);
        EXPECT_EQ(b, d) << n;
      }
      (void)(*pc)->Close();
    }));
    bool sawUser = false;
    while (auto p = tunnel->udp.TryReceive()) {
      EXPECT_EQ(p->metadata->InUser, c.user);
      EXPECT_EQ(p->metadata->InName, "DEFAULT-TUIC");
      sawUser = true;
    }
    EXPECT_TRUE(sawUser) << "the tunnel got the datagrams";
  }
  tunnel->CloseSessions();
  EXPECT_TRUE(l->Close());
}

TEST(TuicInbound, WhatNewDerives) {
  struct Case {
    const char* what;
    std::function<void(config::TuicServer&)> tweak;
    int relay;
    uint64_t frame;
    bool v4, v5;
  };
  const Case cases[] = {
      {"defaults", [](config::TuicServer&) {}, 1373, 1400, true, true},
      {"zero means 1500", [](config::TuicServer& c) { c.MaxUdpRelayPacketSize = 0; }, 1373, 1400, true, true},
      {"a small size is kept", [](config::TuicServer& c) { c.MaxUdpRelayPacketSize = 1000; }, 1000, 1027, true, true},
      {"tokens only", [](config::TuicServer& c) { c.Users.reset(); }, 1373, 1400, true, false},
      {"users only", [](config::TuicServer& c) { c.Token->clear(); }, 1373, 1400, false, true},
  };
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  for (const auto& c : cases) {
    auto rec = Record();
    c.tweak(rec);
    std::shared_ptr<Listener> l;
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto r = New(inbound::ListenConfig(), rec, tunnel);
      CO_REQUIRE(r, r.error().Message());
      l = *r;
    })) << c.what;
    ASSERT_TRUE(l) << c.what;
    EXPECT_EQ(l->Settings().MaxUdpRelayPacketSize, c.relay) << c.what;
    EXPECT_EQ(l->Option().QuicConfig.conn.max_datagram_frame_size, c.frame) << c.what;
    EXPECT_EQ(l->Settings().MaxIdleTime, 15000) << c.what;
    EXPECT_EQ(l->Settings().AuthenticationTimeout, 1000) << c.what;
    EXPECT_EQ(l->Option().AuthenticationTimeout, 1000ms) << c.what;
    EXPECT_EQ(l->Option().CWND, 32) << c.what;
    EXPECT_EQ(!l->Option().Tokens.empty(), c.v4) << c.what;
    EXPECT_EQ(!l->Option().Users.empty(), c.v5) << c.what;
    ASSERT_EQ(l->Servers().size(), 1u);
    EXPECT_EQ(bool(l->Servers()[0]->OptionV4()), c.v4) << c.what;
    if (c.v4) {
      EXPECT_EQ(l->Option().Tokens[1], transport::tuic::v4::GenTKN("second")) << c.what;
    }
    EXPECT_TRUE(l->Close()) << c.what;
  }
}

TEST(TuicInbound, ListenItemsAndRefusals) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto two = Record();
    two.Listen = "127.0.0.1:0,[::1]:0";
    auto r = New(inbound::ListenConfig(), two, tunnel);
    CO_REQUIRE(r, r.error().Message());
    auto addrs = (*r)->AddrList();
    CO_REQUIRE(addrs.size() == 2, addrs.size());
    EXPECT_EQ(addrs[0].rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(addrs[1].rfind("[::1]:", 0), 0u);
    EXPECT_TRUE((*r)->Close());

    auto blank = Record();
    blank.Listen = "127.0.0.1:0, 127.0.0.1:0";
    EXPECT_FALSE(New(inbound::ListenConfig(), blank, tunnel)) << "the item after the comma keeps its blank";

    auto users = Record();
    users.Users = std::map<std::string, std::string>{{"no-uuid", "zero"}};
    auto z = New(inbound::ListenConfig(), users, tunnel);
    CO_REQUIRE(z, z.error().Message());
    EXPECT_EQ((*z)->Option().Users.at(std::array<uint8_t, 16>{}), "zero");
    (void)(*z)->Close();

    auto ca = Record();
    ca.ClientAuthCert = "x";
    EXPECT_FALSE(New(inbound::ListenConfig(), ca, tunnel)) << "client certificates cannot be checked: refused";
    auto ech = Record();
    ech.EchKey = "x";
    EXPECT_FALSE(New(inbound::ListenConfig(), ech, tunnel));
  }));
}

}  // namespace
}  // namespace engine::listener::tuic
