/*
 * Runs the Trojan server on loopback ports, speaks to it with requests put together byte by byte,
 * and checks what a fake tunnel received. Insecure gives the base settings that a test changes
 * before New; DialServer and DialTLS connect to the address that was bound. Inside RunFor a test
 * writes a request, takes the resulting stream or datagram from the tunnel's tcp or udp queue,
 * checks its metadata and may send data back. TLS, WebSocket, gRPC and the Shadowsocks option
 * carry the same request. The factory test must install the kind first and removes it at the end.
 */
#include "core/engine/listener/trojan/trojan.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/structure.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/transport/gun/transport.h"
#include "core/engine/transport/mux/smux.h"
#include "core/engine/transport/vmess/websocket.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::trojan {
namespace {

using namespace std::chrono_literals;
using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;
using testing::ReadN;
using testing::ReadUntil;
namespace dialer = zup::interop::dialer;
namespace stdtls = component::tls::stdtls;

// SHA-224 of "trojan-pass" and of "shared" in lower-case hex, computed apart from the code.
constexpr std::string_view kKeyTrojanPass = "91b75cfd587767890daedf3574a60a2f0ba6853a9b8b1820bf471f57";
constexpr std::string_view kKeyShared = "39b66d8bad3c56268d430946678347d0c8998f82d63eb2c4635043b6";

// Takes ints so that values above 0x7F, such as the 0xBB of a port, can stand in a braced list
// without a narrowing error; each one is cut to a single byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int x : b) out.push_back(static_cast<char>(x));
  return out;
}
// Command, target (SOCKS form) and the line ends after the key.
std::string Request(std::string_view key, int command, const std::string& target) {
  // A CONNECT to kLoop9 is 68 bytes: 56 of key, 2 of line end, 1 of command, 7 of target, 2 of
  // line end.
  return std::string(key) + "\r\n" + Bytes({command}) + target + "\r\n";
}
// Address type 3 is a host name with its length in front, 11 for "example.com"; the port follows
// high byte first, so 0x01 0xBB is 443.
const std::string kExample443 = Bytes({3, 11}) + "example.com" + Bytes({1, 0xBB});
// Address type 1 is IPv4: four address bytes, then port 0x0009.
const std::string kLoop9 = Bytes({1, 127, 0, 0, 1, 0, 9});
// Built by count because the value is a control byte, not a printable character; kMux is made the
// same way.
const std::string kConnect(1, char(1));
const std::string kMux(1, char(0x7F));
// A UDP frame: target, payload length in two bytes with the high one first, line end, payload. The
// payload "name" gives the length bytes 0 and 4. Two bytes hold at most 65535, so a longer payload
// would get a wrong length.
std::string Frame(const std::string& target, const std::string& payload) {
  return target + Bytes({int(payload.size() >> 8), int(payload.size() & 0xFF)}) + "\r\n" + payload;
}

// Base settings that start without a certificate. Port 0 lets the system choose, so tests don't
// collide on a port, and AllowInsecure lifts the demand for some protection; tests about
// protection set it back to false.
config::TrojanServer Insecure(std::vector<config::TrojanUser> users) {
  config::TrojanServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = std::move(users);
  s.AllowInsecure = true;
  return s;
}

// The address really bound, with the port the system chose in place of 0. The listener must have
// at least one address, since at(0) throws on an empty list.
AddrPort FirstAddr(const config::MultiAddrListener& l) {
  return *AddrPort::Parse(l.AddrList().at(0));
}

// Gives the dialed connection as a plain ConnPtr, so callers can treat it like a TLS or WebSocket
// one. The listener is held by reference and must outlive the await.
awaitable<Result<ConnPtr>> DialServer(const config::MultiAddrListener& l) {
  co_return co_await DialTCP({}, FirstAddr(l));
}

