// The client against the server over loopback QUIC with JLS: TCP and both UDP modes over QUIC
// versions 1 and 2, with and without 0-RTT, every request tagged with the proven user; the
// extension requests and the Brutal negotiation as raw bytes; the client's life (a redial once
// its connection ended, nothing after Close); the associations' ids, early payloads, waiting
// streams and their bounds, checked against the peer's raw records; and the stranger path:
// a client without the proof reaches the upstream site through our socket, within bounds.

#include <gtest/gtest.h>

#include <cstring>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/shadowquic/client.h"
#include "core/engine/transport/shadowquic/server.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::shadowquic {
namespace {

using namespace std::chrono_literals;
namespace pki = zup::interop::dialer;

// The ASSERT macros of gtest use a plain return, which a coroutine may not contain, so this
// records the failure and leaves by co_return. The message is evaluated only when the condition
// fails, which is why call sites can put conn.error() in it. Only the coroutine ends; a loop over
// cases around it can go on.
#define CO_REQUIRE(cond, msg)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

const uint32_t kV1 = component::quic::kVersion1, kV2 = component::quic::kVersion2;

// Additions are opaque setters, so they are applied to an empty Metadata and the user is read back
// from it; without a user the result is empty.
std::string UserOf(const listener::inbound::Additions& adds) {
  constant::Metadata m;
  listener::inbound::ApplyAdditions(m, adds);
  return m.InUser;
}

// Sends back whatever arrives, in pieces of up to 64 KiB, until a read or a write fails. The end
// of the client's stream counts as a failed read, so it also leads to the Close.
awaitable<void> Echo(ConnPtr c) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    if (!co_await c->Write(std::span<const uint8_t>(b.data(), *r))) break;
  }
  (void)c->Close();
}

// The i >> 8 term keeps the bytes from repeating every 256: with seed 0, byte 0 is 0 and byte 256
// is 1. Without it, a block of 256 bytes lost from or swapped within an echo could go unnoticed.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + seed + (i >> 8));
  return v;
}

// Waits for cond on the loop, failing after limit.
awaitable<bool> Eventually(std::function<bool()> cond, Duration limit = 20s) {
  const auto end = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() > end) co_return false;
    // Sleeping gives the loop back to the other coroutines, which are the ones that can make cond
    // true.
    co_await SleepFor(5ms);
  }
  co_return true;
}

// What the handlers were given, in order of arrival. Both handlers hold it through a shared_ptr,
// so it stays valid for a request that arrives after the test has let go of its Running.
struct Seen {
  std::vector<Addr> tcpTargets, udpTargets;
  std::vector<std::string> tcpUsers, udpUsers;
  std::vector<NetAddr> udpSources;
};

struct Running {
  UDPConnPtr sock;
  ServerPtr server;
  NetAddr addr;
  std::shared_ptr<Seen> seen;
};

