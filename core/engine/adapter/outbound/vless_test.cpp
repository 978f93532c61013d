/*
 * Checks the VLESS outbound from its YAML options to the bytes on a socket. Some tests stop after
 * construction and look at the decoded options, addresses or WebSocket headers. The others listen
 * on loopback, spawn a coroutine that plays the server, and dial through the adapter. That server
 * half reads and answers the request before it touches payload, and puts TLS, the encryption layer
 * or Vision around the stream in the order the client does. Inside coroutines the checks are
 * EXPECT with an early co_return, since the plain return in ASSERT does not compile there.
 */
#include "core/engine/adapter/outbound/vless.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/loopback_test.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/transport/packetaddr/packetaddr.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/vless/vision/vision.h"
#include "core/engine/transport/xudp/xudp.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace vless = transport::vless;
namespace xudp = transport::xudp;
namespace vision = transport::vless::vision;

// Goes into the adapter's YAML and, mapped by UUIDMap, into the server's checks and its Vision
// layer; both ends must hold the same id.
constexpr std::string_view kVlessTestUser = "6f1c2d3e-4a5b-4c6d-8e7f-a0b1c2d3e4f5";

// Body is the rest of a flow map whose name and server are fixed here, so callers supply the port
// and uuid. An error from parsing, decoding or NewVless comes back unchanged, which lets the tests
// compare its text.
Result<std::shared_ptr<Vless>> VlessFromYAML(const std::string& body) {
  auto v = common::structure::LoadYAML("{name: vl, server: 127.0.0.1, " + body + "}");
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<VlessOption>(*v);
  if (!o) return o.error();
  return NewVless(std::move(*o));
}

