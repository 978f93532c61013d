// The TUIC server inbound end to end with the TUIC outbound as its client: TCP through both
// versions, UDP in both relay modes with datagrams that need fragments, UDP over a stream in
// both UDP-over-TCP versions, the metadata the tunnel gets (user, in-name, source), what New
// derives and refuses, the client-certificate policies and ECH, and the "tuic" listener kind.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/tuic.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/utls/ech_test_config.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/listener/tuic/tuic.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::tuic {
namespace {

using namespace std::chrono_literals;
namespace outbound = adapter::outbound;
namespace pki = zup::interop::dialer;

// The gtest ASSERT macros leave with a plain return, which a coroutine may not contain, so this
// one uses co_return. It ends only the coroutine it stands in: the test body goes on, which is why
// the tests check their results again after RunFor. msg is unparenthesised on purpose, so a chain
// such as n << ": " << text can be passed, and it is evaluated only on failure, so it may call
// error().
#define CO_REQUIRE(cond, msg)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

// Serves both as the key in the server's Users map and as the client's uuid; the tunnel is then
// expected to see this same text as InUser.
const char kUUID[] = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";

// The base record the listener tests start from and change. Tokens and users together enable both
// protocol versions, and port 0 lets the system choose, so the real address has to be read from
// AddrList. Sizes, time-outs and the certificate are left for New to settle.
config::TuicServer Record() {
  config::TuicServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  // The order counts: WhatNewDerives expects the second text at index 1 of the derived tokens.
  c.Token = std::vector<std::string>{"first", "second"};
  c.Users = std::map<std::string, std::string>{{kUUID, "pw"}};
  return c;
}

// A TCP echo server and a UDP echo socket on loopback for the tunnel to reach.
struct Echoes {
  // The accept loop keeps a raw pointer to this listener, so the struct must outlive every loop
  // run that may resume it. Moving the struct is fine, as the listener itself stays at its place
  // on the heap.
  std::unique_ptr<TCPListener> tcp;
  UDPConnPtr udp;
  uint16_t tcpPort = 0, udpPort = 0;
};

// Binds both echoes to system-chosen loopback ports and leaves one coroutine serving each. The
// tests call it inside RunFor but keep the result outside, because later RunFor calls still use
// the same echoes.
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
  // State goes into these coroutines as parameters, not captures. Parameters are copied into the
  // coroutine frame, while captures would live in the temporary lambda, gone once this statement
  // ends.
  Spawn([](TCPListener* l) -> awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      Spawn([](ConnPtr c) -> awaitable<void> {
        std::vector<uint8_t> b(32 * 1024);
        for (;;) {
          // End of stream and failure both arrive as an empty result and end the loop; so does a
          // failed write. Each connection has its own coroutine, so a slow one does not hold up
          // the next Accept.
          auto r = co_await c->Read(b);
          if (!r) break;
          if (!co_await c->Write(std::span<const uint8_t>(b.data(), *r))) break;
        }
        (void)c->Close();
      }(*c));
    }
  }(e.tcp.get()));
  Spawn([](UDPConnPtr u) -> awaitable<void> {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short
    // before it is echoed.
    std::vector<uint8_t> b(70000);
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (!r) co_return;
      (void)co_await u->WriteTo(std::span<const uint8_t>(b.data(), r->n), r->addr);
    }
  }(e.udp));
  return e;
}

// Builds a TUIC outbound the way a configuration would: YAML text, decoded option, adapter. extra
// is spliced in before the closing brace, so it must be empty or begin with a comma. tweak runs on
// the decoded option, after the YAML and before the adapter exists. Errors of loading, decoding
// and building come back to the caller.
Result<std::shared_ptr<outbound::Tuic>> Client(const std::string& extra, const std::string& addr,
                                               const std::function<void(outbound::TuicOption&)>& tweak = {}) {
  auto hp = SplitHostPort(addr);
  auto v = common::structure::LoadYAML("{name: out, server: 127.0.0.1, port: " + hp->second +
                                       ", skip-cert-verify: true" + extra + "}");
  if (!v) return v.error();
  auto o = outbound::option::DecodeProxyOption<outbound::TuicOption>(*v);
  if (!o) return o.error();
  if (tweak) tweak(*o);
  return outbound::NewTuic(std::move(*o));
}

