/*
 * Exercises the VMess adapter against a server half that runs in the same process. Adapters are
 * built from YAML snippets through the option decoder, so a case covers parsing, validation and
 * dialling together. The tests that dial run a coroutine under a time limit: it opens a loopback
 * listener, spawns a server coroutine that accepts one connection, looks at the request and echoes
 * the payload, then drives the adapter as the client. Both sides have to use the same user id,
 * alterId and carrier settings, or the handshake fails and no answer comes back.
 */
#include "core/engine/adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/loopback_test.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/transport/mkcp/mkcp.h"
#include "core/engine/transport/packetaddr/packetaddr.h"
#include "core/engine/transport/vmessproto/testserver.h"
#include "core/engine/transport/xudp/xudp.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace vts = transport::vmessproto::testserver;
namespace xudp = transport::xudp;

// The adapter gets this id as YAML text and the test server gets it through UUIDMap, so both
// halves stay matched when it changes.
constexpr std::string_view kVmessTestUser = "0b7e3a5c-1d2f-4e6a-8b9c-0d1e2f3a4b5c";

// Puts the body inside a YAML flow mapping that already holds name and server, so the body is a
// comma-separated list of further keys. Parse, decode and constructor errors come back through the
// same Result, which lets a test compare the message whichever step refused the settings.
Result<std::shared_ptr<Vmess>> VmessFromYAML(const std::string& body) {
  auto v = common::structure::LoadYAML("{name: vm, server: 127.0.0.1, " + body + "}");
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<VmessOption>(*v);
  if (!o) return o.error();
  return NewVmess(std::move(*o));
}

// Unix time in seconds from the wall clock, handed to the server half on accept. The VMess
// handshake depends on time, so the server has to work from the same clock as the client.
int64_t VmessTestNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The limit bounds the whole coroutine and callers expect true, so a lost answer ends as a failed
// test and not as a hang.
bool VmessTestRun(Duration limit, std::function<awaitable<void>()> fn) { return RunFor(limit, std::move(fn)); }

TEST(Vmess, Construction) {
  // Valid settings without a cipher, so a row adds its own cipher and whatever it wants refused.
  // The row for the empty uuid can't use this and spells out its settings.
  const std::string base = "port: 443, uuid: " + std::string(kVmessTestUser) + ", alterId: 0, ";
  struct Case {
    std::string yaml;
    std::string err;  // empty: built
  };
  // The first two rows show that cipher names match in any letter case. The row with 5000000000 is
  // above the 32-bit maximum of 4294967295 and still has to build. Restls appears twice because
  // two rules can refuse it: over kcp with TLS on the transport is wrong, and over the default
  // transport without TLS the missing TLS is.
  const Case cases[] = {
      {base + "cipher: AUTO", ""},
      {base + "cipher: Chacha20-Poly1305", ""},
      {base + "cipher: rc4", "vmess: unsupported security type: rc4"},
      {"port: 443, uuid: '', alterId: 0, cipher: auto", "vmess: uuid is empty"},
      {base + "cipher: auto, network: kcp, tls: true, restls-opts: {password: p, version-hint: tls13}",
       "Restls only supports TCP transports"},
      {base + "cipher: auto, network: mkcp, tls: true, jls-opts: {username: u, password: p}",
       "JLS only supports TCP transports"},
      {base + "cipher: auto, network: kcp", ""},
      {base + "cipher: auto, network: mkcp, tls: true, mkcp-opts: {seed: s, header: dtls}", ""},
      {base + "cipher: auto, network: mekya, tls: true", ""},
      {base + "cipher: auto, network: mekya, mekya-opts: {max-request-size: 5000000000}", ""},
      {base + "cipher: auto, network: mekya, mekya-opts: {url: 'http://x/'}", "mekya: unsupported url scheme \"http\""},
      {base + "cipher: auto, network: mekya, mekya-opts: {packet-writing-buffer: -1}",
       "mekya: packet-writing-buffer -1 is negative"},
      {base + "cipher: auto, restls-opts: {password: p, version-hint: tls13}", "Restls requires TLS"},
      {base + "cipher: auto, tlsmirror-opts: {primary-key: k}", "TLSMirror requires TLS"},
      {base + "cipher: auto, tls: true, jls-opts: {username: u, password: p}, reality-opts: {public-key: "
              "SL1Pg0v4RlxrVEFhkkJaIEH1o-b-0bTkj-ZkC0Ri3mI}",
       "security modes are mutually exclusive: JLS, REALITY"},
  };
  for (const auto& c : cases) {
    auto a = VmessFromYAML(c.yaml);
    if (c.err.empty()) {
      // The message is read just for a failed build, because a Result that holds an adapter has no
      // error to read.
      EXPECT_TRUE(a) << c.yaml << ": " << (a ? "" : a.error().Message());
    } else {
      EXPECT_FALSE(a) << c.yaml;
      if (!a) {
        // The whole text is compared, so rewording an error in the adapter or in a layer below it
        // breaks the matching row.
        EXPECT_EQ(a.error().Message(), c.err) << c.yaml;
      }
    }
  }
}

