// TrustTunnel against programs of others: our client's CONNECT streams through nghttpx in its
// HTTP/2 proxy mode in front of squid (Basic credentials checked by squid's NCSA helper), our
// server under curl's HTTP/1.1 CONNECT, and a client half on python3-h2 whose datagram frames
// are built by hand, so a framing fault shared by our client and server shows.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/engine/common/net/relay.h"
#include "core/engine/transport/trusttunnel/testutil_test.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::trusttunnel {
namespace {

using namespace testing;
namespace pki = zup::interop::dialer;

// The ASSERT macros of gtest use a plain return, which a coroutine may not contain, so this one
// records the failure and leaves with co_return. msg is evaluated only when cond is false, so it
// may name r.error().
#define CO_REQUIRE(cond, msg)                                                    \
  do {                                                                           \
    if (!(cond)) {                                                               \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                 \
    }                                                                            \
  } while (0)

// A missing peer fails the test: every one comes from scripts/install-deps.
void RequirePrograms(std::initializer_list<std::string> programs) {
  const std::string why = pki::MissingPrograms(programs);
  ASSERT_TRUE(why.empty()) << why;
}

// A TCP echo on loopback for the streams' far end.
struct EchoServer {
  EchoServer() {
    // Port 0 lets the system choose a free port; Port() reads the chosen one back from the
    // listener.
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(l);
    listener = std::shared_ptr<TCPListener>(std::move(*l));
    // The accept loop holds its own reference to the listener, so the listener stays valid until a
    // failing Accept ends the loop, even after the struct is gone.
    Spawn([](std::shared_ptr<TCPListener> l) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        // Each connection gets its own coroutine, so several streams can be open at once without
        // one holding up the others.
        Spawn([](engine::ConnPtr c) -> awaitable<void> {
          std::vector<uint8_t> buf(32768);
          for (;;) {
            auto n = co_await c->Read(buf);
            // Both the end of the stream and an error leave the loop, and the connection is then
            // closed.
            if (!n) break;
            auto w = co_await c->Write(std::span<const uint8_t>(buf.data(), *n));
            if (!w) break;
          }
          (void)c->Close();
        }(*c));
      }
    }(listener));
  }
  // Makes the pending Accept fail, which ends the accept loop; connections already accepted run on
  // until their own read or write fails.
  ~EchoServer() { (void)listener->Close(); }
  uint16_t Port() const { return listener->Addr().Port(); }
  std::shared_ptr<TCPListener> listener;
};

// Sends size patterned bytes and expects the same bytes back. It reads while it writes: the echo
// starts answering before everything is sent, and with nobody reading, a large transfer could fill
// both directions and stall.
awaitable<void> Transfer(engine::ConnPtr c, size_t size) {
  Bytes out(size);
  // i * 7 alone repeats every 256 bytes; adding i >> 10 shifts the pattern by one in each KiB, so
  // byte 0 is 0 and byte 1024 is 1. Lost or swapped KiB blocks therefore show up in the
  // comparison.
  for (size_t i = 0; i < size; i++) out[i] = uint8_t(i * 7 + (i >> 10));
  // Connection and data go in as parameters so that the writer's own frame keeps them while it
  // runs beside the read.
  Spawn([](engine::ConnPtr c, Bytes out) -> awaitable<void> { (void)co_await c->Write(out); }(c, out));
  Bytes in(size);
  auto r = co_await ReadFull(*c, in);
  CO_REQUIRE(r, r.error().Message());
  EXPECT_TRUE(in == out);
}