// Test bytes whose position can be told. i * 17 alone repeats every 256 bytes, so i >> 9 shifts
// the values by one every 512. With seed 5, bytes 0, 1 and 256 are 5, 22 and 5, but byte 512 is 6,
// so swapped or repeated blocks show up in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 17 + seed + (i >> 9));
  return v;
}

// One listener serves a series of clients that differ in version, relay mode and UDP over stream.
// Each sends a stream and then datagrams through the tunnel to the echoes, and the metadata
// recorded by the tunnel is compared afterwards.
TEST(TuicInbound, EndToEnd) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  // Set in the tests that move data to the echoes; those that only inspect a listener leave it
  // alone.
  tunnel->direct = true;
  std::shared_ptr<Listener> l;
  Echoes echoes;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    echoes = StartEchoes();
    auto r = New(inbound::ListenConfig(), Record(), tunnel);
    CO_REQUIRE(r, r.error().Message());
    l = *r;
    co_return;
  }));
  ASSERT_EQ(l->AddrList().size(), 1u);
  const std::string addr = l->AddrList()[0];
  const std::string v5 = std::string(", uuid: ") + kUUID + ", password: pw";
  // extra is the YAML tail for Client, user the InUser the tunnel must report, and udpSizes the
  // payloads sent one after another.
  struct Case {
    std::string extra;
    std::string user;
    std::vector<size_t> udpSizes;
  };
  // Token clients expect an empty user, as a token names nobody. In the first row 1300 bytes fit
  // the 1373-byte relay size New derives, while 4000 do not: two pieces hold at most 2746, so the
  // reply needs at least three. The largest payloads, 60000 and 30000, are left to the quic relay
  // mode.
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
    // Throws away stream records left by the previous case. Otherwise the Receive below could
    // return an old one and compare it with the wrong user.
    while (tunnel->tcp.TryReceive()) {
    }
    ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::TCP;
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = echoes.tcpPort;
      auto conn = co_await adapter->DialContext(Context(), m);
      CO_REQUIRE(conn, conn.error().Message());
      // 300 KiB is several times the echo's 32 KiB buffer, so it takes at least ten reads there.
      // All of it is written before the first read here, so flow control along the path is
      // exercised too.
      auto data = Pattern(300 * 1024, 5);
      CO_REQUIRE(co_await (*conn)->Write(data), "write");
      std::vector<uint8_t> got(data.size());
      auto rr = co_await ReadFull(**conn, got);
      CO_REQUIRE(rr, rr.error().Message());
      EXPECT_EQ(got, data);
      (void)(*conn)->Close();
      // The record is awaited with a limit, so a stream that never reached the tunnel fails the
      // case instead of hanging it.
      auto seen = co_await tunnel->tcp.Receive(WithTimeout(Context(), 20s).first);
      CO_REQUIRE(seen, "the tunnel got the stream");
      EXPECT_EQ(seen->metadata->InUser, c.user);
      // The name used when New gets no additions; the listener kind test sees the entry's own name
      // here instead.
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
        // The seed is the size modulo 256, so 20 and 1300 both give 20 (1300 - 5 * 256). Those two
        // replies differ by length, which the comparison below also covers.
        auto d = Pattern(n, uint8_t(n));
        auto w = co_await (*pc)->WriteTo(d, dst);
        CO_REQUIRE(w, n << ": " << w.error().Message());
        std::vector<uint8_t> b(70000);
        (void)(*pc)->SetReadDeadline(SteadyClock::now() + 20s);
        // Only one datagram is under way at a time, so replies need no matching by order. A lost
        // one runs into the 20-second deadline.
        auto r = co_await (*pc)->ReadFrom(b);
        CO_REQUIRE(r, n << ": " << r.error().Message());
        // Cutting the buffer to the received length makes the vector comparison check the size as
        // well as the bytes.
        b.resize(r->n);
        EXPECT_EQ(b, d) << n;
      }
      (void)(*pc)->Close();
    }));
    // The loop checks every datagram record and empties the queue for the next case. It would pass
    // without checking anything if the queue were empty, hence the flag.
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

