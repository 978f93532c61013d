/*
 * Tests the AnyTLS server from three sides: which configurations open, what a raw client gets for
 * hand-built bytes, and how the outbound adapter works against it from end to end. Servers listen
 * on loopback, mostly on a port the system picks, and hand their streams to a FakeTunnel, which
 * either queues them for the test to inspect or connects straight out to an echo. The last server
 * tests put a recording connection beneath the client's TLS layer and compare the lengths of the
 * records it wrote with the padding scheme. The closing test builds adapters without connecting.
 */
#include "core/engine/listener/anytls/anytls.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/engine/adapter/outbound/anytls.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/transport/anytls/client.h"
#include "core/engine/transport/anytls/session.h"
#include "core/engine/listener/manager/manager.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::anytls {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunnel;
using testing::NextOf;
using testing::Echo;
using testing::EchoThrough;
using testing::UDPEcho;
namespace dialer = zup::interop::dialer;
namespace stdtls = component::tls::stdtls;
namespace out = adapter::outbound;
namespace tat = transport::anytls;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Builds a session frame by hand: command, four bytes of stream id and two of length, both
// big-endian, then the data. Frame(cmd, 1, "hello") gives cmd 0 0 0 1 0 5 and the five letters.
// The length is cut to 16 bits, so data must stay under 65536 bytes.
Bytes Frame(uint8_t cmd, uint32_t sid, const Bytes& data = {}) {
  Bytes f = {cmd, uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8), uint8_t(sid), uint8_t(data.size() >> 8),
             uint8_t(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The root is made first because it signs the leaf. The clients in these tests skip verification,
// so the leaf only has to let the server complete a TLS handshake.
struct AnyTLSPKI {
  AnyTLSPKI() {
    ca = dialer::MakeCA("AnyTLS Test Root");
    dialer::LeafSpec spec;
    spec.common_name = "localhost";
    spec.dns = {"localhost"};
    leaf = dialer::MakeCert(spec, &ca);
  }
  dialer::TestCert ca, leaf;
};

// The base configuration that tests alter: two users, and either the leaf certificate or, with a
// null pki, allow-insecure in its place. Port 0 leaves the choice to the system, so tests ask
// FirstAddr for the real one.
config::AnyTLSServer Record(const AnyTLSPKI* pki, std::string listen = "127.0.0.1:0") {
  config::AnyTLSServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Users = {{"alice", "secret"}, {"bob", "other"}};
  if (pki) {
    s.Certificate = pki->leaf.cert_pem;
    s.PrivateKey = pki->leaf.key_pem;
  } else {
    s.AllowInsecure = true;
  }
  return s;
}

// Needs a listener with at least one open address: at(0) throws on an empty list.
AddrPort FirstAddr(const config::MultiAddrListener& l) { return *AddrPort::Parse(l.AddrList().at(0)); }

// Starts each case from a record that opens with a certificate, applies one change and expects
// either a listener or the exact error text. The texts are compared in full because users see them
// when a configuration is refused.
TEST(AnyTLSServer, ConstructionRules) {
  AnyTLSPKI pki;
  auto t = std::make_shared<FakeTunnel>();
  struct Case {
    std::string what;
    std::function<void(config::AnyTLSServer&)> change;
    std::string error;  // empty: it opens
  };
  const Case cases[] = {
      {"certificate", [](config::AnyTLSServer&) {}, ""},
      {"client auth without certificate",
       [](config::AnyTLSServer& c) {
         c.Certificate.clear();
         c.PrivateKey.clear();
         c.ClientAuthType = "request";
       },
       "client-auth requires certificate"},
      {"certificate and shadow-tls", [](config::AnyTLSServer& c) { c.ShadowTLS.Enable = true; },
       "security modes are mutually exclusive: certificate, shadow-tls"},
      {"nothing protects it",
       [](config::AnyTLSServer& c) {
         c.Certificate.clear();
         c.PrivateKey.clear();
       },
       std::string(kUnprotected)},
      {"allow-insecure alone",
       [](config::AnyTLSServer& c) {
         c.Certificate.clear();
         c.PrivateKey.clear();
         c.AllowInsecure = true;
       },
       ""},
      {"allow-insecure with a certificate", [](config::AnyTLSServer& c) { c.AllowInsecure = true; }, ""},
      {"bad padding scheme", [](config::AnyTLSServer& c) { c.PaddingScheme = "0=1-2"; },
       "incorrect padding scheme format"},
      {"CR LF padding scheme", [](config::AnyTLSServer& c) { c.PaddingScheme = "stop=2\r\n0=1-2"; },
       "incorrect padding scheme format"},
      {"custom padding scheme", [](config::AnyTLSServer& c) { c.PaddingScheme = "stop=1\n0=5-5"; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh record per case, so that one change cannot leak into the next.
    auto cfg = Record(&pki);
    c.change(cfg);
    auto s = New(inbound::ListenConfig(), t, {}, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().Message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(s) << c.what << ": " << s.error().Message();
    EXPECT_EQ((*s)->AddrList().size(), 1u) << c.what;
    EXPECT_TRUE((*s)->Close()) << c.what;
  }
}

// Goes through the configuration parser instead of calling New: the quoted port text names two
// ports, and the one listener has to report both addresses, joined by a comma in the order given.
TEST(AnyTLSServer, KindListensOnEveryPort) {
  AnyTLSPKI pki;
  const uint16_t p1 = dialer::FreePort(), p2 = dialer::FreePort();
  // Registers the kind first, since ParseListener below looks up "anytls".
  Install();
  auto entry = common::structure::LoadYAML("{name: at, type: anytls, listen: 127.0.0.1, port: \"" +
                                           std::to_string(p1) + "," + std::to_string(p2) +
                                           "\", users: {alice: secret}, allow-insecure: true}");
  ASSERT_TRUE(entry);
  auto l = manager::ParseListener(entry->AsMap());
  ASSERT_TRUE(l) << l.error().Message();
  auto t = std::make_shared<FakeTunnel>();
  ASSERT_TRUE((*l)->Listen(t));
  EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
  EXPECT_TRUE((*l)->Close());
}

// A raw client: TCP (TLS when pki), then whatever bytes the case writes.
awaitable<Result<ConnPtr>> Dial(const config::MultiAddrListener& l, bool tls) {
  auto raw = co_await DialTCP({}, FirstAddr(l));
  if (!raw) co_return raw.error();
  if (!tls) co_return ConnPtr(*raw);
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->server_name = "localhost";
  // The leaf is signed by a root made for this test, which the system does not trust.
  cfg->insecure_skip_verify = true;
  auto tc = co_await stdtls::ClientTLS(Context(), *raw, cfg);
  if (!tc) co_return tc.error();
  co_return ConnPtr(*tc);
}

Bytes Preface(std::string_view password, size_t padding) {
  return tat::BuildPreface(tat::PasswordSha256(password), padding);
}
// Announces version 2 and the digest of the default scheme. The server under test uses that same
// scheme, so it has no reason to push one, and its reply holds just its settings and the SynAck.
const Bytes kSettingsV2 = Frame(tat::CmdSettings, 0, B("v=2\npadding-md5=" + tat::Md5Hex(tat::DefaultPaddingScheme())));
// A SOCKS address: type 3 for a domain name, its length 11, the name, then the port in big-endian
// order, 0x01BB = 443.
const Bytes kTarget = {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB};

// Gives exactly n bytes or an empty vector on a failed read, so that a closed connection shows up
// as a mismatch in the caller's comparison.
awaitable<Bytes> ReadSome(Conn& c, size_t n) {
  Bytes got(n);
  auto r = co_await ReadFull(c, got);
  if (!r) co_return Bytes();
  co_return got;
}

// Writes raw bytes to one server over four connections: a well-formed session in pieces, an
// unknown digest, a stream opened too early and an oversized padding length. The refused ones
// check that the server ends the connection and sends nothing beyond what the protocol calls for.
TEST(AnyTLSServer, HeaderAndSessionCases) {
  AnyTLSPKI pki;
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, Record(&pki));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    {
      // The preface split over several writes (TLS records) is still served.
      auto c = co_await Dial(**s, true);
      // EXPECT followed by co_return stands in for ASSERT throughout these bodies, because ASSERT
      // expands to a plain return, which a coroutine may not contain.
      EXPECT_TRUE(c);
      if (!c) co_return;
      // 34 bytes of head and 30 of padding make 64. The first write ends inside the digest, the
      // second covers bytes 20 to 35, so it ends two bytes into the padding, and the last 28 bytes
      // come with the frames' writes.
      Bytes pre = Preface("secret", 30);
      (void)co_await (*c)->Write(std::span(pre).first(20));
      // The pauses let the server read a partial header before more arrives, so its exact reads
      // have to wait in the middle of a field.
      co_await SleepFor(20ms);
      (void)co_await (*c)->Write(std::span(pre).subspan(20, 16));
      co_await SleepFor(20ms);
      Bytes rest(pre.begin() + 36, pre.end());
      for (const auto& part : {rest, kSettingsV2, Frame(tat::CmdSyn, 1), Frame(tat::CmdPsh, 1, kTarget),
                               Frame(tat::CmdPsh, 1, B("hello"))}) {
        (void)co_await (*c)->Write(part);
      }
      // The tunnel gets the stream only after the address has been read, so the metadata already
      // holds the host, the port and the user that the digest stood for.
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen);
      if (!seen) co_return;
      EXPECT_EQ(seen->metadata->Host, "example.com");
      EXPECT_EQ(seen->metadata->DstPort, 443);
      EXPECT_EQ(seen->metadata->InUser, "alice");
      EXPECT_EQ(seen->metadata->InName, "DEFAULT-ANYTLS");
      EXPECT_EQ(seen->metadata->Type, constant::Type::ANYTLS);
      // The address must be consumed to the byte: one byte too many or too few would shift the
      // payload that is read here.
      Bytes hello(5);
      EXPECT_TRUE(co_await ReadFull(*seen->conn, hello));
      EXPECT_EQ(hello, B("hello"));
      // The server's answers: its settings, then the stream's SynAck (the digest matched).
      auto answer = co_await ReadSome(**c, 7 + 3 + 7);
      EXPECT_EQ(answer, [] {
        Bytes w = Frame(tat::CmdServerSettings, 0, B("v=2"));
        Bytes a = Frame(tat::CmdSynAck, 1);
        w.insert(w.end(), a.begin(), a.end());
        return w;
      }());
      (void)co_await seen->conn->Write(B("back"));
      auto back = co_await ReadSome(**c, 7 + 4);
      EXPECT_EQ(back, Frame(tat::CmdPsh, 1, B("back")));
      (void)(*c)->Close();
      (void)seen->conn->Close();
    }
    {
      // A wrong digest: closed without a word.
      auto c = co_await Dial(**s, true);
      EXPECT_TRUE(c);
      if (!c) co_return;
      // Well formed in every other way, so only the digest lookup can refuse it.
      Bytes pre = Preface("wrong", 0);
      (void)co_await (*c)->Write(pre);
      std::array<uint8_t, 1> b{};
      // One byte is enough: the read must fail, where any answer from the server would make it
      // succeed.
      auto r = co_await (*c)->Read(b);
      EXPECT_FALSE(r) << "the server wrote to a client with a wrong digest";
    }
    {
      // A stream before the settings: an alert, then the connection ends.
      auto c = co_await Dial(**s, true);
      EXPECT_TRUE(c);
      if (!c) co_return;
      // The password belongs to bob, so authentication passes and what follows tests the session's
      // own rule on order.
      Bytes pre = Preface("other", 0);
      (void)co_await (*c)->Write(pre);
      (void)co_await (*c)->Write(Frame(tat::CmdSyn, 1));
      // A 7-byte header and the 32 characters of the message. Reading exactly that much leaves the
      // next read to show that the connection has ended.
      auto alert = co_await ReadSome(**c, 7 + 32);
      EXPECT_EQ(alert, Frame(tat::CmdAlert, 0, B("client did not send its settings")));
      std::array<uint8_t, 1> b{};
      EXPECT_FALSE(co_await (*c)->Read(b));
    }
    {
      // A padding length that no client sends (over the 16384-byte header) is refused.
      auto c = co_await Dial(**s, true);
      EXPECT_TRUE(c);
      if (!c) co_return;
      Bytes pre = Preface("secret", 0);
      // 0x4000 is 16384, which with the 34 bytes before it makes 16418, over the limit of 16384.
      // No padding is sent after it, as the server should refuse on the length alone.
      pre[32] = 0x40;
      pre[33] = 0x00;
      (void)co_await (*c)->Write(pre);
      std::array<uint8_t, 1> b{};
      EXPECT_FALSE(co_await (*c)->Read(b));
    }
  }));
  EXPECT_TRUE((*s)->Close());
}

