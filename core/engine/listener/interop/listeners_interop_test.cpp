// The local listeners against real clients: curl (HTTP proxy, HTTPS proxy, SOCKS4a, SOCKS5 with
// names and credentials), proxychains4 and ncat to nginx and a socat echo, python3-socks UDP
// ASSOCIATE to a socat echo, a python3-websockets echo server behind the upgrade path, and dig
// through a UDP tunnel to unbound. The tunnel is the listeners' test tunnel in direct mode.

#include <gtest/gtest.h>

#include "core/engine/common/net/websocket.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/mixed/mixed.h"
#include "core/engine/listener/tunnel/tunnel.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::interop {
namespace {

using testing::AsBytes;
using testing::FakeTunnel;
using zup::interop::dialer::BindsUDPIn;
using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::FreePort;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::Peer;
using zup::interop::dialer::TempDir;

// The prefix lists are set through free functions, not per listener, so a value left by another
// test would carry over. The mixed-port tests call this before creating a listener. The skip-auth
// list is emptied because these clients all come from loopback and the credential cases need them
// to be asked.
void AllowAllInterop() {
  inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  inbound::SetDisAllowedIPs({});
  inbound::SetSkipAuthPrefixes({});
}

// An nginx serving one page and one redirect from a temporary directory. Member order matters: the
// configuration needs dir and port first, and on destruction peer is released before the directory
// its files are in. A failed start leaves peer null with the reason in why, so a test asserts on
// peer before using the port.
struct NginxPeer {
  TempDir dir;
  uint16_t port = FreePort();
  std::unique_ptr<Peer> peer;
  std::string why;
  NginxPeer() {
    const std::string& d = dir.path();
    dir.Write("index.html", "served-by-nginx");
    // The log, pid and scratch paths are pointed into the temporary directory, because nginx's
    // built-in defaults may not be writable for the user running the tests.
    std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                       "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                       "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " +
                       d + "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " + d +
                       ";\n  location = /redirect { return 302 /index.html; }\n }\n}\n";
    dir.Write("nginx.conf", conf);
    // With both settings off nginx stays one foreground process, so the process started here is
    // the server itself and not a parent that forks and exits.
    peer = Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"}, "127.0.0.1",
                       port, d + "/nginx.out", &why);
  }
};

// Runs a command on the blocking pool, so the loop serves it meanwhile.
awaitable<std::string> RunShell(std::string cmd, int* status = nullptr) {
  // The command is captured by copy but status only as a pointer, so a caller that passes one must
  // keep it alive until the await finishes.
  auto fn = [cmd, status] { return CommandOutput(cmd, status); };
  co_return co_await RunBlocking(fn);
}

// A macro and not a function, since a GoogleTest skip returns only from the function it is written
// in, which has to be the test body.
#define SKIP_WITHOUT(program) ZUP_NEED_PROGRAMS(program)

