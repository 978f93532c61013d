// The pool client against the server over loopback QUIC, both versions: TCP streams with
// their targets and user, the version 4 Response (refused, fast open), UDP in both relay
// modes with datagrams large enough to be fragmented, the authentication decisions (wrong
// token, time-out, a Connect held until the Authenticate), streams of a version the server
// does not serve, and the pool's choice of sessions.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/tuic/tuic.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::tuic {
namespace {

using namespace std::chrono_literals;
namespace quic = component::quic;
namespace utls = component::tls::utls;

// GoogleTest's ASSERT macros expand to a plain return, which a coroutine may not contain, so this
// records the failure and leaves with co_return. msg is evaluated only when cond is false, which
// lets callers write conn.error() there for a result that normally holds a value. It may also be a
// chain of << operands.
#define CO_REQUIRE(cond, msg)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

// The certificate is made on the first call and never deleted, so the reference stays valid until
// the process ends, whatever order statics are destroyed in.
const zup::interop::dialer::TestCert& Leaf() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "tuic.test", .dns = {"tuic.test"}}, nullptr));
  return *c;
}

// The v5 case of TcpBothVersions expects this very text back as the user name, so its letter case
// and hyphens matter as well as its value.
const char kUUID[] = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";

// The text must be a well-formed UUID, because the parse result is dereferenced without a check.
std::array<uint8_t, 16> UUIDBytes(const char* text) { return common::utils::ParseUUID(text)->bytes; }

// What the server handed over.
struct Seen {
  // A TCP target is recorded before the refusal is decided, so a refused Connect appears here too.
  // An empty list therefore proves that the handler was not called at all.
  std::vector<socks5::Addr> tcpTargets, udpTargets;
  // Filled by both the TCP and the UDP handler, so its indexes match those of a target list only
  // while a test uses one kind of traffic.
  std::vector<std::string> users;
  std::vector<NetAddr> udpSources;
  // Read on each TCP request, so a test can switch it on after the server has started.
  bool refuseTcp = false;
};

// Additions can only be seen by their effect, so they are applied to blank metadata. The result is
// empty when none of them sets a user, which is what the version 4 cases expect.
std::string UserOf(const listener::inbound::Additions& adds) {
  constant::Metadata m;
  listener::inbound::ApplyAdditions(m, adds);
  return m.InUser;
}

// Runs detached, so it takes the pointer by value and its coroutine frame keeps the connection
// alive. The first failed read or write ends the loop and closes the connection.
awaitable<void> Echo(ConnPtr c) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    auto w = co_await c->Write(std::span<const uint8_t>(b.data(), *r));
    if (!w) break;
  }
  (void)c->Close();
}

// The socket is kept beside the server because closing the server leaves the socket to its owner.
// The record is shared with the handlers, which hold their own reference to it.
struct Running {
  UDPConnPtr sock;
  ServerPtr server;
  NetAddr addr;
  std::shared_ptr<Seen> seen;
};

