// The ShadowQUIC server inbound end to end with the ShadowQUIC outbound as its client: TCP
// and both UDP modes, every stream and datagram tagged with the proven user, the in-name and
// the inbound type; what New derives and refuses (the upstream first, listen items trimmed,
// a text without any item, earlier sockets closed when a later one fails); the upstream's
// server name; the "shadowquic" kind through the factory; and a stranger without the proof
// reaching the upstream site through the tunnel while our outbound refuses that site.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/shadowquic.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/listener/shadowquic/shadowquic.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::shadowquic {
namespace {

using namespace std::chrono_literals;
namespace outbound = adapter::outbound;
namespace pki = zup::interop::dialer;
namespace quic = component::quic;
namespace utls = component::tls::utls;

// The ASSERT macros of gtest expand to a plain return, which a coroutine cannot contain, so this
// records the failure and leaves with co_return. It ends only the coroutine it stands in. The
// message is evaluated only when the condition fails, which lets call sites pass r.error() there,
// and it may be a chain of << parts.
#define CO_REQUIRE(cond, msg)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

// A record that New accepts as it stands, for tests to alter one field at a time. Port 0 lets the
// system choose, so the real address has to be read back from the listener. The client's user
// alice is second in the list, so a server that just reported its first user would be caught as
// bob.
ShadowQuicServer Record(std::string upstream = "127.0.0.1:9") {
  ShadowQuicServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Users = std::vector<ShadowQuicUser>{{"bob", "other"}, {"alice", "pw"}};
  c.JLSUpstream.Addr = std::move(upstream);
  c.ZeroRTT = true;
  c.CongestionController = "bbr";
  return c;
}

using testing::Echoes;
using testing::StartEchoes;

// Builds the outbound from YAML, so the option names and their decoding are tested too. The extra
// text is spliced into the braces and must be empty or begin with a comma. Only the port of addr
// is used, as the host is fixed to 127.0.0.1.
Result<std::shared_ptr<outbound::ShadowQuic>> Client(const std::string& extra, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  auto v = common::structure::LoadYAML("{name: out, server: 127.0.0.1, port: " + hp->second +
                                       ", username: alice, password: pw, sni: site.test" + extra + "}");
  if (!v) return v.error();
  auto o = outbound::option::DecodeProxyOption<outbound::ShadowQuicOption>(*v);
  if (!o) return o.error();
  return outbound::NewShadowQuic(std::move(*o));
}

// The term i * 17 repeats every 256 bytes, so i >> 9 adds one for each further 512 bytes to make
// shifted or swapped blocks visible. With seed 5, byte 0 is 5, byte 1 is 22, byte 256 is 5 again,
// but byte 512 is 6.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 17 + seed + (i >> 9));
  return v;
}