// Starts a server on a loopback port picked by the system, with a TCP handler that echoes the
// stream and a UDP handler that echoes each packet. The tweak runs after all defaults are set and
// before NewServer, so it can replace any of them.
Running StartServer(std::function<void(ServerOption&)> tweak = nullptr) {
  Running r;
  r.seen = std::make_shared<Seen>();
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  r.sock = *u;
  ServerOption o;
  // The handlers capture this copy and not r, which is a local of this function.
  auto seen = r.seen;
  o.HandleTcpFn = [seen](ConnPtr conn, Addr target, listener::inbound::Additions adds) -> Result<void> {
    seen->tcpTargets.push_back(target);
    seen->tcpUsers.push_back(UserOf(adds));
    // The echo runs on its own and the handler returns Ok at once, which tells serveStream to
    // leave the stream open.
    Spawn(Echo(conn));
    return Ok();
  };
  o.HandleUdpFn = [seen](Addr target, constant::UDPPacketPtr p, listener::inbound::Additions adds) -> Result<void> {
    seen->udpTargets.push_back(target);
    seen->udpUsers.push_back(UserOf(adds));
    seen->udpSources.push_back(p->LocalAddr());
    std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
    // The packet, bytes and address are passed as parameters, not captured: this lambda is a
    // temporary that is gone after the statement, while the coroutine keeps its own parameters
    // until it finishes. The bytes are copied beforehand because p must stay alive for the reply.
    // The reply names the target as its sender, which is what the client's ReadFrom is later
    // checked against.
    Spawn([](constant::UDPPacketPtr p, std::vector<uint8_t> d, NetAddr from) -> awaitable<void> {
      (void)co_await p->WriteBackTo(d, from);
    }(p, std::move(data), AddrToNetAddr(target)));
    return Ok();
  };
  auto tls = jls::NewTLSServerConfig("sq.test", {{"alice", "pw"}}, std::vector<std::string>{"h3"});
  EXPECT_TRUE(tls);
  o.TLSConfig = (*tls)->tls;
  auto& q = o.QUICConfig.conn;
  q.versions = {kV1, kV2};
  q.max_datagram_frame_size = 1400;
  q.early_data = true;
  q.handshake_idle_timeout = 30s;
  q.max_incoming_streams = 1000;
  q.max_incoming_uni_streams = 1000;
  o.JLS.Users = {{"alice", "pw"}};
  // Only strangers are passed on to this address; the clients here prove themselves as alice.
  o.JLS.UpstreamAddr = "127.0.0.1:9";
  o.JLS.HelloTimeout = 10s;  // a loaded machine
  o.CongestionController = "bbr";
  // Last, so that a test's own values win over the ones above.
  if (tweak) tweak(o);
  auto s = NewServer(std::move(o), r.sock);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  r.server = *s;
  // The socket was bound to port 0, so the real port has to be read back from it.
  r.addr = NetAddr("udp", r.sock->LocalAddr().AddrPortValue());
  // The server is a parameter and not a capture, so the coroutine itself keeps it alive while it
  // serves.
  Spawn([](ServerPtr s) -> awaitable<void> { (void)co_await s->Serve(); }(r.server));
  return r;
}

// Dials the server with JLS; every connection it makes is kept.
struct Dialer {
  NetAddr to;
  std::vector<uint32_t> versions = {kV1};
  bool early = false;
  jls::User user{"alice", "pw"};
  std::string serverName = "sq.test";
  // Shared by all dials of this Dialer. A later connection finds the session of an earlier one
  // here, and without that there is no 0-RTT.
  std::shared_ptr<utls::ClientSessionCache> cache = std::make_shared<utls::ClientSessionCache>();
  std::vector<quic::ConnectionPtr> dialled;
  // The returned function keeps a pointer to this Dialer, so the Dialer must neither move nor go
  // away while a client can still dial.
  DialFunc Func() {
    return [this](Context ctx) -> awaitable<Result<quic::ConnectionPtr>> {
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      if (!u) co_return u.error();
      auto tls = std::make_shared<utls::Config>();
      tls->server_name = serverName;
      tls->insecure_skip_verify = true;
      tls->next_protos = {"h3"};
      tls->client_session_cache = cache;
      quic::Config cfg;
      cfg.versions = versions;
      cfg.max_datagram_frame_size = 1400;
      cfg.handshake_idle_timeout = 30s;
      cfg.early_data = early;
      EnableJLSClient(cfg, user, serverName);
      auto c = co_await quic::Dial(ctx, *u, to, tls, cfg, std::nullopt, true);
      // Failed dials are left out, so the size of the list is the number of connections made,
      // which Lifecycle counts.
      if (c) dialled.push_back(*c);
      co_return c;
    };
  }
};

constant::Metadata Target(std::string host, uint16_t port) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}
const constant::Metadata echoTarget = Target("echo.test", 7);
// A UDP association needs no target of its own, because each packet names its destination.
const constant::Metadata anyTarget = Target("", 0);