// ---- our client and our server ----

Result<std::shared_ptr<out::AnyTLS>> AdapterFromYAML(const std::string& text, tat::Clock now = {}) {
  // Takes the same path as a user's proxy entry, from YAML through option decoding to the
  // constructor, so decoding errors reach the caller as well as construction errors.
  auto v = common::structure::LoadYAML(text);
  if (!v) return v.error();
  auto o = out::option::DecodeProxyOption<out::AnyTLSOption>(*v);
  if (!o) return o.error();
  return out::NewAnyTLSWithClock(std::move(*o), std::move(now));
}

// The extra text goes in just before the closing brace and so has to bring its own comma, as in ",
// disable-reuse: true". The password is alice's, which is why the tests expect her name in the
// metadata.
std::string AdapterYAML(const config::MultiAddrListener& l, const std::string& extra = "") {
  return "{name: a, server: 127.0.0.1, port: " + std::to_string(FirstAddr(l).Port()) +
         ", password: secret, sni: localhost, skip-cert-verify: true, udp: true" + extra + "}";
}

constant::MetadataPtr TCPMeta(IP ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

// Sends TCP and UDP through the adapter, the server and the tunnel to echoes on IPv4 and IPv6,
// once with plain TLS and once with a browser's fingerprint. One adapter serves both address
// families, so its later connections can run over a session that is already open.
TEST(AnyTLSEndToEnd, TCPAndUDPThroughOurClientAndServer) {
  AnyTLSPKI pki;
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  auto s = New(inbound::ListenConfig(), t, {}, Record(&pki));
  ASSERT_TRUE(s) << s.error().Message();
  struct Case {
    std::string name;
    std::string extra;
  };
  const Case cases[] = {
      {"plain TLS", ""},
      {"browser profile", ", client-fingerprint: chrome"},
  };
  const IP ips[] = {IP::V4(127, 0, 0, 1), *IP::Parse("::1")};
  for (const auto& c : cases) {
    auto a = AdapterFromYAML(AdapterYAML(**s, c.extra));
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    auto adapter = *a;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      for (const IP& ip : ips) {
        Echo echo(ip);
        echo.Start();
        auto conn = co_await adapter->DialContext(Context(), TCPMeta(ip, echo.Port()));
        EXPECT_TRUE(conn) << c.name << ": " << (conn ? "" : conn.error().Message());
        if (!conn) co_return;
        EXPECT_EQ(co_await EchoThrough(*conn, "hello"), "hello") << c.name;
        // More than the 65535 bytes that a frame's 16-bit length can hold, so the payload needs at
        // least four frames each way and has to come back joined in the right order.
        const std::string big(200000, 'b');
        EXPECT_EQ(co_await EchoThrough(*conn, big), big) << c.name;
        (void)(*conn)->Close();

        // UDP over a stream: to a real echo on IPv4; on IPv6 the tunnel itself answers from
        // the destination (its direct UDP sends from an IPv4 socket).
        const bool v6 = ip.Is6();
        t->direct = !v6;
        t->echo_udp = v6;
        UDPEcho uecho(ip);
        uecho.Start();
        auto m = std::make_shared<constant::Metadata>();
        m->NetWork = constant::NetWork::UDP;
        m->DstIP = ip;
        m->DstPort = uecho.Port();
        auto pc = co_await adapter->ListenPacketContext(Context(), m);
        EXPECT_TRUE(pc) << c.name << ": " << (pc ? "" : pc.error().Message());
        if (!pc) co_return;
        const NetAddr to("udp", AddrPort(ip, uecho.Port()));
        // A tiny datagram and one near a usual packet size, sent in turn, check that boundaries
        // survive the trip over a byte stream: each read must give exactly one of them.
        const Bytes small = {1, 2, 3, 4}, large(1200, 9);
        for (const Bytes* dgram : {&small, &large}) {
          EXPECT_TRUE(co_await (*pc)->WriteTo(*dgram, to));
          // Larger than the biggest datagram, so that a merged or overlong one would show in the
          // length instead of being cut off.
          std::vector<uint8_t> buf(2048);
          (void)(*pc)->SetReadDeadline(SteadyClock::now() + 10s);
          auto d = co_await (*pc)->ReadFrom(buf);
          EXPECT_TRUE(d) << c.name << ": " << (d ? "" : d.error().Message());
          // Leaves only the datagram loop, so that the closing and the reset of the tunnel's flags
          // below still happen.
          if (!d) break;
          EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(d->n)), *dgram) << c.name;
          EXPECT_EQ(d->addr.Port(), uecho.Port()) << c.name;
        }
        auto seen = co_await NextOf(t->udp);
        EXPECT_TRUE(seen && seen->metadata->Type == constant::Type::ANYTLS && seen->metadata->InUser == "alice")
            << c.name;
        (void)(*pc)->Close();
        (void)uecho.conn->Close();
        // Back to direct connections, which the TCP echo of the next address depends on.
        t->direct = true;
        t->echo_udp = false;
        echo.listener->Close();
      }
      // The server's sessions end once they see their connections close.
      (void)adapter->Close();
      co_await SleepFor(200ms);
    })) << c.name;
  }
  EXPECT_TRUE((*s)->Close());
}