// Two listeners share one tunnel: one open, one that wants the credentials zup and pw. Each case
// pairs curl's arguments with the exact output expected, so adding a case takes one line.
TEST(ListenersInterop, CurlThroughMixedPort) {
  SKIP_WITHOUT("curl");
  SKIP_WITHOUT("nginx");
  NginxPeer nginx;
  ASSERT_TRUE(nginx.peer) << nginx.why;
  AllowAllInterop();
  auto creds = auth::NewAuthStore(component::auth::NewAuthenticator({{"zup", "pw"}}));
  config::AuthServer s;
  s.Listen = "127.0.0.1:0";
  s.AuthStore = creds;
  const inbound::Additions locked_name{inbound::WithInName("locked")};
  EXPECT_TRUE(RunFor(std::chrono::seconds(120), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    auto open = mixed::New("127.0.0.1:0", t);
    auto locked = mixed::NewWithConfig(inbound::ListenConfig(), s, t, locked_name);
    EXPECT_TRUE(open && locked);
    if (!open || !locked) co_return;
    std::string p = (*open)->Address(), lp = (*locked)->Address();
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/index.html";
    // Here the host is a name, which the SOCKS4a, --socks5-hostname and socks5h cases pass to the
    // proxy unresolved. The plain url covers a literal address.
    std::string named = "http://localhost:" + std::to_string(nginx.port) + "/index.html";
    std::string np = std::to_string(nginx.port);
    std::vector<std::pair<std::string, std::string>> cases;
    // For an http URL curl sends the proxy an ordinary request with the full URL; -p in the next
    // case makes it open a CONNECT tunnel for the same page.
    cases.emplace_back("-x http://" + p + " " + url, "served-by-nginx");
    cases.emplace_back("-p -x http://" + p + " " + url, "served-by-nginx");  // CONNECT
    cases.emplace_back("--socks4a " + p + " " + named, "served-by-nginx");
    cases.emplace_back("--socks5-hostname " + p + " " + named, "served-by-nginx");
    cases.emplace_back("-x socks5h://" + lp + " -U zup:pw " + named, "served-by-nginx");
    cases.emplace_back("-x http://" + lp + " -U zup:pw " + url, "served-by-nginx");
    // Discarding the body and printing http_code leaves the bare status as output. Missing
    // credentials give 407, which invites the client to send some, while the wrong password in the
    // next case gives 403.
    cases.emplace_back("-x http://" + lp + " -o /dev/null -w '%{http_code}' " + url, "407");
    cases.emplace_back("-x http://" + lp + " -U zup:bad -o /dev/null -w '%{http_code}' " + url, "403");
    // Without -L curl does not follow redirects, so seeing 302 means the proxy handed nginx's
    // answer back and did not fetch /index.html itself.
    cases.emplace_back("-x http://" + p + " -o /dev/null -w '%{http_code}' http://127.0.0.1:" + np + "/redirect", "302");
    for (const auto& c : cases) {
      std::string out = co_await RunShell("curl -s --max-time 20 " + c.first + " 2>&1");
      EXPECT_EQ(out, c.second) << c.first;
    }
    (void)(*open)->Close();
    (void)(*locked)->Close();
  }));
}

TEST(ListenersInterop, CurlThroughTLSMixedPort) {
  SKIP_WITHOUT("curl");
  SKIP_WITHOUT("nginx");
  NginxPeer nginx;
  ASSERT_TRUE(nginx.peer) << nginx.why;
  AllowAllInterop();
  // The root signs the listener's certificate and curl is given only the root, so the TLS
  // connection to the proxy is really verified. The request to nginx beyond it stays plain HTTP.
  auto root = zup::interop::dialer::MakeCA("Inbound Root");
  zup::interop::dialer::LeafSpec spec;
  spec.common_name = "proxy";
  spec.dns = {"127.0.0.1", "localhost"};
  auto leaf = zup::interop::dialer::MakeCert(spec, &root);
  TempDir dir;
  std::string ca_file = dir.Write("ca.pem", root.cert_pem);
  EXPECT_TRUE(RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    config::AuthServer s;
    s.Listen = "127.0.0.1:0";
    s.Certificate = leaf.cert_pem;
    s.PrivateKey = leaf.key_pem;
    auto l = mixed::NewWithConfig(inbound::ListenConfig(), s, t);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    if (!l) co_return;
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/index.html";
    // The first round sends an ordinary proxy request inside TLS, the second a CONNECT inside TLS.
    for (int i = 0; i < 2; i++) {
      std::string mode = i == 0 ? "" : "-p ";
      std::string out = co_await RunShell("curl -s --max-time 20 " + mode + "-x https://" + (*l)->Address() +
                                     " --proxy-cacert " + ca_file + " " + url + " 2>&1");
      EXPECT_EQ(out, "served-by-nginx") << mode;
    }
    (void)(*l)->Close();
  }));
}