// Bob and carol have the same password and therefore the same key, which can name one user only;
// the second case expects carol, the later of the two.
TEST(TrojanServer, RequestsReachTheTunnelWithTheirUser) {
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, Insecure({{"alice", "trojan-pass"}, {"bob", "shared"}, {"carol", "shared"}}));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    struct Case {
      std::string_view key;
      const char* user;
    };
    // The line ends are read, not checked; a shared password names its later user.
    for (const Case& c : {Case{kKeyTrojanPass, "alice"}, Case{kKeyShared, "carol"}}) {
      // A new connection for each key, because a connection carries one key and one request.
      auto conn = co_await DialServer(**s);
      // The ASSERT macros of gtest leave with a plain return, which a coroutine may not contain,
      // so in the RunFor bodies a check is an EXPECT followed by co_return.
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      // "xx" and "yy" stand in the places of the two line ends. The payload goes out in the same
      // write, so the server must stop reading exactly after the request for "hello" to reach the
      // tunnel whole.
      std::string req = std::string(c.key) + "xx" + kConnect + kExample443 + "yy" + "hello";
      (void)co_await (*conn)->Write(AsBytes(req));
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen) << c.user;
      if (!seen) co_return;
      EXPECT_EQ(seen->metadata->Host, "example.com");
      EXPECT_EQ(seen->metadata->DstPort, 443);
      EXPECT_EQ(seen->metadata->InUser, c.user);
      // No additions were passed to New, so the name is the server's default; the factory test
      // sees the entry's own name instead.
      EXPECT_EQ(seen->metadata->InName, "DEFAULT-TROJAN");
      EXPECT_EQ(seen->metadata->Type, constant::Type::TROJAN);
      EXPECT_EQ(seen->metadata->SrcIP, IP::V4(127, 0, 0, 1));
      // Payload is checked in both directions: what the client sent behind its request, then an
      // answer written on the tunnel's side.
      EXPECT_EQ(co_await ReadN(*seen->conn, 5), "hello");
      (void)co_await seen->conn->Write(AsBytes("back"));
      EXPECT_EQ(co_await ReadN(**conn, 4), "back");
      (void)(*conn)->Close();
      (void)seen->conn->Close();
    }
  }));
  EXPECT_TRUE((*s)->Close());
}

// The key sent is well formed, but it belongs to a password this server doesn't have.
TEST(TrojanServer, UnknownKeyIsClosedAfterItsBytesWithoutAnAnswer) {
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, Insecure({{"alice", "trojan-pass"}}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto conn = co_await DialServer(**s);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    (void)co_await (*conn)->Write(AsBytes(std::string(kKeyShared)));
    // Only the 56 key bytes were written, without a line end or a command, so the refusal can't
    // depend on anything that follows the key.
    std::array<uint8_t, 1> b{};
    auto r = co_await (*conn)->Read(b);
    EXPECT_FALSE(r) << "the server wrote to a client with an unknown key";
    // Looks without waiting: the read above has already ended, so a stream handed to the tunnel
    // before the close would be in the queue by now.
    EXPECT_FALSE(t->tcp.TryReceive());
  }));
}