// Follows the client's pool while streams open and close. With reuse, a closed stream leaves its
// session idle for the next dial; with disable-reuse, the session goes away with its stream. The
// first connection also shows that the client takes over a scheme that differs from its own.
TEST(AnyTLSEndToEnd, ReuseDisableReuseAndSchemePush) {
  AnyTLSPKI pki;
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  auto rec = Record(&pki);
  // Differs from the default scheme, so the digest in the client's settings cannot match and the
  // server has cause to push this one. The lines cover packets 0 to 2, below the stop of 3.
  rec.PaddingScheme = "stop=3\n0=10-10\n1=200-300\n2=50-60";
  auto s = New(inbound::ListenConfig(), t, {}, rec);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Echo echo(IP::V4(127, 0, 0, 1));
    echo.Start();
    auto reuse = AdapterFromYAML(AdapterYAML(**s));
    auto single = AdapterFromYAML(AdapterYAML(**s, ", disable-reuse: true"));
    EXPECT_TRUE(reuse && single);
    if (!reuse || !single) co_return;
    auto pool = (*reuse)->Client()->Pool();
    auto first = co_await (*reuse)->DialContext(Context(), TCPMeta(IP::V4(127, 0, 0, 1), echo.Port()));
    EXPECT_TRUE(first);
    if (!first) co_return;
    // The echo is a full round trip, so the server has answered the client's settings by the time
    // the scheme is checked.
    EXPECT_EQ(co_await EchoThrough(*first, "one"), "one");
    // The server pushed its own scheme, since the client's digest was the default's.
    EXPECT_EQ((*reuse)->Client()->Padding()->Load()->RawScheme(), rec.PaddingScheme);
    (void)(*first)->Close();
    // Closing the stream must not close the session: it waits in the pool, still connected, for
    // the next dial.
    EXPECT_EQ(pool->IdleCount(), 1u);
    auto second = co_await (*reuse)->DialContext(Context(), TCPMeta(IP::V4(127, 0, 0, 1), echo.Port()));
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_EQ(co_await EchoThrough(*second, "two"), "two");
    EXPECT_EQ(pool->SessionCount(), 1u) << "the second stream reused the session";
    // A session in use is not idle, though it still counts as a session, which is how the two
    // numbers tell reuse from a second connection.
    EXPECT_EQ(pool->IdleCount(), 0u);
    (void)(*second)->Close();

    auto spool = (*single)->Client()->Pool();
    // Two rounds, since a session kept by mistake after the first would show up as a count of 2 in
    // the second.
    for (int i = 0; i < 2; ++i) {
      auto c = co_await (*single)->DialContext(Context(), TCPMeta(IP::V4(127, 0, 0, 1), echo.Port()));
      EXPECT_TRUE(c);
      if (!c) co_return;
      EXPECT_EQ(co_await EchoThrough(*c, "x"), "x");
      EXPECT_EQ(spool->SessionCount(), 1u);
      (void)(*c)->Close();
      EXPECT_EQ(spool->SessionCount(), 0u) << "the session closed with its stream";
    }
    (void)(*reuse)->Close();
    (void)(*single)->Close();
    echo.listener->Close();
    // Gives the server's side time to notice the closed connections before the listener is closed.
    co_await SleepFor(200ms);
  }));
  EXPECT_TRUE((*s)->Close());
}

