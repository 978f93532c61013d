/*
 * Checks the Shadowsocks outbound adapter from option parsing through to relayed bytes. The first
 * tests build adapters from tables of options and compare the exact error text or the parsed
 * plug-in settings. A middle test records what an adapter without encryption writes and decodes
 * the destination from it. The last tests put the engine's own server-side codecs on loopback, so
 * both ends must agree on the framing for TCP, UDP over TCP and plain UDP. Coroutine bodies use
 * EXPECT with an explicit co_return, because ASSERT macros expand to a plain return, which a
 * coroutine may not contain.
 */
#include "core/engine/adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/shadowsocks/method/ss2022.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/transport/uot/uot.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace ssm = transport::shadowsocks::method;
namespace s5 = transport::socks5;

// The 2022 method in these tests takes a base64 key instead of a free-form password, and its
// 128-bit variant needs 16 bytes. The bytes run 5, 16, 27 and so on up to 15 * 11 + 5 = 170, so
// none wraps and no two are equal.
std::string Key16() {
  uint8_t k[16];
  for (int i = 0; i < 16; ++i) k[i] = uint8_t(i * 11 + 5);
  return common::encoding::base64::StdEncoding.EncodeToString(k);
}

ShadowSocksOption Opt(std::string cipher, std::string password) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = 8388;
  o.Cipher = std::move(cipher);
  o.Password = std::move(password);
  return o;
}

// Each row is one option set with its outcome. Messages are compared whole, so a reworded error
// must be changed here too. Rows that expect an error leave out mode and host, which then default
// to empty strings and are not looked at. The "MODE" and "Host" row shows that plug-in keys match
// regardless of letter case.
TEST(ShadowSocks, ConstructionTable) {
  struct Case {
    std::string cipher, password, plugin;
    common::structure::Map opts;
    // 0 stands for a version that was not set; the adapter then has to report 1.
    int uotVersion;
    std::string err;    // empty: accepted
    std::string mode;   // expected obfsMode when accepted
    std::string host;   // expected obfs host when accepted
  } cases[] = {
      {"aes-128-gcm", "p", "", {}, 0, "", "", ""},
      {"bogus", "p", "", {}, 0, "ss 127.0.0.1:8388 cipher: bogus initialize error: unknown method: bogus"},
      {"aez-384", "p", "", {}, 0, "", "", ""},
      {"aes-256-gcm", "", "", {}, 0, "ss 127.0.0.1:8388 cipher: aes-256-gcm initialize error: missing password"},
      {"2022-blake3-aes-128-gcm", "short", "", {}, 0,
       "ss 127.0.0.1:8388 cipher: 2022-blake3-aes-128-gcm initialize error: decode key"},
      {"2022-blake3-aes-128-gcm", Key16(), "", {}, 0, "", "", ""},
      {"aes-128-gcm", "p", "obfs", {{"mode", "tls"}}, 0, "", "tls", "bing.com"},
      {"aes-128-gcm", "p", "obfs", {{"MODE", "http"}, {"Host", "cdn.example"}}, 0, "", "http", "cdn.example"},
      {"aes-128-gcm", "p", "obfs", {{"mode", "websocket"}}, 0, "ss 127.0.0.1:8388 obfs mode error: websocket"},
      {"aes-128-gcm", "p", "obfs", common::structure::Map{}, 0, "ss 127.0.0.1:8388 obfs mode error: "},
      {"aes-128-gcm", "p", "obfs", {{"mode", "tls"}, {"host", common::structure::List{1, 2}}}, 0,
       "ss 127.0.0.1:8388 initialize obfs error: 'host' expected type 'string', got unconvertible type '[]interface {}'"},
      // A flag never becomes text.
      {"aes-128-gcm", "p", "obfs", {{"mode", "tls"}, {"host", true}}, 0,
       "ss 127.0.0.1:8388 initialize obfs error: 'host' expected type 'string', got unconvertible type 'bool'"},
      {"aes-128-gcm", "p", "v2ray-plugin", {{"mode", "websocket"}}, 0, "", "websocket", ""},
      {"aes-128-gcm", "p", "kcptun", {{"key", "k"}}, 0, "", "kcptun", ""},
      {"aes-128-gcm", "p", "kcptun", {}, 0, "ss 127.0.0.1:8388 initialize kcptun-plugin error: key is required"},
      {"aes-128-gcm", "p", "simple-obfs", {{"mode", "tls"}}, 0, "", "", ""},  // not a plug-in name: none
      {"aes-128-gcm", "p", "", {}, 2, "", "", ""},
      {"aes-128-gcm", "p", "", {}, 3, "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
  };
  for (const auto& c : cases) {
    auto o = Opt(c.cipher, c.password);
    o.Plugin = c.plugin;
    o.PluginOpts = c.opts;
    o.UDPOverTCPVersion = c.uotVersion;
    auto a = NewShadowSocks(o);
    if (c.err.empty()) {
      // ASSERT ends the whole test here, since the lines below dereference a; the rows after a
      // wrongly refused one do not run.
      ASSERT_TRUE(a) << c.cipher << " " << c.plugin << ": " << a.error().Message();
      EXPECT_EQ((*a)->ObfsMode(), c.mode);
      EXPECT_EQ((*a)->ObfsOption().Host, c.host);
      // The adapter must store the default in its own options: 0 comes back as 1 and 2 stays 2.
      // The row with 3 expects an error and does not get here.
      EXPECT_EQ((*a)->Option().UDPOverTCPVersion, c.uotVersion == 0 ? 1 : c.uotVersion);
      EXPECT_EQ((*a)->Type(), AdapterType::Shadowsocks);
    } else {
      // The && and the ternary both look at a first, so error() is read only when there is no
      // adapter. If the options were wrongly accepted, the failure text says "accepted".
      EXPECT_TRUE(!a && a.error().Message() == c.err) << (a ? "accepted" : a.error().Message());
    }
  }
  // An IPv6 server needs brackets in the joined address, or the port could not be told from the
  // last group. This also shows that "none" takes an empty password, which aes-256-gcm refuses
  // above.
  auto v6 = Opt("none", "");
  v6.Server = "::1";
  auto a = NewShadowSocks(v6);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Addr(), "[::1]:8388");
}