// One listener serves four differently configured clients in turn. For each of them the bytes must
// come back unchanged from the echo servers, and the metadata the tunnel recorded must name the
// user, the inbound and its type.
TEST(ShadowQuicInbound, EndToEnd) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  // Declared outside the coroutine so that the listener outlives the first RunFor and serves the
  // clients of the later ones.
  std::shared_ptr<Listener> l;
  Echoes echoes;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    echoes = StartEchoes();
    auto rec = Record();
    // Both versions are enabled because one of the clients below offers v2 alone, while the others
    // keep their default of v1.
    rec.QUICVersions = {"v1", "v2"};
    auto r = New(inbound::ListenConfig(), rec, tunnel);
    CO_REQUIRE(r, r.error().Message());
    l = *r;
  }));
  const std::string addr = l->AddrList()[0];
  // In order: the defaults, UDP carried over streams, QUIC v2 with another congestion controller,
  // and early data with rates declared in both directions.
  const char* cases[] = {
      "",
      ", udp-over-stream: true",
      ", quic-versions: [v2], congestion-controller: cubic",
      ", zero-rtt: true, up: 100 Mbps, down: 100 Mbps",
  };
  for (const char* extra : cases) {
    SCOPED_TRACE(extra);
    auto out = Client(extra, addr);
    ASSERT_TRUE(out) << out.error().Message();
    auto adapter = *out;
    // Drops streams left from the previous client, so that the Receive below can only return one
    // that belongs to this case.
    while (tunnel->tcp.TryReceive()) {
    }
    ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
      // Two streams through the same adapter: 2000 bytes first, then 204800, which has to be split
      // over many packets and reassembled in order.
      for (int i = 0; i < 2; i++) {
        auto m = std::make_shared<constant::Metadata>();
        m->NetWork = constant::NetWork::TCP;
        m->DstIP = IP::V4(127, 0, 0, 1);
        m->DstPort = echoes.tcpPort;
        auto conn = co_await adapter->DialContext(Context(), m);
        CO_REQUIRE(conn, conn.error().Message());
        auto data = Pattern(i == 0 ? 2000 : 200 * 1024, 5);
        CO_REQUIRE(co_await (*conn)->Write(data), "write");
        std::vector<uint8_t> got(data.size());
        auto rr = co_await ReadFull(**conn, got);
        CO_REQUIRE(rr, rr.error().Message());
        EXPECT_EQ(got, data);
        (void)(*conn)->Close();
        // The echo has already come back, so the tunnel must have seen the stream. The timeout
        // turns a missing record into a failure instead of a hang.
        auto seen = co_await tunnel->tcp.Receive(WithTimeout(Context(), 20s).first);
        CO_REQUIRE(seen, "the tunnel got the stream");
        EXPECT_EQ(seen->metadata->InUser, "alice");
        // New was called without additions, so the in-name is the default one.
        EXPECT_EQ(seen->metadata->InName, "DEFAULT-SHADOWQUIC");
        EXPECT_EQ(seen->metadata->Type, constant::Type::SHADOWQUIC);
      }
      auto um = std::make_shared<constant::Metadata>();
      um->NetWork = constant::NetWork::UDP;
      um->DstIP = IP::V4(127, 0, 0, 1);
      um->DstPort = echoes.udpPort;
      auto pc = co_await adapter->ListenPacketContext(Context(), um);
      CO_REQUIRE(pc, pc.error().Message());
      const NetAddr dst("udp", AddrPort(IP::V4(127, 0, 0, 1), echoes.udpPort));
      // Both sizes stay below the 1400 bytes that the datagram frame size defaults to. The size
      // also seeds the pattern, so the answer to the first datagram cannot pass for the answer to
      // the second.
      for (size_t n : {size_t(20), size_t(1100)}) {
        auto d = Pattern(n, uint8_t(n));
        auto w = co_await (*pc)->WriteTo(d, dst);
        CO_REQUIRE(w, n << ": " << w.error().Message());
        // Larger than any UDP payload can be, so a datagram that came back too long would show up
        // rather than be cut to fit.
        std::vector<uint8_t> b(70000);
        (void)(*pc)->SetReadDeadline(SteadyClock::now() + 20s);
        auto r = co_await (*pc)->ReadFrom(b);
        CO_REQUIRE(r, n << ": " << r.error().Message());
        // Cutting the buffer to the received length makes the comparison check the size as well as
        // the bytes.
        b.resize(r->n);
        EXPECT_EQ(b, d) << n;
      }
      (void)(*pc)->Close();
      (void)adapter->Close();
    }));
    // The loop checks nothing when the queue is empty, so this flag demands at least one datagram.
    // Emptying the queue here also keeps these entries out of the next case.
    bool saw = false;
    while (auto p = tunnel->udp.TryReceive()) {
      EXPECT_EQ(p->metadata->InUser, "alice");
      EXPECT_EQ(p->metadata->Type, constant::Type::SHADOWQUIC);
      saw = true;
    }
    EXPECT_TRUE(saw) << "the tunnel got the datagrams";
  }
  tunnel->CloseSessions();
  EXPECT_TRUE(l->Close());
}

