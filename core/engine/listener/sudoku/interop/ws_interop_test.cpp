// The WebSocket tunnel mode against ends that are not ours: python3-websockets as an
// RFC 6455 client of our server side and as a server for our client side, and nginx as a TLS
// front that carries the upgrade from our outbound to our Sudoku server.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/sudoku/sudoku.h"
#include "core/engine/transport/sudoku/obfs/httpmask/server.h"
#include "core/engine/transport/sudoku/obfs/httpmask/ws.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener::sudoku {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace dialer = zup::interop::dialer;
namespace httpmask = transport::sudoku::httpmask;

// The command text is taken by value and copied into fn, so it stays valid in the coroutine frame
// while the blocking pool runs it. The loop stays free meanwhile, which the client test needs
// because its echo server runs on that loop.
awaitable<std::string> RunShell(std::string cmd) {
  auto fn = [cmd] { return dialer::CommandOutput(cmd); };
  co_return co_await RunBlocking(fn);
}

// A file that cannot be opened yields an empty string instead of an error, so callers can poll a
// log that may not exist yet.
std::string FileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One script plays both peers: the first argument `client` selects the client, anything else the
// server, and the second argument is the port. The tests match its printed lines, so their wording
// matters. The server's prints flush because its output goes to a file, where Python would
// otherwise hold it back in a buffer while the test polls.
constexpr const char* kPeerScript = R"(import asyncio, sys, websockets

async def client(port):
    # Against our server side: an echo behind handleWS. websockets refuses masked frames
    # from a server, so every answer checks that ours are not.
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", compression=None) as ws:
        await ws.send(b"hello binary")
        assert await ws.recv() == b"hello binary"
        # A text message in two fragments: only the first part is read.
        await ws.send(["first", "second"])
        await ws.send(b"!")
        got = b""
        while len(got) < 6:
            got += await ws.recv()
        assert got == b"first!", got
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
        await ws.close()
        assert ws.close_code == 1000, ws.close_code
    print("ok")

async def serve(ws, path):
    # For our client side: websockets refuses unmasked frames from a client.
    print("path", path, ws.request_headers.get("X-Sudoku-Tunnel"), flush=True)
    pong = await ws.ping(b"hey")
    await asyncio.wait_for(pong, 5)
    await ws.send([b"ab", b"cd"])
    await ws.send(b"ef")
    try:
        async for m in ws:
            await ws.send(m)
    finally:
        print("closed", ws.close_code, flush=True)

async def server(port):
    async with websockets.serve(serve, "127.0.0.1", port, compression=None):
        await asyncio.Future()

if sys.argv[1] == "client":
    asyncio.run(client(int(sys.argv[2])))
else:
    asyncio.run(server(int(sys.argv[2])))
)";

// The script's assertions do the checking; this side only echoes whatever the tunnel connection
// yields. Its expected `first!` proves that the second fragment was dropped and that the following
// message was still read in step.
TEST(SudokuWSInterop, PythonClientAgainstOurServer) {
  ASSERT_TRUE(dialer::HavePythonModule("websockets")) << "python3-websockets is a required peer";
  dialer::TempDir dir;
  const std::string script = dir.Write("peer.py", kPeerScript);
  auto ts = httpmask::NewTunnelServer({.mode = "ws"});
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  // Ownership is shared because both the accepting task and the test body, which closes the
  // listener at the end, use it.
  std::shared_ptr<TCPListener> ln = std::move(*l);
  const uint16_t port = ln->Addr().Port();
  std::string out;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // The lambda captures nothing and takes its objects as parameters, since a coroutine copies
    // parameters into its frame, while captures would vanish with the temporary lambda. It accepts
    // a single connection, which is all the script opens.
    Spawn([](std::shared_ptr<TCPListener> ln, httpmask::TunnelServerPtr ts) -> awaitable<void> {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      auto r = co_await ts->HandleConn(*c);
      if (r.outcome != httpmask::HandleOutcome::OutcomeTunnel) co_return;
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto n = co_await r.conn->Read(b);
        if (!n) break;
        if (!co_await r.conn->Write(std::span(b).first(*n))) break;
      }
      (void)r.conn->Close();
    }(ln, ts));
    // Standard error is merged in so that a failed Python assertion shows its traceback in the
    // comparison below.
    out = co_await RunShell("/usr/bin/python3 " + script + " client " + std::to_string(port) + " 2>&1");
    (void)ln->Close();
  }));
  EXPECT_EQ(out, "ok\n");
}