// The path is client, TLS to nghttpx, squid, then the echo server, with nghttpx passing the
// CONNECT on and squid checking the credentials. The peers start from the back: squid has to be
// listening before nghttpx is pointed at it.
TEST(TrustTunnelInterop, ClientThroughNghttpxAndSquid) {
  RequirePrograms({"nghttpx", "squid", "openssl"});
  // Declared before the two peers and so destroyed after them; their configuration, logs and keys
  // live in it.
  pki::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // squid's helper runs as the proxy user
  const uint16_t squidPort = pki::FreePort(), frontPort = pki::FreePort();
  const std::string hash = pki::CommandOutput("openssl passwd -apr1 pass");
  ASSERT_FALSE(hash.empty());
  // The output of openssl ends in a newline, which is cut off so that the entry is a single line
  // of user, colon and hash.
  const std::string passwd = dir.Write("passwd", "user:" + hash.substr(0, hash.find('\n')) + "\n");
  ::chmod(passwd.c_str(), 0644);
  // The first matching http_access line decides, so "allow authed" must stand before "deny all".
  // The log and pid paths point into the temporary directory, which keeps this squid apart from an
  // installed one, and a shutdown lifetime of 0 lets it stop without waiting for open tunnels.
  const std::string conf =
      dir.Write("squid.conf", "http_port 127.0.0.1:" + std::to_string(squidPort) + "\n" +
                                  "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwd + "\n" +
                                  "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n"
                                  "cache deny all\naccess_log none\ncache_log " +
                                  dir.path() + "/cache.log\npid_filename " + dir.path() + "/squid.pid\ncoredump_dir " +
                                  dir.path() + "\nshutdown_lifetime 0 seconds\n");
  std::string why;
  // -N keeps squid in the foreground, so the process started here is the proxy itself and not a
  // parent that forks and exits.
  auto squid = pki::Peer::Start({"squid", "-N", "-f", conf}, "127.0.0.1", squidPort, dir.path() + "/squid.log", &why,
                                std::chrono::seconds(20));
  ASSERT_TRUE(squid) << why;
  const std::string cert = dir.Write("cert.pem", ServerCert().cert_pem);
  const std::string key = dir.Write("key.pem", ServerCert().key_pem);
  const std::string empty = dir.Write("nghttpx.conf", "");
  // The empty configuration keeps the packaged one out.
  auto nghttpx = pki::Peer::Start({"nghttpx", "--conf=" + empty, "-s", "-f127.0.0.1," + std::to_string(frontPort),
                                   "-b127.0.0.1," + std::to_string(squidPort), "--workers=1", key, cert},
                                  "127.0.0.1", frontPort, dir.path() + "/nghttpx.log", &why);
  ASSERT_TRUE(nghttpx) << why;
  const std::string front = "127.0.0.1:" + std::to_string(frontPort);

  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    EchoServer echo;
    const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
    auto pool = NewPoolClient(Context(), OptionsFor(front));
    CO_REQUIRE(pool, pool.error().Message());
    std::vector<engine::ConnPtr> conns;
    // All three streams are opened before any data moves and stay open, so the connection count
    // below is taken while they coexist.
    for (int i = 0; i < 3; i++) {
      auto c = co_await (*pool)->Dial(Context(), target);
      CO_REQUIRE(c, c.error().Message());
      conns.push_back(*c);
    }
    // 256 KiB and 70000 bytes both exceed the default HTTP/2 window of 65535 bytes, so those
    // transfers also depend on window updates; the single byte covers the smallest write.
    co_await Transfer(conns[0], 256 * 1024);
    co_await Transfer(conns[1], 1);
    co_await Transfer(conns[2], 70000);
    EXPECT_EQ((*pool)->Clients().front()->Transport()->ConnectionCount(), 1u);  // one HTTP/2 connection
    for (auto& c : conns) (void)c->Close();

    // squid refuses the password: the dial succeeds, the first read has the 407.
    auto bad = NewPoolClient(Context(), OptionsFor(front, "user", "wrong"));
    CO_REQUIRE(bad, bad.error().Message());
    auto c = co_await (*bad)->Dial(Context(), target);
    CO_REQUIRE(c, c.error().Message());
    std::vector<uint8_t> buf(16);
    auto r = co_await (*c)->Read(buf);
    CO_REQUIRE(!r, "a read through a refused stream");
    EXPECT_EQ(r.error().Message(), "unexpected status code: 407");
    (void)(*c)->Close();
    (void)(*pool)->Close();
    (void)(*bad)->Close();
  }));
}

// Streams go to their destination (an HTTP answer on loopback).
class RelayHandler final : public Handler {
 public:
  // Starts the relay in its own coroutine and returns at once, so Ok does not mean the destination
  // was reached. When the dial fails, the client sees its stream closed.
  awaitable<Result<void>> NewConnection(Context, engine::ConnPtr conn, Metadata m) override {
    Spawn([](engine::ConnPtr in, NetAddr dest) -> awaitable<void> {
      // The destination has to be an IP address here, which holds for the loopback URL that curl
      // is given.
      auto out = co_await DialTCP(Context(), dest.AddrPortValue());
      if (!out) {
        (void)in->Close();
        co_return;
      }
      co_await common::net::Relay(in, *out);
    }(conn, m.Destination));
    co_return Ok();
  }
  // The curl test carries TCP only, so a packet connection is closed rather than left open with
  // nobody reading it.
  awaitable<Result<void>> NewPacketConnection(Context, engine::PacketConnPtr pc, Metadata) override {
    (void)pc->Close();
    co_return Ok();
  }
};

// Answers every connection with one small HTTP response.
std::shared_ptr<TCPListener> StartHTTPAnswer() {
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(l);
  std::shared_ptr<TCPListener> listener(std::move(*l));
  Spawn([](std::shared_ptr<TCPListener> l) -> awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      Spawn([](engine::ConnPtr c) -> awaitable<void> {
        std::string head;
        std::vector<uint8_t> buf(4096);
        // The request may arrive in pieces and the blank line may be split between two reads, so
        // the search runs over everything received so far.
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = co_await c->Read(buf);
          if (!n) co_return;
          head.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        // Content-Length must match the body: "through tunnel" is 7 + 1 + 6 = 14 bytes.
        static constexpr std::string_view kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nthrough tunnel";
        (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(kAnswer.data()), kAnswer.size()));
        (void)c->Close();
      }(*c));
    }
  }(listener));
  // The accept loop runs until the caller closes this listener.
  return listener;
}