// Both versions are served by default, since a user and a token are both configured. A test turns
// one off by clearing Users or Tokens in tweak.
Running StartServer(std::function<void(ServerOption&)> tweak = nullptr) {
  Running r;
  r.seen = std::make_shared<Seen>();
  // Port 0 lets the system pick a free port, so tests can run side by side. The real port is read
  // back from the socket below.
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  r.sock = *u;
  ServerOption o;
  auto seen = r.seen;
  o.HandleTcpFn = [seen](ConnPtr conn, socks5::Addr target, listener::inbound::Additions adds) -> Result<void> {
    seen->tcpTargets.push_back(target);
    seen->users.push_back(UserOf(adds));
    // Returning an error here is what the client sees as a refused Connect; the connection is not
    // handed to Echo in that case.
    if (seen->refuseTcp) return NewError("refused by the test");
    Spawn(Echo(conn));
    return Ok();
  };
  o.HandleUdpFn = [seen](socks5::Addr target, constant::UDPPacketPtr p,
                         listener::inbound::Additions adds) -> Result<void> {
    seen->udpTargets.push_back(target);
    seen->users.push_back(UserOf(adds));
    seen->udpSources.push_back(p->LocalAddr());
    // The reply names the datagram's own target as its sender, so the client should read back the
    // address it wrote to. A target that yields no IP address gives an empty sender.
    auto from = socks5::AddrUDPAddr(target);
    // The payload is copied because Data() is only a view into the packet's storage, while the
    // reply is written after this handler has returned.
    std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
    // The coroutine gets its values as parameters, not captures: captures live in the lambda
    // object, which is gone at the end of this statement, while parameters are kept in the
    // coroutine's frame.
    Spawn([](constant::UDPPacketPtr p, std::vector<uint8_t> d, NetAddr from) -> awaitable<void> {
      (void)co_await p->WriteBackTo(d, from);
    }(p, std::move(data), from ? NetAddr("udp", *from) : NetAddr()));
    return Ok();
  };
  o.TlsConfig = utls::testing::ServerConfigFor(Leaf(), {"h3"});
  o.Users[UUIDBytes(kUUID)] = "pw";
  o.Tokens.push_back(v4::GenTKN("tok"));
  o.AuthenticationTimeout = 3s;
  o.QuicConfig.conn.handshake_idle_timeout = 30s;
  // Runs after all defaults are set and before the options are moved into the server, so a test
  // can override or wrap any of them.
  if (tweak) tweak(o);
  auto s = NewServer(std::move(o), r.sock);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  r.server = *s;
  r.addr = NetAddr("udp", r.sock->LocalAddr().AddrPortValue());
  Spawn([](ServerPtr s) -> awaitable<void> { (void)co_await s->Serve(); }(r.server));
  return r;
}

// Dials the server; every connection it makes is kept in dialled.
struct Dialer {
  // Func() returns a closure holding this, so a Dialer must outlive each client that may still
  // dial through it. The tests declare it before the pool or client for that reason.
  explicit Dialer(NetAddr to) : to(std::move(to)) {}
  NetAddr to;
  std::vector<quic::ConnectionPtr> dialled;
  DialFunc Func() {
    return [this](Context ctx) -> awaitable<Result<quic::ConnectionPtr>> {
      // Each dial binds a socket of its own, so two connections never share a local port.
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      if (!u) co_return u.error();
      auto tls = std::make_shared<utls::Config>();
      tls->server_name = "tuic.test";
      // No root is configured for the test certificate, so verification is off. The protocol name
      // below still has to match the server's "h3" for the handshake to succeed.
      tls->insecure_skip_verify = true;
      tls->next_protos = {"h3"};
      quic::Config cfg;
      cfg.max_datagram_frame_size = 1400;
      cfg.handshake_idle_timeout = 30s;  // a loaded machine
      auto c = co_await quic::Dial(ctx, *u, to, tls, cfg, std::nullopt, true);
      // Only successful dials are kept, so the size of the list is the number of connections made,
      // and back() is the latest one.
      if (c) dialled.push_back(*c);
      co_return c;
    };
  }
};

std::shared_ptr<const v5::ClientOption> V5(types::UdpRelayMode mode, std::string password = "pw") {
  auto o = std::make_shared<v5::ClientOption>();
  o->Uuid = UUIDBytes(kUUID);
  o->Password = std::move(password);
  o->UdpRelayMode = mode;
  // The native cases send 1170 and 1171 bytes to land exactly on this limit and one byte past it.
  o->MaxUdpRelayPacketSize = 1170;
  return o;
}

std::shared_ptr<const v4::ClientOption> V4(types::UdpRelayMode mode, bool fastOpen = false) {
  auto o = std::make_shared<v4::ClientOption>();
  o->Token = v4::GenTKN("tok");
  o->UdpRelayMode = mode;
  // V4NativeWriteOverRelaySize expects this number back in the error, so the two must change
  // together.
  o->MaxUdpRelayPacketSize = 1252;
  o->FastOpen = fastOpen;
  o->RequestTimeout = 10s;
  return o;
}

constant::Metadata Target(std::string host, uint16_t port) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