// Starts a listener per variation of the record and reads back what New settled on; no client
// connects.
TEST(TuicInbound, WhatNewDerives) {
  struct Case {
    const char* what;
    std::function<void(config::TuicServer&)> tweak;
    // The expected MaxUdpRelayPacketSize and QUIC datagram frame size after New has run, which may
    // differ from what the record asked for.
    int relay;
    uint64_t frame;
    bool v4, v5;
  };
  // In every row the frame size is the relay size plus 27: 1373 + 27 = 1400 and 1000 + 27 = 1027.
  // An explicit 0 ends up like the default, and 1000 passes unchanged. The last two rows switch a
  // version off in different ways: Users becomes an unset optional, while Token stays set but
  // empty.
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
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      // The co_return inside CO_REQUIRE is what makes this lambda a coroutine, although it has
      // none of its own at the end.
      auto r = New(inbound::ListenConfig(), rec, tunnel);
      CO_REQUIRE(r, r.error().Message());
      l = *r;
    })) << c.what;
    ASSERT_TRUE(l) << c.what;
    EXPECT_EQ(l->Settings().MaxUdpRelayPacketSize, c.relay) << c.what;
    EXPECT_EQ(l->Option().QuicConfig.conn.max_datagram_frame_size, c.frame) << c.what;
    // Record names none of the values checked from here to CWND, so each row expects the same
    // defaults. The time-out is checked twice, as a number in the record and as a duration in the
    // server option.
    EXPECT_EQ(l->Settings().MaxIdleTime, 15000) << c.what;
    EXPECT_EQ(l->Settings().AuthenticationTimeout, 1000) << c.what;
    EXPECT_EQ(l->Option().AuthenticationTimeout, 1000ms) << c.what;
    EXPECT_EQ(l->Option().CWND, 32) << c.what;
    EXPECT_EQ(!l->Option().Tokens.empty(), c.v4) << c.what;
    EXPECT_EQ(!l->Option().Users.empty(), c.v5) << c.what;
    ASSERT_EQ(l->Servers().size(), 1u);
    // Without tokens the server carries no version 4 option at all, so the pointer itself tells
    // whether that version is served.
    EXPECT_EQ(bool(l->Servers()[0]->OptionV4()), c.v4) << c.what;
    if (c.v4) {
      // The option holds what GenTKN makes of each text, not the text. Index 1 exists here because
      // each row with version 4 keeps both tokens.
      EXPECT_EQ(l->Option().Tokens[1], transport::tuic::v4::GenTKN("second")) << c.what;
    }
    EXPECT_TRUE(l->Close()) << c.what;
  }
}

// Every New without a certificate makes a fresh RSA key, seconds of work on a busy machine.
TEST(TuicInbound, ListenItemsAndRefusals) {
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto two = Record();
    // Items are split at the comma, an IPv6 host needs its brackets, and AddrList keeps the order
    // of the items.
    two.Listen = "127.0.0.1:0,[::1]:0";
    auto r = New(inbound::ListenConfig(), two, tunnel);
    CO_REQUIRE(r, r.error().Message());
    auto addrs = (*r)->AddrList();
    CO_REQUIRE(addrs.size() == 2, addrs.size());
    // rfind with position 0 can match only at the start, so this is a prefix test; the port after
    // it is whatever the system chose.
    EXPECT_EQ(addrs[0].rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(addrs[1].rfind("[::1]:", 0), 0u);
    EXPECT_TRUE((*r)->Close());

    // The first item is valid on its own, so this also shows that one bad item makes New fail as a
    // whole.
    auto blank = Record();
    blank.Listen = "127.0.0.1:0, 127.0.0.1:0";
    EXPECT_FALSE(New(inbound::ListenConfig(), blank, tunnel)) << "the item after the comma keeps its blank";

    auto users = Record();
    users.Users = std::map<std::string, std::string>{{"no-uuid", "zero"}};
    auto z = New(inbound::ListenConfig(), users, tunnel);
    CO_REQUIRE(z, z.error().Message());
    EXPECT_EQ((*z)->Option().Users.at(std::array<uint8_t, 16>{}), "zero");
    (void)(*z)->Close();

    // Each refusal starts from a fresh Record and changes a single field, so the failure can be
    // put down to that field.
    auto ca = Record();
    ca.ClientAuthCert = "no-such-ca.pem";
    EXPECT_FALSE(New(inbound::ListenConfig(), ca, tunnel)) << "a CA pool that cannot be loaded";
    auto ech = Record();
    ech.EchKey = "no-such-ech-keys.pem";
    EXPECT_FALSE(New(inbound::ListenConfig(), ech, tunnel)) << "ECH keys that cannot be loaded";
    auto half = Record();
    // PrivateKey stays empty here. Leaving both empty asks for a generated pair, but one without
    // the other is refused.
    half.Certificate = pki::MakeCert({.common_name = "h", .dns = {"h"}}, nullptr).cert_pem;
    EXPECT_FALSE(New(inbound::ListenConfig(), half, tunnel)) << "a certificate without its key";
  }));
}