// packet-encoding sets one of the two switches; xudp wins over packet-addr; other spellings
// change nothing.
TEST(Vmess, PacketEncodingRule) {
  const std::string base = "port: 443, uuid: " + std::string(kVmessTestUser) + ", alterId: 0, cipher: auto, udp: true";
  struct Case {
    std::string extra;
    bool xudp, packetAddr;
  };
  // Spelling counts here, unlike for ciphers: "packetaddr" and "packet" turn the switch on, while
  // "PacketAddr" leaves both off. With "packetaddr" and xudp both given, XUDP ends true and
  // PacketAddr is cleared to false, so both are never on in the expected results.
  const Case cases[] = {
      {"", false, false},
      {", packet-encoding: xudp", true, false},
      {", packet-encoding: packetaddr", false, true},
      {", packet-encoding: packet", false, true},
      {", packet-encoding: PacketAddr", false, false},
      {", packet-encoding: packetaddr, xudp: true", true, false},
      {", packet-addr: true, xudp: true", true, false},
      {", packet-addr: true", false, true},
  };
  for (const auto& c : cases) {
    auto a = VmessFromYAML(base + c.extra);
    // ASSERT leaves the test here, because the next lines dereference the adapter.
    ASSERT_TRUE(a) << c.extra;
    EXPECT_EQ((*a)->Option().XUDP, c.xudp) << c.extra;
    EXPECT_EQ((*a)->Option().PacketAddr, c.packetAddr) << c.extra;
  }
  // The TLS mirror's settings and its enrolment dialer reach the TLS layer.
  auto mirror = VmessFromYAML(base + ", tls: true, tlsmirror-opts: {primary-key: k}");
  ASSERT_TRUE(mirror) << mirror.error().Message();
  // The argument selects the HTTP/2 variant: with true, as checked below, the protocols offered
  // are exactly "h2".
  auto tls = (*mirror)->TLSSettings(false);
  EXPECT_TRUE(tls.TLSMirror && tls.TLSMirrorDialer);
  EXPECT_EQ((*mirror)->TLSSettings(true).NextProtos, std::optional<std::vector<std::string>>(std::vector<std::string>{"h2"}));
  // An empty h2-opts.host gets the placeholder.
  auto h2 = VmessFromYAML(base + ", network: h2, tls: true");
  ASSERT_TRUE(h2);
  // No h2-opts were given, so the single host in the list was filled in while the adapter was
  // built.
  EXPECT_EQ((*h2)->Option().HTTP2Opts.Host, std::vector<std::string>{std::string(kH2PlaceholderHost)});
}