TEST(Vless, Construction) {
  const std::string base = "port: 443, uuid: " + std::string(kVlessTestUser);
  struct Case {
    std::string yaml;
    std::string err;  // empty: built
    // Whether the built client should carry flow add-ons.
    bool vision;
  };
  // The flow is matched on its first 16 bytes and by case. So xtls-rprx-vision-udp443 counts as
  // xtls-rprx-vision, while xtls-rprx-splice-x is refused under its cut name, xtls-rprx-splice.
  // Error texts are compared whole, including their odd spelling, so rewording one in the adapter
  // breaks its case here.
  const Case cases[] = {
      {base, "", false},
      {base + ", flow: xtls-rprx-vision", "", true},
      {base + ", flow: xtls-rprx-vision-udp443", "", true},  // cut to its first 16 bytes
      {base + ", flow: xtls-rprx-visio", "", false},          // 15 bytes: ignored
      {base + ", flow: xtls-rprx-splice-x", "unsupported xtls flow type: xtls-rprx-splice", false},
      {base + ", flow: XTLS-RPRX-VISION", "unsupported xtls flow type: XTLS-RPRX-VISION", false},
      {"port: 443, uuid: ''", "vless: uuid is empty", false},
      {base + ", encryption: none", "", false},
      {base + ", encryption: mlkem768x25519plus.native.0rtt.abc-not-a-base64-key!",
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt.abc-not-a-base64-key!", false},
      {base + ", encryption: mlkem768x25519plus.native.0rtt.100-35-35",
       "failed to use encryption: empty nfsPKeysBytes", false},
      {base + ", encryption: mlkem768x25519plus.random.1rtt.AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "", false},
      {base + ", network: xhttp", "", false},
      {base + ", network: xhttp, xhttp-opts: {mode: stream}", "xhttp mode stream is not implemented yet", false},
      {base + ", network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {server: d.example}}",
       "xhttp mode \"stream-one\" cannot be used with download-settings", false},
      {base + ", network: xhttp, xhttp-opts: {download-settings: {tls: true, jls-opts: {username: u, password: p}, "
              "reality-opts: {public-key: SL1Pg0v4RlxrVEFhkkJaIEH1o-b-0bTkj-ZkC0Ri3mI}}}",
       "xhttp download-settings security modes are mutually exclusive: JLS, REALITY", false},
      {base + ", network: xhttp, xhttp-opts: {download-settings: {reality-opts: {public-key: "
              "SL1Pg0v4RlxrVEFhkkJaIEH1o-b-0bTkj-ZkC0Ri3mI}}}",
       "xhttp download-settings: REALITY requires TLS", false},
      {base + ", network: xhttp, xhttp-opts: {reuse-settings: {max-connections: x}}",
       "invalid max-connections: strconv.ParseInt: parsing \"x\": invalid syntax", false},
      {base + ", restls-opts: {password: p, version-hint: tls13}", "Restls requires TLS", false},
      {base + ", tls: true, jls-opts: {username: u, password: p}, reality-opts: {public-key: "
              "SL1Pg0v4RlxrVEFhkkJaIEH1o-b-0bTkj-ZkC0Ri3mI}",
       "security modes are mutually exclusive: JLS, REALITY", false},
      {base + ", ws-headers: {Host: ignored.example}", "", false},
  };
  for (const auto& c : cases) {
    auto a = VlessFromYAML(c.yaml);
    if (c.err.empty()) {
      EXPECT_TRUE(a) << c.yaml << ": " << (a ? "" : a.error().Message());
      // Moves on to the next case, so one failed build does not hide the results of the rest.
      if (!a) continue;
      const auto& addons = (*a)->VlessClient().addons;
      EXPECT_EQ(addons.has_value(), c.vision) << c.yaml;
      if (addons) {
        EXPECT_EQ(addons->Flow, "xtls-rprx-vision") << c.yaml;
      }
      EXPECT_EQ((*a)->VlessClient().uuid, common::utils::UUIDMap(kVlessTestUser).bytes);
    } else {
      EXPECT_FALSE(a) << c.yaml;
      if (!a) {
        EXPECT_EQ(a.error().Message(), c.err) << c.yaml;
      }
    }
  }
  // Any other text becomes the name-based id of that text.
  auto named = VlessFromYAML("port: 443, uuid: my-user");
  ASSERT_TRUE(named);
  // The expected id comes from UUIDMap too, so this pins that the text reaches that mapping and
  // not which bytes it yields.
  EXPECT_EQ((*named)->VlessClient().uuid, common::utils::UUIDMap("my-user").bytes);
}

// XUDP unless the packet-address encoding is picked, by packet-encoding or by packet-addr
// without xudp.
TEST(Vless, PacketEncodingRule) {
  const std::string base = "port: 443, uuid: " + std::string(kVlessTestUser) + ", udp: true";
  struct Case {
    std::string extra;
    bool xudp, packetAddr;
  };
  // A known packet-encoding decides alone: packet wins even over xudp: true. With none, or an
  // unknown one such as other, the two flags decide, where xudp: true beats packet-addr: true and
  // no flag at all means XUDP.
  const Case cases[] = {
      {"", true, false},
      {", packet-encoding: packet, xudp: true", false, true},
      {", packet-encoding: packetaddr", false, true},
      {", packet-addr: true", false, true},
      {", packet-addr: true, xudp: true", true, false},
      {", packet-encoding: xudp", true, false},
      {", packet-encoding: other, packet-addr: true", false, true},
  };
  for (const auto& c : cases) {
    auto a = VlessFromYAML(base + c.extra);
    ASSERT_TRUE(a) << c.extra;
    // Option() holds the resolved pair and not the text as given: with nothing extra in the YAML,
    // XUDP still reads true. In each case exactly one of the two is set.
    EXPECT_EQ((*a)->Option().XUDP, c.xudp) << c.extra;
    EXPECT_EQ((*a)->Option().PacketAddr, c.packetAddr) << c.extra;
    EXPECT_EQ((*a)->ProxyInfo().XUDP, c.xudp) << c.extra;
  }
}

TEST(Vless, ParseVlessAddr) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.Host = "abcdefghij";
  m.DstIP = IP::V4(1, 2, 3, 4);
  m.DstPort = 80;
  // Host and DstIP are both set, and the name wins. The second argument asks for mux.
  auto d = parseVlessAddr(m, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AddrType, vless::kAtypDomainName);
  // One length byte with the value 10, then the ten letters.
  EXPECT_EQ(d->Addr.size(), 11u);
  EXPECT_EQ(d->Addr[0], 10);
  EXPECT_FALSE(d->Mux);  // mux only for UDP
  // The same metadata is changed step by step, so the order matters: the host has to go first, or
  // it would hide the addresses set below.
  m.Host.clear();
  m.DstIP = IP::MustParse("::ffff:1.2.3.4");
  d = parseVlessAddr(m, false);
  ASSERT_TRUE(d);
  // An IPv4-mapped address keeps its 16-byte IPv6 form and is not folded to IPv4.
  EXPECT_EQ(d->AddrType, vless::kAtypIPv6);
  EXPECT_EQ(d->Addr.size(), 16u);
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = IP::V4(9, 9, 9, 9);
  d = parseVlessAddr(m, true);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->UDP && d->Mux);
  EXPECT_EQ(d->AddrType, vless::kAtypIPv4);
  // The length has to fit one byte, so 255 is the longest name that can be sent and 256 must be an
  // error.
  m.Host = std::string(256, 'h');
  EXPECT_FALSE(parseVlessAddr(m, false));
}