// Named, not temporaries in the awaited calls (GCC 12 destroys such a temporary twice).
const constant::Metadata echoTarget = Target("echo.test", 7);
// An association is opened without a destination, because each WriteTo names its own.
const constant::Metadata anyTarget = Target("", 0);

// Makes misplaced data visible. 131 is odd, so 256 neighbouring bytes all differ, and i >> 8
// shifts each following block by one: with seed 1, byte 0 is 1 and byte 256 is 2. A lost or
// swapped fragment therefore fails the comparison. The pattern repeats only after 65536 bytes.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + seed + (i >> 8));
  return v;
}

// Data is taken by value so that it lives in this frame across the suspensions. Everything is
// written before anything is read, and ReadFull turns a short answer into an error instead of a
// partial match.
awaitable<Result<std::vector<uint8_t>>> RoundTrip(ConnPtr c, std::vector<uint8_t> data) {
  auto w = co_await c->Write(data);
  if (!w) co_return w.error();
  std::vector<uint8_t> got(data.size());
  if (auto r = co_await ReadFull(*c, got); !r) co_return r.error();
  co_return got;
}

TEST(TuicEndToEnd, TcpBothVersions) {
  auto srv = StartServer();
  struct Case {
    const char* what;
    std::shared_ptr<const v4::ClientOption> o4;
    std::shared_ptr<const v5::ClientOption> o5;
    std::string user;
  };
  const Case cases[] = {
      {"v5", nullptr, V5(types::UdpRelayMode::Native), kUUID},
      {"v4", V4(types::UdpRelayMode::Native), nullptr, ""},
      {"v4 fast open", V4(types::UdpRelayMode::Native, true), nullptr, ""},
  };
  for (const auto& c : cases) {
    // The cases share one server, so its records are emptied first; otherwise the count of three
    // and index 0 would refer to an earlier case.
    srv.seen->tcpTargets.clear();
    srv.seen->users.clear();
    Dialer d{srv.addr};
    auto pool = std::make_shared<PoolClient>(c.o4, c.o5, d.Func());
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      for (int i = 0; i < 3; i++) {
        auto conn = co_await pool->DialContext(Context(), echoTarget);
        CO_REQUIRE(conn, conn.error().Message());
        // Length and seed both change with each pass (204800, 204801, 204802 bytes), so bytes from
        // another stream could not pass for the right ones. The size also exceeds the 64 KiB
        // buffer of Echo, which forces several reads.
        auto data = Pattern(200 * 1024 + i, uint8_t(i));
        auto got = co_await RoundTrip(*conn, data);
        CO_REQUIRE(got, got.error().Message());
        EXPECT_EQ(*got, data) << c.what;
        (void)(*conn)->Close();
      }
    })) << c.what;
    EXPECT_EQ(d.dialled.size(), 1u) << c.what << ": one session serves them all";
    ASSERT_EQ(srv.seen->tcpTargets.size(), 3u) << c.what;
    // The target in SOCKS5 form: type 3 for a domain name, the length 9, the nine letters, then
    // port 7 as two bytes with the high one first, 13 bytes in all.
    std::vector<uint8_t> want = {0x03, 9};
    for (char ch : std::string("echo.test")) want.push_back(uint8_t(ch));
    want.push_back(0);
    want.push_back(7);
    EXPECT_EQ(srv.seen->tcpTargets[0], want) << c.what;
    EXPECT_EQ(srv.seen->users[0], c.user) << c.what;
  }
}