// The adapter against the test server half on a loopback listener. A TCP stream names the host, not the IP, when the metadata has both; the answer arrives.
TEST(Vmess, StreamNamesHost) {
  // The captures by reference are fine in this outer coroutine because the run call waits for it
  // within the same statement.
  EXPECT_TRUE(VmessTestRun(20s, [&]() -> awaitable<void> {
    auto s = loopback_test::Listen();
    if (!s.l) co_return;
    auto a = VmessFromYAML("port: " + std::to_string(s.port) + ", uuid: " + std::string(kVmessTestUser) +
                           ", alterId: 4, cipher: aes-128-gcm");
    // EXPECT followed by co_return stands in for ASSERT, which expands to a plain return and does
    // not compile inside a coroutine.
    EXPECT_TRUE(a);
    if (!a) co_return;
    // The listener is a parameter and not a capture. Parameters are copied into the coroutine
    // frame, while captures live in the lambda temporary, which is gone once this statement ends
    // and the coroutine is still suspended.
    Spawn([](std::shared_ptr<TCPListener> l) -> awaitable<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // The 4 has to equal the alterId in the YAML above.
      auto sc = co_await vts::Accept(*c, common::utils::UUIDMap(kVmessTestUser), 4, VmessTestNow());
      EXPECT_TRUE(sc);
      if (!sc) co_return;
      EXPECT_EQ((*sc)->request().dest.String(), "example.org:8080");
      std::vector<uint8_t> buf(16);
      auto n = co_await (*sc)->Read(buf);
      EXPECT_TRUE(n);
      // Sends back just the n bytes that were read, not the whole 16-byte buffer, so the client
      // gets its own payload.
      if (n) (void)co_await (*sc)->Write(std::span(buf.data(), *n));
    }(s.l));
    auto c = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
    co_await loopback_test::PingStream(std::move(c));
    (void)s.l->Close();
  }));
}

// "kcp" to an mKCP listener with the test server behind it; a tti the mKCP dial refuses fails
// the dial with its reason.
TEST(Vmess, MKCPCarrier) {
  EXPECT_TRUE(VmessTestRun(20s, [&]() -> awaitable<void> {
    // Port 0 lets the system pick a free port, which is read back below for the client's settings.
    auto pc = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    // Header and seed must equal the mkcp-opts in the client's YAML, or the two ends cannot read
    // each other's packets.
    transport::mkcp::Config kc;
    kc.Header = "srtp";
    kc.Seed = "adapter seed";
    auto l = transport::mkcp::Listener::Listen(Context(), *pc, kc);
    EXPECT_TRUE(l);
    if (!l) co_return;
    Spawn([](transport::mkcp::ListenerPtr l) -> awaitable<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto sc = co_await vts::Accept(*c, common::utils::UUIDMap(kVmessTestUser), 0, VmessTestNow());
      EXPECT_TRUE(sc);
      if (!sc) co_return;
      EXPECT_EQ((*sc)->request().dest.String(), "example.org:8080");
      std::vector<uint8_t> buf(16);
      auto n = co_await (*sc)->Read(buf);
      EXPECT_TRUE(n);
      if (n) (void)co_await (*sc)->Write(std::span(buf.data(), *n));
    }(*l));
    const std::string port = std::to_string((*pc)->LocalAddr().Port());
    auto a = VmessFromYAML("port: " + port + ", uuid: " + std::string(kVmessTestUser) +
                           ", alterId: 0, cipher: aes-128-gcm, network: kcp, mkcp-opts: {header: srtp, seed: adapter seed}");
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto c = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
    co_await loopback_test::PingStream(std::move(c));

    // The adapter builds with tti 1001, since this value is checked when the carrier is dialled
    // and not by the constructor. That is why the build is expected to succeed and the dial to
    // fail.
    auto slow = VmessFromYAML("port: " + port + ", uuid: " + std::string(kVmessTestUser) +
                              ", alterId: 0, cipher: auto, network: mkcp, mkcp-opts: {tti: 1001}");
    EXPECT_TRUE(slow);
    if (!slow) co_return;
    auto refused = co_await (*slow)->DialContext(Context(), loopback_test::Target(false, "example.org", IP(), 80));
    EXPECT_FALSE(refused);
    if (!refused) {
      // The adapter puts the server address in front of the carrier's own reason, and both parts
      // are checked.
      EXPECT_EQ(refused.error().Message(), "127.0.0.1:" + port + " connect error: mkcp: tti 1001 is above 1000");
    }
    (*l)->Close();
  }));
}