// A clear WebSocket without a Host header gets a random one and a browser User-Agent; a
// given Host, or TLS, leaves the headers alone.
TEST(Vless, WebsocketCamouflage) {
  const std::string base = "port: 443, uuid: " + std::string(kVlessTestUser) + ", network: ws";
  auto clear = VlessFromYAML(base);
  ASSERT_TRUE(clear);
  auto ws = (*clear)->WebsocketSettings();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Headers.count("Host"));
  ASSERT_EQ(ws->Headers["Host"].size(), 1u);
  EXPECT_FALSE(ws->Headers["Host"][0].empty());
  ASSERT_TRUE(ws->Headers.count("User-Agent"));
  EXPECT_NE(ws->Headers["User-Agent"][0].find("Mozilla"), std::string::npos);
  auto again = (*clear)->WebsocketSettings();
  ASSERT_TRUE(again);
  // The name is drawn on each call to WebsocketSettings, not once at construction.
  EXPECT_NE(again->Headers["Host"][0], ws->Headers["Host"][0]);  // fresh per dial

  auto given = VlessFromYAML(base + ", ws-opts: {headers: {host: cdn.example}}");
  ASSERT_TRUE(given);
  auto gws = (*given)->WebsocketSettings();
  ASSERT_TRUE(gws);
  // The YAML key is host in lower case, yet the value is found under Host: header names are
  // brought to one spelling, so the given value is recognised and not doubled by a random one.
  EXPECT_EQ(gws->Headers["Host"], std::vector<std::string>{"cdn.example"});
  EXPECT_FALSE(gws->Headers.count("User-Agent"));

  auto tls = VlessFromYAML(base + ", tls: true, servername: s.example");
  ASSERT_TRUE(tls);
  auto tws = (*tls)->WebsocketSettings();
  ASSERT_TRUE(tws);
  EXPECT_TRUE(tws->TLS);
  EXPECT_FALSE(tws->Headers.count("Host"));
}

// A minimal VLESS server half: reads the request header, answers 00 00.
struct VlessTestRequest {
  uint8_t command = 0;
  // For a name, addr keeps the length byte in front, which is why the tests compare from begin() +
  // 1; for an IP it is the bare 4 or 16 bytes. After a mux request the address and port stay at
  // their defaults.
  std::vector<uint8_t> id, addons, addr;
  uint16_t port = 0;
  uint8_t atyp = 0;
};