// Keeps every byte the client writes beneath its TLS layer.
class RecordingConn final : public Conn {
 public:
  explicit RecordingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Recorded before the inner write is awaited, so the bytes are kept even if that write fails.
    // This layer sits below TLS, so what it collects are sealed records, not plaintext.
    written.insert(written.end(), b.begin(), b.end());
    return inner_->Write(b);
  }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  Bytes written;

 private:
  ConnPtr inner_;
};

class RecordingDialer final : public constant::Dialer {
 public:
  // Parses the address without resolving names, so callers must give a literal IP and port, as
  // ThroughRecordingClient does with 127.0.0.1.
  awaitable<Result<ConnPtr>> DialContext(Context, std::string, std::string address) override {
    auto c = co_await DialTCP({}, *AddrPort::Parse(address));
    if (!c) co_return c.error();
    auto r = std::make_shared<RecordingConn>(*c);
    // Kept here as well as returned, so that a test can read the bytes while the client goes on
    // writing.
    conns.push_back(r);
    co_return ConnPtr(r);
  }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    co_return NewError("no packets here");
  }
  std::vector<std::shared_ptr<RecordingConn>> conns;
};

// The lengths of the TLS records in w from byte `from` on (of application data only, when asked).
std::vector<size_t> RecordLengths(const Bytes& w, size_t from, bool app_only) {
  std::vector<size_t> lengths;
  // Walks from header to header: five bytes, of which the last two are the body's length. A body
  // of 81 bytes moves i on by 86. The walk starts at 0 even when `from` is larger, because a
  // boundary can only be found from the one before; `from` just filters what is kept. A last
  // record whose body is still incomplete counts with the length its header gives.
  for (size_t i = 0; i + 5 <= w.size();) {
    const size_t n = size_t(w[i + 3]) << 8 | w[i + 4];
    // 23 is the TLS content type of application data. In TLS 1.3 encrypted handshake messages
    // carry it too, which is why the client's Finished is in the filtered list.
    if (i >= from && (!app_only || w[i] == 23)) lengths.push_back(n);
    i += 5 + n;
  }
  return lengths;
}