TEST(ShadowQuicEndToEnd, TcpAndUdpOverBothVersions) {
  auto srv = StartServer();
  struct Case {
    const char* what;
    uint32_t version;
    bool early;
  };
  const Case cases[] = {
      {"v1", kV1, false},
      {"v2", kV2, false},
      {"v1 0-RTT", kV1, true},
      {"v2 0-RTT", kV2, true},
  };
  for (const auto& c : cases) {
    Dialer d{srv.addr};
    d.versions = {c.version};
    d.early = c.early;
    // Only the users are cleared between cases. The targets and sources pile up, so index 0 after
    // the loop still belongs to the first case.
    srv.seen->tcpUsers.clear();
    srv.seen->udpUsers.clear();
    // 0-RTT needs a session saved by an earlier connection, so the early cases go round twice with
    // the same cache; the others need one round.
    for (int round = 0; round < (c.early ? 2 : 1); round++) {
      for (bool overStream : {false, true}) {
        ClientOption o;
        o.Dial = d.Func();
        o.UDPOverStream = overStream;
        o.CongestionController = "cubic";
        // A new client for each UDP mode, and with it a new connection: an early case dials four
        // times, and dialled.back() is the last of them.
        auto client = std::make_shared<Client>(o);
        ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
          auto conn = co_await client->DialContext(Context(), echoTarget);
          CO_REQUIRE(conn, conn.error().Message());
          // 0-RTT rounds stay below what the server may send before the client's address is
          // proven.
          auto data = Pattern(c.early ? 2000 : 300 * 1024, uint8_t(round));
          CO_REQUIRE(co_await (*conn)->Write(data), "write");
          std::vector<uint8_t> got(data.size());
          auto r = co_await ReadFull(**conn, got);
          CO_REQUIRE(r, c.what << " round " << round << " stream " << overStream << ": " << r.error().Message());
          EXPECT_EQ(got, data) << c.what;
          (void)(*conn)->Close();

          auto pc = co_await client->ListenPacket(Context(), anyTarget);
          CO_REQUIRE(pc, pc.error().Message());
          const NetAddr dns = NetAddr::Host("udp", "dns.test", 53);
          const NetAddr ip("udp", AddrPort(IP::V4(192, 0, 2, 7), 5353));
          // In datagram mode a payload has to fit into one datagram, so 1100 stays below the 1400
          // limit with room for headers. In stream mode 20000 goes far beyond that limit, which
          // shows that the payload does not travel in a datagram.
          for (size_t size : {size_t(1), size_t(1000), overStream ? size_t(20000) : size_t(1100)}) {
            // A host name and an IP address are encoded differently, and both must come back
            // unchanged as the sender of the reply.
            for (const NetAddr& to : {dns, ip}) {
              auto payload = Pattern(size, uint8_t(size));
              auto w = co_await (*pc)->WriteTo(payload, to);
              CO_REQUIRE(w, w.error().Message());
              (void)(*pc)->SetReadDeadline(SteadyClock::now() + 20s);
              std::vector<uint8_t> b(70000);
              auto rd = co_await (*pc)->ReadFrom(b);
              CO_REQUIRE(rd, rd.error().Message());
              EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + rd->n), payload) << c.what << " " << size;
              EXPECT_EQ(rd->addr, to) << c.what;
            }
          }
          (void)(*pc)->Close();
          (void)client->Close();
        })) << c.what;
      }
    }
    for (const auto& u : srv.seen->tcpUsers) EXPECT_EQ(u, "alice") << c.what;
    for (const auto& u : srv.seen->udpUsers) EXPECT_EQ(u, "alice") << c.what;
    EXPECT_FALSE(srv.seen->udpUsers.empty());
    ASSERT_FALSE(d.dialled.empty());
    // Checked on the last connection, so a server that fell back to another version would show
    // here.
    EXPECT_EQ(d.dialled.back()->GetStats().version, c.version) << c.what;
    if (c.early) EXPECT_TRUE(d.dialled.back()->GetStats().early_data_accepted) << c.what << ": the second round resumes";
  }
  ASSERT_FALSE(srv.seen->tcpTargets.empty());
  // The target as it stands on the wire: type 3 for a domain, length 9, the nine letters of
  // echo.test, then port 7 as the two bytes 00 07.
  std::vector<uint8_t> want = {0x03, 9};
  for (char ch : std::string("echo.test")) want.push_back(uint8_t(ch));
  want.push_back(0);
  want.push_back(7);
  EXPECT_EQ(srv.seen->tcpTargets[0], want);
  ASSERT_FALSE(srv.seen->udpSources.empty());
  EXPECT_EQ(srv.seen->udpSources[0].Network(), "shadowquic");
  // The name holds the association's address printed with %p. The 0x in front is the form of the
  // usual C libraries; the language standard does not promise it.
  EXPECT_TRUE(srv.seen->udpSources[0].HostName().starts_with("shadowquic-0x")) << srv.seen->udpSources[0].HostName();
  // The raw address is the remote address of the client's QUIC connection, attached by
  // associationLoop.
  ASSERT_TRUE(srv.seen->udpSources[0].Raw());
}