// Reads the header field by field at exact sizes, so what follows it on the stream, a payload or a
// frame, is left for the caller. The answer is written before returning, in either branch.
awaitable<Result<VlessTestRequest>> VlessTestReadRequest(Conn& c) {
  VlessTestRequest r;
  uint8_t head[18];
  if (auto x = co_await ReadFull(c, head); !x) co_return x.error();
  // Byte 0 is the version, bytes 1 to 16 are the user id, and byte 17 is the length of the
  // add-ons.
  r.id.assign(head + 1, head + 17);
  r.addons.resize(head[17]);
  if (!r.addons.empty()) {
    if (auto x = co_await ReadFull(c, r.addons); !x) co_return x.error();
  }
  uint8_t cmd[1];
  if (auto x = co_await ReadFull(c, cmd); !x) co_return x.error();
  r.command = cmd[0];
  const uint8_t answer[2] = {0, 0};
  // A mux request has no port or address in its header. Reading on would eat the start of the
  // first XUDP frame, so the answer goes out here.
  if (r.command == vless::kCommandMux) {
    if (auto w = co_await c.Write(answer); !w) co_return w.error();
    co_return r;
  }
  uint8_t pa[3];
  if (auto x = co_await ReadFull(c, pa); !x) co_return x.error();
  // High byte first: 0x1F 0x90 gives 8080.
  r.port = uint16_t(pa[0] << 8 | pa[1]);
  r.atyp = pa[2];
  // A name has no fixed size and gets its length from the next byte: example.org arrives as 11 and
  // eleven letters. An unknown type leaves n at 0 and the address empty.
  size_t n = r.atyp == vless::kAtypIPv4 ? 4 : r.atyp == vless::kAtypIPv6 ? 16 : 0;
  if (r.atyp == vless::kAtypDomainName) {
    uint8_t l[1];
    if (auto x = co_await ReadFull(c, l); !x) co_return x.error();
    n = l[0];
    r.addr.push_back(l[0]);
  }
  std::vector<uint8_t> a(n);
  if (n) {
    if (auto x = co_await ReadFull(c, a); !x) co_return x.error();
  }
  r.addr.insert(r.addr.end(), a.begin(), a.end());
  if (auto w = co_await c.Write(answer); !w) co_return w.error();
  co_return r;
}

TEST(Vless, StreamNamesHostAndEchoes) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto s = loopback_test::Listen();
    if (!s.l) co_return;
    auto a = VlessFromYAML("port: " + std::to_string(s.port) + ", uuid: " + std::string(kVlessTestUser));
    EXPECT_TRUE(a);
    if (!a) co_return;
    // The listener is passed as a parameter and not captured: the lambda object is gone after this
    // statement, while the coroutine frame keeps its own copy of the parameters.
    Spawn([](std::shared_ptr<TCPListener> l) -> awaitable<void> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto r = co_await VlessTestReadRequest(**c);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_EQ(r->command, vless::kCommandTCP);
      auto id = common::utils::UUIDMap(kVlessTestUser).bytes;
      EXPECT_EQ(r->id, std::vector<uint8_t>(id.begin(), id.end()));
      EXPECT_TRUE(r->addons.empty());
      EXPECT_EQ(r->atyp, vless::kAtypDomainName);
      EXPECT_EQ(std::string(r->addr.begin() + 1, r->addr.end()), "example.org");
      EXPECT_EQ(r->port, 8080);
      std::vector<uint8_t> buf(16);
      auto n = co_await (*c)->Read(buf);
      EXPECT_TRUE(n);
      if (n) (void)co_await (*c)->Write(std::span(buf.data(), *n));
    }(s.l));
    // Both a name and an IP are given; the server above checks that the name is what travels.
    auto c = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
    co_await loopback_test::PingStream(std::move(c));
    (void)s.l->Close();
  }));
}