// The three UDP encodings through the adapter: the UDP command to the flow's address, XUDP
// with the source's global id (zero without a source port), and packet-address to the
// marker with each datagram's address inside.
TEST(Vmess, UDPEncodings) {
  struct Case {
    std::string extra;
    bool withSourcePort;
  };
  // Plain UDP, XUDP with and without a source port, and packet-address. A fresh listener and
  // adapter are made for each row, so no session state passes from one to the next.
  const Case cases[] = {{"", true}, {", xudp: true", true}, {", xudp: true", false}, {", packet-encoding: packetaddr", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + (c.withSourcePort ? "" : " no source port"));
    EXPECT_TRUE(VmessTestRun(20s, [&]() -> awaitable<void> {
      auto s = loopback_test::Listen();
      if (!s.l) co_return;
      auto a = VmessFromYAML("port: " + std::to_string(s.port) + ", uuid: " + std::string(kVmessTestUser) +
                             ", alterId: 0, cipher: chacha20-poly1305, udp: true" + c.extra);
      EXPECT_TRUE(a);
      if (!a) co_return;
      auto m = loopback_test::Target(true, "", IP::V4(192, 0, 2, 53), 53);
      m->SrcIP = IP::V4(10, 0, 0, 2);
      // Port 0 makes the source incomplete, which leads to the zero global id expected below.
      m->SrcPort = c.withSourcePort ? 40000 : 0;
      xudp::GlobalID wantGid{};
      if (m->SourceValid()) wantGid = common::utils::GlobalID(m->SourceAddress());
      // 1 is XUDP, 2 is packet-address and 0 is plain UDP. It is read from the built adapter's
      // options, so it follows the encoding in force and not the YAML text.
      const int mode = (*a)->Option().XUDP ? 1 : (*a)->Option().PacketAddr ? 2 : 0;
      Spawn([](std::shared_ptr<TCPListener> l, int mode, xudp::GlobalID wantGid) -> awaitable<void> {
        auto c = co_await l->Accept();
        if (!c) co_return;
        auto sc = co_await vts::Accept(*c, common::utils::UUIDMap(kVmessTestUser), 0, VmessTestNow());
        EXPECT_TRUE(sc);
        if (!sc) co_return;
        const auto& req = (*sc)->request();
        const NetAddr flow("udp", AddrPort(IP::V4(192, 0, 2, 53), 53));
        // XUDP travels under the mux command, so the destination is checked in the frame and not
        // in the request header.
        if (mode == 1) {
          EXPECT_EQ(req.keys.command, transport::vmessproto::Command::kMux);
          auto f = co_await xudp::ReadFrame(**sc);
          EXPECT_TRUE(f);
          if (!f) co_return;
          EXPECT_EQ(f->addr.String(), flow.String());
          EXPECT_TRUE(f->gid && *f->gid == wantGid);
          // The answer carries the same data and names the flow as its address, which is what the
          // client reports as the sender.
          auto answer = xudp::EncodeFrame({0, xudp::kStatusKeep, xudp::kOptionData, flow, {}, f->data});
          (void)co_await (*sc)->Write(*answer);
        } else {
          EXPECT_EQ(req.keys.command, transport::vmessproto::Command::kUDP);
          EXPECT_EQ(req.dest.String(), mode == 2 ? "sp.packet-addr.v2fly.arpa:443" : flow.String());
          // Reads by chunk because a chunk holds one datagram; a plain stream read could split it
          // or stop at the buffer size.
          auto chunk = co_await (*sc)->ReadChunk();
          EXPECT_TRUE(chunk);
          if (!chunk) co_return;
          if (mode == 2) {
            auto addr = transport::packetaddr::ParseAddress(*chunk);
            EXPECT_TRUE(addr && addr->first.String() == flow.String());
          }
          // Echoes the chunk whole. In mode 2 that includes the leading address, so the client can
          // decode the reply's sender from it.
          std::vector<uint8_t> echo(chunk->begin(), chunk->end());
          (void)co_await (*sc)->Write(echo);
        }
        // Waits for more input so that the connection isn't dropped by this coroutine ending
        // before the client has taken the answer.
        std::vector<uint8_t> rest(8);
        (void)co_await (*sc)->Read(rest);
      }(s.l, mode, wantGid));
      auto pc = co_await (*a)->ListenPacketContext(Context(), m);
      co_await loopback_test::PingFlow(std::move(pc));
      (void)s.l->Close();
    }));
  }
}