// A raw stream to the server: what it answers to bytes written by hand.
TEST(ShadowQuicServer, ExtensionRequests) {
  // SendBPS 60 is the cap that a client announcing 100 runs into. ReceiveBPS 0 is what the replies
  // carry, hence the eight zero bytes at the end of the Brutal answers.
  auto srv = StartServer([](ServerOption& o) {
    o.ReceiveBPS = 0;
    o.SendBPS = 60;
  });
  struct Case {
    const char* what;
    const char* send;
    // Counts the whole answer, and 0 means the stream ended without one. Statistics take 31 bytes:
    // one status byte, four of length and 26 (1A) of body.
    size_t wantSize;
    // Just the start is compared, because the counters and the round-trip time differ from run to
    // run.
    const char* wantPrefix;
  };
  // The request with the unknown opcode has no subcommand byte. A server that waited for one would
  // send nothing before the deadline, and the case would fail with 0 bytes instead of 2.
  const Case cases[] = {
      {"command 2 closes", "02 01 7F000001 0035", 0, ""},
      {"statistics", "FF 0000000000000001 00", 31, "00 0000001A"},
      {"statistics, subcommand 5", "FF 0000000000000001 05", 2, "01 00"},
      {"opcode 2", "FF 0000000000000002 00", 2, "01 00"},
      {"unknown opcode, nothing more read", "FF 0000000000000009", 2, "01 00"},
      {"Brutal, client at 100 gets Brutal at 60, flag 0", "FF 64726176696B0001 01 00 0008 0000000000000064", 12,
       "01 00 0008 0000000000000000"},
      {"Brutal, client at 0 gets BBR, flag 1", "FF 64726176696B0001 01 00 0008 0000000000000000", 12,
       "01 01 0008 0000000000000000"},
      {"Brutal, version 2 gets nothing", "FF 64726176696B0001 02 00 0008 0000000000000000", 0, ""},
  };
  Dialer d{srv.addr};
  auto dial = d.Func();
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      // Each case has a connection of its own, so a controller set by one Brutal request does not
      // carry over to the next case.
      auto conn = co_await dial(Context());
      CO_REQUIRE(conn, conn.error().Message());
      auto s = co_await (*conn)->OpenStreamSync(Context());
      CO_REQUIRE(s, s.error().Message());
      std::vector<uint8_t> req;
      // Holds the first digit of a pair, or -1 between pairs. Spaces are skipped without touching
      // it: 7 is kept, F then completes the byte 7F.
      int hi = -1;
      for (const char* p = c.send; *p; p++) {
        if (!std::isxdigit(static_cast<unsigned char>(*p))) continue;
        int v = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : std::tolower(*p) - 'a' + 10;
        if (hi < 0) {
          hi = v;
        } else {
          req.push_back(uint8_t(hi << 4 | v));
          hi = -1;
        }
      }
      CO_REQUIRE(co_await (*s)->Write(req), "write");
      std::vector<uint8_t> got;
      std::vector<uint8_t> b(256);
      (void)(*s)->SetReadDeadline(SteadyClock::now() + 20s);
      // Reads on past the expected size until the stream ends or the deadline passes, so surplus
      // bytes are counted too.
      for (;;) {
        auto r = co_await (*s)->Read(b);
        if (!r) break;
        got.insert(got.end(), b.begin(), b.begin() + *r);
      }
      EXPECT_EQ(got.size(), c.wantSize) << c.what;
      std::string prefix;
      // The limit counts the spaces of wantPrefix as well, so at least enough digits are gathered:
      // for "00 0000001A" it stops at 12, and the comparison cuts them to 10.
      for (size_t i = 0; i < got.size() && prefix.size() < std::strlen(c.wantPrefix); i++) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", got[i]);
        prefix += h;
      }
      std::string want;
      for (const char* p = c.wantPrefix; *p; p++) {
        if (*p != ' ') want += char(std::toupper(*p));
      }
      EXPECT_EQ(prefix.substr(0, want.size()), want) << c.what;
      (void)(*conn)->CloseWithError(0, "");
    })) << c.what;
  }
}