TEST(ShadowQuicInbound, WhatNewDerivesAndRefuses) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto r = New(inbound::ListenConfig(), Record(), tunnel);
    CO_REQUIRE(r, r.error().Message());
    const auto& o = (*r)->Option();
    // Settings() returns the record after New filled it in, not as it was passed: Record() leaves
    // these three fields at 0. The idle time is in milliseconds, so 30000 here becomes the 30 s in
    // the QUIC configuration below.
    EXPECT_EQ((*r)->Settings().MaxIdleTime, 30000);
    EXPECT_EQ((*r)->Settings().MaxDatagramFrameSize, 1400);
    EXPECT_EQ((*r)->Settings().CWND, 32);
    EXPECT_EQ(o.QUICConfig.conn.max_idle_timeout, 30s);
    EXPECT_EQ(o.QUICConfig.conn.max_incoming_streams, 4294967295ull);
    EXPECT_EQ(o.QUICConfig.conn.initial_stream_receive_window, 1572864u);
    EXPECT_EQ(o.QUICConfig.conn.max_connection_receive_window, 67108864u);
    // Record() names no QUIC versions and no ALPN. The empty lists become v1 alone and, further
    // down, h3.
    EXPECT_EQ(o.QUICConfig.conn.versions, std::vector<uint32_t>{quic::kVersion1});
    EXPECT_TRUE(o.QUICConfig.conn.early_data);
    // The size is required before indexing, as Users[1] would otherwise read past the end.
    CO_REQUIRE(o.JLS.Users.size() == 2u, o.JLS.Users.size());
    EXPECT_EQ(o.JLS.Users[1].Username, "alice");
    EXPECT_EQ(o.TLSConfig->next_protos, std::vector<std::string>{"h3"});
    (void)(*r)->Close();

    struct Refusal {
      const char* what;
      std::function<void(ShadowQuicServer&)> tweak;
      std::string err;  // empty: any error
    };
    // Each entry is applied to a fresh Record(), so the tweak is the only cause of the refusal. In
    // the last one the first address can be opened and the second cannot, because 256 is out of
    // range for an IPv4 octet.
    const Refusal refused[] = {
        {"no upstream, before anything", [](ShadowQuicServer& c) {
           // Two faults at once: the expected message names the upstream, which proves that it is
           // checked before the listen text is looked at. The blanks show that an address of
           // spaces counts as missing.
           c.JLSUpstream.Addr = "  ";
           c.Listen = "not an address";
         }, "shadowquic: jls-upstream.addr is required"},
        {"no usable listen item", [](ShadowQuicServer& c) { c.Listen = " , ,"; }, "shadowquic: no listen address"},
        {"a bad QUIC version", [](ShadowQuicServer& c) { c.QUICVersions = {"v3"}; },
         "unsupported QUIC version \"v3\" (supported: v1, v2)"},
        {"a listen item that does not open", [](ShadowQuicServer& c) { c.Listen = "127.0.0.1:0, 256.0.0.1:1"; }, ""},
    };
    for (const auto& c : refused) {
      auto rec = Record();
      c.tweak(rec);
      auto f = New(inbound::ListenConfig(), rec, tunnel);
      CO_REQUIRE(!f, c.what);
      if (!c.err.empty()) {
        EXPECT_EQ(f.error().Message(), c.err) << c.what;
      }
    }

    // Items are trimmed and empty ones skipped.
    auto two = Record();
    two.Listen = " 127.0.0.1:0 ,, [::1]:0 ";
    auto t = New(inbound::ListenConfig(), two, tunnel);
    CO_REQUIRE(t, t.error().Message());
    EXPECT_EQ((*t)->AddrList().size(), 2u);
    (void)(*t)->Close();

    // A later item that fails closes the sockets opened before it.
    const uint16_t port = pki::FreePort();
    // Keeps a second port occupied for the whole check, so that the later listen item is certain
    // to collide with it.
    auto holder = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), pki::FreePort()));
    CO_REQUIRE(holder, holder.error().Message());
    auto clash = Record();
    clash.Listen = "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string((*holder)->LocalAddr().Port());
    EXPECT_FALSE(New(inbound::ListenConfig(), clash, tunnel));
    // Binding the first port again can succeed only if New released it on its way out. A socket
    // left open there would still hold the address.
    auto again = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), port));
    EXPECT_TRUE(again) << "the first socket was closed";
    if (again) (void)(*again)->Close();
    (void)(*holder)->Close();
  }));
}

