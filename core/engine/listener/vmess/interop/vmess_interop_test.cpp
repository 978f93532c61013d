/*
 * Runs the engine's VMess and VLESS listeners inside the test process and sends real traffic
 * through them, from v2ray clients and from the engine's own outbound adapters. Start opens a
 * listener on a loopback port behind a FakeTunnel in direct mode, so a request travels client,
 * listener, tunnel, then nginx, a UDP echo or openssl s_server. The tests compare the payload that
 * comes back, and several also read the tunnel's record to see which user was matched. External
 * commands go through Blocking, because the listener they talk to needs this process's loop to
 * keep running.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/reality/reality.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/vless/vless.h"
#include "core/engine/listener/vmess/vmess.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace dialer = zup::interop::dialer;

// Registered with alterId 0 in the VMess listeners and reused as the VLESS user id.
constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Registered with alterId 4, apart from kId, so the user name seen by the tunnel shows which
// account was matched.
constexpr const char* kLegacyId = "6ba4b4c2-3f0c-4a22-9b0b-0c4b1bc8e5a7";
// Both the body nginx serves and the exact text curl must print, so an empty or partial answer
// fails the comparison.
constexpr const char* kPage = "served through vmess or vless";

// SOCKS5 UDP through a client's port: one datagram to 127.0.0.1:echo, the answer's payload.
constexpr const char* kSocksUDP = R"(
import socket, struct, sys
port, echo = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
r = s.recv(10)
assert r[1] == 0, r
relay = ("127.0.0.1", struct.unpack(">H", r[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(10)
u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo) + b"ping over udp", relay)
d, _ = u.recvfrom(4096)
print(d[10:].decode())
)";

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What Start hands back. If the listener could not be built, listener stays null and port stays 0,
// so tests assert on listener before they use the port.
struct Ours {
  std::shared_ptr<testing::FakeTunnel> tunnel = std::make_shared<testing::FakeTunnel>();
  std::shared_ptr<config::MultiAddrListener> listener;
  uint16_t port = 0;
};

// Fills the fields that the VMess and VLESS server records share by name, so one template serves
// both. It leaves users and protocol options to the caller.
template <class Record>
void Protect(Record& cfg, const carriers::PeerPKI& pki, carriers::Carrier c, const std::string& path) {
  cfg.Enable = true;
  // Port 0 lets the system pick a free port; Start reads the real one back from the listener.
  cfg.Listen = "127.0.0.1:0";
  // Plain TCP leaves certificate and key empty, which is how the listener knows that no
  // certificate TLS is wanted.
  if (c != carriers::Carrier::kTCP) {
    // PEM texts: file paths are confined to the home folder.
    cfg.Certificate = ReadFile(pki.Cert());
    cfg.PrivateKey = ReadFile(pki.Key());
  }
  cfg.WsPath = path;
}

// Builds a listener through make and reports its port. The failure check is an EXPECT with an
// early return because ASSERT needs a function returning void, and this one returns a value.
template <class Make>
Ours Start(Make make) {
  Ours s;
  s.tunnel->direct = true;
  auto l = make(s.tunnel);
  EXPECT_TRUE(l) << (l ? "" : l.error().Message());
  if (!l) return s;
  s.listener = *l;
  // AddrList gives the bound address, so this is the port the system chose in place of the 0 in
  // the config.
  s.port = AddrPort::Parse((*l)->AddrList().at(0))->Port();
  return s;
}

// Fetches the nginx page through a client's SOCKS port. The 20 second limit is shorter than the 60
// seconds Blocking allows, so a stuck request ends in curl first and the test can still print the
// client's logs.
std::string Curl(uint16_t socks, uint16_t page) {
  return dialer::CommandOutput("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                               " http://127.0.0.1:" + std::to_string(page) + "/ 2>&1");
}

// Runs fn through RunBlocking while RunFor drives the loop. Calling fn directly from the test
// would hang: curl would wait for a listener whose coroutines get no chance to run.
std::string Blocking(std::function<std::string()> fn) {
  std::string out;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto f = fn;
    out = co_await RunBlocking(f);
  }));
  return out;
}

// Sends each datagram back to its sender. The connection is taken by value, so the coroutine holds
// its own reference for as long as it runs.
awaitable<void> EchoUDP(UDPConnPtr c) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto d = co_await c->ReadFrom(buf);
    // A failed read ends the coroutine; closing the socket at the end of a test is what brings
    // this about.
    if (!d) co_return;
    (void)co_await c->WriteTo(std::span<const uint8_t>(buf.data(), d->n), d->addr);
  }
}

// The script is passed to the shell inside single quotes, so it must not contain one itself. It
// skips the 10-byte SOCKS5 UDP header (2 reserved, 1 fragment, 1 address type, 4 address, 2 port)
// and prints the rest, so a good result ends with a newline.
std::string SocksUDP(uint16_t socks, uint16_t echo) {
  return Blocking([=] {
    return dialer::CommandOutput("/usr/bin/python3 -c '" + std::string(kSocksUDP) + "' " + std::to_string(socks) + " " +
                                 std::to_string(echo) + " 2>&1");
  });
}

// The v2ray tests walk this list and start a new listener for each entry.
const carriers::Carrier kCarriers[] = {carriers::Carrier::kTCP, carriers::Carrier::kTLS,
                                       carriers::Carrier::kWebsocketTLS};

// Listener and client both take their path from here, so they agree; an empty path means no
// WebSocket layer.
std::string PathOf(carriers::Carrier c) { return c == carriers::Carrier::kWebsocketTLS ? "/vm-ws" : ""; }

// Covers 3 carriers, 2 alterIds and 5 securities, which makes 30 v2ray clients, plus one muxed
// client per carrier. The page and the UDP echo are shared by them, while each carrier has its own
// listener and tunnel.
TEST(VmessServerInterop, V2rayClientEverySecurityAlterIdAndCarrier) {
  ZUP_NEED_PROGRAMS("v2ray", "nginx", "curl", "python3");
  carriers::PeerPKI pki("VMess Server Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  auto echo = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(echo);
  Spawn(EchoUDP(*echo));
  const uint16_t echoPort = (*echo)->LocalAddr().Port();
  for (auto carrier : kCarriers) {
    const std::string path = PathOf(carrier);
    auto ours = Start([&](constant::TunnelPtr t) {
      config::VmessServer cfg;
      Protect(cfg, pki, carrier, path);
      // The first field is the name expected later as InUser, and the last is the alterId the
      // client must also use.
      cfg.Users = {{"zero", kId, 0}, {"four", kLegacyId, 4}};
      return vmess::New(inbound::ListenConfig(), t, {}, cfg);
    });
    ASSERT_TRUE(ours.listener);
    for (int alterId : {0, 4}) {
      for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "auto"}) {
        const std::string id = alterId == 0 ? kId : kLegacyId;
        const std::string settings = "{\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " +
                                     std::to_string(ours.port) + ", \"users\": [{\"id\": \"" + id +
                                     "\", \"alterId\": " + std::to_string(alterId) + ", \"security\": \"" +
                                     security + "\"}]}]}";
        auto client = carriers::StartV2rayOutbound(pki, "vmess", settings, carrier, path);
        ZUP_NEED_PEER(bool(client), client.why);
        const std::string what = std::string(carriers::CarrierName(carrier)) + " alter " + std::to_string(alterId) +
                                 " " + security;
        EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << what << "\n" << client.LogTails();
        // TryReceive does not wait, which is enough because curl has already finished. Taking the
        // record on each round keeps the next round from reading this one's user.
        auto seen = ours.tunnel->tcp.TryReceive();
        EXPECT_TRUE(seen) << what;
        if (seen) {
          EXPECT_EQ(seen->metadata->InUser, alterId == 0 ? "zero" : "four") << what;
        }
        // UDP is tried with one security per alterId, which gives two SOCKS UDP exchanges per
        // carrier.
        if (std::string_view(security) == "aes-128-gcm") {
          EXPECT_EQ(SocksUDP(client.port, echoPort), "ping over udp\n") << what << "\n" << client.LogTails();
        }
      }
    }
    // v2ray's mux: the streams travel in a Mux.Cool session (command 3).
    const std::string muxed = "{\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " + std::to_string(ours.port) +
                              ", \"users\": [{\"id\": \"" + kId + "\", \"alterId\": 0, \"security\": \"aes-128-gcm\"}]}]}" +
                              ", \"mux\": {\"enabled\": true, \"concurrency\": 4}";
    // The muxed text closes the settings object and goes on with a sibling "mux" member, so it
    // must be placed as it stands inside the outbound's JSON object.
    auto client = carriers::StartV2rayOutbound(pki, "vmess", muxed, carrier, path);
    ZUP_NEED_PEER(bool(client), client.why);
    // The requests share one client, so later streams can travel in a session that is already
    // open. Their tunnel records stay unread, which is harmless because the next carrier gets a
    // new tunnel.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage)
          << carriers::CarrierName(carrier) << " mux\n" << client.LogTails();
    }
    EXPECT_TRUE(ours.listener->Close());
  }
  (void)(*echo)->Close();
}

// Same route as the VMess test, but with a single user and no choice of security, so each carrier
// needs one plain client and one muxed client.
TEST(VlessServerInterop, V2rayClientOverEveryCarrier) {
  ZUP_NEED_PROGRAMS("v2ray", "nginx", "curl", "python3");
  carriers::PeerPKI pki("VLESS Server Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  auto echo = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(echo);
  Spawn(EchoUDP(*echo));
  const uint16_t echoPort = (*echo)->LocalAddr().Port();
  for (auto carrier : kCarriers) {
    const std::string path = PathOf(carrier);
    auto ours = Start([&](constant::TunnelPtr t) {
      config::VlessServer cfg;
      Protect(cfg, pki, carrier, path);
      // Set just for plain TCP, where Protect gives no certificate; with encryption "none" VLESS
      // does not encrypt the stream itself.
      cfg.AllowInsecure = carrier == carriers::Carrier::kTCP;
      // The third field is the flow; left empty here, it holds xtls-rprx-vision in the REALITY
      // test.
      cfg.Users = {{"peer", kId, ""}};
      return vless::New(inbound::ListenConfig(), t, {}, cfg);
    });
    ASSERT_TRUE(ours.listener);
    const std::string settings = "{\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " + std::to_string(ours.port) +
                                 ", \"users\": [{\"id\": \"" + kId + "\", \"encryption\": \"none\"}]}]}";
    auto client = carriers::StartV2rayOutbound(pki, "vless", settings, carrier, path);
    ZUP_NEED_PEER(bool(client), client.why);
    const std::string what = carriers::CarrierName(carrier);
    EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << what << "\n" << client.LogTails();
    auto seen = ours.tunnel->tcp.TryReceive();
    EXPECT_TRUE(seen) << what;
    if (seen) {
      EXPECT_EQ(seen->metadata->InUser, "peer");
    }
    EXPECT_EQ(SocksUDP(client.port, echoPort), "ping over udp\n") << what << "\n" << client.LogTails();
    // Appending to the complete settings object makes mux its sibling in the outbound, as in the
    // VMess test.
    auto muxed = carriers::StartV2rayOutbound(pki, "vless", settings + ", \"mux\": {\"enabled\": true}", carrier, path);
    ZUP_NEED_PEER(bool(muxed), muxed.why);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Blocking([&] { return Curl(muxed.port, page.port); }), kPage) << what << " mux\n" << muxed.LogTails();
    }
    EXPECT_TRUE(ours.listener->Close());
  }
  (void)(*echo)->Close();
}

// What v2ray 4.34 cannot send, from our own adapters: XUDP (VLESS's default UDP, VMess's packet
// encoding) and VMess's authenticated length with global padding. Streams and datagrams go to
// local echoes and come back checked, over TLS and over gRPC on TLS.
TEST(ServersWithOurAdapters, XudpAndAuthenticatedLength) {
  carriers::PeerPKI pki("VMess VLESS gRPC Root");
  // One row per adapter setup: vless picks the protocol on both ends, and grpc adds the gRPC
  // service on both ends.
  struct Case {
    const char* what;
    bool vless;
    bool grpc;
    // Pasted into the YAML flow mapping just before its closing brace, so a non-empty value must
    // begin with a comma.
    std::string extra;
  };
  const std::string authLen =
      ", alterId: 0, cipher: aes-128-gcm, authenticated-length: true, global-padding: true, packet-encoding: xudp";
  const std::vector<Case> cases{
      {"vless tls xudp", true, false, ""},
      {"vmess tls xudp authenticated length", false, false, authLen},
      {"vmess tls plain udp chacha", false, false, ", alterId: 0, cipher: chacha20-poly1305"},
      {"vless grpc xudp", true, true, ""},
      {"vmess grpc xudp authenticated length", false, true, authLen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ours = Start([&](constant::TunnelPtr t) -> Result<std::shared_ptr<config::MultiAddrListener>> {
      if (c.vless) {
        config::VlessServer cfg;
        Protect(cfg, pki, carriers::Carrier::kTLS, "");
        // Must equal grpc-service-name in the adapter's YAML below.
        if (c.grpc) cfg.GrpcServiceName = "gs";
        cfg.Users = {{"peer", kId, ""}};
        return vless::New(inbound::ListenConfig(), t, {}, cfg);
      }
      config::VmessServer cfg;
      Protect(cfg, pki, carriers::Carrier::kTLS, "");
      if (c.grpc) cfg.GrpcServiceName = "gs";
      cfg.Users = {{"peer", kId, 0}};
      return vmess::New(inbound::ListenConfig(), t, {}, cfg);
    });
    ASSERT_TRUE(ours.listener);
    // The adapter skips certificate checks because the server's certificate comes from the test's
    // own PKI.
    const std::string yaml = std::string("{name: a, type: ") + (c.vless ? "vless" : "vmess") +
                             ", server: 127.0.0.1, port: " + std::to_string(ours.port) + ", uuid: " + kId +
                             ", tls: true, servername: localhost, skip-cert-verify: true, udp: true" +
                             (c.grpc ? ", network: grpc, grpc-opts: {grpc-service-name: gs}" : "") + c.extra + "}";
    std::shared_ptr<constant::ProxyAdapter> a;
    // The two option types are decoded separately, but both adapters end up behind the same
    // ProxyAdapter pointer, so the echo checks below need no branch.
    if (c.vless) {
      a = carriers::AdapterFromYAML<adapter::outbound::VlessOption>(
          yaml, [](adapter::outbound::VlessOption o) { return adapter::outbound::NewVless(std::move(o)); });
    } else {
      a = carriers::AdapterFromYAML<adapter::outbound::VmessOption>(
          yaml, [](adapter::outbound::VmessOption o) { return adapter::outbound::NewVmess(std::move(o)); });
    }
    ASSERT_TRUE(a);
    const std::vector<size_t> sizes{1, 1200, 2000};  // the echo reads 2048 bytes at most
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      co_await carriers::EchoStreams(a, 2);
      co_await carriers::EchoDatagrams(a, sizes);
    }));
    EXPECT_TRUE(ours.listener->Close());
  }
}

// Vision over REALITY: our VLESS adapter (the engine's own TLS client with a browser hello)
// through our server's REALITY layer, the tunnel relaying to openssl s_server, an inner TLS
// client talking to it through both Vision layers; also with the CCM_8 suite, which stays
// framed.
TEST(ServersWithOurAdapters, VisionOverRealityToOpenSSLServer) {
  ZUP_NEED_PROGRAMS("openssl");
  namespace stdtls = component::tls::stdtls;
  namespace hpke = common::crypto::hpke;
  reality::Install();
  carriers::PeerPKI pki("VLESS Reality Vision Root");
  // A fixed key keeps runs repeatable: its 32 bytes run from 0x41 to 0x60.
  hpke::X25519Key priv{};
  for (size_t i = 0; i < priv.size(); i++) priv[i] = uint8_t(0x41 + i);
  // The client gets the public half and the server the private half, both as unpadded URL-safe
  // base64, so 32 bytes become 43 characters.
  const std::string pub = common::encoding::base64::RawURLEncoding.EncodeToString(hpke::X25519Public(priv));
  // args go to openssl s_server and suites to the inner TLS client, so a suite named in one must
  // be accepted by the other. An empty suites leaves the client's defaults.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string suites;
  };
  const std::vector<Case> cases{{"inner TLS 1.3", {"-tls1_3"}, ""},
                                {"inner TLS 1.3 CCM_8",
                                 {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"},
                                 "TLS_AES_128_CCM_8_SHA256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number is needed before s_server starts, since it goes on the command line. The same
    // port then serves as the REALITY Dest and as the target of the tunnelled connection.
    const uint16_t port = dialer::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     pki.Cert(), "-key", pki.Key(), "-www", "-quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string why;
    auto peer = dialer::Peer::Start(argv, "127.0.0.1", port, pki.dir().path() + "/s_server.log", &why);
    ZUP_NEED_PEER(peer, why);
    // Protect is not used here: REALITY takes the place of the certificate, so the record is
    // filled by hand.
    auto ours = Start([&](constant::TunnelPtr t) {
      config::VlessServer cfg;
      cfg.Enable = true;
      cfg.Listen = "127.0.0.1:0";
      cfg.Users = {{"peer", kId, "xtls-rprx-vision"}};
      cfg.RealityConfig.Dest = "127.0.0.1:" + std::to_string(port);
      cfg.RealityConfig.PrivateKey = common::encoding::base64::RawURLEncoding.EncodeToString(priv);
      // The short id and the server name must match short-id and servername in the adapter's
      // options.
      cfg.RealityConfig.ShortID = {"ab"};
      cfg.RealityConfig.ServerNames = {"localhost"};
      return vless::New(inbound::ListenConfig(), t, {}, cfg);
    });
    ASSERT_TRUE(ours.listener);
    auto a = carriers::AdapterFromYAML<adapter::outbound::VlessOption>(
        "{name: vr, type: vless, server: 127.0.0.1, port: " + std::to_string(ours.port) + ", uuid: " + kId +
            ", tls: true, servername: localhost, flow: xtls-rprx-vision, client-fingerprint: chrome,"
            " reality-opts: {public-key: " + pub + ", short-id: ab}}",
        [](adapter::outbound::VlessOption o) { return adapter::outbound::NewVless(std::move(o)); });
    ASSERT_TRUE(a);
    std::string page;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      // The destination travels in the VLESS request, and the tunnel dials it on the server side.
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = port;
      auto conn = co_await a->DialContext(Context(), m);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      // ASSERT expands to a plain return, which a coroutine does not allow, so a failed
      // expectation is followed by co_return.
      if (!conn) co_return;
      // Settings for the inner TLS session with s_server, which is separate from the outer REALITY
      // session made by the adapter.
      auto icfg = std::make_shared<stdtls::Config>();
      icfg->server_name = "localhost";
      icfg->insecure_skip_verify = true;
      icfg->tls13_cipher_suites = c.suites;
      auto inner = co_await stdtls::ClientTLS({}, *conn, icfg);
      EXPECT_TRUE(inner) << (inner ? "" : inner.error().Message());
      if (!inner) co_return;
      // HTTP/1.0 without keep-alive lets the server close after its page, and that close is what
      // ends the read loop below.
      const std::string req = "GET / HTTP/1.0\r\n\r\n";
      EXPECT_TRUE(co_await (*inner)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await (*inner)->Read(buf);
        // End of stream and read errors both stop the loop; the page collected so far is judged
        // afterwards.
        if (!n) break;
        page.append(buf.begin(), buf.begin() + long(*n));
      }
      (void)(*inner)->Close();
    }));
    // The lower-case "ok" is how s_server writes its status line in -www mode.
    EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok")) << page.substr(0, 200);
    auto seen = ours.tunnel->tcp.TryReceive();
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->metadata->InUser, "peer");
    }
    EXPECT_TRUE(ours.listener->Close());
  }
}

}  // namespace
}  // namespace engine::listener