TEST(TrojanServer, UDPAssociationsHaveSourcesOfTheirOwn) {
  auto t = std::make_shared<FakeTunnel>();
  // Makes the tunnel send datagrams back, which lets the test check the frame the client gets as
  // well as the one it sends.
  t->echo_udp = true;
  auto s = New(inbound::ListenConfig(), t, {}, Insecure({{"alice", "trojan-pass"}}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    // Two connections from the same client address, to tell apart what belongs to the client and
    // what to the association.
    auto a = co_await DialServer(**s);
    auto b = co_await DialServer(**s);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    // A frame to a host name is a datagram for that name; the frame after it is intact.
    (void)co_await (*a)->Write(
        AsBytes(Request(kKeyTrojanPass, 3, kLoop9) + Frame(kExample443, "name") + Frame(kLoop9, "ip")));
    // The request named kLoop9, yet the first datagram must go to example.com: the target in each
    // frame decides, not the one in the request.
    auto first = co_await NextOf(t->udp);
    auto second = co_await NextOf(t->udp);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_EQ(first->metadata->Host, "example.com");
    EXPECT_EQ(first->metadata->DstPort, 443);
    EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "name");
    EXPECT_EQ(second->metadata->DstIP, IP::V4(127, 0, 0, 1));
    EXPECT_EQ(second->metadata->DstPort, 9);
    EXPECT_EQ(second->metadata->InUser, "alice");
    EXPECT_EQ(second->metadata->SrcIP, IP::V4(127, 0, 0, 1));
    // Datagrams of one connection share a source address, whatever their targets are, so the
    // tunnel can see them as one association.
    EXPECT_EQ(first->packet->LocalAddr().String(), second->packet->LocalAddr().String());
    // The echo comes back as a frame from the address it was sent to (the test tunnel answers
    // only datagrams to an IP).
    std::string echo = co_await ReadN(**a, Frame(kLoop9, "ip").size());
    // The expected frame is 13 bytes: 7 of target, the length 0 2, the line end and "ip". Its own
    // size tells ReadN how much to wait for.
    EXPECT_EQ(echo, Frame(kLoop9, "ip"));

    (void)co_await (*b)->Write(AsBytes(Request(kKeyTrojanPass, 3, kLoop9) + Frame(kLoop9, "other")));
    auto third = co_await NextOf(t->udp);
    EXPECT_TRUE(third);
    if (!third) co_return;
    EXPECT_NE(third->packet->LocalAddr().String(), first->packet->LocalAddr().String());
    EXPECT_EQ(third->packet->LocalAddr().Network(), "Trojan");
    // Answering without an address fails.
    auto wb = co_await third->packet->WriteBackTo(AsBytes("x"), NetAddr());
    // A frame to the client starts with the address the data came from, so an empty NetAddr leaves
    // nothing to write there.
    EXPECT_FALSE(wb);
    if (!wb) {
      EXPECT_EQ(wb.error().Message(), "address is invalid");
    }
    (void)(*a)->Close();
    (void)(*b)->Close();
  }));
}

// Opens two streams on one session: the first makes an ordinary request, the second asks for a
// session of its own and must be refused without harm to the first.
TEST(TrojanServer, MuxStreamsCarryRequestsButNoNestedSession) {
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, Insecure({{"alice", "trojan-pass"}}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto conn = co_await DialServer(**s);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    (void)co_await (*conn)->Write(AsBytes(Request(kKeyTrojanPass, 0x7F, kLoop9)));
    // The session starts on the same connection directly behind the request, without waiting for
    // an answer. The target in a 0x7F request is only there to complete its form; the streams name
    // their own.
    auto session = transport::mux::NewSmuxSession(*conn, {});
    auto s1 = co_await session->Open();
    auto s2 = co_await session->Open();
    EXPECT_TRUE(s1 && s2);
    if (!s1 || !s2) co_return;
    // A stream starts with a command and a target, no key and no line ends.
    (void)co_await (*s1)->Write(AsBytes(kConnect + kExample443 + "data"));
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->metadata->Host, "example.com");
      // The key was sent once, ahead of the session, and its user has to show up on the stream,
      // which carries no key.
      EXPECT_EQ(seen->metadata->InUser, "alice");
      EXPECT_EQ(co_await ReadN(*seen->conn, 4), "data");
    }
    // A session inside the session closes that stream only.
    (void)co_await (*s2)->Write(AsBytes(kMux + kLoop9));
    std::array<uint8_t, 1> b{};
    auto r = co_await (*s2)->Read(b);
    EXPECT_FALSE(r);
    // Checked after the read on the second stream has failed, so the refusal has already taken
    // effect when the session is found open.
    EXPECT_FALSE(session->IsClosed());
    if (seen) {
      (void)co_await seen->conn->Write(AsBytes("ok"));
      // The answer on the first stream is written after the second was closed, which shows that
      // the neighbour's traffic still flows.
      EXPECT_EQ(co_await ReadN(**s1, 2), "ok");
    }
    session->Close();
  }));
}

