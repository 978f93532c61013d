// A Hysteria 2 server found by realm name, all on loopback: our rendezvous server, coturn's
// turnserver for STUN, our inbound registering with realm-opts (its HTTP calls through the
// tunnel), and our outbound reaching it by realm name for TCP and UDP. Loopback has no NAT,
// so the punches cross no mapping: the test proves the rendezvous, the punch exchange
// between our halves and QUIC on the punched sockets.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/hysteria2.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/hysteria2/hysteria2.h"
#include "core/engine/listener/hysteria2/realm/realm.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/hysteria2/realm/stun_peer_test.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace outbound = adapter::outbound;
namespace dialpki = zup::interop::dialer;

// The ASSERT macros leave with a plain return, which a coroutine does not allow, so this records
// the failure and uses co_return. The message is evaluated only when the condition fails, which is
// why r.error() can be written there. It leaves the lambda but not the test, so the test checks
// again after RunFor.
#define REALM_REQUIRE(cond, msg)                                                  \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

TEST(Hysteria2Realm, ServerRegistersAndClientReachesItByName) {
  ASSERT_TRUE(dialpki::HaveProgram("turnserver")) << "turnserver (Debian package coturn) is this test's peer";
  dialpki::TempDir dir;
  // Started first, because its address goes into both the server record and the client's options.
  auto stun = transport::hysteria2::realm::testing::StartStunPeer(dir.path());
  ASSERT_TRUE(stun.peer) << stun.why;

  hysteria2_realm::Hysteria2RealmServer rs;
  rs.Enable = true;
  rs.Listen = "127.0.0.1:0";
  rs.Token = "realm-token";
  // The realm name "home" used below has to match this pattern.
  rs.RealmNamePattern = "^[a-z]+$";
  std::shared_ptr<hysteria2_realm::Listener> rendezvous;
  std::shared_ptr<Listener> server;
  testing::Echoes echoes;
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  std::string url;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    echoes = testing::StartEchoes();
    auto r = hysteria2_realm::New(inbound::ListenConfig(), rs);
    REALM_REQUIRE(r, r.error().Message());
    rendezvous = *r;
    // The rendezvous server listens on port 0, so its URL is known only after it has been opened.
    url = "http://" + rendezvous->AddrList()[0];
    Hysteria2Server h;
    h.Enable = true;
    h.Listen = "127.0.0.1:0";
    h.Users = {{"alice", "pw-a"}};
    h.Obfs = "salamander";
    h.ObfsPassword = "salt";
    h.RealmOpts.Enable = true;
    h.RealmOpts.ServerURL = url;
    h.RealmOpts.Token = "realm-token";
    h.RealmOpts.RealmID = "home";
    h.RealmOpts.STUNServers = {stun.Address()};
    auto s = New(inbound::ListenConfig(), h, tunnel);
    REALM_REQUIRE(s, s.error().Message());
    server = *s;
    REALM_REQUIRE(server->Realm(), "the first socket registers");
    // Registered once the agent holds a session the rendezvous server knows.
    auto until = SteadyClock::now() + 20s;
    // Registration goes on after New has returned, so this polls every 20 ms for at most 20
    // seconds. It waits for both sides: a session at the agent and an entry in the registry.
    // Running out of time just ends the loop, and the lookup after it decides.
    while (SteadyClock::now() < until &&
           (server->Realm()->Session().empty() || !rendezvous->Registry()->Lookup("home"))) {
      (void)co_await Sleep(Context(), 20ms);
    }
    auto found = rendezvous->Registry()->Lookup("home");
    REALM_REQUIRE(found, "the server registered");
    // Equality with the bound address also shows that the STUN query left from the listening
    // socket itself; a separate socket would have reported another port.
    EXPECT_EQ(found->second, std::vector<std::string>{server->AddrList()[0]})
        << "the address STUN saw for the listening socket";
  }));
  // Stops here if the coroutine above left early, since what follows needs a running server.
  ASSERT_TRUE(server);

  auto v = common::structure::LoadYAML(
      "{name: out, server: 192.0.2.1, port: 9, skip-cert-verify: true, password: pw-a, obfs: salamander, "
      "obfs-password: salt, realm-opts: {enable: true, server-url: '" + url +
      "', token: realm-token, realm-id: home, stun-servers: ['" + stun.Address() + "']}}");
  ASSERT_TRUE(v);
  auto o = outbound::option::DecodeProxyOption<outbound::Hysteria2Option>(*v);
  ASSERT_TRUE(o) << o.error().Message();
  auto out = outbound::NewHysteria2(std::move(*o));
  ASSERT_TRUE(out) << out.error().Message();

  // Subscribed before the first dial, so that messages logged while connecting are still there to
  // be examined at the end.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = echoes.tcpPort;
    auto conn = co_await (*out)->DialContext(WithTimeout(Context(), 40s).first, m);
    REALM_REQUIRE(conn, conn.error().Message());
    // Bigger than the 32 KiB buffer of the echo loop, so the data comes back in several pieces and
    // ReadFull has to collect them.
    std::vector<uint8_t> data(100 * 1024);
    // Gives 3, 10, 17 and so on, wrapping after 255 to 6. The pattern repeats every 256 bytes, so
    // lost or swapped pieces of other lengths show up in the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
    REALM_REQUIRE(co_await (*conn)->Write(data), "write");
    (void)(*conn)->SetReadDeadline(SteadyClock::now() + 30s);
    std::vector<uint8_t> got(data.size());
    auto rr = co_await ReadFull(**conn, got);
    REALM_REQUIRE(rr, rr.error().Message());
    EXPECT_EQ(got, data);
    (void)(*conn)->Close();

    auto um = std::make_shared<constant::Metadata>();
    um->NetWork = constant::NetWork::UDP;
    um->DstIP = IP::V4(127, 0, 0, 1);
    um->DstPort = echoes.udpPort;
    auto pc = co_await (*out)->ListenPacketContext(WithTimeout(Context(), 30s).first, um);
    REALM_REQUIRE(pc, pc.error().Message());
    const NetAddr dst("udp", AddrPort(IP::V4(127, 0, 0, 1), um->DstPort));
    // 30 bytes fit in one packet, while 3000 exceed the default udp-mtu of 1197 and have to be
    // split and put together again in both directions. The fill byte is the size cut to 8 bits,
    // 184 for 3000.
    for (size_t n : {30u, 3000u}) {
      std::vector<uint8_t> d(n, uint8_t(n));
      REALM_REQUIRE(co_await (*pc)->WriteTo(d, dst), n);
      std::vector<uint8_t> b(70000);
      (void)(*pc)->SetReadDeadline(SteadyClock::now() + 20s);
      auto r = co_await (*pc)->ReadFrom(b);
      REALM_REQUIRE(r, n << ": " << r.error().Message());
      // Cut to the received length, so the comparison checks the size as well as the content.
      b.resize(r->n);
      EXPECT_EQ(b, d) << n;
    }
    (void)(*pc)->Close();
    EXPECT_GE(server->Realm()->PunchesServed(), 1) << "the connect reached the server as a punch event";

    // Closing the server deregisters its realm.
    (void)server->Close();
    // The entry disappears some time after Close returns, so this polls again, here for up to 10
    // seconds.
    auto until = SteadyClock::now() + 10s;
    while (SteadyClock::now() < until && rendezvous->Registry()->Lookup("home")) (void)co_await Sleep(Context(), 20ms);
    EXPECT_FALSE(rendezvous->Registry()->Lookup("home"));
    (void)rendezvous->Close();
    (void)co_await Sleep(Context(), 50ms);
  }));
  // Drains the messages collected so far without waiting. One match is enough to turn the flag
  // false for good. The searched text must stay in step with the wording of the client's log
  // message, or the check no longer tests anything.
  bool punched = true;
  while (auto e = (*sub)->TryReceive()) punched &= e->Payload.find("no punch arrived") == std::string::npos;
  log::UnSubscribe(*sub);
  EXPECT_TRUE(punched) << "the client chose the address a punch of the server came from";
  // Comes last, once the server whose HTTP calls ran through the tunnel has been closed.
  tunnel->CloseSessions();
}

}  // namespace
}  // namespace engine::listener::hysteria2
