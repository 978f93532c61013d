/*
 * Drives the ShadowTLS layer with a fake engine whose behaviour the client's first byte selects,
 * so no real handshake is needed. The fake is reached through entries set with SetServerEntries;
 * these are shared state, so a test that installs them puts empty ones back at its end. One test
 * checks the layer with no engine, one reads back what a config section became, and the last opens
 * a real loopback listener and sends it a refused, a throwing and an authenticated client in turn.
 */
#include "core/engine/listener/shadowtls/shadowtls.h"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/log/log.h"

namespace engine::listener::shadowtls {
namespace {

using namespace std::chrono_literals;
using listener::testing::FakeTunnel;
using listener::testing::NextOf;

// The settings a fake engine made: the input it was given.
struct FakeSettings final : ServerConfig {
  // A copy taken by NewServerConfig, so InputOf can look at it after New has returned.
  ServerConfigInput in;
};

// A ShadowTLS engine that refuses a client whose first byte is 'r' (relaying it to its
// handshake server), authenticates one whose first byte is 'a' as "carol", and throws for
// anything else.
struct FakeEngine {
  // Filled by Server and looked up by UserFromConn. The pointers are only compared, never
  // followed.
  std::set<const Conn*> carols;
  std::string refusal;  // NewServerConfig fails with it when set

  // The lambdas hold a raw pointer to this fake, so it has to outlive the time its entries are
  // installed.
  ServerEntries Entries() {
    ServerEntries e;
    e.NewServerConfig = [this](const ServerConfigInput& in) -> Result<ServerConfigPtr> {
      if (!refusal.empty()) return NewError(refusal);
      auto s = std::make_shared<FakeSettings>();
      s->in = in;
      return ServerConfigPtr(s);
    };
    e.Server = [this](Context ctx, ConnPtr conn, ServerConfigPtr settings) -> awaitable<Result<ConnPtr>> {
      uint8_t first = 0;
      // Takes exactly one byte from the stream; what follows it is left for whoever gets the
      // connection next.
      if (!co_await ReadFull(*conn, std::span(&first, 1))) co_return NewError("no hello");
      // The cast holds because the settings come from NewServerConfig above, which makes nothing
      // but FakeSettings.
      const auto& in = static_cast<const FakeSettings&>(*settings).in;
      // The byte already read is written on to the relay, so the far end still sees what the
      // client began with.
      if (first == 'r') {
        auto relay = co_await in.Handshake.Dialer(ctx, "udp", in.Handshake.Server);
        if (!relay) co_return relay.error();
        (void)co_await (*relay)->Write(std::span<const uint8_t>(&first, 1));
        co_return NewError("shadow-tls: relayed");
      }
      // A real exception instead of an error result; its text is what the frame test looks for in
      // the log.
      if (first != 'a') throw std::runtime_error("hello blew up");
      // Recorded before the same connection is returned, so a lookup by its address finds it.
      carols.insert(conn.get());
      co_return conn;
    };
    e.UserFromConn = [this](const ConnPtr& c) -> std::optional<std::string> {
      if (carols.count(c.get())) return "carol";
      return std::nullopt;
    };
    return e;
  }
};

// Valid only for builders made while a FakeEngine's entries are installed. The result points into
// the settings, so keep the builder alive while using it.
const ServerConfigInput& InputOf(const BuilderPtr& b) { return static_cast<const FakeSettings&>(*b->Settings()).in; }

TEST(ShadowTLSLayer, WithoutTheEngineTheStartFails) {
  // Clears the entries first, so the result does not depend on which tests ran before.
  SetServerEntries({});
  auto b = New(nullptr, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "shadow-tls server is not available in this build");
  // With no engine the lookup gives no user, even for a null connection.
  EXPECT_EQ(UserFromConn(nullptr), std::nullopt);
}

TEST(ShadowTLSLayer, SectionToSettings) {
  FakeEngine engine;
  SetServerEntries(engine.Entries());
  struct Case {
    const char* wildcard;
    WildcardSNI want;
  };
  // Matching is exact and case-sensitive: "All" falls back to kOff just as "off" and the empty
  // string do.
  for (const Case& c : {Case{"all", WildcardSNI::kAll}, Case{"authed", WildcardSNI::kAuthed}, Case{"All", WildcardSNI::kOff},
                        Case{"off", WildcardSNI::kOff}, Case{"", WildcardSNI::kOff}}) {
    EXPECT_EQ(WildcardMode(c.wildcard), c.want) << c.wildcard;
  }
  config::ShadowTLS s;
  s.Enable = true;
  s.Password = "pw";
  s.Users = std::vector<config::ShadowTLSUser>{{"alice", "a1"}, {"bob", "b2"}};
  s.Handshake = {"example.com:443", "proxy-a"};
  s.HandshakeForServerName = {{"other.test", {"other.test:443", "proxy-b"}}};
  s.StrictMode = true;
  s.WildcardSNI = "authed";
  // Password, users and strict mode are passed on for each version alike; only the per-name
  // handshakes depend on it.
  for (int version : {1, 2, 3}) {
    s.Version = version;
    auto b = New(nullptr, s);
    ASSERT_TRUE(b) << b.error().Message();
    const auto& in = InputOf(*b);
    EXPECT_EQ(in.Version, version);
    EXPECT_EQ(in.Password, "pw");
    ASSERT_EQ(in.Users.size(), 2u);
    EXPECT_EQ(in.Users[1].Name, "bob");
    EXPECT_EQ(in.Users[1].Password, "b2");
    EXPECT_EQ(in.Handshake.Server, "example.com:443");
    // The proxy name cannot be read here, only that a dialer exists. ThroughTheFrame follows the
    // name to the tunnel's metadata.
    EXPECT_TRUE(in.Handshake.Dialer);
    EXPECT_TRUE(in.StrictMode);
    EXPECT_EQ(in.Wildcard, WildcardSNI::kAuthed);
    // Version 1 has no per-name handshakes.
    if (version == 1) {
      EXPECT_TRUE(in.HandshakeForServerName.empty());
    } else {
      ASSERT_EQ(in.HandshakeForServerName.count("other.test"), 1u) << version;
      EXPECT_EQ(in.HandshakeForServerName.at("other.test").Server, "other.test:443");
    }
  }
  // Absent users stay none; the engine's refusal is the start's error as it is.
  s.Users.reset();
  auto b = New(nullptr, s);
  ASSERT_TRUE(b);
  EXPECT_TRUE(InputOf(*b).Users.empty());
  // NewServerConfig reads this field at each call, so setting it now affects the next New without
  // installing the entries again.
  engine.refusal = "shadow-tls: at least one user is required";
  auto refused = New(nullptr, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "shadow-tls: at least one user is required");
  SetServerEntries({});
}

// A protocol server under the layer: what its carrier hands on, with the layer's user.
class UserServer final : public frame::Server {
 public:
  explicit UserServer(TunnelPtr t) : Server(std::move(t), {}, "") {}
  // Reports the user before it answers; an empty string stands for a connection without one.
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions) override {
    (void)users.TrySend(ActiveLayer() ? ActiveLayer()->UserFromConn(conn).value_or("") : "");
    (void)co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>("ok"), 2));
    (void)conn->Close();
  }
  Channel<std::string> users{8};
};