// Our server behind a tunnel that connects straight out and our client dialling it through a
// dialer that records what the client writes: body gets a connection through both to a
// loopback echo, once "hello" has been echoed through it, and the bytes the client has written
// (they grow as it writes).
void ThroughRecordingClient(const std::function<awaitable<void>(ConnPtr, const Bytes&)>& body) {
  AnyTLSPKI pki;
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  auto s = New(inbound::ListenConfig(), t, {}, Record(&pki));
  ASSERT_TRUE(s) << s.error().Message();
  auto dialer = std::make_shared<RecordingDialer>();
  out::AnyTLSOption o;
  o.Name = "a";
  o.Server = "127.0.0.1";
  o.Port = FirstAddr(**s).Port();
  o.Password = "secret";
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  // Puts the recorder between the adapter and the network, with the adapter's TLS on top of it.
  o.basic.DialerForAPI = dialer;
  auto a = out::NewAnyTLS(o);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Echo echo(IP::V4(127, 0, 0, 1));
    echo.Start();
    auto conn = co_await (*a)->DialContext(Context(), TCPMeta(IP::V4(127, 0, 0, 1), echo.Port()));
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_EQ(co_await EchoThrough(*conn, "hello"), "hello");
    // One connection means that the recorded bytes hold the whole of the session, from the
    // ClientHello on.
    EXPECT_EQ(dialer->conns.size(), 1u);
    // Passes the live vector by reference. It may reallocate as the client writes, so a body
    // should keep offsets into it, not iterators or pointers.
    if (!dialer->conns.empty()) co_await body(*conn, dialer->conns[0]->written);
    (void)(*conn)->Close();
    (void)(*a)->Close();
    echo.listener->Close();
    co_await SleepFor(200ms);
  }));
  EXPECT_TRUE((*s)->Close());
}