// Where the refusal surfaces depends on fast open. Without it the dial waits for the server's
// Response and fails itself; with it the dial has already succeeded, so the first read has to
// report the same error.
TEST(TuicEndToEnd, V4RefusedConnect) {
  auto srv = StartServer();
  srv.seen->refuseTcp = true;
  for (bool fastOpen : {false, true}) {
    Dialer d{srv.addr};
    auto pool = std::make_shared<PoolClient>(V4(types::UdpRelayMode::Native, fastOpen), nullptr, d.Func());
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto conn = co_await pool->DialContext(Context(), echoTarget);
      if (!fastOpen) {
        CO_REQUIRE(!conn, "a refused Connect fails the dial");
        EXPECT_EQ(conn.error().Message(), "connect failed");
        co_return;
      }
      CO_REQUIRE(conn, conn.error().Message());
      uint8_t b[8];
      auto r = co_await (*conn)->Read(b);
      CO_REQUIRE(!r, "the first read fails");
      EXPECT_EQ(r.error().Message(), "connect failed");
      // The failure has to last: a second read must not wait for data or succeed.
      auto again = co_await (*conn)->Read(b);
      EXPECT_FALSE(again);
    })) << fastOpen;
  }
}

TEST(TuicEndToEnd, UdpBothModesBothVersions) {
  // The server's limit lies below both clients' limits, so replies are cut at other places than
  // requests and each direction's reassembly is exercised separately.
  auto srv = StartServer([](ServerOption& o) { o.MaxUdpRelayPacketSize = 1000; });
  struct Case {
    const char* what;
    std::shared_ptr<const v4::ClientOption> o4;
    std::shared_ptr<const v5::ClientOption> o5;
    std::vector<size_t> sizes;
  };
  // Version 5 splits native datagrams, so its sizes run well past the limit. Version 4 does not,
  // so its native sizes stay under the server's 1000. In stream mode 1300 bytes pass despite the
  // 1252 limit, and 65535 is the largest length 16 bits can hold.
  const Case cases[] = {
      {"v5 native", nullptr, V5(types::UdpRelayMode::Native), {10, 1170, 1171, 3000, 20000}},
      {"v5 quic", nullptr, V5(types::UdpRelayMode::Quic), {10, 3000, 65535}},
      {"v4 native", V4(types::UdpRelayMode::Native), nullptr, {10, 900}},
      {"v4 quic", V4(types::UdpRelayMode::Quic), nullptr, {10, 1300, 30000}},
  };
  for (const auto& c : cases) {
    srv.seen->udpSources.clear();
    srv.seen->udpTargets.clear();
    Dialer d{srv.addr};
    auto pool = std::make_shared<PoolClient>(c.o4, c.o5, d.Func());
    // An address reserved for documentation. Nothing is sent to it, because the test's handler
    // answers in its place.
    const NetAddr dst("udp", AddrPort(IP::V4(192, 0, 2, 9), 5353));
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto pc = co_await pool->ListenPacket(Context(), anyTarget);
      CO_REQUIRE(pc, pc.error().Message());
      for (size_t n : c.sizes) {
        auto data = Pattern(n, uint8_t(n));
        auto w = co_await (*pc)->WriteTo(data, dst);
        CO_REQUIRE(w, c.what << " " << n << ": " << w.error().Message());
        // Larger than any size sent. ReadFrom silently cuts a datagram to the buffer, so a smaller
        // buffer could cause a mismatch that is not the transport's doing.
        std::vector<uint8_t> b(70000);
        (void)(*pc)->SetReadDeadline(SteadyClock::now() + 20s);
        auto r = co_await (*pc)->ReadFrom(b);
        CO_REQUIRE(r, c.what << " " << n << ": " << r.error().Message());
        b.resize(r->n);
        EXPECT_EQ(b, data) << c.what << " " << n;
        EXPECT_EQ(r->addr.AddrPortValue(), dst.AddrPortValue()) << c.what;
      }
      (void)(*pc)->Close();
    })) << c.what;
    // Fragments must be joined before the handler runs: the five v5 native sizes give five
    // entries, however many QUIC datagrams carried them.
    ASSERT_EQ(srv.seen->udpSources.size(), c.sizes.size()) << c.what << ": each datagram is delivered once";
    const auto& src = srv.seen->udpSources[0];
    EXPECT_EQ(src.Network(), "tuic") << c.what;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(src.HostName().rfind("tuic-", 0), 0u) << src.HostName();
    for (const auto& s : srv.seen->udpSources) EXPECT_EQ(s, src) << c.what << ": one source per association";
    EXPECT_EQ(srv.seen->udpTargets[0], socks5::AddrFromStdAddrPort(dst.AddrPortValue())) << c.what;
  }
}