// A session holds so many streams at once; one more is closed at its opening.
TEST(TrojanServer, MuxSessionRefusesAStreamPastItsBound) {
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, Insecure({{"alice", "trojan-pass"}}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto conn = co_await DialServer(**s);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    (void)co_await (*conn)->Write(AsBytes(Request(kKeyTrojanPass, 0x7F, kLoop9)));
    auto session = transport::mux::NewSmuxSession(*conn, {});
    // Keeps the opened streams referenced until the end, so that all 1024 exist at the same time
    // when one more is opened.
    std::vector<ConnPtr> held;
    for (size_t i = 0; i < kMaxMuxStreams; i++) {
      auto st = co_await session->Open();
      EXPECT_TRUE(st);
      if (!st) co_return;
      held.push_back(*st);
    }
    auto extra = co_await session->Open();
    // Opening succeeds even past the bound, because smux doesn't acknowledge a new stream; the
    // client learns of the refusal from the failed read that follows.
    EXPECT_TRUE(extra);
    if (!extra) co_return;
    std::array<uint8_t, 1> b{};
    auto r = co_await (*extra)->Read(b);
    EXPECT_FALSE(r) << "the stream past the bound was kept";
    // The held streams still work.
    (void)co_await held.back()->Write(AsBytes(kConnect + kExample443 + "last"));
    // The last stream within the bound sends its request only after the extra one was refused, so
    // this fails if the refusal ends the session or counts against the streams already held.
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(co_await ReadN(*seen->conn, 4), "last");
    }
    session->Close();
  }));
}

// Each case alters one working configuration and names the exact error New must give, so a change
// of wording or of the order of the checks shows up here.
TEST(TrojanServer, SettingsThatFailOrFillIn) {
  auto t = std::make_shared<FakeTunnel>();
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table can't capture anything; each one works
    // only on the settings it is given.
    void (*change)(config::TrojanServer&);
    std::string error;  // empty: starts
  };
  const Case cases[] = {
      {"no protection", [](config::TrojanServer& c) { c.AllowInsecure = false; }, std::string(kUnprotected)},
      {"ss option without password",
       [](config::TrojanServer& c) {
         // Switching the option on without a password must give the cipher's error, not the one
         // about missing protection.
         c.AllowInsecure = false;
         c.TrojanSSOption.Enabled = true;
       },
       "empty password"},
      {"ss option protects",
       [](config::TrojanServer& c) {
         c.AllowInsecure = false;
         // The fields are enabled, method and password. The empty method is deliberate: the check
         // on Config() below expects AES-128-GCM in its place.
         c.TrojanSSOption = {true, "", "ss-pass"};
       },
       ""},
      {"a user's empty password", [](config::TrojanServer& c) { c.Users.push_back({"eve", ""}); },
       "trojan user \"eve\" has an empty password"},
      {"client policy without certificate", [](config::TrojanServer& c) { c.ClientAuthType = "request"; },
       "client-auth requires certificate"},
      {"shadow-tls with jls",
       [](config::TrojanServer& c) {
         c.ShadowTLS.Enable = true;
         c.JLSConfig.Enable = true;
       },
       "security modes are mutually exclusive: shadow-tls, jls"},
      {"shadow-tls alone", [](config::TrojanServer& c) { c.ShadowTLS.Enable = true; },
       "shadow-tls server is not available in this build"},
      {"certificate without key is no protection",
       [](config::TrojanServer& c) {
         // The base settings have neither half of the pair. A certificate alone must count as
         // none, and the file name is never a matter of the result, as the expected error is about
         // protection.
         c.AllowInsecure = false;
         c.Certificate = "cert.pem";
       },
       std::string(kUnprotected)},
  };
  for (const auto& c : cases) {
    // Built anew in each round, so no case sees the changes of the one before.
    auto cfg = Insecure({{"alice", "trojan-pass"}});
    c.change(cfg);
    auto s = New(inbound::ListenConfig(), t, {}, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().Message(), c.error) << c.what;
      continue;
    }
    // Only the case with an empty error gets here. A further case that starts would also need the
    // Shadowsocks option enabled to pass the Config() check that follows.
    ASSERT_TRUE(s) << c.what << ": " << s.error().Message();
    // The method the server uses is the one its settings show.
    EXPECT_NE((*s)->Config().find(R"("ss-option":{"Enabled":true,"Method":"AES-128-GCM")"), std::string::npos)
        << (*s)->Config();
    EXPECT_TRUE((*s)->Close());
  }
}