// The three UDP forms: VLESS packets to the flow's address (command 2), XUDP (command 3)
// with the source's global id, and the packet-address encoding to the marker.
TEST(Vless, UDPForms) {
  struct Case {
    std::string extra;
    int mode;  // 0 plain, 1 XUDP, 2 packet-address
  };
  const Case cases[] = {{", packet-addr: true, xudp: false", 2},
                        {"", 1},
                        {", packet-encoding: packet", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto s = loopback_test::Listen();
      if (!s.l) co_return;
      auto a = VlessFromYAML("port: " + std::to_string(s.port) + ", uuid: " + std::string(kVlessTestUser) +
                             ", udp: true" + c.extra);
      EXPECT_TRUE(a);
      if (!a) co_return;
      auto m = loopback_test::Target(true, "", IP::V4(192, 0, 2, 53), 53);
      // XUDP sends a global id made from the source address, so the flow needs one. The test
      // derives the id it expects from the same metadata and hands it to the server half.
      m->SrcIP = IP::V4(10, 0, 0, 2);
      m->SrcPort = 40000;
      const xudp::GlobalID wantGid = common::utils::GlobalID(m->SourceAddress());
      Spawn([](std::shared_ptr<TCPListener> l, int mode, xudp::GlobalID wantGid) -> awaitable<void> {
        auto sc = co_await l->Accept();
        if (!sc) co_return;
        auto r = co_await VlessTestReadRequest(**sc);
        EXPECT_TRUE(r);
        if (!r) co_return;
        const NetAddr flow("udp", AddrPort(IP::V4(192, 0, 2, 53), 53));
        if (mode == 1) {
          EXPECT_EQ(r->command, vless::kCommandMux);
          // The mux header names no target, so the destination and the global id are looked for in
          // the first frame.
          auto f = co_await xudp::ReadFrame(**sc);
          EXPECT_TRUE(f);
          if (!f) co_return;
          EXPECT_EQ(f->addr.String(), flow.String());
          EXPECT_TRUE(f->gid && *f->gid == wantGid);
          // Sends the payload back under the flow's own address, so that to the client it comes
          // from the target it pinged.
          auto answer = xudp::EncodeFrame({0, xudp::kStatusKeep, xudp::kOptionData, flow, {}, f->data});
          (void)co_await (*sc)->Write(*answer);
        } else {
          EXPECT_EQ(r->command, vless::kCommandUDP);
          if (mode == 2) {
            // The header names the fixed marker host and port; the real destination sits at the
            // front of each packet body, where ParseAddress finds it below.
            EXPECT_EQ(r->atyp, vless::kAtypDomainName);
            EXPECT_EQ(std::string(r->addr.begin() + 1, r->addr.end()), transport::packetaddr::kSeqPacketMagicAddress);
            EXPECT_EQ(r->port, transport::packetaddr::kMagicPort);
          } else {
            EXPECT_EQ(r->atyp, vless::kAtypIPv4);
            EXPECT_EQ(r->port, 53);
          }
          // Every packet has a two-byte length in front, high byte first: 0x01 0x02 would announce
          // a body of 258 bytes.
          uint8_t len[2];
          EXPECT_TRUE(co_await ReadFull(**sc, len));
          std::vector<uint8_t> body(size_t(len[0]) << 8 | len[1]);
          EXPECT_TRUE(co_await ReadFull(**sc, body));
          if (mode == 2) {
            auto addr = transport::packetaddr::ParseAddress(body);
            EXPECT_TRUE(addr && addr->first.String() == flow.String());
          }
          // Length and body go back unchanged. In packet-address mode the body still starts with
          // the flow's address, so the echo names its sender correctly.
          std::vector<uint8_t> echo(len, len + 2);
          echo.insert(echo.end(), body.begin(), body.end());
          (void)co_await (*sc)->Write(echo);
        }
        // Stays on the connection until the client sends more or closes, so the coroutine does not
        // let go of it while the answer is on its way.
        std::vector<uint8_t> rest(8);
        (void)co_await (*sc)->Read(rest);
      }(s.l, c.mode, wantGid));
      auto pc = co_await (*a)->ListenPacketContext(Context(), m);
      co_await loopback_test::PingFlow(std::move(pc));
      (void)s.l->Close();
    }));
  }
}

// A carrier that cannot be opened reads "<addr> connect error: <cause>".
TEST(Vless, ConnectErrorNamesTheAddress) {
  uint16_t port = 0;
  {
    // Listening and closing again yields a port where nobody answers, so the dial is refused at
    // once.
    auto s = loopback_test::Listen();
    if (!s.l) return;
    port = s.port;
    (void)s.l->Close();
  }
  auto a = VlessFromYAML("port: " + std::to_string(port) + ", uuid: " + std::string(kVlessTestUser));
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto c = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP(), 80));
    EXPECT_FALSE(c);
    if (!c) {
      // A result of 0 from rfind with start 0 means the text begins with this prefix. The cause
      // behind it comes from the system and is left open.
      EXPECT_EQ(c.error().Message().rfind("127.0.0.1:" + std::to_string(port) + " connect error: ", 0), 0u)
          << c.error().Message();
    }
  }));
}