// Answers every name with one loopback address.
class VmessTestResolver final : public component::resolver::Resolver {
 public:
  void ClearCache() override {}
  awaitable<Result<component::resolver::Msg>> ExchangeContext(Context, component::resolver::Msg) override {
    // The test needs address lookups and no raw DNS exchange, so one that happened anyway would
    // surface as an error.
    co_return NewError("no exchange");
  }
  bool Invalid() const override { return true; }
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string) override { co_return std::vector<IP>{IP::V4(127, 0, 0, 9)}; }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string) override {
    co_return std::vector<IP>{IP::V4(127, 0, 0, 9)};
  }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string) override { co_return std::vector<IP>{}; }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return NewError("none"); }
};

// UDP to a host name: the name is resolved before the flow is dialled, and the request
// names the address it resolved to.
TEST(Vmess, UDPToHostName) {
  // This replaces the default resolver for the whole process, so it has to be taken out again at
  // the end or later tests would use it.
  component::resolver::SetDefaultResolver(std::make_shared<VmessTestResolver>());
  EXPECT_TRUE(VmessTestRun(20s, [&]() -> awaitable<void> {
    auto s = loopback_test::Listen();
    if (!s.l) co_return;
    auto a = VmessFromYAML("port: " + std::to_string(s.port) + ", uuid: " + std::string(kVmessTestUser) +
                           ", alterId: 0, cipher: aes-128-gcm, udp: true");
    EXPECT_TRUE(a);
    if (!a) co_return;
    // Shared with the server coroutine, which may still be running when this one returns.
    auto seen = std::make_shared<std::string>();
    Spawn([](std::shared_ptr<TCPListener> l, std::shared_ptr<std::string> seen) -> awaitable<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto sc = co_await vts::Accept(*c, common::utils::UUIDMap(kVmessTestUser), 0, VmessTestNow());
      // Nothing is expected on this side; a failed accept shows on the client as a missing answer.
      if (!sc) co_return;
      *seen = (*sc)->request().dest.String();
      auto chunk = co_await (*sc)->ReadChunk();
      if (!chunk) co_return;
      std::vector<uint8_t> echo(chunk->begin(), chunk->end());
      (void)co_await (*sc)->Write(echo);
    }(s.l, seen));
    // The target has a name and no IP, so the adapter has to look it up itself.
    auto m = loopback_test::Target(true, "dns.vmess.test", IP(), 5353);
    auto pc = co_await (*a)->ListenPacketContext(Context(), m);
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    // The lookup result is written back into the caller's metadata, and the write below takes its
    // destination from there.
    EXPECT_EQ(m->DstIP.String(), "127.0.0.9");
    std::vector<uint8_t> q = {1};
    EXPECT_TRUE(co_await (*pc)->WriteTo(q, NetAddr("udp", AddrPort(m->DstIP, 5353))));
    // The answer comes after the server has read the request.
    std::vector<uint8_t> buf(16);
    auto d = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(d && d->n == 1);
    // The server stores the destination before it reads and echoes the chunk, so the string is
    // settled once the answer is in.
    EXPECT_EQ(*seen, NetAddr("udp", AddrPort(m->DstIP, 5353)).String());
    (void)(*pc)->Close();
    (void)s.l->Close();
  }));
  component::resolver::SetDefaultResolver(nullptr);
}