// Options of the shadow-tls plug-in are parsed at construction, but the version number is judged
// only once a stream is set up. The table covers the parsing, and the part after the loop covers
// the late version check.
TEST(ShadowSocks, ShadowTLSPlugin) {
  using common::structure::List;
  using common::structure::Map;
  struct Case {
    Map opts;
    std::string err;  // empty: accepted
    // Expected version: 2 when the block names none, otherwise the number as given, even 7.
    int version;
    // Expected ALPN list. A missing key gives h2 and http/1.1, while a list given as empty stays
    // empty, so the parser must keep those two cases apart.
    std::vector<std::string> alpn;
    bool skip;
  } cases[] = {
      {{{"password", "p"}, {"host", "site.test"}}, "", 2, {"h2", "http/1.1"}, false},
      {{{"version", 3}, {"alpn", List{"http/1.1"}}, {"skip-cert-verify", true}}, "", 3, {"http/1.1"}, true},
      {{{"alpn", List{}}}, "", 2, {}, false},
      // Checked when dialling, as the TLS layer does.
      {{{"version", 7}}, "", 7, {"h2", "http/1.1"}, false},
      {{{"host", List{1, 2}}}, "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: 'host' expected type 'string', "
                               "got unconvertible type '[]interface {}'"},
  };
  for (const auto& c : cases) {
    auto o = Opt("aes-128-gcm", "p");
    o.Plugin = "shadow-tls";
    o.PluginOpts = c.opts;
    // Set on the proxy's own options and not in the plug-in block; the check below proves that it
    // is carried over into the ShadowTLS settings.
    o.ClientFingerprint = "chrome";
    auto a = NewShadowSocks(o);
    if (!c.err.empty()) {
      EXPECT_TRUE(!a && a.error().Message() == c.err) << (a ? "accepted" : a.error().Message());
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->ObfsMode(), "shadow-tls");
    const auto& st = (*a)->ShadowTLS();
    // ASSERT, because the following lines dereference the optional.
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Version, c.version);
    EXPECT_EQ(st->ALPN, c.alpn);
    EXPECT_EQ(st->SkipCertVerify, c.skip);
    EXPECT_EQ(st->ClientFingerprint, "chrome");
  }
  // A version outside 1 to 3 fails at the handshake, before anything is sent.
  auto o = Opt("aes-128-gcm", "p");
  o.Plugin = "shadow-tls";
  o.PluginOpts = Map{{"version", 7}};
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a);
  // The script is empty, so there is nothing to read, and the connection keeps what is written to
  // it for the last check.
  auto raw = std::make_shared<ScriptedConn>(std::vector<uint8_t>{});
  // Starts as an error with its own text. If the coroutine never assigned r, ASSERT_FALSE would
  // still pass, but the message comparison would then fail on "not run".
  Result<ConnPtr> r = NewError("not run");
  RunUntilComplete([&]() -> awaitable<void> {
    constant::Metadata m;
    m.NetWork = constant::NetWork::TCP;
    m.Host = "example.com";
    m.DstPort = 80;
    r = co_await (*a)->StreamConnContext(Context(), raw, m);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "shadow-tls: unknown protocol version: 7");
  // A refusal after the first bytes had gone out would give the same error, so the recorded writes
  // are checked as well.
  EXPECT_TRUE(raw->writes.empty());
}