// The Shadowsocks option wraps the whole connection: the same request, sealed.
TEST(TrojanServer, ShadowsocksOptionWrapsTheConnection) {
  auto t = std::make_shared<FakeTunnel>();
  auto cfg = Insecure({{"alice", "trojan-pass"}});
  cfg.AllowInsecure = false;
  cfg.TrojanSSOption = {true, "", "ss-pass"};
  auto s = New(inbound::ListenConfig(), t, {}, cfg);
  ASSERT_TRUE(s);
  // The client names the method while the server's setting left it empty, so the two can only
  // understand each other if the server filled in this very method.
  auto cipher = transport::shadowsocks::core::PickCipher("AES-128-GCM", {}, "ss-pass");
  ASSERT_TRUE(cipher);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto raw = co_await DialServer(**s);
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    // From here on, writes are sealed before they reach the raw connection; the key and the
    // request travel inside the stream.
    auto conn = (*cipher)->StreamConn(*raw);
    (void)co_await conn->Write(AsBytes(Request(kKeyTrojanPass, 1, kExample443) + "sealed"));
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (!seen) co_return;
    EXPECT_EQ(seen->metadata->Host, "example.com");
    EXPECT_EQ(co_await ReadN(*seen->conn, 6), "sealed");
    (void)conn->Close();
  }));
}

// One CA signs both the server's certificate and the client's, so the CA text in ClientAuthCert is
// enough to accept clientLeaf.
struct TrojanPKI {
  TrojanPKI() {
    ca = dialer::MakeCA("Trojan Server Test Root");
    dialer::LeafSpec spec;
    spec.common_name = "localhost";
    spec.dns = {"localhost"};
    leaf = dialer::MakeCert(spec, &ca);
    dialer::LeafSpec client;
    client.common_name = "client";
    // Asks for a certificate meant for client authentication, which a server may require when it
    // verifies one.
    client.client_usage = true;
    clientLeaf = dialer::MakeCert(client, &ca);
  }
  dialer::TestCert ca, leaf, clientLeaf;
};

// Dials and completes a TLS handshake; a null clientCert means that no certificate is offered. The
// pointer is read after the first await, so the certificate must live until the dial has ended.
awaitable<Result<ConnPtr>> DialTLS(const config::MultiAddrListener& l, const dialer::TestCert* clientCert,
                                   std::vector<std::string> alpn = {}) {
  auto raw = co_await DialServer(l);
  if (!raw) co_return raw.error();
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->server_name = "localhost";
  // The test CA isn't known to the client, and these tests are about what the server demands, so
  // the client doesn't verify the server's certificate.
  cfg->insecure_skip_verify = true;
  cfg->next_protos = std::move(alpn);
  if (clientCert) cfg->certificates.push_back(stdtls::KeyPair{{clientCert->cert}, clientCert->key});
  auto tc = co_await stdtls::ClientTLS(Context(), *raw, cfg);
  if (!tc) co_return tc.error();
  co_return ConnPtr(*tc);
}

TEST(TrojanServer, TLSAndClientCertificates) {
  TrojanPKI pki;
  auto t = std::make_shared<FakeTunnel>();
  auto cfg = Insecure({{"alice", "trojan-pass"}});
  cfg.AllowInsecure = false;
  // Certificate and key are given as PEM text here, not as file names.
  cfg.Certificate = pki.leaf.cert_pem;
  cfg.PrivateKey = pki.leaf.key_pem;
  // A CA text alone asks every client for a certificate it signed.
  cfg.ClientAuthCert = pki.ca.cert_pem;
  auto s = New(inbound::ListenConfig(), t, {}, cfg);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto refused = co_await DialTLS(**s, nullptr);
    // Both outcomes count as a refusal: a handshake that fails at once, or one that seems to
    // succeed and breaks at the first read.
    if (refused) {
      // TLS 1.3 clients learn of the refusal at their first read.
      (void)co_await (*refused)->Write(AsBytes(Request(kKeyTrojanPass, 1, kExample443)));
      std::array<uint8_t, 1> b{};
      auto r = co_await (*refused)->Read(b);
      EXPECT_FALSE(r);
    }
    auto conn = co_await DialTLS(**s, &pki.clientLeaf);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (!conn) co_return;
    (void)co_await (*conn)->Write(AsBytes(Request(kKeyTrojanPass, 1, kExample443) + "tls"));
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (!seen) co_return;
    EXPECT_EQ(seen->metadata->InUser, "alice");
    EXPECT_EQ(co_await ReadN(*seen->conn, 3), "tls");
    // The refused client may have sent a full request too; an empty queue shows that it never
    // became a stream in the tunnel.
    EXPECT_FALSE(t->tcp.TryReceive());
    (void)(*conn)->Close();
  }));
}