// The TLS records on the wire follow the scheme: each shaped write is one TLS 1.3 record of
// its size plus 17 bytes (content type and tag) and a 5-byte header.
TEST(AnyTLSEndToEnd, TLSRecordsFollowTheScheme) {
  ThroughRecordingClient([](ConnPtr, const Bytes& w) -> awaitable<void> {
    // The client's records: handshake ones, then application data (its Finished included).
    const std::vector<size_t> app = RecordLengths(w, 0, true);
    // Finished, the 64-byte preface, packet 1 (100 to 399), packet 2's first size (400 to 499).
    EXPECT_GE(app.size(), 4u);
    if (app.size() < 4) co_return;
    // Index 0 is the Finished. The preface is 34 bytes of head and 30 of padding, so its record is
    // 64 + 17 = 81 bytes long.
    EXPECT_EQ(app[1], 64u + 17) << "the preface leaves in one record";
    // Sizes are drawn at random from the scheme's ranges, so only bounds can be checked: 117 to
    // 416 for this record and 417 to 516 for the next.
    EXPECT_GE(app[2], 100u + 17);
    EXPECT_LT(app[2], 400u + 17);
    EXPECT_GE(app[3], 400u + 17);
    EXPECT_LT(app[3], 500u + 17);
  });
}

// Past the scheme's stop a data frame leaves in as many records of the same sizes as its
// joined bytes make; a payload of whole records after a short first one is sealed in place,
// so its short record (the header and the payload's first bytes) comes first.
TEST(AnyTLSEndToEnd, TLSRecordsPastTheScheme) {
  // A short first record is expected when the 7-byte header and the payload's remainder over whole
  // records fit in one record: 40000 leaves 7232 over 2 x 16384, so 7239 goes first. With 16380
  // there is no whole record to split off, so the 16387 joined bytes make 16384 and 3. With 65535
  // the remainder is 16383, and 16390 does not fit, so 65542 bytes are cut from the front and
  // leave 6.
  struct Case {
    size_t write;
    std::vector<size_t> records;  // plaintext lengths
  };
  // Static, so that the lambda below can use it without a capture. The 70000 case is over one
  // frame's limit and needs two headers: 70014 bytes, joined across both frames, make 4 x 16384
  // and 4478.
  static const Case cases[] = {
      {32768, {7, 16384, 16384}},
      {40000, {7239, 16384, 16384}},
      {16384, {7, 16384}},
      {1000, {1007}},
      {16380, {16384, 3}},
      {65535, {16384, 16384, 16384, 16384, 6}},
      {70000, {16384, 16384, 16384, 16384, 4478}},
  };
  ThroughRecordingClient([](ConnPtr conn, const Bytes& w) -> awaitable<void> {
    // The default scheme shapes packets 1 to 7; the helper's echo was the first.
    for (int i = 1; i < 8; ++i) EXPECT_EQ(co_await EchoThrough(conn, "hello"), "hello");
    for (const auto& c : cases) {
      // Marks where this case's records begin. The echo before it has come back in full, so the
      // client has no earlier data left to write.
      const size_t from = w.size();
      const std::string payload(c.write, 'r');
      // Waiting for the whole echo ensures that the last record has been written before the
      // lengths are read.
      EXPECT_EQ(co_await EchoThrough(conn, payload), payload) << c.write;
      std::vector<size_t> want;
      // TLS 1.3 adds a content type byte and a 16-byte tag, so 1007 bytes of plaintext appear as a
      // record of 1024.
      for (size_t n : c.records) want.push_back(n + 17);
      EXPECT_EQ(RecordLengths(w, from, false), want) << c.write;
    }
  });
}