TEST(TuicEndToEnd, V4NativeWriteOverRelaySize) {
  auto srv = StartServer();
  Dialer d{srv.addr};
  auto pool = std::make_shared<PoolClient>(V4(types::UdpRelayMode::Native), nullptr, d.Func());
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto pc = co_await pool->ListenPacket(Context(), anyTarget);
    CO_REQUIRE(pc, pc.error().Message());
    auto w = co_await (*pc)->WriteTo(Pattern(1300, 1), NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 53)));
    CO_REQUIRE(!w, "1300 bytes exceed the relay size of 1252");
    // The size check comes before anything is sent, and its error carries the limit so that a
    // caller can choose a smaller size. As gives null for another error type, which the next line
    // reports.
    auto* tl = As<quic::DatagramTooLargeError>(w.error());
    CO_REQUIRE(tl, w.error().Message());
    EXPECT_EQ(tl->max_payload, 1252u);
  }));
}

// A QUIC connection to the server with nothing of TUIC on it yet.
awaitable<Result<quic::ConnectionPtr>> RawDial(NetAddr to) {
  // The local Dialer may go once the dial has been awaited; the returned pointer keeps the
  // connection.
  Dialer d{to};
  co_return co_await d.Func()(WithTimeout(Context(), 40s).first);
}

// The token is computed from this connection's TLS state, so it has to be made anew for each
// connection, after the handshake. Success means only that the bytes were written; the server's
// verdict shows later, in how it treats the connection.
awaitable<Result<void>> SendAuth(quic::ConnectionPtr c, std::string password) {
  auto s = co_await c->OpenUniStreamSync(Context());
  if (!s) co_return s.error();
  auto tok = v5::GenToken(c->TLSState(), UUIDBytes(kUUID), password);
  if (!tok) co_return tok.error();
  std::vector<uint8_t> b;
  v5::WriteAuthenticate(b, v5::Authenticate{UUIDBytes(kUUID), *tok});
  auto w = co_await (*s)->Write(b);
  if (!w) co_return w.error();
  co_return (*s)->CloseWrite();
}

TEST(TuicEndToEnd, AuthenticationDecisions) {
  auto srv = StartServer([](ServerOption& o) { o.AuthenticationTimeout = 2s; });
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // A Connect before the Authenticate is held, then served.
    {
      auto c = co_await RawDial(srv.addr);
      CO_REQUIRE(c, c.error().Message());
      auto s = (*c)->OpenStream();
      CO_REQUIRE(s, s.error().Message());
      std::vector<uint8_t> req;
      v5::WriteConnect(req, types::NewAddressAddrPort(AddrPort(IP::V4(10, 1, 2, 3), 99)));
      // This payload byte travels in the same write as the Connect. Its echo later proves that
      // bytes arriving behind a held command are kept and not lost.
      req.push_back('!');
      CO_REQUIRE(co_await (*s)->Write(req), "write");
      // Long enough for the Connect to arrive, yet well inside the 2 s in which the connection
      // must authenticate.
      co_await SleepFor(200ms);
      EXPECT_TRUE(srv.seen->tcpTargets.empty()) << "held until the Authenticate";
      CO_REQUIRE(co_await SendAuth(*c, "pw"), "auth");
      uint8_t b[1];
      auto r = co_await ReadFull(**s, b);
      CO_REQUIRE(r, r.error().Message());
      EXPECT_EQ(b[0], '!');
      // Together with the earlier 200 ms this passes the 2 s limit, so a timer still running after
      // authentication would have closed the connection.
      co_await SleepFor(2500ms);
      EXPECT_FALSE((*c)->CloseReason()) << "an authenticated connection outlives the time-out";
      (void)(*c)->CloseWithError(0, "");
    }
    // A wrong token: closed with 0xfffffff1; the held Connect is closed, never served.
    {
      // The first block left its served target here, which would make the emptiness check below
      // fail.
      srv.seen->tcpTargets.clear();
      auto c = co_await RawDial(srv.addr);
      CO_REQUIRE(c, c.error().Message());
      auto s = (*c)->OpenStream();
      std::vector<uint8_t> req;
      v5::WriteConnect(req, types::NewAddressAddrPort(AddrPort(IP::V4(10, 1, 2, 3), 99)));
      CO_REQUIRE(co_await (*s)->Write(req), "write");
      CO_REQUIRE(co_await SendAuth(*c, "wrong"), "auth");
      co_await (*c)->Done();
      auto* app = As<quic::ApplicationError>((*c)->CloseReason());
      CO_REQUIRE(app, (*c)->CloseReason().Message());
      EXPECT_EQ(app->code, types::kAuthenticationFailed);
      EXPECT_EQ(app->reason, "AuthenticationFailed");
      EXPECT_TRUE(srv.seen->tcpTargets.empty());
    }
    // Nothing sent: closed with 0xfffffff2 after the time-out.
    {
      auto c = co_await RawDial(srv.addr);
      CO_REQUIRE(c, c.error().Message());
      auto start = SteadyClock::now();
      co_await (*c)->Done();
      auto* app = As<quic::ApplicationError>((*c)->CloseReason());
      CO_REQUIRE(app, (*c)->CloseReason().Message());
      EXPECT_EQ(app->code, types::kAuthenticationTimeout);
      EXPECT_EQ(app->reason, "AuthenticationTimeout");
      // The clock starts only when the dial has returned, possibly after the server began
      // counting, so the bound is 400 ms below the configured 2 s.
      EXPECT_GE(SteadyClock::now() - start, 1600ms);
    }
  }));
}