TEST(TrojanServer, WebSocketCarrier) {
  auto t = std::make_shared<FakeTunnel>();
  auto cfg = Insecure({{"alice", "trojan-pass"}});
  cfg.WsPath = "/tj";
  auto s = New(inbound::ListenConfig(), t, {}, cfg);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    // Another path is not found.
    auto other = co_await DialServer(**s);
    EXPECT_TRUE(other);
    if (!other) co_return;
    (void)co_await (*other)->Write(AsBytes("GET /else HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = co_await ReadUntil(**other, "404 page not found\n");
    // The status line is exactly 22 characters long. Reading up to the body's text first makes
    // sure that the whole answer has arrived.
    EXPECT_EQ(answer.substr(0, 22), "HTTP/1.1 404 Not Found") << answer;

    auto raw = co_await DialServer(**s);
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    transport::vmess::WebsocketConfig ws;
    ws.Host = "localhost";
    // The server is set to "/tj", so this also checks that a query behind the path doesn't stop it
    // from matching.
    ws.Path = "/tj?ed=2048";
    ws.MaxEarlyData = 0;
    auto conn = co_await transport::vmess::StreamWebsocketConn(Context(), *raw, ws);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (!conn) co_return;
    (void)co_await (*conn)->Write(AsBytes(Request(kKeyTrojanPass, 1, kExample443) + "ws"));
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (!seen) co_return;
    EXPECT_EQ(co_await ReadN(*seen->conn, 2), "ws");
    (void)(*conn)->Close();
  }));
}

// Trojan over the gRPC carrier with our gun client: the request and its payload in gun
// messages, the answer back through the response, the source the request's own.
TEST(TrojanServer, GrpcCarrier) {
  auto t = std::make_shared<FakeTunnel>();
  auto cfg = Insecure({{"alice", "trojan-pass"}});
  cfg.GrpcServiceName = "tj";
  auto s = New(inbound::ListenConfig(), t, {}, cfg);
  ASSERT_TRUE(s) << s.error().Message();
  // Copied into the dial function below, which therefore doesn't depend on the listener to find
  // the address.
  const AddrPort at = FirstAddr(**s);
  transport::gun::Config gc;
  gc.ServiceName = "tj";
  gc.Host = "localhost";
  auto transport = transport::gun::NewTransport(
      [at](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
        auto c = co_await DialTCP(ctx, at);
        if (!c) co_return c.error();
        co_return ConnPtr(*c);
      },
      nullptr, gc);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    // The second round uses the same transport after the first stream was closed, so closing a
    // stream must leave the transport able to dial again.
    for (int i = 0; i < 2; i++) {
      auto conn = co_await transport->Dial();
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      (void)co_await (*conn)->Write(AsBytes(Request(kKeyTrojanPass, 1, kExample443) + "grpc"));
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen);
      if (!seen) co_return;
      EXPECT_EQ(seen->metadata->InUser, "alice");
      EXPECT_EQ(seen->metadata->Host, "example.com");
      EXPECT_EQ(seen->metadata->SrcIP, IP::V4(127, 0, 0, 1));
      EXPECT_EQ(co_await ReadN(*seen->conn, 4), "grpc");
      (void)co_await seen->conn->Write(AsBytes("back"));
      EXPECT_EQ(co_await ReadN(**conn, 4), "back");
      (void)seen->conn->Close();
      (void)(*conn)->Close();
    }
  }));
  (void)transport->Close();
  EXPECT_TRUE((*s)->Close());
}