// Checks how options turn into TLS settings without dialling: the server name serves as the host
// when no sni is given, and an absent alpn stays unset, which is not the same as an empty list.
// Incomplete JLS options and two security modes at once are refused with their exact messages.
TEST(AnyTLSAdapter, ConstructionAndTLSSettings) {
  struct Case {
    std::string extra;
    std::string error;  // empty: made
    std::string host;
    std::optional<std::vector<std::string>> alpn;
  };
  const Case cases[] = {
      {"", "", "proxy.example", std::nullopt},
      {", sni: s.example, alpn: [h2]", "", "s.example", std::vector<std::string>{"h2"}},
      {", jls-opts: {username: '', password: p}", "jls: username is required", "", std::nullopt},
      {", jls-opts: {username: u, password: ''}", "jls: password is required", "", std::nullopt},
      {", shadow-tls-opts: {password: p}, jls-opts: {username: u, password: p}",
       "security modes are mutually exclusive: ShadowTLS, JLS", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = AdapterFromYAML("{name: a, server: proxy.example, port: 443, password: pw" + c.extra + "}");
    if (!c.error.empty()) {
      ASSERT_FALSE(a) << c.extra;
      EXPECT_EQ(a.error().Message(), c.error) << c.extra;
      continue;
    }
    ASSERT_TRUE(a) << c.extra << ": " << a.error().Message();
    EXPECT_EQ((*a)->TLS().Host, c.host) << c.extra;
    EXPECT_EQ((*a)->TLS().NextProtos, c.alpn) << c.extra;
    EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
    EXPECT_TRUE((*a)->SupportUOT());
    (void)(*a)->Close();
  }
}

}  // namespace
}  // namespace engine::listener::anytls