TEST(ListenersInterop, ProxychainsAndNcat) {
  SKIP_WITHOUT("nginx");
  NginxPeer nginx;
  ASSERT_TRUE(nginx.peer) << nginx.why;
  AllowAllInterop();
  TempDir dir;
  EXPECT_TRUE(RunFor(std::chrono::seconds(90), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    auto l = mixed::New("127.0.0.1:0", t);
    EXPECT_TRUE(l);
    if (!l) co_return;
    // Port 0 lets the system choose, so the real port is read back from the listener; proxychains
    // wants it apart from the host.
    auto at = *AddrPort::Parse((*l)->Address());
    std::string np = std::to_string(nginx.port);
    // Only nginx is required for this test; each client's half runs where that client is
    // installed, independently of the other.
    if (HaveProgram("proxychains4") && HaveProgram("curl")) {
      for (int i = 0; i < 3; i++) {
        std::string kind = i == 0 ? "socks5" : i == 1 ? "socks4" : "http";
        std::string conf = dir.Write("pc-" + kind + ".conf", "strict_chain\nquiet_mode\n[ProxyList]\n" + kind +
                                                                 " 127.0.0.1 " + std::to_string(at.Port()) + "\n");
        std::string out = co_await RunShell("proxychains4 -q -f " + conf + " curl -s --max-time 20 http://127.0.0.1:" + np +
                                       "/index.html 2>&1");
        EXPECT_EQ(out, "served-by-nginx") << kind;
      }
    }
    if (HaveProgram("ncat")) {
      for (int i = 0; i < 3; i++) {
        std::string kind = i == 0 ? "socks5" : i == 1 ? "socks4" : "http";
        // The doubled backslashes reach the shell as \r\n, which printf turns into line ends.
        // HTTP/1.0 makes nginx close after the response, which lets ncat finish.
        std::string out = co_await RunShell("printf 'GET /index.html HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n' | ncat --proxy " +
                                       (*l)->Address() + " --proxy-type " + kind + " 127.0.0.1 " + np + " 2>&1");
        // ncat prints the response headers along with the page, so the body is searched for and
        // not compared whole.
        EXPECT_NE(out.find("served-by-nginx"), std::string::npos) << kind << out;
      }
    }
    (void)(*l)->Close();
  }));
}

TEST(ListenersInterop, PythonSocksUDPAssociateToSocatEcho) {
  SKIP_WITHOUT("socat");
  ZUP_NEED_PYTHON("socks", "python3-socks");
  AllowAllInterop();
  uint16_t echo_port = FreePort();
  std::string why;
  TempDir dir;
  auto echo = Peer::Start({"socat", "TCP4-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork,reuseaddr", "PIPE"},
                          "127.0.0.1", echo_port, dir.path() + "/tcp.out", &why);
  ASSERT_TRUE(echo) << why;
  // The UDP echo on the same port number.
  auto udp_echo = Peer::Start({"socat", "UDP4-RECVFROM:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork", "PIPE"},
                              [&](pid_t pid) { return BindsUDPIn(pid, echo_port); },
                              "bound to UDP port " + std::to_string(echo_port), dir.path() + "/udp.out", &why);
  ASSERT_TRUE(udp_echo) << why;
  // The script prints the echoed payload and whether the reply's source port is the echo's. True
  // therefore shows that the relay reports the target as sender and not its own port.
  std::string script = dir.Write("udp.py",
                                 "import socks, socket, sys\n"
                                 "s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.set_proxy(socks.SOCKS5, '127.0.0.1', int(sys.argv[1]))\n"
                                 "s.settimeout(10)\n"
                                 "s.sendto(b'ping-udp', ('127.0.0.1', int(sys.argv[2])))\n"
                                 "data, addr = s.recvfrom(1024)\n"
                                 "print(data.decode(), addr[1] == int(sys.argv[2]))\n");
  EXPECT_TRUE(RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    auto l = mixed::New("127.0.0.1:0", t);
    EXPECT_TRUE(l);
    if (!l) co_return;
    // The UDP relay takes the address the mixed port was given. TCP and UDP ports are separate
    // spaces, so the two can share a number, and the script needs only that one.
    auto relay = socks::NewUDP((*l)->Address(), t);
    EXPECT_TRUE(relay);
    if (!relay) co_return;
    auto at = *AddrPort::Parse((*l)->Address());
    std::string out = co_await RunShell("/usr/bin/python3 " + script + " " + std::to_string(at.Port()) + " " +
                                   std::to_string(echo_port) + " 2>&1");
    EXPECT_EQ(out, "ping-udp True\n");
    t->CloseSessions();
    (void)(*relay)->Close();
    (void)(*l)->Close();
  }));
}

// The start of a client frame: 0x81 is a final text frame, 0x85 is the mask bit plus length 5, and
// 1 to 4 are the mask key. The length is fixed, so it fits only a five-byte message.
const std::vector<uint8_t> kMaskedHead = {0x81, 0x85, 1, 2, 3, 4};