// The vision flow over the TLS layer: the request carries the flow add-ons and the stream is
// framed by Vision, which the server half unframes with its own Vision layer.
TEST(Vless, VisionOverTLS) {
  namespace stdtls = component::tls::stdtls;
  namespace idl = zup::interop::dialer;
  const idl::TestCert ca = idl::MakeCA("VLESS Vision Root");
  const idl::TestCert leaf = idl::MakeCert(idl::LeafSpec{.common_name = "vision", .dns = {"vision.test"}}, &ca);
  auto scfg = std::make_shared<stdtls::Config>();
  scfg->certificates.push_back(*stdtls::X509KeyPair(leaf.cert_pem, leaf.key_pem));
  // The standard TLS client, and the engine's own client with a browser hello.
  for (const std::string extra : {"", ", client-fingerprint: chrome"}) {
    SCOPED_TRACE(extra);
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto s = loopback_test::Listen();
      if (!s.l) co_return;
      auto a = VlessFromYAML("port: " + std::to_string(s.port) + ", uuid: " + std::string(kVlessTestUser) +
                             ", tls: true, skip-cert-verify: true, servername: vision.test, flow: xtls-rprx-vision" +
                             extra);
      EXPECT_TRUE(a) << (a ? "" : a.error().Message());
      if (!a) co_return;
      Spawn([](std::shared_ptr<TCPListener> l, std::shared_ptr<const stdtls::Config> cfg) -> awaitable<void> {
        auto c = co_await l->Accept();
        if (!c) co_return;
        auto t = co_await stdtls::ServerTLS({}, *c, cfg);
        EXPECT_TRUE(t);
        if (!t) co_return;
        auto r = co_await VlessTestReadRequest(**t);
        EXPECT_TRUE(r);
        if (!r) co_return;
        // 0x10 is the length, 16, of the flow name appended next.
        std::vector<uint8_t> flow = {0x0A, 0x10};
        flow.insert(flow.end(), vless::XRV.begin(), vless::XRV.end());
        EXPECT_EQ(r->addons, flow);
        // The request header travels without Vision framing, so the layer may start only once the
        // header has been read. The server reads straight from its TLS conn, which therefore
        // serves as both connection arguments.
        auto v = vision::NewConn(*t, *t, common::utils::UUIDMap(kVlessTestUser).bytes);
        EXPECT_TRUE(v);
        if (!v) co_return;
        std::vector<uint8_t> buf(4);
        EXPECT_TRUE(co_await ReadFull(**v, buf));
        EXPECT_TRUE(co_await (*v)->Write(buf));
        // Keeps the server half in place until the client has taken its echo and closed.
        std::vector<uint8_t> rest(8);
        (void)co_await (*v)->Read(rest);
      }(s.l, scfg));
      auto c = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP(), 443));
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return;
      std::vector<uint8_t> ping = {5, 6, 7, 8};
      EXPECT_TRUE(co_await (*c)->Write(ping));
      std::vector<uint8_t> got(4);
      EXPECT_TRUE(co_await ReadFull(**c, got));
      EXPECT_EQ(got, ping);
      (void)(*c)->Close();
      (void)s.l->Close();
    }));
  }
}

// Vision needs TLS beneath the VLESS stream: over plain TCP the dial fails with its error.
TEST(Vless, VisionWithoutTLSFails) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    // No server coroutine is needed: the system completes the TCP connect for a listening socket,
    // and the dial fails on the client's side before any answer is due.
    auto s = loopback_test::Listen();
    if (!s.l) co_return;
    auto b = VlessFromYAML("port: " + std::to_string(s.port) + ", uuid: " + std::string(kVlessTestUser) +
                           ", flow: xtls-rprx-vision");
    EXPECT_TRUE(b);
    if (!b) co_return;
    auto c = co_await (*b)->DialContext(Context(), loopback_test::Target(false, "example.org", IP(), 443));
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_NE(c.error().Message().find(" connect error: failed to use vision"), std::string::npos) << c.error().Message();
    }
    (void)s.l->Close();
  }));
}