// Through the frame: the refused client is relayed to the handshake server as an internal
// connection from the client's address with the entry's proxy; the authenticated one reaches
// the protocol with its user; a throwing handshake is logged with the layer's panic line and
// the listener goes on.
TEST(ShadowTLSLayer, ThroughTheFrame) {
  // Declared first and so destroyed last, after the server whose handshakes call into it.
  FakeEngine engine;
  SetServerEntries(engine.Entries());
  Install();
  // Subscribed before the server opens, so the panic line waits in the queue until the loop at the
  // end reads it.
  auto logs = *log::Subscribe();
  auto tunnel = std::make_shared<FakeTunnel>();
  auto srv = std::make_shared<UserServer>(tunnel);
  frame::Settings s;
  // Port 0 lets the system choose; the bound address is read back from AddrList below.
  s.Listen = "127.0.0.1:0";
  s.ShadowTLS.Enable = true;
  s.ShadowTLS.Version = 3;
  s.ShadowTLS.Users = std::vector<config::ShadowTLSUser>{{"carol", "c"}};
  s.ShadowTLS.Handshake = {"203.0.113.7:443", "relay-proxy"};
  auto r = srv->Open(inbound::ListenConfig(), s, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  const AddrPort at = *AddrPort::Parse(srv->AddrList().at(0));
  // A gtest ASSERT uses a plain return, which a coroutine does not allow, hence EXPECT followed by
  // a co_return check.
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto refused = co_await DialTCP({}, at);
    EXPECT_TRUE(refused);
    if (!refused) co_return;
    (void)co_await (*refused)->Write(std::span(reinterpret_cast<const uint8_t*>("r"), 1));
    auto relay = co_await NextOf(tunnel->tcp);
    EXPECT_TRUE(relay);
    if (!relay) co_return;
    EXPECT_EQ(relay->metadata->Type, constant::Type::INNER);
    EXPECT_EQ(relay->metadata->DstIP, IP::V4(203, 0, 113, 7));
    EXPECT_EQ(relay->metadata->DstPort, 443);
    EXPECT_EQ(relay->metadata->SpecialProxy, "relay-proxy");
    EXPECT_EQ(relay->metadata->SrcIP, IP::V4(127, 0, 0, 1));
    // Equal to the client's own local port, which shows that the relay carries the client's
    // address and not the server's.
    EXPECT_EQ(relay->metadata->SrcPort, (*refused)->LocalAddr().Port());
    EXPECT_EQ(co_await listener::testing::ReadN(*relay->conn, 1), "r");

    auto thrown = co_await DialTCP({}, at);
    EXPECT_TRUE(thrown);
    if (!thrown) co_return;
    (void)co_await (*thrown)->Write(std::span(reinterpret_cast<const uint8_t*>("x"), 1));
    uint8_t b[2];
    EXPECT_FALSE(co_await (*thrown)->Read(b)) << "the connection of a throwing handshake stayed open";

    // Goes to the same listener after the throw, so reaching the protocol shows that accepting
    // went on.
    auto carol = co_await DialTCP({}, at);
    EXPECT_TRUE(carol);
    if (!carol) co_return;
    (void)co_await (*carol)->Write(std::span(reinterpret_cast<const uint8_t*>("a"), 1));
    // Only HandleConn fills this channel. Had the refused or the throwing client got through, its
    // entry would come out before "carol".
    auto user = co_await srv->users.Receive();
    EXPECT_EQ(user.value_or("none"), "carol");
    EXPECT_EQ(co_await listener::testing::ReadN(**carol, 2), "ok");
  }));
  (void)srv->Close();
  int panics = 0;
  while (auto e = logs->TryReceive()) {
    // Matches at position 0 only; whatever follows the newline is not compared.
    if (e->Payload.rfind("shadowtls server panic: hello blew up\n", 0) == 0) panics++;
  }
  log::UnSubscribe(logs);
  EXPECT_EQ(panics, 1);
  // Takes the layer out of the frame before the fake engine behind it goes away.
  frame::SetShadowTLSLayer(nullptr);
  SetServerEntries({});
}

}  // namespace
}  // namespace engine::listener::shadowtls