// Only the first row is accepted, which is why the checks after the error branch can name the JLS
// values outright. An accepted row for another plug-in would need those expectations moved into
// the table. The Restls rows also fix the order of checks: option errors come before the refusal
// for the missing library.
TEST(ShadowSocks, JLSAndRestlsPlugins) {
  using common::structure::List;
  using common::structure::Map;
  // 64 hex digits decode to 32 bytes, the length of a SHA-256 hash, so this passes as a
  // certificate pin where "chrome" and "zz" are each refused with their own message.
  const std::string pin(64, 'a');
  struct Case {
    std::string plugin;
    Map opts;
    std::string err;  // empty: accepted
  } cases[] = {
      {"jls", {{"host", "site.test"}, {"username", "u"}, {"password", "p"}}, ""},
      {"jls", {{"username", "u"}, {"password", "p"}}, "ss 127.0.0.1:8388 initialize jls-plugin error: jls: server name is required"},
      {"jls", {{"host", "site.test"}, {"password", "p"}}, "ss 127.0.0.1:8388 initialize jls-plugin error: jls: username is required"},
      {"jls", {{"host", "site.test"}, {"username", "u"}}, "ss 127.0.0.1:8388 initialize jls-plugin error: jls: password is required"},
      {"jls", {{"host", List{1}}}, "ss 127.0.0.1:8388 initialize jls-plugin error: 'host' expected type 'string', got unconvertible type '[]interface {}'"},
      // A Restls block that builds is refused while no Restls library is in; a bad block keeps its own error.
      {"restls", {{"host", "site.test"}, {"password", "p"}, {"version-hint", "tls13"}},
       "ss 127.0.0.1:8388 initialize restls-plugin error: restls is not available in this build"},
      {"restls", {{"host", "site.test"}, {"password", "p"}, {"version-hint", "tls13"}, {"fingerprint", pin},
                  {"name-cert-verify", "n.test"}, {"force-tls12", true}},
       "ss 127.0.0.1:8388 initialize restls-plugin error: restls is not available in this build"},
      {"restls", {{"password", "p"}, {"version-hint", "tls14"}},
       "ss 127.0.0.1:8388 initialize restls-plugin error: restls: unknown version hint \"tls14\", want tls12 or tls13"},
      {"restls", {{"password", "p"}, {"version-hint", "tls12"}, {"fingerprint", "chrome"}},
       "ss 127.0.0.1:8388 initialize restls-plugin error: `fingerprint` is used for TLS certificate pinning. If you "
       "need to specify the browser fingerprint, use `client-fingerprint`"},
      {"restls", {{"password", "p"}, {"version-hint", "tls12"}, {"fingerprint", "zz"}},
       "ss 127.0.0.1:8388 initialize restls-plugin error: fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
      {"restls", {{"force-tls12", "yes"}},
       "ss 127.0.0.1:8388 initialize restls-plugin error: 'force-tls12' expected type 'bool', got unconvertible type 'string'"},
  };
  for (const auto& c : cases) {
    auto o = Opt("aes-128-gcm", "p");
    o.Plugin = c.plugin;
    o.PluginOpts = c.opts;
    // As in the ShadowTLS test, the fingerprint comes from the proxy's options and must show up in
    // the parsed plug-in settings.
    o.ClientFingerprint = "firefox";
    auto a = NewShadowSocks(o);
    if (!c.err.empty()) {
      EXPECT_TRUE(!a && a.error().Message() == c.err) << c.plugin << ": " << (a ? "accepted" : a.error().Message());
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->ObfsMode(), "jls");
    // Guards the dereferences below; a missing JLS block ends the test instead of reading an empty
    // value.
    ASSERT_TRUE((*a)->JLS());
    EXPECT_EQ((*a)->JLS()->ServerName, "site.test");
    EXPECT_EQ((*a)->JLS()->ClientFingerprint, "firefox");
    // Unlike ShadowTLS above, no default list is filled in for a missing alpn key.
    EXPECT_FALSE((*a)->JLS()->ALPN) << "absent stays absent";
  }
}

// Records writes; the "none" method puts the request header on the wire as it is.
class Recorder final : public engine::Conn {
 public:
  // Reports end of stream at once, so the request header must go out without the adapter first
  // waiting for the server.
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  // Takes the whole buffer on each call and appends it, so a header sent in several writes still
  // ends up in out in wire order.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    out.insert(out.end(), b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<uint8_t> out;
};

// Pins down which destination goes into the request header. A host name beats an IP, and the IP is
// used when there is no name. An adapter with UDP over TCP puts a reserved name there for UDP,
// because the server has to recognise the stream as carrying datagrams; its TCP requests keep the
// real target.
TEST(ShadowSocks, DestinationForms) {
  auto a = NewShadowSocks(Opt("none", ""));
  ASSERT_TRUE(a);
  auto uotOpt = Opt("none", "");
  uotOpt.UDPOverTCP = true;
  uotOpt.UDPOverTCPVersion = 2;
  auto u = NewShadowSocks(uotOpt);
  ASSERT_TRUE(u);
  EXPECT_TRUE((*u)->SupportUOT());
  struct Case {
    // The adapter varies by row, so equal metadata can be compared with and without UDP over TCP.
    std::shared_ptr<ShadowSocks> adapter;
    std::string host, ip;
    constant::NetWork net;
    std::string want;
  } cases[] = {
      {*a, "example.com", "192.0.2.1", constant::NetWork::TCP, "example.com:443"},  // the name wins
      {*a, "", "2001:db8::1", constant::NetWork::TCP, "[2001:db8::1]:443"},
      {*a, "", "192.0.2.1", constant::NetWork::UDP, "192.0.2.1:443"},
      {*u, "example.com", "192.0.2.1", constant::NetWork::UDP, "sp.v2.udp-over-tcp.arpa:0"},
      {*u, "example.com", "", constant::NetWork::TCP, "example.com:443"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    Metadata m;
    m.Host = c.host;
    // Skipped for an empty string, which leaves DstIP unset, so the last row has nothing but the
    // name to go by.
    if (!c.ip.empty()) m.DstIP = IP::MustParse(c.ip);
    m.DstPort = 443;
    m.NetWork = c.net;
    EXPECT_TRUE(RunFor(2s, [&]() -> awaitable<void> {
      auto s = co_await c.adapter->StreamConnContext({}, rec, m);
      EXPECT_TRUE(s);
    }));
    // Decodes the SOCKS address at the front of the recorded bytes. For example.com:443 that is
    // type 3, length 11, the eleven name bytes, then 01 BB for the port.
    EXPECT_EQ(s5::AddrString(rec->out), c.want);
  }
}

// A TCP echo behind one server-side codec: the adapter's stream goes in, the destination is
// checked, and what arrives is sent back.
struct Server {
  std::shared_ptr<TCPListener> ln;
  uint16_t port = 0;
};

// Server half of the older methods, built from the same cipher table as the client. A classic
// request is just a SOCKS address at the head of the encrypted stream, so wrapping the raw
// connection and reading one address leaves the returned stream at the first payload byte.
awaitable<Result<std::pair<ConnPtr, s5::Addr>>> AcceptClassic(std::string cipher, std::string password, ConnPtr raw) {
  auto c = transport::shadowsocks::core::PickCipher(cipher, {}, password);
  if (!c) co_return c.error();
  auto s = (*c)->StreamConn(raw);
  auto a = co_await s5::ReadAddr0(*s);
  if (!a) co_return a.error();
  co_return std::pair{s, *a};
}

// Picks the server half by the method's name. The 2022 methods have a handshake of their own that
// yields the stream and the destination together; other names go the classic way. Both give the
// same pair, so the caller need not care which one ran.
awaitable<Result<std::pair<ConnPtr, s5::Addr>>> Accept(std::string cipher, std::string password, ConnPtr raw) {
  if (!cipher.starts_with("2022-")) co_return co_await AcceptClassic(cipher, password, raw);
  auto cfg = ssm::Parse2022(cipher, password, nullptr);
  if (!cfg) co_return cfg.error();
  auto a = co_await ssm::Accept2022(*cfg, raw);
  if (!a) co_return a.error();
  co_return std::pair{a->conn, a->destination};
}

// TCP relay and UDP over TCP (both versions) through our own server side of the framings.
TEST(ShadowSocks, ThroughOwnServerCodec) {
  struct Case {
    std::string cipher, password;
    bool uot;
    // Version of the UDP-over-TCP framing; the TCP rows leave it at 0.
    int version;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", Key16(), false, 0},
      {"2022-blake3-aes-128-gcm", Key16(), true, 2},
      {"chacha20-ietf-poly1305", "pw", true, 1},
      {"aes-128-gcm", "pw", true, 2},
      // The rarer AEAD methods, each with a stream and a datagram carried in it.
      {"aes-128-gcm-siv", "pw", true, 2},
      {"aes-256-gcm-siv", "pw", true, 2},
      {"lea-128-gcm", "pw", true, 2},
      {"lea-192-gcm", "pw", true, 2},
      {"lea-256-gcm", "pw", true, 2},
      {"rabbit128-poly1305", "pw", true, 2},
      {"aegis-128l", "pw", true, 2},
      {"aegis-256", "pw", true, 2},
      {"ascon128", "pw", true, 2},
      {"ascon128a", "pw", true, 2},
      {"deoxys-ii-256-128", "pw", true, 2},
      {"aez-384", "pw", false, 0},
      {"aez-384", "pw", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + (c.uot ? " uot v" + std::to_string(c.version) : " tcp"));
    // Port 0 lets the system choose a free port, which is then copied into the options below.
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(l);
    // Shared, because the spawned server coroutine takes its own reference to the listener.
    std::shared_ptr<TCPListener> ln = std::move(*l);
    auto o = Opt(c.cipher, c.password);
    o.Port = ln->Addr().Port();
    o.UDP = true;
    o.UDPOverTCP = c.uot;
    o.UDPOverTCPVersion = c.version;
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // The listener and the row are passed as parameters, not captured. Captures live in the
      // lambda object, a temporary that is gone after this statement, while parameters are copied
      // into the coroutine's frame and last as long as it does.
      Spawn([](std::shared_ptr<TCPListener> ln, Case c) -> awaitable<void> {
        auto raw = co_await ln->Accept();
        if (!raw) co_return;
        auto acc = co_await Accept(c.cipher, c.password, *raw);
        EXPECT_TRUE(acc) << (acc ? "" : acc.error().Message());
        if (!acc) co_return;
        auto [s, dest] = *acc;
        std::vector<uint8_t> buf(65536);
        if (!c.uot) {
          EXPECT_EQ(s5::AddrString(dest), "example.com:80");
          for (;;) {
            auto n = co_await s->Read(buf);
            if (!n) break;
            // Sends back exactly the n bytes just read; the rest of buf may hold data from an
            // earlier read.
            if (!co_await s->Write(std::span(buf).first(*n))) break;
          }
          co_return;
        }
        // The request names the reserved host of the chosen version with port 0 and not the real
        // target, which travels inside the stream.
        EXPECT_EQ(s5::AddrString(dest), std::string(transport::uot::MagicAddress(c.version)) + ":0");
        // Only version 2 sends a request ahead of the packets. It must be consumed here, or
        // ReadPacket would take its bytes for the first datagram. With isConnect false, each
        // packet carries its own address.
        if (c.version == 2) {
          auto req = co_await transport::uot::ReadRequest(*s);
          EXPECT_TRUE(req && !req->isConnect && req->destination.String() == "192.0.2.9:53");
        }
        for (;;) {
          auto d = co_await transport::uot::ReadPacket(*s, buf);
          if (!d) break;
          // Answers with the address the packet came with, so the client should see the target as
          // the sender.
          auto w = co_await transport::uot::WritePacket(*s, std::span(buf).first(d->n), d->addr);
          if (!w) break;
        }
      }(ln, c));
      auto m = std::make_shared<Metadata>();
      // Must agree with the destinations the server side checks: port 53 in the version 2 request
      // and port 80 for TCP.
      m->DstPort = c.uot ? 53 : 80;
      if (!c.uot) {
        m->Host = "example.com";
        auto conn = co_await (*a)->DialContext({}, m);
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        // Longer than the server's 65536-byte buffer, so the echo takes at least two reads and the
        // codec has to carry its state across them.
        std::string msg(100000, 'x');
        EXPECT_TRUE(co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
        std::vector<uint8_t> back(msg.size());
        // One Read may return only part of the echo, so this collects until back is full.
        EXPECT_TRUE(co_await ReadFull(**conn, back));
        EXPECT_EQ(std::string(back.begin(), back.end()), msg);
        (void)(*conn)->Close();
        co_return;
      }
      m->NetWork = constant::NetWork::UDP;
      m->DstIP = IP::V4(192, 0, 2, 9);
      auto pc = co_await (*a)->ListenPacketContext({}, m);
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      std::vector<uint8_t> buf(2048);
      // Several datagrams over one stream show that the boundaries survive and that nothing is
      // left over between packets. Each answer is read before the next message goes out.
      for (int i = 0; i < 3; ++i) {
        std::string msg = "datagram " + std::to_string(i);
        NetAddr to("udp", AddrPort(IP::V4(192, 0, 2, 9), 53));
        EXPECT_TRUE(co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to));
        auto d = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(d);
        if (!d) co_return;
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + d->n), msg);
        EXPECT_EQ(d->addr.String(), "192.0.2.9:53");
      }
      (void)(*pc)->Close();
    }));
    (void)ln->Close();
  }
}