TEST(TuicEndToEnd, VersionNotServed) {
  // Users only: a version 4 stream is closed, a version 4 datagram ignored.
  auto srv = StartServer([](ServerOption& o) { o.Tokens.clear(); });
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto c = co_await RawDial(srv.addr);
    CO_REQUIRE(c, c.error().Message());
    // Authenticating with version 5 first leaves the version as the only reason to turn the stream
    // away, and keeps the authentication time-out from closing the connection during the test.
    CO_REQUIRE(co_await SendAuth(*c, "pw"), "auth");
    auto s = (*c)->OpenStream();
    CO_REQUIRE(s, s.error().Message());
    std::vector<uint8_t> req;
    v4::WriteConnect(req, types::NewAddressAddrPort(AddrPort(IP::V4(10, 1, 2, 3), 99)));
    CO_REQUIRE(co_await (*s)->Write(req), "write");
    uint8_t b[4];
    auto r = co_await (*s)->Read(b);
    EXPECT_FALSE(r) << "the stray stream is closed";
    EXPECT_TRUE(srv.seen->tcpTargets.empty());
    std::vector<uint8_t> dg;
    const uint8_t data[] = {1, 2};
    v4::WritePacket(dg, 1, types::NewAddressAddrPort(AddrPort(IP::V4(10, 0, 0, 1), 53)), data);
    CO_REQUIRE((*c)->SendDatagram(dg), "datagram");
    // A dropped datagram gives no signal, so the test waits a while and then checks that no target
    // was recorded and that the connection is still open.
    co_await SleepFor(300ms);
    EXPECT_TRUE(srv.seen->udpTargets.empty());
    EXPECT_FALSE((*c)->CloseReason());
  }));
  // A server with both: a v4 command on a connection that authenticated with v5 is released
  // as refused, not left waiting.
  auto both = StartServer();
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto c = co_await RawDial(both.addr);
    CO_REQUIRE(c, c.error().Message());
    auto s = (*c)->OpenStream();
    std::vector<uint8_t> req;
    v4::WriteConnect(req, types::NewAddressAddrPort(AddrPort(IP::V4(10, 1, 2, 3), 99)));
    CO_REQUIRE(co_await (*s)->Write(req), "write");
    // The order matters: the version 4 Connect is already waiting when the version 5 Authenticate
    // arrives, so this covers the release of a held command, not the refusal of a late one.
    CO_REQUIRE(co_await SendAuth(*c, "pw"), "auth");
    uint8_t b[4];
    auto r = co_await (*s)->Read(b);
    EXPECT_FALSE(r) << "released as refused";
    EXPECT_TRUE(both.seen->tcpTargets.empty());
  }));
}

