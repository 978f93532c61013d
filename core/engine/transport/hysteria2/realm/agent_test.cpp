// A server's registration and a client's meeting against our rendezvous server, with a
// small STUN responder in-process: registration with the socket's address, heartbeats that
// keep the session, a client meeting the server by name (the server answering with fresh
// addresses and both punching), registering again once the rendezvous server has lost the
// session, and deregistering at Close; plus the settings' refusals.

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/hysteria2/realm/realm.h"
#include "core/engine/transport/hysteria2/realm/realm.h"

namespace engine::transport::hysteria2::realm {
namespace {

namespace rs = listener::hysteria2_realm;

// Answers every binding request with the sender's address.
awaitable<void> StunResponder(UDPConnPtr u) {
  std::vector<uint8_t> b(2048);
  for (;;) {
    auto r = co_await u->ReadFrom(b);
    if (!r) co_return;
    auto id = ParseBindingRequest(std::span<const uint8_t>(b.data(), r->n));
    if (!id) continue;
    uint8_t out[64];
    const size_t n = BuildBindingResponse(*id, r->addr.AddrPortValue(), out);
    (void)co_await u->WriteTo(std::span<const uint8_t>(out, n), r->addr);
  }
}

// Reads a server socket as its QUIC listener would; counts what passes through.
awaitable<void> ServerReader(PunchConnPtr c, int* passed) {
  std::vector<uint8_t> b(2048);
  for (;;) {
    auto r = co_await c->ReadFrom(b);
    if (!r) co_return;
    (*passed)++;
  }
}

template <class F>
awaitable<bool> Eventually(F cond, Duration limit = 10s) {
  const auto until = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() > until) co_return false;
    (void)co_await Sleep(Context(), 10ms);
  }
  co_return true;
}

TEST(RealmAgent, RegistersKeepsAliveMeetsAndLeaves) {
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto stunSock = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(stunSock);
    if (!stunSock) co_return;
    Spawn(StunResponder(*stunSock));
    rs::Hysteria2RealmServer rec;
    rec.Listen = "127.0.0.1:0";
    rec.Token = "tok";
    rec.RealmNamePattern = std::string(rs::kDefaultRealmNamePattern);
    auto rendezvous = rs::New(listener::inbound::ListenConfig(), rec);
    EXPECT_TRUE(rendezvous);
    if (!rendezvous) co_return;
    auto registry = (*rendezvous)->Registry();

    RealmClientOptions o;
    o.serverURL = "http://" + (*rendezvous)->AddrList()[0] + "/";
    o.token = "tok";
    o.realmID = "home";
    o.stunServers = {(*stunSock)->LocalAddr().String()};
    o.heartbeatInterval = 150ms;
    o.http.dial = [](Context ctx, std::string, std::string addr) -> awaitable<Result<ConnPtr>> {
      auto c = co_await DialTCP(ctx, *AddrPort::Parse(addr));
      if (!c) co_return c.error();
      co_return ConnPtr(*c);
    };
    auto serverSock = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto conn = std::make_shared<PunchConn>(*serverSock);
    int passed = 0;
    Spawn(ServerReader(conn, &passed));
    auto agent = Agent::Start(o, conn);
    EXPECT_TRUE(agent) << (agent ? "" : agent.error().Message());
    if (!agent) co_return;

    EXPECT_TRUE(co_await Eventually([&] { return registry->Lookup("home").has_value(); })) << "registered";
    auto first = registry->Lookup("home");
    if (!first) co_return;
    EXPECT_EQ(first->second, std::vector<std::string>{conn->LocalAddr().String()});
    // The server holds the session before its answer reaches the agent.
    EXPECT_TRUE(co_await Eventually([&] { return !(*agent)->Session().empty(); })) << "the agent read its session";
    EXPECT_EQ(first->first->id, (*agent)->Session());
    const SteadyTime e0 = first->first->expires;
    EXPECT_TRUE(co_await Eventually([&] { return first->first->expires > e0; })) << "a heartbeat refreshed the session";

    // A client meets the server by name: the server's punch arrives from its socket.
    auto clientSock = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto stun = co_await ResolveSTUN(Context(), o);
    EXPECT_TRUE(stun);
    if (!stun) co_return;
    auto met = co_await DialRealm(WithTimeout(Context(), 20s).first, o, *clientSock, *stun);
    EXPECT_TRUE(met) << (met ? "" : met.error().Message());
    if (met) {
      EXPECT_EQ(met->server.String(), conn->LocalAddr().String());
      (void)met->conn->Close();
    }
    EXPECT_EQ((*agent)->PunchesServed(), 1);
    EXPECT_EQ(passed, 0) << "STUN answers and punches never reach the socket's reader";

    // The rendezvous server forgets the session: the next heartbeat's 401 registers again.
    registry->RemoveSession(first->first);
    EXPECT_TRUE(co_await Eventually([&] {
      auto again = registry->Lookup("home");
      return again && again->first != first->first;
    })) << "registered again";

    (*agent)->Close();
    EXPECT_TRUE(co_await Eventually([&] { return !registry->Lookup("home").has_value(); })) << "deregistered";
    (void)conn->Close();
    (void)(*clientSock)->Close();
    (void)(*stunSock)->Close();
    (void)(*rendezvous)->Close();
    (void)co_await Sleep(Context(), 50ms);
  }));
}

TEST(RealmAgent, SettingsRefused) {
  struct Case {
    const char* name;
    std::function<void(RealmClientOptions&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"no URL", [](RealmClientOptions& o) { o.serverURL.clear(); }, "create realm server: control server URL is required"},
      {"no realm", [](RealmClientOptions& o) { o.realmID.clear(); }, "create realm server: realm ID is required"},
      {"no STUN", [](RealmClientOptions& o) { o.stunServers.clear(); },
       "create realm server: at least one STUN server is required"},
      {"a URL of another scheme", [](RealmClientOptions& o) { o.serverURL = "ftp://realm.test"; },
       "create realm server: unsupported realm server URL ftp://realm.test"},
  };
  for (const auto& c : cases) {
    RealmClientOptions o;
    o.serverURL = "https://realm.test";
    o.realmID = "home";
    o.stunServers = {"127.0.0.1:3478"};
    o.http.dial = [](Context, std::string, std::string) -> awaitable<Result<ConnPtr>> { co_return NewError("no"); };
    c.edit(o);
    auto a = Agent::Start(o, nullptr);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace engine::transport::hysteria2::realm