// The Python side sends first: it pings, waits up to 5 seconds for the pong, and only then sends
// data. The read loop can therefore fill up only if our client answers pings while it reads.
TEST(SudokuWSInterop, OurClientAgainstPythonServer) {
  ASSERT_TRUE(dialer::HavePythonModule("websockets")) << "python3-websockets is a required peer";
  dialer::TempDir dir;
  const std::string script = dir.Write("peer.py", kPeerScript);
  const uint16_t port = dialer::FreePort();
  const std::string log = dir.path() + "/peer.out";
  std::string why;
  auto peer = dialer::Peer::Start({"/usr/bin/python3", script, "server", std::to_string(port)}, "127.0.0.1", port, log,
                                  &why);
  ASSERT_TRUE(peer) << why;
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    httpmask::TunnelDialOptions o;
    o.Mode = "ws";
    // The dialer ignores the network name and parses the address as a numeric IP and port, the
    // form given to DialTunnel below; a host name would not parse.
    o.DialContext = [](Context ctx, std::string, std::string address) -> awaitable<Result<ConnPtr>> {
      auto c = co_await DialTCP(ctx, *AddrPort::Parse(address));
      if (!c) co_return c.error();
      co_return ConnPtr(*c);
    };
    auto c = co_await httpmask::DialTunnel({}, "127.0.0.1:" + std::to_string(port), o);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    // The ping is answered while reading; of the fragmented message only "ab" arrives.
    std::string got;
    std::vector<uint8_t> b(64);
    // One read may return less than both messages, so bytes are gathered until there are 4: `ab`
    // plus `ef`. If the second fragment were delivered too, the result would start with `abcd` and
    // the comparison would fail.
    while (got.size() < 4) {
      auto n = co_await (*c)->Read(b);
      EXPECT_TRUE(n);
      if (!n) co_return;
      got.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    EXPECT_EQ(got, "abef");
    // The script echoes this message, which shows that writing works too and that the stream is
    // still in step after the skipped fragment.
    const std::string msg = "xyz";
    EXPECT_TRUE(co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    std::vector<uint8_t> back(3);
    EXPECT_TRUE(co_await ReadFull(**c, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), "xyz");
    (void)(*c)->Close();
    // Waits at most 50 times 100ms, about 5 seconds, for the peer to log the close. Sleeping on
    // the loop instead of blocking the thread lets pending close work go on.
    for (int i = 0; i < 50 && FileText(log).find("closed") == std::string::npos; ++i) (void)co_await Sleep({}, 100ms);
  }));
  const std::string text = FileText(log);
  // The script prints the request path and then the X-Sudoku-Tunnel header: with no path root set
  // the path is `/ws`, and the header carries the mode word.
  EXPECT_NE(text.find("path /ws ws"), std::string::npos) << text;
  // 1000 is the normal closure code of WebSocket, so the peer must have received a proper close
  // frame; a bare disconnect would be reported as 1006.
  EXPECT_NE(text.find("closed 1000"), std::string::npos) << text;
}