// One setting feeds both versions: 1500 reaches version 4 unchanged, while version 5 is capped at
// 1170. A version without credentials gets no options at all, which is how the server knows not to
// serve it.
TEST(TuicEndToEnd, ServerOptionsByVersion) {
  auto srv = StartServer([](ServerOption& o) { o.MaxUdpRelayPacketSize = 1500; });
  ASSERT_TRUE(srv.server->OptionV4());
  ASSERT_TRUE(srv.server->OptionV5());
  EXPECT_EQ(srv.server->OptionV4()->MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(srv.server->OptionV5()->MaxUdpRelayPacketSize, 1170);
  auto v4only = StartServer([](ServerOption& o) { o.Users.clear(); });
  EXPECT_TRUE(v4only.server->OptionV4());
  EXPECT_FALSE(v4only.server->OptionV5());
}

TEST(TuicSession, StreamCountAndClose) {
  auto srv = StartServer();
  Dialer d{srv.addr};
  // V5 returns a pointer to const options, so they are copied to be changed.
  auto o = std::make_shared<v5::ClientOption>(*V5(types::UdpRelayMode::Native));
  o->MaxOpenStreams = 3;
  auto client = v5::NewClient(o, false, d.Func());
  // Sets how long a closed stream still counts as open. At 600 ms the check 200 ms after the close
  // falls inside that period.
  client->impl()->SetReleaseDelay(600ms);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto a = co_await client->DialContext(Context(), echoTarget);
    CO_REQUIRE(a, a.error().Message());
    auto b = co_await client->DialContext(Context(), echoTarget);
    CO_REQUIRE(b, b.error().Message());
    auto c = co_await client->DialContext(Context(), echoTarget);
    CO_REQUIRE(!c, "two open streams leave no room under a bound of 3");
    EXPECT_TRUE(Is(c.error(), types::ErrTooManyOpenStreams)) << c.error().Message();
    EXPECT_EQ(client->OpenStreams(), 2);
    (void)(*a)->Close();
    EXPECT_EQ(client->OpenStreams(), 2) << "a closed stream still counts for a while";
    co_await SleepFor(200ms);
    EXPECT_EQ(client->OpenStreams(), 2);
    // Polls for up to 10 s instead of sleeping for the exact delay, so a slow machine does not
    // fail the test.
    for (int i = 0; i < 200 && client->OpenStreams() != 1; i++) co_await SleepFor(50ms);
    EXPECT_EQ(client->OpenStreams(), 1);

    // Closing the session with a stream open waits for its release.
    client->Close();
    auto conn = d.dialled.at(0);
    // The second stream is still open, so the session may not cut its connection yet; closing that
    // stream is what lets the close go ahead.
    EXPECT_FALSE(conn->CloseReason());
    (void)(*b)->Close();
    co_await conn->Done();
    auto* app = As<quic::ApplicationError>(conn->CloseReason());
    CO_REQUIRE(app, conn->CloseReason().Message());
    EXPECT_EQ(app->code, types::kForcedClose);
    EXPECT_EQ(app->reason, "tuic: client closed");
  }));

  // With nothing open the close is at once.
  Dialer d2{srv.addr};
  auto idle = v5::NewClient(V5(types::UdpRelayMode::Native), false, d2.Func());
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto a = co_await idle->DialContext(Context(), echoTarget);
    CO_REQUIRE(a, a.error().Message());
    idle->impl()->SetReleaseDelay(1ms);
    (void)(*a)->Close();
    for (int i = 0; i < 200 && idle->OpenStreams() != 0; i++) co_await SleepFor(10ms);
    idle->Close();
    // Read without awaiting Done(), so the check passes only if Close has already closed the
    // connection by the time it returns.
    auto* app = As<quic::ApplicationError>(d2.dialled.at(0)->CloseReason());
    CO_REQUIRE(app, d2.dialled.at(0)->CloseReason().Message());
    EXPECT_EQ(app->code, types::kForcedClose);
  }));
}