// With -p curl opens a CONNECT tunnel even for a plain http URL, which it would otherwise send to
// the proxy as an ordinary request. Offering only "http/1.1" in the TLS configuration keeps the
// exchange off HTTP/2.
TEST(TrustTunnelInterop, ServerUnderCurlHTTP1Connect) {
  RequirePrograms({"curl"});
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto handler = std::make_shared<RelayHandler>();
    auto service = std::make_shared<Service>(Context(), std::map<std::string, std::string>{{"user", "pass"}}, handler);
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(l, l.error().Message());
    // Read now, because the listener is moved into the service on the next line.
    const uint16_t port = (*l)->Addr().Port();
    CO_REQUIRE(service->Start(common::net::NewTCPListener(std::move(*l)), nullptr, ServerTLSConfig({"http/1.1"})),
               "start");
    auto target = StartHTTPAnswer();
    const std::string url = "http://127.0.0.1:" + std::to_string(target->Addr().Port()) + "/";
    struct Case {
      std::string creds;
      std::string want;  // what curl prints: the body and the CONNECT status
    };
    // The part before the bar is the page and the part after it the CONNECT status, so a refused
    // tunnel prints nothing but "|407". A wrong password and an unknown user get the same answer.
    const Case cases[] = {
        {"user:pass", "through tunnel|200"},
        {"user:wrong", "|407"},
        {"nobody:pass", "|407"},
    };
    for (const auto& c : cases) {
      const std::string cmd = "curl -s -m 20 -p --proxy-insecure -x https://" + c.creds +
                              "@127.0.0.1:" + std::to_string(port) + " -w '|%{http_connect}' " + url + " 2>&1";
      std::function<std::string()> run = [cmd] { return pki::CommandOutput(cmd); };
      // curl runs outside the event loop: waiting for it here directly would hold up the server
      // that has to answer it.
      std::string out = co_await RunBlocking(run);
      EXPECT_EQ(out, c.want) << cmd;
    }
    (void)target->Close();
    (void)service->Close();
  }));
}

// Two digits make a byte; an odd last digit is ignored and empty text gives no bytes, so a missing
// frame line fails the comparison further down instead of throwing.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The script plays the client and prints one line per result, a key and a value; the test compares
// those values and then what the server's handler saw.
TEST(TrustTunnelInterop, PythonH2ClientHalf) {
  ASSERT_TRUE(pki::HavePythonModule("h2")) << pki::MissingPackage("python3 module h2", "python3-h2");
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    ServerFixture server;
    const std::string cmd = "/usr/bin/python3 " +
                            pki::SourcePath("core/engine/transport/trusttunnel/interop/h2_client.py") + " 127.0.0.1 " +
                            std::to_string(server.port) + " 4242 2>&1";
    std::function<std::string()> run = [cmd] { return pki::CommandOutput(cmd); };
    std::string out = co_await RunBlocking(run);
    std::map<std::string, std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      // On a last line without a newline, nl - at is a huge count that substr cuts to the end of
      // the text; the line is stored before the break below.
      std::string line = out.substr(at, nl - at);
      size_t sp = line.find(' ');
      // Split at the first space only: "tcp 200 ping through the tunnel" gives the key "tcp" and
      // keeps the spaces in its value. A repeated key keeps its last line.
      if (sp != std::string::npos) lines[line.substr(0, sp)] = line.substr(sp + 1);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    // Looking up a key that was not printed gives an empty string, so a script that failed early
    // shows up here as a mismatch, with its whole output attached.
    EXPECT_EQ(lines["check"], "200") << out;
    EXPECT_EQ(lines["bad"], "407") << out;
    EXPECT_EQ(lines["udp-status"], "200") << out;
    EXPECT_EQ(lines["tcp"], "200 ping through the tunnel") << out;
    // The server's two frames, written out by hand: length 36 + payload, the source address
    // field and port, 18 zero bytes, the payload.
    Bytes want =
        Hex("00000029"
            "000000000000000000000000c6336407"
            "0035"
            "000000000000000000000000000000000000");
    for (char ch : std::string("hello")) want.push_back(uint8_t(ch));
    Bytes second =
        Hex("00000150"
            "000000000000000000000000c0000201"
            "0009"
            "000000000000000000000000000000000000");
    second.insert(second.end(), 300, 'x');
    want.insert(want.end(), second.begin(), second.end());
    // Both frames are compared as one run of bytes, so their order and the absence of anything
    // between them are checked too.
    EXPECT_EQ(Hex(lines["udp-frames"]), want) << out;
    // Must hold before the entries are indexed. Only the UDP and the TCP stream reach the handler;
    // the "check" and "bad" requests leave no entry.
    TT_CO_ASSERT(server.handler->seen.size() == 2u);
    EXPECT_EQ(server.handler->seen[0].Destination.String(), "198.51.100.7:53");
    EXPECT_EQ(server.handler->seen[1].Destination.String(), "127.0.0.1:4242");
  }));
}

}  // namespace
}  // namespace engine::transport::trusttunnel