TEST(ShadowQuicInbound, DefaultJLSServerName) {
  // The literals give an empty name because TLS does not allow an IP address as SNI. The
  // unbracketed IPv6 text is the tricky one: split at its last colon it would look like the host
  // "2001:db8:" with port 1.
  const std::pair<const char*, const char*> cases[] = {
      {"site.example:443", "site.example"},
      {"site.example", "site.example"},
      {"192.0.2.1:443", ""},
      {"[2001:db8::1]:443", ""},
      {"2001:db8::1", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(defaultJLSServerName(in), want) << in;
}

TEST(ShadowQuicKind, EntriesThroughTheFactory) {
  // Registers the kind in a table shared by the whole process, which is why the test takes it out
  // again at its end.
  Install();
  auto parse = [](const std::string& yaml) {
    auto v = common::structure::LoadYAML(yaml);
    EXPECT_TRUE(v) << yaml;
    return manager::ParseListener(v->AsMap());
  };
  const uint16_t p1 = pki::FreePort();
  // The closing brace is left off on purpose: the cases below either close the text at once or
  // append a users list first.
  const std::string entry = "{type: shadowquic, name: sq, listen: 127.0.0.1, port: " + std::to_string(p1) +
                            ", jls-upstream: {addr: '127.0.0.1:9'}";
  auto plain = parse(entry + "}");
  ASSERT_TRUE(plain) << plain.error().Message();
  auto option = std::dynamic_pointer_cast<const ShadowQuicOption>((*plain)->Config());
  ASSERT_TRUE(option);
  // These defaults come from the kind's own parsing. The bare struct starts with no ALPN, ZeroRTT
  // false and an empty congestion controller, so an option built by hand does not have them.
  EXPECT_EQ(option->ALPN, std::vector<std::string>{"h3"});
  EXPECT_TRUE(option->ZeroRTT);
  EXPECT_EQ(option->CongestionController, "bbr");
  EXPECT_EQ(option->MaxIdleTime, 30000);
  EXPECT_EQ(option->MaxDatagramFrameSize, 1400);
  // An omitted list stays unset, which keeps it apart from a list that is present but empty.
  EXPECT_FALSE(option->Users);
  EXPECT_FALSE(parse("{type: shadowquic, name: sq, listen: 127.0.0.1, port: 1}")) << "jls-upstream is required";

  const std::string ab = entry + ", users: [{username: a, password: x}, {username: b, password: y}]}";
  const std::string ba = entry + ", users: [{username: b, password: y}, {username: a, password: x}]}";
  // All three name the same port and still succeed, because parsing opens no socket. That happens
  // only in Listen.
  auto first = parse(ab), same = parse(ab), swapped = parse(ba);
  ASSERT_TRUE(first && same && swapped);
  // Separate objects parsed from the same text must compare equal, so Equal goes by content and
  // not by identity.
  EXPECT_TRUE((*first)->Config()->Equal(*(*same)->Config()));
  EXPECT_FALSE((*first)->Config()->Equal(*(*swapped)->Config())) << "the order of users counts";

  // Config() hands out a const object, so the option is copied to get one that this test owns and
  // can pass on.
  auto ownOption = std::make_shared<ShadowQuicOption>(*std::dynamic_pointer_cast<const ShadowQuicOption>((*first)->Config()));
  auto base = kinds::NewBase(ownOption->BaseOpt, ownOption);
  ASSERT_TRUE(base);
  const ShadowQuicServer built = BuildShadowQuicServer(*ownOption, **base);
  EXPECT_TRUE(built.Enable);
  // The base joined the separate listen and port keys of the entry into one address text.
  EXPECT_EQ(built.Listen, "127.0.0.1:" + std::to_string(p1));
  ASSERT_TRUE(built.Users);
  EXPECT_EQ((*built.Users)[1].Username, "b");
  EXPECT_EQ(built.JLSUpstream.Addr, "127.0.0.1:9");
  const std::string json = built.String();
  // The closing brace right after addr matters: the unset sni, proxy and rate limit must be left
  // out of the text, not written as empty values.
  EXPECT_NE(json.find("\"jls-upstream\":{\"addr\":\"127.0.0.1:9\"}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"mux-option\""), std::string::npos) << json;

  auto tunnel = std::make_shared<testing::FakeTunnel>();
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto r = (*plain)->Listen(tunnel);
    CO_REQUIRE(r, r.error().Message());
    EXPECT_EQ((*plain)->Address(), "127.0.0.1:" + std::to_string(p1));
    EXPECT_TRUE((*plain)->Close());
  }));
  // Undoes Install(), so that later tests in the same process do not find this kind registered.
  kinds::SetKindConstructor("shadowquic", nullptr);
}

// A QUIC site of our own as the upstream: it answers each stream with "site:" and what came.
const pki::TestCert& SiteCA() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are destroyed at exit.
  static const auto* c = new pki::TestCert(pki::MakeCA("site CA"));
  return *c;
}
// Lives as long as the program: the server configuration holds it by reference.
const pki::TestCert& SiteLeaf() {
  // The DNS name has to match the site.test that both the plain client and Client() ask for, or
  // verification would fail for the wrong reason.
  static const auto* c = new pki::TestCert(pki::MakeCert({.common_name = "site.test", .dns = {"site.test"}}, &SiteCA()));
  return *c;
}