// The encryption layer under the VLESS request: the handshake runs at the dial, then the
// request and (with the flow) the Vision frames travel as records. A server with another key
// refuses the hello, and the dial fails naming the address.
TEST(Vless, EncryptionLayer) {
  namespace enc = transport::vless::encryption;
  namespace hpke = common::crypto::hpke;
  const std::array<uint8_t, 32> priv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  // The client text carries this public key and the server text the private one; a handshake
  // succeeds only when they belong together.
  const auto pub = hpke::X25519Public(priv);
  const auto& b64 = common::encoding::base64::RawURLEncoding;
  const std::string clientText = "mlkem768x25519plus.xorpub.1rtt.100-35-200." + b64.EncodeToString(pub);
  struct Case {
    std::string name, flow;
    std::array<uint8_t, 32> serverKey;
    bool ok;
  };
  std::array<uint8_t, 32> other = priv;
  // X25519 clears the low three bits of the first key byte, so 0x01 counts as 0x00 and 0x77 as
  // 0x70, which makes this a truly different key. Changing 1 to 2 would not: both clamp to the
  // same value.
  other[0] = 0x77;
  const Case cases[] = {{"plain", "", priv, true}, {"vision", ", flow: xtls-rprx-vision", priv, true},
                        {"other server key", "", other, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto si = enc::NewServer("mlkem768x25519plus.xorpub.0s.100-35-200." + b64.EncodeToString(c.serverKey));
    ASSERT_TRUE(si) << si.error().Message();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto s = loopback_test::Listen();
      if (!s.l) co_return;
      auto a = VlessFromYAML("port: " + std::to_string(s.port) + ", uuid: " + std::string(kVlessTestUser) +
                             ", encryption: " + clientText + c.flow);
      EXPECT_TRUE(a) << (a ? "" : a.error().Message());
      if (!a) co_return;
      Spawn([](std::shared_ptr<TCPListener> l, enc::ServerInstancePtr si, bool vision) -> awaitable<void> {
        auto c = co_await l->Accept();
        if (!c) co_return;
        // The layers open in the order the client stacks them: the encryption handshake on the
        // bare socket, the VLESS request inside its records, then Vision on the same stream if the
        // flow is set.
        auto e = co_await si->Handshake({}, *c);
        // Expected with the other key. Closing the socket ends the client's handshake, so its dial
        // returns an error instead of waiting for a reply.
        if (!e) {
          (void)(*c)->Close();
          co_return;
        }
        auto r = co_await VlessTestReadRequest(**e);
        EXPECT_TRUE(r);
        if (!r) co_return;
        EXPECT_EQ(std::string(r->addr.begin() + 1, r->addr.end()), "example.org");
        // From here the echo is the same with and without the flow; only the layer it goes through
        // differs.
        ConnPtr stream = *e;
        if (vision) {
          auto v = vision::NewConn(*e, *e, common::utils::UUIDMap(kVlessTestUser).bytes);
          EXPECT_TRUE(v);
          if (!v) co_return;
          stream = *v;
        }
        std::vector<uint8_t> buf(4);
        EXPECT_TRUE(co_await ReadFull(*stream, buf));
        EXPECT_TRUE(co_await stream->Write(buf));
        std::vector<uint8_t> rest(8);
        (void)co_await stream->Read(rest);
      }(s.l, *si, !c.flow.empty()));
      auto conn = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP(), 443));
      // The handshake is part of the dial, so a refused hello shows up here as a dial error and
      // not at the first write.
      if (!c.ok) {
        EXPECT_FALSE(conn);
        if (!conn) {
          EXPECT_EQ(conn.error().Message().rfind("127.0.0.1:" + std::to_string(s.port) + " connect error: ", 0), 0u)
              << conn.error().Message();
        }
        (void)s.l->Close();
        co_return;
      }
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      std::vector<uint8_t> ping = {5, 6, 7, 8};
      EXPECT_TRUE(co_await (*conn)->Write(ping));
      std::vector<uint8_t> got(4);
      EXPECT_TRUE(co_await ReadFull(**conn, got));
      EXPECT_EQ(got, ping);
      (void)(*conn)->Close();
      (void)s.l->Close();
    }));
    (void)(*si)->Close();
  }
}

}  // namespace
}  // namespace engine::adapter::outbound
