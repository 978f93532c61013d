/*
 * Runs the Trojan listener against other programs' Trojan clients and against the project's own
 * adapter, with real sockets on 127.0.0.1. A test starts the server on a port the system picks,
 * starts a client that points at it, and sends a request through both to an nginx page or an echo
 * socket; the bytes that come back decide the result. Client programs block, so they run through
 * Blocking while the event loop keeps serving. Scripts and shell commands report by their output
 * alone, which is why error output is merged into it and a failure shows up as a text mismatch.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/singmux.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/trojan/trojan.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener::trojan {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace dialer = zup::interop::dialer;

// Both ends take the password from here: the server through its user list, the clients through
// their settings or a script argument.
constexpr const char* kPassword = "interop-trojan-pass";
// The body nginx serves; curl's whole output must equal it, while the scripts' print adds a
// newline that the checks append.
constexpr const char* kPage = "served through trojan";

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
u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo) + b"ping over trojan", relay)
d, _ = u.recvfrom(4096)
print(d[10:].decode())
)";

// One running server with the tunnel it feeds. The listener stays null and the port 0 when the
// start failed, so callers check the listener before they use the port.
struct Server {
  std::shared_ptr<testing::FakeTunnel> tunnel = std::make_shared<testing::FakeTunnel>();
  std::shared_ptr<config::MultiAddrListener> listener;
  uint16_t port = 0;
};

// A file that can't be opened gives an empty string, not an error; the fault would then show when
// the listener is built from the empty PEM text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts a server with one user and up to two carriers. An empty wsPath or grpcService leaves that
// carrier out, so ("", "") is Trojan directly over TLS, and ("/tj-ws", "abc") serves both on one
// port.
Server StartOurs(const carriers::PeerPKI& pki, std::string wsPath, std::string grpcService = "") {
  Server s;
  s.tunnel->direct = true;
  config::TrojanServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"peer", kPassword}};
  // PEM texts: file paths are confined to the home folder.
  cfg.Certificate = ReadFile(pki.Cert());
  cfg.PrivateKey = ReadFile(pki.Key());
  cfg.WsPath = std::move(wsPath);
  cfg.GrpcServiceName = std::move(grpcService);
  auto l = New(inbound::ListenConfig(), s.tunnel, {}, cfg);
  EXPECT_TRUE(l) << (l ? "" : l.error().Message());
  // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
  // above and the caller stops on the null listener.
  if (!l) return s;
  s.listener = *l;
  // The configuration asked for port 0, so the real port is known only from the bound address.
  s.port = AddrPort::Parse((*l)->AddrList().at(0))->Port();
  return s;
}

// Fetches the page through a SOCKS5 port. The limit of 20 seconds is shorter than the 60 seconds
// of Blocking, so a stuck transfer ends as a text mismatch before the loop's own limit is reached.
std::string Curl(uint16_t socks, uint16_t page) {
  return dialer::CommandOutput("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                               " http://127.0.0.1:" + std::to_string(page) + "/ 2>&1");
}

// Runs fn on the blocking pool while the loop serves the server.
std::string Blocking(std::function<std::string()> fn) {
  std::string out;
  // The command must not run on the loop itself: the server under test is served there, and the
  // command waits for that server's answer. If the limit passes first, this check fails and the
  // result may still be empty.
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto f = fn;
    out = co_await RunBlocking(f);
  }));
  return out;
}

// Sends datagrams back to their sender until a read fails, as it does once the socket is closed.
// The pointer is taken by value so that the coroutine itself keeps the socket alive.
awaitable<void> EchoUDP(UDPConnPtr c) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto d = co_await c->ReadFrom(buf);
    if (!d) co_return;
    (void)co_await c->WriteTo(std::span<const uint8_t>(buf.data(), d->n), d->addr);
  }
}

// Covers TCP and then UDP with the trojan program as client. The bytes go from curl or the script
// to the client's SOCKS port, over Trojan and TLS to our server, and from its tunnel to the page
// or the echo socket.
TEST(TrojanServerInterop, Trojan116Client) {
  ZUP_NEED_PROGRAMS("trojan", "nginx", "curl", "python3");
  carriers::PeerPKI pki("Trojan Server Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  auto ours = StartOurs(pki, "");
  ASSERT_TRUE(ours.listener);
  auto client = carriers::StartTrojanClient(pki, ours.port, kPassword);
  ZUP_NEED_PEER(bool(client), client.why);

  EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage) << client.LogTails();

  auto echo = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(echo);
  // The echo has to be scheduled before the script starts, because the script sends one datagram,
  // never repeats it and gives up after 10 seconds.
  Spawn(EchoUDP(*echo));
  const uint16_t echoPort = (*echo)->LocalAddr().Port();
  std::string out = Blocking([&] {
    // The script sits between single quotes in a shell command, so it must not contain a single
    // quote itself. Its backslash escapes reach Python unchanged, as the shell leaves them alone
    // there.
    return dialer::CommandOutput("/usr/bin/python3 -c '" + std::string(kSocksUDP) + "' " + std::to_string(client.port) +
                                 " " + std::to_string(echoPort) + " 2>&1");
  });
  // The script cuts 10 bytes off the answer, the SOCKS5 UDP header for IPv4: 2 reserved, 1
  // fragment, 1 address type, 4 address and 2 port. What remains is the payload, and print adds
  // the newline.
  EXPECT_EQ(out, "ping over trojan\n") << client.LogTails();
  (void)(*echo)->Close();
  EXPECT_TRUE(ours.listener->Close());
}

// Repeats the page fetch with v2ray as client, once directly over TLS and once over WebSocket,
// with a new server and client for each carrier.
TEST(TrojanServerInterop, V2rayTrojanClientOverTLSAndWebSocket) {
  ZUP_NEED_PROGRAMS("v2ray", "nginx", "curl");
  carriers::PeerPKI pki("Trojan Server V2ray Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  for (auto carrier : {carriers::Carrier::kTLS, carriers::Carrier::kWebsocketTLS}) {
    // Server and client must agree on the path; the empty one leaves WebSocket off in our server,
    // as plain TLS needs.
    const std::string path = carrier == carriers::Carrier::kWebsocketTLS ? "/tj-ws" : "";
    auto ours = StartOurs(pki, path);
    ASSERT_TRUE(ours.listener);
    // The port goes into the JSON as a bare number and the password as a quoted string.
    const std::string settings = std::string("{\"servers\": [{\"address\": \"127.0.0.1\", \"port\": ") +
                                 std::to_string(ours.port) + ", \"password\": \"" + kPassword + "\"}]}";
    auto client = carriers::StartV2rayOutbound(pki, "trojan", settings, carrier, path);
    ZUP_NEED_PEER(bool(client), client.why);
    EXPECT_EQ(Blocking([&] { return Curl(client.port, page.port); }), kPage)
        << carriers::CarrierName(carrier) << "\n"
        << client.LogTails();
    EXPECT_TRUE(ours.listener->Close());
  }
}

// python3-websockets over TLS with the Trojan request as early data in
// "Sec-WebSocket-Protocol": the page's bytes come back in binary messages.
constexpr const char* kWebsocketEarlyData = R"(
import asyncio, base64, hashlib, ssl, struct, sys
import websockets
port, page, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
req = hashlib.sha224(password.encode()).hexdigest().encode() + b"\r\n\x01\x01\x7f\x00\x00\x01" + struct.pack(">H", page) + b"\r\n"
ed = base64.urlsafe_b64encode(req).rstrip(b"=").decode()
async def main():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    async with websockets.connect("wss://127.0.0.1:%d/tj-ws" % port, ssl=ctx, subprotocols=[ed], open_timeout=10) as ws:
        await ws.send(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
        got = b""
        try:
            while True:
                got += await asyncio.wait_for(ws.recv(), 10)
        except Exception:
            pass
        print(got.split(b"\r\n\r\n", 1)[-1].decode())
asyncio.run(main())
)";

// Checks that a Trojan request carried in the WebSocket handshake is put in front of the first
// message, and which ALPN protocol each kind of server selects.
TEST(TrojanServerInterop, WebsocketsEarlyDataAndALPN) {
  ZUP_NEED_PROGRAMS("nginx", "openssl", "python3");
  // A successful import prints nothing, while a missing module prints a traceback, so empty output
  // means the module is there.
  ZUP_NEED_PACKAGE(dialer::CommandOutput("/usr/bin/python3 -c 'import websockets' 2>&1").empty(),
                   "python3's websockets module", "python3-websockets");
  carriers::PeerPKI pki("Trojan Server Websockets Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  auto ours = StartOurs(pki, "/tj-ws");
  ASSERT_TRUE(ours.listener);
  // The second server has no carrier and serves the ALPN comparison only.
  auto plain = StartOurs(pki, "");
  ASSERT_TRUE(plain.listener);
  dialer::TempDir scripts;
  const std::string file = scripts.Write("ws.py", kWebsocketEarlyData);
  // The early data is 56 hex digits, CRLF, command, address type, 4 address bytes, 2 port bytes
  // and CRLF: 68 bytes, or 91 base64 characters without padding. The first WebSocket message
  // therefore starts directly with the HTTP request, and the server has to join the two in that
  // order.
  std::string out = Blocking([&] {
    return dialer::CommandOutput("/usr/bin/python3 " + file + " " + std::to_string(ours.port) + " " +
                                 std::to_string(page.port) + " " + kPassword + " 2>&1");
  });
  EXPECT_EQ(out, std::string(kPage) + "\n");

  // The WebSocket carrier offers http/1.1 alone; without a carrier nothing is negotiated.
  auto alpn = [&](uint16_t port) {
    return Blocking([port] {
      // Empty input makes s_client leave after the handshake instead of waiting for the terminal,
      // and grep keeps just the lines that name ALPN.
      return dialer::CommandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                   " -alpn h2,http/1.1 </dev/null 2>&1 | grep -i 'ALPN'");
    });
  };
  // The alpn call after the arrows runs a second handshake for the message, and only when the
  // check has failed.
  EXPECT_NE(alpn(ours.port).find("ALPN protocol: http/1.1"), std::string::npos) << alpn(ours.port);
  EXPECT_NE(alpn(plain.port).find("No ALPN negotiated"), std::string::npos) << alpn(plain.port);
  EXPECT_TRUE(ours.listener->Close());
  EXPECT_TRUE(plain.listener->Close());
}

// Our multiplex wrapper adapter over our Trojan adapter into our Trojan server with
// `mux-option`: streams and datagrams per protocol, padding the server asks for, and Brutal,
// which the server's socket refuses without the tcp-brutal module (the dial then fails with
// the server's refusal).
TEST(TrojanServerInterop, MultiplexWrapperIntoMuxOption) {
  carriers::PeerPKI pki("Trojan Multiplex Root");
  // One row holds what the client asks for, what the server demands and the expected outcome. With
  // an empty err the dial and both echoes must work; otherwise err starts with a tilde followed by
  // the beginning of the expected message.
  struct Case {
    std::string mux;  // the adapter's smux block
    bool padding;     // the server's mux-option
    bool brutal;
    std::string err;  // the dial's error when it must fail
  };
  // Padding is a demand of the server and not an exact match: a padded client is accepted where
  // the server doesn't ask for it, but an unpadded one is refused where it does.
  const Case cases[] = {
      {"{enabled: true, protocol: smux}", false, false, ""},
      {"{enabled: true, protocol: yamux, padding: true}", true, false, ""},
      {"{enabled: true, protocol: smux, padding: true}", false, false, ""},
      {"{enabled: true, protocol: h2mux}", false, false, ""},
      {"{enabled: true, protocol: h2mux, padding: true}", true, false, ""},
      {"{enabled: true, protocol: yamux}", true, false, "~"},
      {"{enabled: true, protocol: smux, brutal-opts: {enabled: true, up: 100 Mbps, down: 100 Mbps}}", false, true,
       "~brutal exchange: remote error: brutal"},
  };
  // Both echo sockets are opened once and shared by all cases; the server and the adapters are
  // built anew for each.
  auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(tl);
  std::shared_ptr<TCPListener> echo(std::move(*tl));
  auto ul = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(ul);
  auto uecho = *ul;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mux);
    // Built by hand because StartOurs has no parameter for the mux option.
    Server ours;
    ours.tunnel->direct = true;
    config::TrojanServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.Users = {{"peer", kPassword}};
    cfg.Certificate = ReadFile(pki.Cert());
    cfg.PrivateKey = ReadFile(pki.Key());
    cfg.MuxOption.Padding = c.padding;
    // The rates are filled in for all cases; the first value switches Brutal on for the last case
    // alone.
    cfg.MuxOption.Brutal = {c.brutal, "100 Mbps", "100 Mbps"};
    auto l = New(inbound::ListenConfig(), ours.tunnel, {}, cfg);
    ASSERT_TRUE(l) << (l ? "" : l.error().Message());
    ours.listener = *l;
    ours.port = AddrPort::Parse((*l)->AddrList().at(0))->Port();

    // The certificate comes from this test's own root, so the adapter is told to skip its
    // verification. The udp flag is set because the cases that must work also send a datagram.
    auto yaml = common::structure::LoadYAML("{name: t, server: 127.0.0.1, port: " + std::to_string(ours.port) + ", password: " +
                                            kPassword + ", skip-cert-verify: true, udp: true}");
    ASSERT_TRUE(yaml);
    auto opt = adapter::outbound::option::DecodeProxyOption<adapter::outbound::TrojanOption>(*yaml);
    ASSERT_TRUE(opt);
    auto trojan = adapter::outbound::NewTrojan(std::move(*opt));
    ASSERT_TRUE(trojan);
    auto smux = common::structure::LoadYAML(c.mux);
    ASSERT_TRUE(smux);
    // The wrapper carries its streams over connections of the Trojan adapter; from here on the
    // test dials through the wrapper alone.
    auto wrapped = adapter::outbound::ApplySingMux(&*smux, *trojan);
    ASSERT_TRUE(wrapped) << (wrapped ? "" : wrapped.error().Message());
    auto mux = *wrapped;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      Spawn(adapter::outbound::interop::EchoTCP(echo));
      Spawn(EchoUDP(uecho));
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::TCP;
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = echo->Addr().Port();
      auto s = co_await mux->DialContext(Context(), m);
      if (!c.err.empty()) {
        // A refused carrier fails the dial, or the stream's first read.
        std::string why = s ? "" : s.error().Message();
        if (s) {
          // The dial may return before the server's refusal arrives, so one byte is sent and a
          // read awaited to bring the error out.
          const std::vector<uint8_t> x = {'x'};
          (void)co_await (*s)->Write(x);
          std::vector<uint8_t> buf(4);
          auto r = co_await (*s)->Read(buf);
          why = r ? "read data" : r.error().Message();
          (void)(*s)->Close();
        }
        EXPECT_FALSE(why.empty());
        // The tilde is cut off and the rest must stand at position 0. For "~" the rest is empty
        // and matches any text; for the Brutal case the message must begin with "brutal exchange:
        // remote error: brutal".
        EXPECT_EQ(why.find(c.err.substr(1)), 0u) << why;
        co_return;
      }
      EXPECT_TRUE(s) << (s ? "" : s.error().Message());
      // The ASSERT macros contain a plain return, which a coroutine can't have, so a failed
      // expectation is followed by co_return.
      if (!s) co_return;
      std::vector<uint8_t> out(100000);
      // The pattern repeats only after 256 bytes, for example 4 at index 20 (260 modulo 256), so
      // lost or shifted pieces show up in the comparison.
      for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 13);
      // The write runs beside the read: the echo sends while it still receives, and waiting for
      // all 100000 bytes to be written first could stall both sides once the buffers are full.
      // Stream and data are passed as parameters so that they live in the coroutine and not in the
      // temporary lambda.
      Spawn([](constant::ConnPtr s, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await s->Write(d); }(*s, out));
      std::vector<uint8_t> back(out.size());
      auto r = co_await ReadFull(**s, back);
      EXPECT_TRUE(r && back == out);
      (void)(*s)->Close();

      auto um = std::make_shared<constant::Metadata>();
      um->NetWork = constant::NetWork::UDP;
      um->DstIP = IP::V4(127, 0, 0, 1);
      um->DstPort = uecho->LocalAddr().Port();
      auto pc = co_await mux->ListenPacketContext(Context(), um);
      EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
      if (!pc) co_return;
      const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
      EXPECT_TRUE(co_await (*pc)->WriteTo(ping, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), um->DstPort))));
      std::vector<uint8_t> buf(64);
      auto d = co_await (*pc)->ReadFrom(buf);
      // The length is checked as well as the content, so the 4 bytes must come back as one
      // datagram of exactly that size.
      EXPECT_TRUE(d && d->n == 4 && std::equal(ping.begin(), ping.end(), buf.begin()));
      (void)(*pc)->Close();
    }));
    (void)mux->Close();
    EXPECT_TRUE(ours.listener->Close());
  }
  (void)echo->Close();
  (void)uecho->Close();
}

// python3-grpcio as a stream-stream client of /abc/Tun over TLS: each request message is the
// gun hunk (field 1, bytes): the Trojan request, then an HTTP request; the page's bytes come
// back in the response messages (read up to the answer's length: grpcio ends the call only
// with the request side).
constexpr const char* kGrpcTunnel = R"(
import grpc, hashlib, struct, sys, threading
port, page, password, cafile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7f | 0x80])
        n >>= 7
    return out + bytes([n])
def enc(b):
    return b"\x0a" + varint(len(b)) + b
def dec(m):
    assert m[0] == 0x0a, m[:1]
    i, n, shift = 1, 0, 0
    while True:
        c = m[i]
        i += 1
        n |= (c & 0x7f) << shift
        shift += 7
        if c < 0x80:
            break
    return m[i:i + n]
req = hashlib.sha224(password.encode()).hexdigest().encode() + b"\r\n\x01\x01\x7f\x00\x00\x01" + struct.pack(">H", page) + b"\r\n"
creds = grpc.ssl_channel_credentials(root_certificates=open(cafile, "rb").read())
ch = grpc.secure_channel("127.0.0.1:%d" % port, creds, options=[("grpc.ssl_target_name_override", "localhost")])
tun = ch.stream_stream("/abc/Tun", request_serializer=enc, response_deserializer=dec)
done = threading.Event()
def requests():
    yield req
    yield b"GET / HTTP/1.0\r\nHost: x\r\n\r\n"
    done.wait(10)
def whole(got):
    head, sep, body = got.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return sep and len(body) >= int(line.split(b":")[1])
    return False
got = b""
try:
    for m in tun(requests(), timeout=20):
        got += m
        if whole(got):
            break
except grpc.RpcError as e:
    pass
done.set()
print(got.split(b"\r\n\r\n", 1)[-1].decode())
)";

// Sends Trojan through a gRPC stream made by grpcio, to a server with gRPC alone and to one that
// also has WebSocket, then compares the ALPN choices of the two.
TEST(TrojanServerInterop, GrpcioStreamAndALPN) {
  ZUP_NEED_PROGRAMS("nginx", "openssl", "python3");
  ZUP_NEED_PACKAGE(dialer::CommandOutput("/usr/bin/python3 -c 'import grpc' 2>&1").empty(), "python3's grpc module",
                   "python3-grpcio");
  carriers::PeerPKI pki("Trojan Server gRPC Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  // The service name "abc" has to match the method path /abc/Tun in the script.
  auto grpcOnly = StartOurs(pki, "", "abc");
  ASSERT_TRUE(grpcOnly.listener);
  auto both = StartOurs(pki, "/tj-ws", "abc");
  ASSERT_TRUE(both.listener);
  dialer::TempDir scripts;
  // In the script a message is the byte 0x0a, the length as a varint and the data: the 68-byte
  // Trojan request goes out as 0a 44 and then its bytes, 70 in all. The HTTP request follows in a
  // message of its own.
  const std::string file = scripts.Write("grpc_tun.py", kGrpcTunnel);
  for (uint16_t port : {grpcOnly.port, both.port}) {
    std::string out = Blocking([&] {
      // The certificate path is the script's fourth argument: it uses that file as its root and
      // checks the name localhost, so here the client does verify the server.
      return dialer::CommandOutput("/usr/bin/python3 " + file + " " + std::to_string(port) + " " +
                                   std::to_string(page.port) + " " + kPassword + " " + pki.Cert() + " 2>&1");
    });
    EXPECT_EQ(out, std::string(kPage) + "\n") << port;
  }

  // gRPC puts "h2" first; beside WebSocket a client offering only http/1.1 gets that.
  auto alpn = [&](uint16_t port, const char* offer) {
    return Blocking([port, offer] {
      return dialer::CommandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -alpn " + offer +
                                   " </dev/null 2>&1 | grep -a -i 'ALPN'");
    });
  };
  EXPECT_NE(alpn(grpcOnly.port, "h2,http/1.1").find("ALPN protocol: h2"), std::string::npos);
  // This server has no WebSocket carrier and so doesn't offer http/1.1; the two lists share
  // nothing and no protocol is chosen.
  EXPECT_NE(alpn(grpcOnly.port, "http/1.1").find("No ALPN negotiated"), std::string::npos);
  EXPECT_NE(alpn(both.port, "h2,http/1.1").find("ALPN protocol: h2"), std::string::npos);
  EXPECT_NE(alpn(both.port, "http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
  EXPECT_TRUE(grpcOnly.listener->Close());
  EXPECT_TRUE(both.listener->Close());
}

}  // namespace
}  // namespace engine::listener::trojan