struct Site {
  UDPConnPtr sock;
  quic::ListenerPtr listener;
};

// Starts one coroutine that accepts connections, one for each connection that accepts streams, and
// one for each stream that answers. Each loop ends when its accept call fails, so closing the
// listener stops the outermost one.
Site StartSite() {
  Site s;
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  s.sock = *u;
  quic::ListenerConfig lc;
  lc.conn.handshake_idle_timeout = 30s;
  auto l = quic::ListenEarly(s.sock, utls::testing::ServerConfigFor(SiteLeaf(), {"h3"}), lc);
  EXPECT_TRUE(l);
  s.listener = *l;
  // The handles are passed as parameters and not captured. The lambda object is gone once the
  // Spawn statement ends, while the coroutine goes on running: parameters live in its frame, but
  // captures would dangle.
  Spawn([](quic::ListenerPtr l) -> awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept(Context());
      if (!c) co_return;
      Spawn([](quic::ConnectionPtr c) -> awaitable<void> {
        for (;;) {
          auto st = co_await c->AcceptStream(Context());
          if (!st) co_return;
          Spawn([](quic::StreamPtr st) -> awaitable<void> {
            std::vector<uint8_t> b(1024);
            // A single read is enough for the short request of the test. Whatever arrives first,
            // up to 1024 bytes, is what gets echoed.
            auto r = co_await st->Read(b);
            if (!r) co_return;
            std::string out = "site:" + std::string(b.begin(), b.begin() + *r);
            (void)co_await st->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
            (void)st->CloseWrite();
          }(*st));
        }
      }(*c));
    }
  }(s.listener));
  return s;
}

// Covers both sides of the disguise: a client without the proof gets the real site through our
// address, and our own client, sent to the real site, must notice that it is not our server.
TEST(ShadowQuicInbound, StrangersReachTheUpstream) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  inner::New(tunnel);
  Site site;
  std::shared_ptr<Listener> l;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // The site has to start first, since its port is chosen on binding and goes into the record as
    // the upstream.
    site = StartSite();
    auto r = New(inbound::ListenConfig(), Record(site.sock->LocalAddr().String()), tunnel);
    CO_REQUIRE(r, r.error().Message());
    l = *r;
  }));
  // The clients below dial the listener's own address and never the site's, so any answer from the
  // site must have been forwarded.
  const NetAddr ours("udp", l->Servers()[0]->Addr().AddrPortValue());
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // A plain client, as a browser: the handshake and the page are the site's.
    for (int i = 0; i < 2; i++) {
      // A new socket each time means a new source port, so the second client counts as a flow of
      // its own.
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      CO_REQUIRE(u, u.error().Message());
      auto tls = std::make_shared<utls::Config>();
      tls->server_name = "site.test";
      tls->root_cas = std::make_shared<utls::CertPool>();
      // This pool holds the site's CA alone, so a completed handshake proves that the certificate
      // came from the site and not from our server.
      tls->root_cas->AddCert(SiteCA().cert);
      tls->next_protos = {"h3"};
      quic::Config cfg;
      cfg.handshake_idle_timeout = 30s;
      auto c = co_await quic::Dial(Context(), *u, ours, tls, cfg, std::nullopt, true);
      // The counters in the message show how far a failed attempt got: recognised as a stranger,
      // given a forwarding flow, or handed to the tunnel.
      CO_REQUIRE(c, "a stranger gets the site's handshake: " << c.error().Message() << " diverted "
                        << l->Servers()[0]->ListenerStats().diverted << " flows "
                        << l->Servers()[0]->Forwarder()->flowsStarted() << " tunnel udp " << tunnel->udp.Size());
      auto st = co_await (*c)->OpenStreamSync(Context());
      CO_REQUIRE(st, st.error().Message());
      const std::string hello = "GET /";
      CO_REQUIRE(co_await (*st)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())), "write");
      (void)(*st)->CloseWrite();
      std::vector<uint8_t> b(64);
      (void)(*st)->SetReadDeadline(SteadyClock::now() + 20s);
      // Exactly ten bytes are expected: five of "site:" and five of "GET /".
      auto r = co_await ReadFull(**st, std::span(b.data(), 10));
      CO_REQUIRE(r, r.error().Message());
      EXPECT_EQ(std::string(b.begin(), b.begin() + 10), "site:GET /");
      (void)(*c)->CloseWithError(0, "");
    }
    // One flow and one diversion for each of the two clients. More would mean that the packets of
    // one connection were split over several flows.
    EXPECT_EQ(l->Servers()[0]->Forwarder()->flowsStarted(), 2u);
    EXPECT_EQ(l->Servers()[0]->ListenerStats().diverted, 2u);
    EXPECT_TRUE(tunnel->tcp.Size() == 0) << "no stream of a stranger reaches the engine";

    // Our outbound at the site itself: the certificate verifies, the proof does not.
    auto pem = SiteCA().cert_pem;
    // Client() has no option for a CA, so the certificate goes into the store shared by the
    // process. It must be reset afterwards, both for the next step and for other tests.
    CO_REQUIRE(component::ca::AddCertificate(pem), "add the site's CA");
    // Dials the site directly, past our listener. With the CA known and the name matching, only
    // the missing proof is left to fail.
    auto out = Client("", site.sock->LocalAddr().String());
    CO_REQUIRE(out, out.error().Message());
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    // The port does not matter, as the dial is expected to fail before any target is contacted.
    m->DstPort = 7;
    auto conn = co_await (*out)->DialContext(Context(), m);
    CO_REQUIRE(!conn, "the site is not ours");
    EXPECT_NE(conn.error().Message().find("tls: jls authentication failed"), std::string::npos) << conn.error().Message();
    component::ca::ResetCertificate();
    // With the CA removed the certificate itself is refused. The error must then not mention the
    // JLS proof, so the two causes stay distinguishable.
    auto unverified = Client("", site.sock->LocalAddr().String());
    CO_REQUIRE(unverified, unverified.error().Message());
    auto conn2 = co_await (*unverified)->DialContext(Context(), m);
    CO_REQUIRE(!conn2, "a site that does not verify");
    EXPECT_EQ(conn2.error().Message().find("jls authentication failed"), std::string::npos) << conn2.error().Message();
  }));
  tunnel->CloseSessions();
  (void)l->Close();
  (void)site.listener->Close();
}

}  // namespace
}  // namespace engine::listener::shadowquic