// nginx terminates TLS with a certificate of our test CA (which the engine's store trusts) and
// passes the upgrade on to the Sudoku port; our outbound reaches an echo through it.
TEST(SudokuWSInterop, OutboundThroughNginx) {
  ASSERT_EQ(dialer::MissingPrograms({"nginx"}), "") << "nginx is a required peer";
  carriers::PeerPKI pki("Sudoku WS Nginx Root");
  testing::Echo echo(IP::V4(127, 0, 0, 1));
  echo.Start();
  auto t = std::make_shared<testing::FakeTunnel>();
  t->direct = true;
  SudokuServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Key = "interop ws key";
  r.HTTPMaskMode = "ws";
  r.PathRoot = "edge";
  auto s = New(inbound::ListenConfig(), t, {}, r);
  ASSERT_TRUE(s) << s.error().Message();
  const uint16_t sudokuPort = AddrPort::Parse((*s)->AddrList().at(0))->Port();
  // nginx needs its port written into the configuration beforehand, whereas the Sudoku listener
  // binds port 0 and its real port is read back from AddrList.
  const uint16_t nginxPort = dialer::FreePort();
  const std::string d = pki.dir().path();
  // The temporary stream closes at the end of the statement, so the file is complete before nginx
  // starts. Pid and temp paths lie in the test directory so that no system directory is needed.
  // The Upgrade and Connection headers are set explicitly because nginx does not forward these
  // hop-by-hop headers by itself.
  std::ofstream(d + "/nginx.conf")
      << "error_log " << d << "/error.log;\npid " << d << "/nginx.pid;\nevents { worker_connections 64; }\n"
      << "http {\n access_log off;\n client_body_temp_path " << d << "/body;\n proxy_temp_path " << d
      << "/proxy;\n fastcgi_temp_path " << d << "/fcgi;\n uwsgi_temp_path " << d << "/uwsgi;\n scgi_temp_path " << d
      << "/scgi;\n server {\n  listen 127.0.0.1:" << nginxPort << " ssl;\n  server_name localhost;\n  ssl_certificate "
      << pki.Cert() << ";\n  ssl_certificate_key " << pki.Key() << ";\n  location / {\n   proxy_pass http://127.0.0.1:"
      << sudokuPort << ";\n   proxy_http_version 1.1;\n   proxy_set_header Upgrade $http_upgrade;\n"
      << "   proxy_set_header Connection \"upgrade\";\n   proxy_set_header Host $host;\n   proxy_buffering off;\n"
      << "   proxy_request_buffering off;\n   proxy_read_timeout 60s;\n  }\n }\n}\n";
  std::string why;
  // Staying in the foreground without a master process keeps nginx a single process, the very one
  // that Peer started.
  auto nginx = dialer::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                                   "127.0.0.1", nginxPort, d + "/nginx.out", &why);
  ASSERT_TRUE(nginx) << why;
  // Key and path root must equal those of the server record. The server is given as a numeric
  // address, so HTTPMaskHost supplies the name `localhost` that the nginx server block uses.
  adapter::outbound::SudokuOption o;
  o.Name = "ws";
  o.Server = "127.0.0.1";
  o.Port = nginxPort;
  o.Key = r.Key;
  o.HTTPMaskMode = "ws";
  o.PathRoot = "edge";
  o.HTTPMaskTLS = true;
  o.HTTPMaskHost = "localhost";
  auto a = adapter::outbound::NewSudoku(o);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // Both dials go through the same outbound, and i shifts the payload: at k = 40 the first sends
    // 280 mod 256 = 24, the second 25. Bytes left over from the first dial would thus fail the
    // second comparison.
    for (int i = 0; i < 2; ++i) {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = echo.Port();
      auto conn = co_await (*a)->DialContext({}, m);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      std::vector<uint8_t> msg(200000);
      for (size_t k = 0; k < msg.size(); ++k) msg[k] = uint8_t(k * 7 + i);
      EXPECT_TRUE(co_await (*conn)->Write(msg));
      std::vector<uint8_t> back(msg.size());
      EXPECT_TRUE(co_await ReadFull(**conn, back));
      EXPECT_TRUE(back == msg);
      (void)(*conn)->Close();
    }
  })) << FileText(d + "/error.log");
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace engine::listener::sudoku
