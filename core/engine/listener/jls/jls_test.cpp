/*
 * Checks the JLS layer against a fake engine installed through SetServerEntries, so no real JLS
 * handshake takes place. The first test reads back the input that New made from a section and
 * checks two ways New can fail. The second sends two loopback TCP clients through the built
 * listener, one whose handshake throws and one that passes. Both depend on the installed entries,
 * which they share, so each installs its own before calling New and puts empty ones back as its
 * last step.
 */
#include "core/engine/listener/jls/jls.h"

#include <gtest/gtest.h>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/log/log.h"

namespace engine::listener::jls {
namespace {

using namespace std::chrono_literals;

// Keeps the engine's input, so a test can cast Settings() back to this type and see what New
// passed in.
struct FakeSettings final : ServerConfig {
  ServerConfigInput in;
};

ServerEntries FakeEntries(std::string refusal = "") {
  ServerEntries e;
  e.NewServerConfig = [refusal](const ServerConfigInput& in) -> Result<ServerConfigPtr> {
    if (!refusal.empty()) return NewError(refusal);
    auto s = std::make_shared<FakeSettings>();
    s->in = in;
    return ServerConfigPtr(s);
  };
  // The client's first byte picks the outcome: 'a' hands the same connection back, another byte
  // throws, and a connection that ends before sending one returns an error.
  e.Server = [](Context, ConnPtr conn, ServerConfigPtr) -> awaitable<Result<ConnPtr>> {
    uint8_t first = 0;
    if (!co_await ReadFull(*conn, std::span(&first, 1))) co_return NewError("no hello");
    if (first != 'a') throw std::runtime_error("jls hello blew up");
    co_return conn;
  };
  e.UserFromConn = [](const ConnPtr& c) -> std::optional<std::string> {
    if (c) return "dave";
    return std::nullopt;
  };
  return e;
}

TEST(JLSLayer, SectionToSettingsAndRefusals) {
  SetServerEntries({});
  auto none = New(nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "jls server is not available in this build");

  SetServerEntries(FakeEntries());
  config::JLSConfig s;
  s.Enable = true;
  s.Users = std::vector<config::JLSUser>{{"dave", "d1"}};
  s.SNI = "front.test";
  s.Dest = "front.test:443";
  s.RateLimit = 4096;
  s.Proxy = "p";
  auto b = New(nullptr, s);
  ASSERT_TRUE(b) << b.error().Message();
  // The cast holds because the fake entries make no other settings type. `in` is a copy taken when
  // New ran, so the later change to s.ALPN does not reach it.
  const auto& in = static_cast<const FakeSettings&>(*(*b)->Settings()).in;
  ASSERT_EQ(in.Users.size(), 1u);
  EXPECT_EQ(in.Users[0].Name, "dave");
  EXPECT_EQ(in.Users[0].Password, "d1");
  EXPECT_EQ(in.ServerName, "front.test");
  EXPECT_EQ(in.Dest, "front.test:443");
  EXPECT_EQ(in.RateLimit, 4096u);
  EXPECT_TRUE(in.Dialer);
  // An absent list lets the engine choose; a given one is passed on.
  EXPECT_FALSE(in.ALPN.has_value());
  s.ALPN = std::vector<std::string>{"h2"};
  auto withALPN = New(nullptr, s);
  ASSERT_TRUE(withALPN);
  EXPECT_EQ(static_cast<const FakeSettings&>(*(*withALPN)->Settings()).in.ALPN, std::vector<std::string>{"h2"});
  EXPECT_EQ(UserFromConn(nullptr), std::nullopt);

  // The expected message equals the engine's text exactly, so a prefix added by New would fail the
  // test.
  SetServerEntries(FakeEntries("jls: dest is required"));
  auto refused = New(nullptr, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "jls: dest is required");
  SetServerEntries({});
}

// A throwing JLS handshake closes its connection without a log line; the listener goes on,
// and the layer's user is asked of what it accepts.
TEST(JLSLayer, AThrowingHandshakeLogsNothing) {
  SetServerEntries(FakeEntries());
  auto b = New(nullptr, config::JLSConfig{});
  ASSERT_TRUE(b);
  auto tcp = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(tcp);
  // Read before the next line moves the listener away; port 0 above let the system choose the
  // number.
  const uint16_t port = (*tcp)->Addr().Port();
  auto l = (*b)->NewListener(common::net::NewTCPListener(std::move(*tcp)));
  auto logs = *log::Subscribe();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    // Handshakes run while an accept waits.
    Channel<ConnPtr> accepted(1);
    // The task gets its listener and channel as arguments, not captures: the lambda object is gone
    // at the end of this statement, while the coroutine still runs.
    Spawn([](common::net::ListenerPtr l, Channel<ConnPtr>* out) -> awaitable<void> {
      auto c = co_await l->Accept();
      (void)out->TrySend(c ? *c : nullptr);
    }(l, &accepted));
    auto thrown = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
    EXPECT_TRUE(thrown);
    if (!thrown) co_return;
    (void)co_await (*thrown)->Write(std::span(reinterpret_cast<const uint8_t*>("x"), 1));
    uint8_t b[1];
    // A failed read shows that the listener closed the throwing client's connection, and waiting
    // for it puts the throw before the second dial.
    EXPECT_FALSE(co_await (*thrown)->Read(b));
    auto good = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
    EXPECT_TRUE(good);
    if (!good) co_return;
    (void)co_await (*good)->Write(std::span(reinterpret_cast<const uint8_t*>("a"), 1));
    auto c = co_await accepted.Receive();
    EXPECT_TRUE(c && *c);
    if (c && *c) EXPECT_EQ(UserFromConn(*c), "dave");
  }));
  (void)l->Close();
  int lines = 0;
  // Takes what is already queued without waiting, and counts just the lines that hold the
  // exception's text, since other log lines are allowed.
  while (auto e = logs->TryReceive()) {
    if (e->Payload.find("jls hello blew up") != std::string::npos) lines++;
  }
  log::UnSubscribe(logs);
  EXPECT_EQ(lines, 0);
  SetServerEntries({});
}

}  // namespace
}  // namespace engine::listener::jls