// One stream through the adapter to the echo server and back.
awaitable<Result<void>> EchoOnce(outbound::Tuic& adapter, uint16_t port) {
  // Errors are returned, not reported to gtest, because some callers expect the connection to be
  // refused.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  auto conn = co_await adapter.DialContext(WithTimeout(Context(), 30s).first, m);
  if (!conn) co_return conn.error();
  auto data = Pattern(2000, 9);
  // A refusal may show at any step. In TLS 1.3 the client can finish its side of the handshake
  // before the server has judged its certificate, so a dial that succeeded does not yet mean the
  // client was accepted.
  if (auto w = co_await (*conn)->Write(data); !w) co_return w.error();
  (void)(*conn)->SetReadDeadline(SteadyClock::now() + 30s);
  std::vector<uint8_t> got(data.size());
  auto r = co_await ReadFull(**conn, got);
  (void)(*conn)->Close();
  // Looked at only after the connection has been closed, so a failed read closes it too.
  if (!r) co_return r.error();
  if (got != data) co_return NewError("the echo differs");
  co_return Ok();
}

// An "ECH KEYS" PEM text and the ECHConfigList a client offers for it.
struct EchPair {
  // keysPem goes into the server record's EchKey, listBase64 into the client's ech-opts.
  std::string keysPem;
  std::string listBase64;
};