TEST(TuicSession, RedialsAfterIdleTimeout) {
  int served = 0;
  auto srv = StartServer([&served](ServerOption& o) {
    // Set on the server alone: QUIC uses the smaller of the two sides' idle limits, so the
    // client's connection ends after the same 400 ms.
    o.QuicConfig.conn.max_idle_timeout = 400ms;
    // The default handler is copied before it is replaced, so the wrapper can count a request and
    // still have it echoed.
    auto inner = o.HandleTcpFn;
    o.HandleTcpFn = [&served, inner](ConnPtr c, socks5::Addr t, listener::inbound::Additions a) {
      served++;
      return inner(std::move(c), std::move(t), std::move(a));
    };
  });
  Dialer d{srv.addr};
  auto pool = std::make_shared<PoolClient>(nullptr, V5(types::UdpRelayMode::Native), d.Func());
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // Both rounds use one pool. The second finds a session whose connection has timed out, and has
    // to dial and authenticate again without the caller noticing.
    for (int round = 0; round < 2; round++) {
      auto c = co_await pool->DialContext(Context(), echoTarget);
      CO_REQUIRE(c, c.error().Message());
      auto got = co_await RoundTrip(*c, Pattern(1000, 1));
      CO_REQUIRE(got, got.error().Message());
      (void)(*c)->Close();
      co_await d.dialled.back()->Done();  // idles out
      EXPECT_NE(As<quic::IdleTimeoutError>(d.dialled.back()->CloseReason()), nullptr)
          << d.dialled.back()->CloseReason().Message();
    }
  }));
  EXPECT_EQ(d.dialled.size(), 2u) << "the next request dials a new connection";
  EXPECT_EQ(served, 2) << "and authenticates on it: both were served";
}

TEST(TuicSession, StreamConnCloseOnce) {
  auto srv = StartServer();
  Dialer d{srv.addr};
  auto client = v5::NewClient(V5(types::UdpRelayMode::Native), false, d.Func());
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto r = co_await client->impl()->openConnectStream(
        Context(), echoTarget, [](std::vector<uint8_t>& out, const types::Address& a) { v5::WriteConnect(out, a); });
    CO_REQUIRE(r, r.error().Message());
    auto sc = r->second;
    auto first = sc->Close();
    auto second = sc->Close();
    // A repeated close must report the outcome of the first one, not a new error.
    EXPECT_EQ(bool(first), bool(second));
    uint8_t b[1];
    auto w = co_await sc->Write(b);
    EXPECT_FALSE(w) << "closed";
    // Association ids stay below 65535 and apart.
    std::set<uint16_t> ids;
    // Holds every association open, since dropping the last reference closes it. Only then can the
    // count reach 2000 and the ids be compared while all are in use.
    std::vector<PacketConnPtr> keep;
    auto o = std::make_shared<v5::ClientOption>(*V5(types::UdpRelayMode::Native));
    // Raised well above the 2000 associations opened below, so the stream bound does not stop the
    // loop.
    o->MaxOpenStreams = 5000;
    auto udp = v5::NewClient(o, true, d.Func());
    for (int i = 0; i < 2000; i++) {
      const constant::Metadata none;
      auto pc = co_await udp->impl()->ListenPacket(Context(), none);
      CO_REQUIRE(pc, pc.error().Message());
      keep.push_back(*pc);
    }
    EXPECT_EQ(udp->impl()->Associations(), 2000u);
    for (auto& pc : keep) {
      auto id = std::static_pointer_cast<v5::quicStreamPacketConn>(pc)->ConnId();
      EXPECT_LT(id, 65535);
      ids.insert(id);
    }
    // A set drops duplicates, so 2000 entries mean that no id was given out twice.
    EXPECT_EQ(ids.size(), 2000u);
  }));
}

}  // namespace
}  // namespace engine::transport::tuic