// With WebSocket early data the request waits for the first write, so the step arms no
// context guard: a context that has already ended does not fail it. A plain carrier does
// arm it and gives the context's error.
TEST(Vmess, EarlyDataSkipsContextGuard) {
  // The same cancelled context is used both times; the carrier alone decides whether the step
  // fails.
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "ws early data" : "tcp");
    EXPECT_TRUE(VmessTestRun(20s, [&]() -> awaitable<void> {
      auto s = loopback_test::Listen();
      if (!s.l) co_return;
      std::string extra = early ? ", network: ws, ws-opts: {path: /vm, max-early-data: 2048, early-data-header-name: "
                                  "Sec-WebSocket-Protocol}"
                                : "";
      auto a = VmessFromYAML("port: " + std::to_string(s.port) + ", uuid: " + std::string(kVmessTestUser) +
                             ", alterId: 0, cipher: aes-128-gcm" + extra);
      EXPECT_TRUE(a);
      if (!a) co_return;
      Spawn([](std::shared_ptr<TCPListener> l, bool early) -> awaitable<void> {
        auto c = co_await l->Accept();
        if (!c) co_return;
        ConnPtr conn = *c;
        if (early) {
          // The server does the WebSocket upgrade by hand so that it can look at the request
          // header first. A non-empty decoded value there proves that the first write travelled
          // with the upgrade request.
          auto ex = co_await transport::vmess::Http1Exchange::Read(conn);
          EXPECT_TRUE(ex);
          if (!ex) co_return;
          EXPECT_FALSE(transport::vmess::decodeXray0rtt((*ex)->RequestHeader()).empty());
          // The same exchange serves as request and as response writer.
          auto up = co_await transport::vmess::StreamUpgradedWebsocketConn(**ex, **ex);
          EXPECT_TRUE(up);
          if (!up) co_return;
          conn = *up;
        }
        auto sc = co_await vts::Accept(conn, common::utils::UUIDMap(kVmessTestUser), 0, VmessTestNow());
        // No expectation, because in the plain case the client gives up and closes before a full
        // request has to arrive.
        if (!sc) co_return;
        std::vector<uint8_t> buf(16);
        auto n = co_await (*sc)->Read(buf);
        if (n) (void)co_await (*sc)->Write(std::span(buf.data(), *n));
      }(s.l, early));
      // Dialled with a live context, so the cancelled one below reaches StreamConnContext and
      // nothing before it.
      auto tcp = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), s.port), {});
      EXPECT_TRUE(tcp);
      if (!tcp) co_return;
      auto [ctx, cancel] = WithCancel(Context());
      cancel();
      auto m = loopback_test::Target(false, "", IP::V4(127, 0, 0, 1), 9);
      auto c = co_await (*a)->StreamConnContext(ctx, *tcp, *m);
      if (!early) {
        EXPECT_FALSE(c);
        if (!c) {
        EXPECT_TRUE(IsCanceled(c.error())) << c.error().Message();
      }
        (void)(*tcp)->Close();
        (void)s.l->Close();
        co_return;
      }
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      std::vector<uint8_t> hi = {'h', 'i'};
      // This write releases the waiting upgrade, with the VMess request and "hi" as early data.
      EXPECT_TRUE(co_await (*c)->Write(hi));
      std::vector<uint8_t> got(2);
      EXPECT_TRUE(co_await ReadFull(**c, got));
      EXPECT_EQ(got, hi);
      (void)(*c)->Close();
      (void)s.l->Close();
    }));
  }
}

// The adapter's own flow over a stream: writes to the one destination pass, others are
// dropped with their error; reads name the destination.
TEST(Vmess, PacketConnOverStream) {
  EXPECT_TRUE(VmessTestRun(10s, [&]() -> awaitable<void> {
    // An in-memory pair: what the flow writes into x comes out at y, so no network or handshake is
    // involved.
    auto [x, y] = common::net::deadline::Pipe();
    const NetAddr r("udp", AddrPort(IP::V4(192, 0, 2, 1), 53));
    vmessPacketConn pc(x, r);
    std::vector<uint8_t> q = {1, 2};
    auto bad = co_await pc.WriteTo(q, NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 2), 53)));
    EXPECT_FALSE(bad);
    if (!bad) {
        EXPECT_EQ(bad.error().Message(), "udp packet dropped due to mismatched remote address");
      }
    // The peer runs as its own task so that a reader is there when the accepted write happens.
    Spawn([](ConnPtr y) -> awaitable<void> {
      std::vector<uint8_t> buf(2);
      if (co_await ReadFull(*y, buf)) (void)co_await y->Write(buf);
    }(y));
    EXPECT_TRUE(co_await pc.WriteTo(q, r));
    std::vector<uint8_t> buf(8);
    // The stream carries no addresses, so the sender reported with the 2 bytes is the destination
    // given to the constructor.
    auto d = co_await pc.ReadFrom(buf);
    EXPECT_TRUE(d && d->n == 2 && d->addr.String() == r.String());
    (void)pc.Close();
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