// Generates a new X25519 key on each call, so two pairs made with the same id still do not fit
// each other.
EchPair MakeEchPair(uint8_t id) {
  namespace testconfig = component::tls::utls::testconfig;
  auto pair = common::crypto::hpke::X25519GenerateKeyPair();
  testconfig::ECHConfigSpec spec;
  spec.id = id;
  spec.public_key.assign(pair.public_key.begin(), pair.public_key.end());
  // The name a client shows in the clear in its outer hello, while the real server name travels
  // encrypted. The certificate used with these keys lists both names.
  spec.public_name = "public.test";
  spec.max_name = 32;
  const auto config = testconfig::ECHConfigBytes(spec);
  // Both forms are records of a 2-byte length and its bytes.
  auto put = [](std::vector<uint8_t>& out, std::span<const uint8_t> b) {
    // High byte first: a 32-byte key is preceded by 00 20, a 300-byte configuration would be by 01
    // 2C.
    out.push_back(uint8_t(b.size() >> 8));
    out.push_back(uint8_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  };
  std::vector<uint8_t> keys, list;
  // The server's text needs the private key record first and then its configuration; the client's
  // list holds the same configuration record and no key.
  put(keys, pair.private_key);
  put(keys, config);
  put(list, config);
  const auto& b64 = common::encoding::base64::StdEncoding;
  const std::string body = b64.EncodeToString(keys);
  std::string pem = "-----BEGIN ECH KEYS-----\n";
  // PEM bodies are broken into lines of 64 characters; substr stops at the end of the text, so the
  // last line may be shorter.
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  pem += "-----END ECH KEYS-----\n";
  return {pem, b64.EncodeToString(list)};
}

// The server's TLS policies against clients with and without certificates: the CA text alone
// requires a chain it verifies, each named policy asks as its name says; ECH keys open the
// hello of a client offering their configuration, and one offering another key is refused.
TEST(TuicInbound, ClientCertificatesAndECH) {
  const auto ca = pki::MakeCA("tuic clients");
  // The member is signed by the CA the server is given, the stranger is not. Both are made for
  // client use, so the issuer is what separates them.
  const auto member = pki::MakeCert({.common_name = "member", .dns = {}, .client_usage = true}, &ca);
  const auto stranger = pki::MakeCert({.common_name = "stranger", .dns = {}, .client_usage = true}, nullptr);
  const auto secret = pki::MakeCert({.common_name = "secret.test", .dns = {"secret.test", "public.test"}}, nullptr);
  // Both pairs carry id 3, so the foreign configuration cannot be told apart by its id; the server
  // fails to open that hello because the key differs.
  const EchPair ours = MakeEchPair(3), foreign = MakeEchPair(3);
  enum Chain { kNone, kMember, kStranger };
  struct Case {
    const char* what;
    std::string authType, authCert;
    Chain chain;
    bool ech;                 // the server holds our ECH keys
    // Null means the client offers no ECH. The server's keys are always those of ours, so foreign
    // appears only on this side.
    const EchPair* offered;   // the client's ECH configuration
    bool ok;
  };
  // Accepted and refused rows complement each other: the stranger passes require-any, which checks
  // no issuer, but fails verify-if-given, which does. A client without a chain passes
  // verify-if-given and request but fails require-any. With neither policy nor CA text, the
  // stranger's certificate does not matter.
  const Case cases[] = {
      {"CA text alone, a member", "", ca.cert_pem, kMember, false, nullptr, true},
      {"CA text alone, no chain", "", ca.cert_pem, kNone, false, nullptr, false},
      {"CA text alone, a stranger", "", ca.cert_pem, kStranger, false, nullptr, false},
      {"require-and-verify, a member", "require-and-verify", ca.cert_pem, kMember, false, nullptr, true},
      {"verify-if-given, no chain", "verify-if-given", ca.cert_pem, kNone, false, nullptr, true},
      {"verify-if-given, a stranger", "verify-if-given", ca.cert_pem, kStranger, false, nullptr, false},
      {"require-any, a stranger", "require-any", "", kStranger, false, nullptr, true},
      {"require-any, no chain", "require-any", "", kNone, false, nullptr, false},
      {"request, no chain", "request", "", kNone, false, nullptr, true},
      {"no policy, a stranger", "", "", kStranger, false, nullptr, true},
      {"ECH with our configuration", "", "", kNone, true, &ours, true},
      {"ECH with a key the server lacks", "", "", kNone, true, &foreign, false},
      {"ECH and a verified member", "", ca.cert_pem, kMember, true, &ours, true},
  };
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  Echoes echoes;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    echoes = StartEchoes();
    co_return;
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = Record();
    // A ready pair for each row also spares New from generating an RSA key every time.
    rec.Certificate = secret.cert_pem;
    rec.PrivateKey = secret.key_pem;
    rec.ClientAuthType = c.authType;
    rec.ClientAuthCert = c.authCert;
    if (c.ech) rec.EchKey = ours.keysPem;
    std::shared_ptr<Listener> l;
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto r = New(inbound::ListenConfig(), rec, tunnel);
      CO_REQUIRE(r, r.error().Message());
      l = *r;
    }));
    ASSERT_TRUE(l);
    std::string extra = std::string(", uuid: ") + kUUID + ", password: pw, sni: secret.test";
    if (c.offered) extra += ", ech-opts: {enable: true, config: '" + c.offered->listBase64 + "'}";
    // The PEM texts are set on the decoded option, so their line breaks need no quoting inside the
    // one-line YAML.
    auto out = Client(extra, l->AddrList()[0], [&](outbound::TuicOption& o) {
      const pki::TestCert* chain = c.chain == kMember ? &member : c.chain == kStranger ? &stranger : nullptr;
      if (chain) {
        o.Certificate = chain->cert_pem;
        o.PrivateKey = chain->key_pem;
      }
    });
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
      auto r = co_await EchoOnce(**out, echoes.tcpPort);
      // Compares the outcome with the expectation in both directions; the message says either that
      // the stream went through or why it did not.
      EXPECT_EQ(bool(r), c.ok) << (r ? std::string("went through") : r.error().Message());
    }));
    EXPECT_TRUE(l->Close());
  }
  tunnel->CloseSessions();
}