// The client side is written by hand over TCP, which lets the test check the handshake and the
// frame bytes exactly as they come through the proxy.
TEST(ListenersInterop, WebSocketEchoBehindTheUpgradePath) {
  ZUP_NEED_PYTHON("websockets", "python3-websockets");
  AllowAllInterop();
  TempDir dir;
  uint16_t port = FreePort();
  // The default for path lets the handler be called with either one or two arguments, as different
  // versions of the library do.
  std::string server = dir.Write("ws.py",
                                 "import asyncio, sys, websockets\n"
                                 "async def echo(ws, path=None):\n"
                                 "    async for m in ws:\n"
                                 "        await ws.send(m)\n"
                                 "async def main():\n"
                                 "    async with websockets.serve(echo, '127.0.0.1', int(sys.argv[1])):\n"
                                 "        await asyncio.Future()\n"
                                 "asyncio.run(main())\n");
  std::string why;
  auto peer = Peer::Start({"/usr/bin/python3", server, std::to_string(port)}, "127.0.0.1", port, dir.path() + "/ws.out", &why);
  ASSERT_TRUE(peer) << why;
  EXPECT_TRUE(RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    auto l = mixed::New("127.0.0.1:0", t);
    EXPECT_TRUE(l);
    if (!l) co_return;
    auto c = co_await DialTCP({}, *AddrPort::Parse((*l)->Address()));
    EXPECT_TRUE(c);
    if (!c) co_return;
    std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // The request line carries the full URL, as a client sends it to an HTTP proxy; that is how
    // the listener learns which server to reach.
    std::string req = "GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    (void)co_await (*c)->Write(AsBytes(req));
    std::string head = co_await testing::ReadUntil(**c, "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    // The accept value is computed from the request's key by the WebSocket handshake, so this
    // constant belongs to that key and the two must change together.
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    // One masked text frame "hello"; the server echoes it unmasked.
    std::vector<uint8_t> frame = kMaskedHead;
    std::string_view msg = "hello";
    // The key sits at indexes 2 to 5 and stays there while the frame grows. For i = 0, 'h' (0x68)
    // is combined with 1 and gives 0x69; for i = 4 the key wraps round to 1 again.
    for (size_t i = 0; i < msg.size(); i++) frame.push_back(static_cast<uint8_t>(msg[i]) ^ frame[2 + i % 4]);
    (void)co_await (*c)->Write(frame);
    // Seven bytes are the two-byte header and five of payload; a server's frame has no mask key.
    std::string echo = co_await testing::ReadN(**c, 7);
    EXPECT_EQ(echo, std::string("\x81\x05hello", 7));
    (void)(*c)->Close();
    (void)(*l)->Close();
  }));
}

TEST(ListenersInterop, DigThroughUDPTunnelToUnbound) {
  SKIP_WITHOUT("dig");
  SKIP_WITHOUT("unbound");
  TempDir dir;
  uint16_t port = FreePort();
  // The static local zone makes unbound answer the test name from local-data, so no outside DNS
  // server is needed.
  std::string conf = dir.Write("unbound.conf",
                               "server:\n  interface: 127.0.0.1\n  port: " + std::to_string(port) +
                                   "\n  do-daemonize: no\n  use-syslog: no\n  chroot: \"\"\n  username: \"\"\n"
                                   "  pidfile: \"\"\n  directory: \"" + dir.path() +
                                   "\"\n  access-control: 127.0.0.0/8 allow\n  local-zone: \"inbound.test.\" static\n"
                                   "  local-data: \"tunnel.inbound.test. 60 IN A 192.0.2.44\"\n");
  std::string why;
  auto peer = Peer::Start({"unbound", "-d", "-c", conf}, "127.0.0.1", port, dir.path() + "/unbound.out", &why);
  ASSERT_TRUE(peer) << why;
  EXPECT_TRUE(RunFor(std::chrono::seconds(60), [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    // This listener has one fixed target, so dig addresses the listener's port as if it were the
    // DNS server.
    auto pc = tunnel::NewUDP("127.0.0.1:0", "127.0.0.1:" + std::to_string(port), "", inbound::ListenConfig(), t);
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    auto at = *AddrPort::Parse((*pc)->Address());
    // A single try keeps a lost reply from being hidden by a retry, and +short reduces the output
    // to the address, which allows an exact comparison.
    std::string out = co_await RunShell("dig +short +tries=1 +time=5 -p " + std::to_string(at.Port()) +
                                   " @127.0.0.1 tunnel.inbound.test A 2>&1");
    EXPECT_EQ(out, "192.0.2.44\n");
    t->CloseSessions();
    (void)(*pc)->Close();
  }));
}

}  // namespace
}  // namespace engine::listener::interop