// One datagram each way as plain UDP (no UDP-over-TCP): our server side opens it with the
// method's packet form, finds the target in front of the payload and answers from there.
TEST(ShadowSocks, DatagramThroughOwnServerCodec) {
  // Plain UDP has no handshake, so each cipher's packet form has to stand alone.
  for (std::string cipher : {"aes-128-gcm", "deoxys-ii-256-128", "aez-384"}) {
    SCOPED_TRACE(cipher);
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(u);
    UDPConnPtr udp = *u;
    auto c = transport::shadowsocks::core::PickCipher(cipher, {}, "pw");
    ASSERT_TRUE(c);
    // The server wraps its socket with the same cipher and password as the adapter, so ReadFrom
    // yields opened datagrams and WriteTo seals them.
    PacketConnPtr server = (*c)->PacketConn(udp);
    auto o = Opt(cipher, "pw");
    // Points the adapter at the port the system gave the server socket.
    o.Port = udp->LocalAddr().AddrPortValue().Port();
    o.UDP = true;
    auto a = NewShadowSocks(o);
    ASSERT_TRUE(a);
    // The SOCKS form of the target is 7 bytes: type 1, four address bytes and two for port 53.
    // With the 12 bytes of "one datagram" the server should see 19.
    const auto target = s5::ParseAddr("192.0.2.9:53");
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // Socket and target are parameters for the same lifetime reason as in the stream test.
      Spawn([](PacketConnPtr s, s5::Addr target) -> awaitable<void> {
        std::vector<uint8_t> buf(65536);
        auto d = co_await s->ReadFrom(buf);
        EXPECT_TRUE(d);
        if (!d) co_return;
        std::vector<uint8_t> got(buf.begin(), buf.begin() + long(d->n));
        // The strict comparison also demands at least one byte of payload after the address.
        EXPECT_TRUE(got.size() > target.size() && std::equal(target.begin(), target.end(), got.begin()));
        const std::string payload(got.begin() + long(target.size()), got.end());
        EXPECT_EQ(payload, "one datagram");
        const std::string answer = "answered " + payload;
        // The answer has the same layout as the request, with the address in front, so the client
        // can tell who sent it.
        std::vector<uint8_t> back(target);
        back.insert(back.end(), answer.begin(), answer.end());
        // d->addr is the client's own UDP socket, while the target address travels inside the
        // datagram.
        EXPECT_TRUE(co_await s->WriteTo(back, d->addr));
      }(server, target));
      auto m = std::make_shared<Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->DstIP = IP::V4(192, 0, 2, 9);
      m->DstPort = 53;
      auto pc = co_await (*a)->ListenPacketContext({}, m);
      EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
      if (!pc) co_return;
      const std::string msg = "one datagram";
      NetAddr to("udp", AddrPort(IP::V4(192, 0, 2, 9), 53));
      EXPECT_TRUE(co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to));
      std::vector<uint8_t> buf(2048);
      auto d = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(d);
      if (!d) co_return;
      // The adapter must have removed the address in front: only the text may remain in buf, and
      // the sender checked next comes from those removed bytes.
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(d->n)), "answered one datagram");
      EXPECT_EQ(d->addr.String(), "192.0.2.9:53");
      (void)(*pc)->Close();
    }));
    (void)udp->Close();
  }
}

}  // namespace
}  // namespace engine::adapter::outbound