// The pair the server serves: a generated one without certificate and key, or the record's
// own of either key type; each completes a handshake and carries a stream.
TEST(TuicInbound, ServerCertificates) {
  auto rsa = component::ca::NewRandomTLSKeyPair("rsa");
  auto p256 = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(rsa && p256);
  struct Case {
    const char* what;
    std::string certificate, key;
  };
  // Two empty texts ask New for a pair of its own; the other rows must be served as given.
  const Case cases[] = {
      {"generated", "", ""},
      {"RSA of the record", rsa->cert_pem, rsa->key_pem},
      {"P-256 of the record", p256->cert_pem, p256->key_pem},
  };
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  Echoes echoes;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    echoes = StartEchoes();
    co_return;
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = Record();
    rec.Certificate = c.certificate;
    rec.PrivateKey = c.key;
    std::shared_ptr<Listener> l;
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto r = New(inbound::ListenConfig(), rec, tunnel);
      CO_REQUIRE(r, r.error().Message());
      l = *r;
    }));
    ASSERT_TRUE(l);
    auto out = Client(std::string(", uuid: ") + kUUID + ", password: pw", l->AddrList()[0]);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
      auto r = co_await EchoOnce(**out, echoes.tcpPort);
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << r.error().Message();
    }));
    EXPECT_TRUE(l->Close());
  }
  tunnel->CloseSessions();
}