// The trojan kind through the `listeners` factory: addresses in order, port 0, the users'
// order in the comparison, and a failed second address that leaves nothing open.
TEST(TrojanKind, EntriesThroughTheFactory) {
  // The factory finds a kind by its name in a shared table, so parsing "type: trojan" depends on
  // this call.
  Install();
  auto parse = [](const std::string& yaml) {
    auto v = common::structure::LoadYAML(yaml);
    EXPECT_TRUE(v) << yaml;
    return manager::ParseListener(v->AsMap());
  };
  // Port numbers are needed before anything listens, because they are written into the entry and
  // later compared with Address().
  uint16_t p1 = dialer::FreePort(), p2 = dialer::FreePort();
  const std::string users = "users: [{username: a, password: pa}, {username: b, password: pb}]\n";
  // The last character of users is a line break, which is cut off so that the list fits into the
  // one-line map.
  auto two = parse("{type: trojan, name: tj, listen: 127.0.0.1, port: \"" + std::to_string(p1) + "," +
                   std::to_string(p2) + "\", allow-insecure: true, " + users.substr(0, users.size() - 1) + "}");
  ASSERT_TRUE(two) << two.error().Message();
  auto swapped = parse("{type: trojan, name: tj, listen: 127.0.0.1, port: \"" + std::to_string(p1) + "," +
                       std::to_string(p2) +
                       "\", allow-insecure: true, users: [{username: b, password: pb}, {username: a, password: pa}]}");
  ASSERT_TRUE(swapped);
  // Same users, same passwords, other order: the entries must differ. The order matters because a
  // later user takes over a shared password.
  EXPECT_FALSE((*two)->Config()->Equal(*(*swapped)->Config()));
  auto missing = parse("{type: trojan, name: tj, listen: 127.0.0.1, allow-insecure: true}");
  // The missing users are the cause, not the missing port: an entry with users and no port parses
  // further down.
  EXPECT_FALSE(missing);

  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    EXPECT_EQ((*two)->Address(), "");
    // Closing before Listen must succeed and must not keep the entry from listening afterwards.
    EXPECT_TRUE((*two)->Close());
    auto r = (*two)->Listen(t);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    // All addresses in the order of the port list, joined by a comma.
    EXPECT_EQ((*two)->Address(), "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2));
    // Connects to the second port, to show that it serves as well as the first.
    auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), p2));
    EXPECT_TRUE(c);
    if (c) {
      // SHA-224 of "pb".
      auto key = transport::trojan::Key("pb");
      std::string k(key.begin(), key.end());
      (void)co_await (*c)->Write(AsBytes(Request(k, 1, kExample443)));
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen);
      if (seen) {
        EXPECT_EQ(seen->metadata->InName, "tj");
        EXPECT_EQ(seen->metadata->InUser, "b");
      }
    }
    // Frees both ports, which the rest of the test binds again.
    EXPECT_TRUE((*two)->Close());

    // Port 0: the system picks one.
    auto any = parse("{type: trojan, name: any, listen: 127.0.0.1, allow-insecure: true, users: [{password: x}]}");
    EXPECT_TRUE(any);
    if (any) {
      EXPECT_TRUE((*any)->Listen(t));
      // After Listen the address must show the port that was chosen, not the 0 that was asked for;
      // the check after this one looks at the prefix only, as the port can't be known.
      EXPECT_NE((*any)->Address(), "127.0.0.1:0");
      EXPECT_EQ((*any)->Address().rfind("127.0.0.1:", 0), 0u);
      EXPECT_TRUE((*any)->Close());
    }

    // The second address is taken: the first is free again afterwards.
    auto holder = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), p2));
    EXPECT_TRUE(holder);
    auto clash = parse("{type: trojan, name: clash, listen: 127.0.0.1, port: \"" + std::to_string(p1) + "," +
                       std::to_string(p2) + "\", allow-insecure: true, users: [{password: x}]}");
    // Parsing opens no socket, so the conflict may only appear at Listen.
    EXPECT_TRUE(clash);
    if (clash) {
      EXPECT_FALSE((*clash)->Listen(t));
      EXPECT_EQ((*clash)->Address(), "");
      // Binding the first port directly is the proof that the failed Listen gave it back.
      auto again = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), p1));
      EXPECT_TRUE(again) << "the first address stayed open";
    }
  }));
  // The table outlives this test, so the constructor is taken out again for tests that run later
  // in the same process.
  kinds::SetKindConstructor("trojan", nullptr);
}

}  // namespace
}  // namespace engine::listener::trojan