TEST(ShadowQuicClient, BrutalNegotiation) {
  // The client announces clientReceive and gets serverReceive back in the reply; its own sending
  // rate is then the smaller of clientSend and that reply. With 100 and a reply of 50 it sends at
  // 50. An empty want stands for a server that does not answer: the client announces 0 while the
  // server ignores client bandwidth and has a receive rate of 500.
  struct Case {
    const char* what;
    uint64_t clientSend, clientReceive, serverReceive;
    bool ignore;
    std::optional<BrutalChoice> want;
  };
  const Case cases[] = {
      {"server 50 below our 100", 100, 10, 50, false, BrutalChoice{false, 50}},
      {"server 200 above our 100", 100, 10, 200, false, BrutalChoice{false, 100}},
      {"server rate 0: ours", 100, 10, 0, false, BrutalChoice{false, 100}},
      {"we announce 0: the server asks for BBR", 100, 0, 50, false, BrutalChoice{true, 0}},
      {"nothing to send", 0, 100, 100, false, BrutalChoice{true, 0}},
      {"refused: no reply", 100, 0, 500, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto srv = StartServer([&](ServerOption& o) {
      o.ReceiveBPS = c.serverReceive;
      o.IgnoreClientBandwidth = c.ignore;
    });
    Dialer d{srv.addr};
    ClientOption o;
    o.Dial = d.Func();
    o.SendBPS = c.clientSend;
    o.ReceiveBPS = c.clientReceive;
    auto client = std::make_shared<Client>(o);
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto conn = co_await client->DialContext(Context(), echoTarget);
      CO_REQUIRE(conn, conn.error().Message());
      if (c.want) {
        // The negotiation may end after DialContext has returned, so its outcome is polled for.
        EXPECT_TRUE(co_await Eventually([&] { return client->lastBrutalChoice().has_value(); })) << c.what;
        EXPECT_EQ(client->lastBrutalChoice(), c.want) << c.what;
      } else {
        // The connection goes on with its controller; the request still works.
        auto data = Pattern(1000, 1);
        CO_REQUIRE(co_await (*conn)->Write(data), "write");
        std::vector<uint8_t> got(data.size());
        CO_REQUIRE(co_await ReadFull(**conn, got), "read");
        // A missing choice alone would also fit a client that never asked; the count shows that it
        // did ask once.
        EXPECT_EQ(client->negotiations(), 1u) << c.what;
        EXPECT_FALSE(client->lastBrutalChoice()) << c.what;
      }
      (void)client->Close();
    })) << c.what;
  }
}

TEST(ShadowQuicClient, Lifecycle) {
  auto srv = StartServer();
  Dialer d{srv.addr};
  ClientOption o;
  o.Dial = d.Func();
  auto client = std::make_shared<Client>(o);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // Closing a request's stream must leave the connection open for the next request.
    for (int i = 0; i < 3; i++) {
      auto conn = co_await client->DialContext(Context(), echoTarget);
      CO_REQUIRE(conn, conn.error().Message());
      (void)(*conn)->Close();
    }
    EXPECT_EQ(d.dialled.size(), 1u) << "one connection serves the requests";
    // The connection ended: the next request dials again.
    (void)d.dialled.back()->CloseWithError(0, "");
    // Waits until the connection has really ended; otherwise the next request might still be given
    // the old one.
    co_await d.dialled.back()->Done();
    auto again = co_await client->DialContext(Context(), echoTarget);
    CO_REQUIRE(again, again.error().Message());
    EXPECT_EQ(d.dialled.size(), 2u);
    (void)client->Close();
    auto after = co_await client->DialContext(Context(), echoTarget);
    EXPECT_FALSE(after);
    auto afterUDP = co_await client->ListenPacket(Context(), anyTarget);
    EXPECT_FALSE(afterUDP);
    EXPECT_EQ(d.dialled.size(), 2u) << "no dial after Close";
  }));
  // Calling an empty std::function would throw, so a client without a dial function has to answer
  // with an error instead.
  ClientOption none;
  auto noDial = std::make_shared<Client>(none);
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await noDial->DialContext(Context(), echoTarget);
    CO_REQUIRE(!r, "no dial function");
    EXPECT_EQ(r.error().Message(), "shadowquic: dial function is nil");
  }));
}

}  // namespace
}  // namespace engine::transport::shadowquic