// The "tuic" kind through the listeners factory: the presets under the entry's own keys, the
// record the server gets, the comparison, Listen on every port with the entry's name in the
// metadata, the ALPN the entry offers, and a taken second port that leaves nothing open.
TEST(TuicKind, EntriesThroughTheFactory) {
  // Registers the kind process-wide, which ParseListener needs to find "tuic"; the end of the test
  // takes it out again.
  Install();
  auto parse = [](const std::string& yaml) {
    auto v = common::structure::LoadYAML(yaml);
    EXPECT_TRUE(v) << yaml;
    return manager::ParseListener(v->AsMap());
  };
  // Real port numbers instead of 0, because the test later compares Address() with them and binds
  // them itself.
  const uint16_t p1 = pki::FreePort(), p2 = pki::FreePort();
  const std::string ports = "port: \"" + std::to_string(p1) + "," + std::to_string(p2) + "\"";
  const std::string users = std::string("users: {") + kUUID + ": pw}";
  // Left without its closing brace so that each use can add further keys before closing it. The
  // two empty texts must be written out, as both keys are required.
  const std::string entry = "{type: tuic, name: tq, listen: 127.0.0.1, " + ports + ", " + users +
                            ", certificate: '', private-key: ''";
  auto two = parse(entry + "}");
  ASSERT_TRUE(two) << two.error().Message();
  auto option = std::dynamic_pointer_cast<const TuicOption>((*two)->Config());
  ASSERT_TRUE(option);
  EXPECT_EQ(option->ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(option->MaxIdleTime, 15000);
  EXPECT_EQ(option->AuthenticationTimeout, 1000);
  EXPECT_EQ(option->MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(option->CongestionController, "bbr");
  EXPECT_EQ(option->CWND, 0);

  // Only parsed and turned into a record, never listened on, so c, k, a and e need not be loadable
  // certificates or keys.
  auto own = parse("{type: tuic, name: own, listen: 127.0.0.1, certificate: c, private-key: k, token: [t1, t2], "
                   "max-idle-time: 5, alpn: [x, y], congestion-controller: cubic, cwnd: 7, bbr-profile: p, "
                   "client-auth-type: request, client-auth-cert: a, ech-key: e, max_udp_relay_packet_size: 900}");
  ASSERT_TRUE(own) << own.error().Message();
  auto ownConfig = std::dynamic_pointer_cast<const TuicOption>((*own)->Config());
  ASSERT_TRUE(ownConfig);
  // Config() gives access to a const option, so a mutable copy is made for NewBase.
  auto ownOption = std::make_shared<TuicOption>(*ownConfig);
  auto base = kinds::NewBase(ownOption->BaseOpt, ownOption);
  ASSERT_TRUE(base);
  const config::TuicServer built = BuildTuicServer(*ownOption, **base);
  EXPECT_TRUE(built.Enable);
  // The entry has no port key, and its base address then ends in port 0.
  EXPECT_EQ(built.Listen, "127.0.0.1:0");
  EXPECT_EQ(built.Token, (std::vector<std::string>{"t1", "t2"}));
  // A missing key leaves the optional unset, which differs from an empty map.
  EXPECT_FALSE(built.Users);
  EXPECT_EQ(built.Certificate, "c");
  EXPECT_EQ(built.PrivateKey, "k");
  EXPECT_EQ(built.ClientAuthType, "request");
  EXPECT_EQ(built.ClientAuthCert, "a");
  EXPECT_EQ(built.EchKey, "e");
  EXPECT_EQ(built.MaxIdleTime, 5);
  EXPECT_EQ(built.AuthenticationTimeout, 1000);
  EXPECT_EQ(built.ALPN, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(built.CongestionController, "cubic");
  // The entry spells this key with underscores, and it still replaces the 1500 preset.
  EXPECT_EQ(built.MaxUdpRelayPacketSize, 900);
  EXPECT_EQ(built.MaxDatagramFrameSize, 0);
  EXPECT_EQ(built.CWND, 7);
  EXPECT_EQ(built.BBRProfile, "p");

  auto again = parse(entry + "}");
  ASSERT_TRUE(again);
  // The two options are separate objects parsed from the same text, so Equal has to compare
  // contents; one added key is enough to make them differ.
  EXPECT_TRUE((*two)->Config()->Equal(*(*again)->Config()));
  auto withToken = parse(entry + ", token: [t]}");
  ASSERT_TRUE(withToken);
  EXPECT_FALSE((*two)->Config()->Equal(*(*withToken)->Config()));
  EXPECT_FALSE(parse("{type: tuic, name: tq, listen: 127.0.0.1, private-key: ''}")) << "certificate is required";
  EXPECT_FALSE(parse("{type: tuic, name: tq, listen: 127.0.0.1, certificate: ''}")) << "private-key is required";

  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->direct = true;
  Echoes echoes;
  ASSERT_TRUE(RunFor(90s, [&]() -> awaitable<void> {
    echoes = StartEchoes();
    EXPECT_EQ((*two)->Address(), "");
    EXPECT_TRUE((*two)->Close()) << "nothing to close yet";
    auto r = (*two)->Listen(tunnel);
    CO_REQUIRE(r, r.error().Message());
    EXPECT_EQ((*two)->Address(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
    struct Dial {
      uint16_t port;
      std::string alpn;
      bool ok;
    };
    // The last dial goes to the port that has just worked and changes only the ALPN. Its failure
    // therefore comes from h2 not matching the preset h3, and not from a dead port.
    for (const Dial& d : {Dial{p1, "", true}, Dial{p2, "", true}, Dial{p2, ", alpn: [h2]", false}}) {
      auto out = Client(std::string(", uuid: ") + kUUID + ", password: pw" + d.alpn,
                        "127.0.0.1:" + std::to_string(d.port));
      CO_REQUIRE(out, out.error().Message());
      auto e = co_await EchoOnce(**out, echoes.tcpPort);
      EXPECT_EQ(bool(e), d.ok) << d.port << d.alpn << ": " << (e ? "went through" : e.error().Message());
      // A refused client opens no stream at the tunnel, so waiting for a record would only run
      // into the time-out.
      if (!d.ok) continue;
      auto seen = co_await tunnel->tcp.Receive(WithTimeout(Context(), 20s).first);
      CO_REQUIRE(seen, "the tunnel got the stream");
      EXPECT_EQ(seen->metadata->InName, "tq");
      EXPECT_EQ(seen->metadata->InUser, kUUID);
    }
    // Must come before the next part, which binds the second port itself and later the first.
    EXPECT_TRUE((*two)->Close());

    // The second port is taken: Listen fails and the first port is free again.
    auto holder = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), p2));
    CO_REQUIRE(holder, holder.error().Message());
    auto clash = parse(entry + "}");
    CO_REQUIRE(clash, clash.error().Message());
    // The first port can be opened and the second cannot, so Listen has to give the first one back
    // when it fails. The empty address and the successful bind of p1 below show that it did.
    EXPECT_FALSE((*clash)->Listen(tunnel));
    EXPECT_EQ((*clash)->Address(), "");
    EXPECT_TRUE((*clash)->Close());
    auto first = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), p1));
    EXPECT_TRUE(first) << "the first port stayed open";
    if (first) (void)(*first)->Close();
    (void)(*holder)->Close();
  }));
  tunnel->CloseSessions();
  // The registrations are global, so they are cleared to keep later tests in the same process from
  // depending on this one.
  kinds::SetKindConstructor("tuic", nullptr);
  kinds::SetTuicConstructor(nullptr);
}

}  // namespace
}  // namespace engine::listener::tuic