namespace engine::listener::shadowquic {
namespace {

// What the outbound makes of its options (the inbound's tests are its peer).
TEST(ShadowQuicOutbound, WhatNewDerives) {
  namespace outbound = adapter::outbound;
  // The extra text is appended to a minimal valid entry and so starts with a comma when not empty.
  // The check may be null only where an error is expected, since it is called for each option that
  // was made.
  struct Case {
    const char* what;
    std::string extra;
    std::string err;  // empty: made
    std::function<void(const outbound::ShadowQuic&)> check;
  };
  const Case cases[] = {
      {"defaults", "", "",
       [](const outbound::ShadowQuic& a) {
         EXPECT_EQ(a.TLSConfig()->server_name, "192.0.2.1") << "no sni: the server text, an IP literal too";
         EXPECT_EQ(a.TLSConfig()->next_protos, std::vector<std::string>{"h3"});
         EXPECT_EQ(a.TLSConfig()->min_version, utls::VersionTLS13);
         // Without zero-rtt no sessions are kept, so there is nothing to resume and early data
         // stays off as well.
         EXPECT_FALSE(a.TLSConfig()->client_session_cache);
         EXPECT_EQ(a.QuicConfig().versions, std::vector<uint32_t>{quic::kVersion1});
         EXPECT_EQ(a.QuicConfig().max_datagram_frame_size, 1400u);
         EXPECT_EQ(a.QuicConfig().max_incoming_streams, 1024u);
         // The initial windows are a tenth of the maximum ones: 15728640 / 10 is 1572864, and
         // 67108864 / 10 is 6710886 after dropping the fraction.
         EXPECT_EQ(a.QuicConfig().initial_stream_receive_window, 1572864u);
         EXPECT_EQ(a.QuicConfig().max_stream_receive_window, 15728640u);
         EXPECT_EQ(a.QuicConfig().initial_connection_receive_window, 6710886u);
         EXPECT_EQ(a.QuicConfig().max_connection_receive_window, 67108864u);
         EXPECT_EQ(a.QuicConfig().keep_alive_period.count(), 0);
         EXPECT_FALSE(a.QuicConfig().early_data);
         EXPECT_TRUE(a.QuicConfig().seal_client_hello) << "the JLS proof";
         EXPECT_EQ(a.ClientSettings().CWND, 32);
         EXPECT_EQ(a.ClientSettings().SendBPS, 0u) << "no up, no down: no Brutal negotiation";
         EXPECT_EQ(a.ClientSettings().ReceiveBPS, 0u);
         EXPECT_TRUE(a.SupportUDP());
       }},
      {"versions in order, repeats dropped", ", quic-versions: [v2, '1', RFC9000]", "",
       [](const outbound::ShadowQuic& a) {
         // Both '1' and RFC9000 stand for v1, so three entries shrink to two. v2 stays in front
         // because the order given is kept.
         EXPECT_EQ(a.QuicConfig().versions, (std::vector<uint32_t>{quic::kVersion2, quic::kVersion1}));
       }},
      {"not a QUIC version", ", quic-versions: [h3]", "unsupported QUIC version \"h3\" (supported: v1, v2)", nullptr},
      {"keep-alive -1: none", ", keep-alive-interval: -1", "",
       [](const outbound::ShadowQuic& a) { EXPECT_EQ(a.QuicConfig().keep_alive_period.count(), 0); }},
      {"keep-alive 15 s", ", keep-alive-interval: 15000", "",
       [](const outbound::ShadowQuic& a) { EXPECT_EQ(a.QuicConfig().keep_alive_period, 15s); }},
      {"zero-rtt: one session and early dials", ", zero-rtt: true, sni: site.test, alpn: [h3, x]", "",
       [](const outbound::ShadowQuic& a) {
         // Early data needs a ticket from an earlier session, so the cache and the early_data flag
         // have to be switched on together.
         EXPECT_TRUE(a.TLSConfig()->client_session_cache);
         EXPECT_TRUE(a.QuicConfig().early_data);
         EXPECT_EQ(a.TLSConfig()->server_name, "site.test");
         EXPECT_EQ(a.TLSConfig()->next_protos, (std::vector<std::string>{"h3", "x"}));
       }},
      {"rates and windows", ", up: 10 Mbps, down: 20 Mbps, cwnd: 7, recv-window-conn: 1000, recv-window: 2000", "",
       [](const outbound::ShadowQuic& a) {
         // Rates are given in bits and kept in bytes per second: 10 Mbps is 10000000 / 8 =
         // 1250000. The client's up is what it sends, and its down is what it receives.
         EXPECT_EQ(a.ClientSettings().SendBPS, 1250000u);
         EXPECT_EQ(a.ClientSettings().ReceiveBPS, 2500000u);
         EXPECT_EQ(a.ClientSettings().CWND, 7);
         // Mind the names: recv-window-conn sets the window of a stream, while recv-window sets
         // that of the whole connection. Swapping them would still compile, and the distinct
         // values 1000 and 2000 are there to catch it.
         EXPECT_EQ(a.QuicConfig().max_stream_receive_window, 1000u);
         EXPECT_EQ(a.QuicConfig().initial_connection_receive_window, 2000u);
       }},
  };
  for (const auto& c : cases) {
    auto v = common::structure::LoadYAML("{name: out, server: 192.0.2.1, port: 443, username: u, password: p" +
                                         c.extra + "}");
    ASSERT_TRUE(v) << c.what;
    auto o = outbound::option::DecodeProxyOption<outbound::ShadowQuicOption>(*v);
    // Decoding must succeed even for the entry with a bad version, because that value is refused
    // later, by NewShadowQuic.
    ASSERT_TRUE(o) << c.what << ": " << o.error().Message();
    auto a = outbound::NewShadowQuic(std::move(*o));
    if (!c.err.empty()) {
      ASSERT_FALSE(a) << c.what;
      EXPECT_EQ(a.error().Message(), c.err) << c.what;
      continue;
    }
    ASSERT_TRUE(a) << c.what << ": " << a.error().Message();
    c.check(**a);
  }
  // Here the decoder itself refuses, so an entry without a server never gets as far as
  // NewShadowQuic.
  auto missing = common::structure::LoadYAML("{name: out, port: 443}");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(outbound::option::DecodeProxyOption<outbound::ShadowQuicOption>(*missing)) << "server is required";
}

}  // namespace
}  // namespace engine::listener::shadowquic
