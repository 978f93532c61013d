// The server side against the engine's HTTP/3 client: request heads as the handler sees them, a
// request body that streams while the answer is open, heads the server refuses, and the idle
// limit of a connection without requests.

#include "core/engine/transport/http3/server.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/http3/client.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::http3 {
namespace {

using namespace std::chrono_literals;
namespace utls = component::tls::utls;

// Made on the first call and never deleted, so each fixture presents the same certificate and the
// returned reference holds until the process ends.
const zup::interop::dialer::TestCert& ServerCert() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, nullptr));
  return *c;
}

// Copies taken inside the handler, so a test can still compare them once the stream object is
// gone.
struct Seen {
  std::string method, scheme, authority, path, token;
};

// A server whose handler echoes the request body, prefixed by a line naming the request.
struct Fixture {
  explicit Fixture(Duration idle = Duration::zero()) {
    // With port 0 the kernel picks a free port, which Connect reads back through udp->LocalAddr().
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(u);
    udp = *u;
    auto ln = component::quic::ListenEarly(udp, utls::testing::ServerConfigFor(ServerCert(), {"h3"}), {});
    EXPECT_TRUE(ln);
    ServerOptions o;
    o.idle_timeout = idle;
    o.on_connection = [this](component::quic::Connection&) { connections++; };
    o.handler = [this](ServerStreamPtr s) -> awaitable<void> {
      // The client sends the name as x-token; asking in mixed case is what puts the lookup to the
      // test.
      seen.push_back({s->method, s->scheme, s->authority, s->path, std::string(s->Header("X-Token"))});
      // 201 differs from the 200 that a Write without WriteHeader would send, so a client that
      // sees it knows this head arrived. A CONNECT is answered with 200, and there x-answer gives
      // the same proof.
      std::vector<Field> fields = {{"x-answer", "yes"}};
      (void)co_await s->WriteHeader(s->method == "CONNECT" ? 200 : 201, std::move(fields));
      const std::string line = s->method + " " + s->authority + s->path + "\n";
      (void)co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      std::vector<uint8_t> buf(8192);
      // Ends when the client closes its side as well as on a failure. The stream ends when the
      // handler returns, so the client sees the answer's end only after it has ended its request.
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) break;
        auto w = co_await s->Write(std::span<const uint8_t>(buf.data(), *n));
        if (!w) break;
      }
    };
    server = NewServer(std::move(o));
    server->Serve(*ln);
  }
  // Server::Close leaves the socket under its listener open, so the fixture closes it itself,
  // after the connections are done with it.
  ~Fixture() {
    (void)server->Close();
    (void)udp->Close();
  }
  awaitable<Result<ClientConnPtr>> Connect() {
    auto pc = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!pc) co_return pc.error();
    auto tls = std::make_shared<utls::Config>();
    tls->server_name = "localhost";
    // No root that would vouch for the generated certificate is configured here, so the check is
    // off. The protocol list must still name h3, the only one the server is given.
    tls->insecure_skip_verify = true;
    tls->next_protos = {"h3"};
    auto q = co_await component::quic::Dial(Context(), *pc, udp->LocalAddr(), tls, component::quic::Config{},
                                             std::nullopt, true);
    if (!q) co_return q.error();
    co_return co_await ClientConn::New(*q);
  }

  PacketConnPtr udp;
  ServerPtr server;
  std::vector<Seen> seen;
  int connections = 0;
};

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Http3Server, RequestsAndStreamingBodies) {
  struct Case {
    std::string method, scheme, authority, path;
    std::string body;
    int status;
  };
  // The 70000-byte body is larger than the handler's 8192-byte buffer, so its echo takes at least
  // nine reads. CONNECT goes without scheme and path, as HTTP/3 demands.
  const Case cases[] = {
      {"GET", "https", "example.test", "/index", "", 201},
      {"POST", "https", "example.test:8443", "/up?x=1", std::string(70000, 'u'), 201},
      {"CONNECT", "", "192.0.2.1:80", "", "tunnelled bytes", 200},
  };
  // Inside the coroutine the checks are EXPECT with an explicit co_return: the ASSERT macros use a
  // plain return, which a coroutine may not contain.
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Fixture f;
    auto cc = co_await f.Connect();
    EXPECT_TRUE(cc) << (cc ? "" : cc.error().Message());
    if (!cc) co_return;
    for (const auto& c : cases) {
      Request req;
      req.method = c.method;
      req.scheme = c.scheme;
      req.authority = c.authority;
      req.path = c.path;
      req.headers = {{"x-token", "t-" + c.method}};
      req.body = true;
      auto st = co_await (*cc)->Open(Context(), req);
      EXPECT_TRUE(st) << c.method;
      if (!st) co_return;
      // The answer's head and first line come before the request body ends.
      EXPECT_TRUE(co_await (*st)->WaitHeaders(Context()));
      EXPECT_EQ((*st)->Status(), c.status) << c.method;
      bool answer = false;
      for (const auto& h : (*st)->Headers()) answer = answer || (h.name == "x-answer" && h.value == "yes");
      EXPECT_TRUE(answer) << c.method;
      const std::string line = c.method + " " + c.authority + c.path + "\n";
      std::vector<uint8_t> head(line.size());
      size_t got = 0;
      // A read may bring less than was asked for. Stopping exactly at the line's end leaves the
      // echoed body to ReadBody.
      while (got < head.size()) {
        auto n = co_await (*st)->Read(std::span<uint8_t>(head).subspan(got));
        EXPECT_TRUE(n) << c.method;
        if (!n) co_return;
        got += *n;
      }
      EXPECT_EQ(Text(head), line);
      if (!c.body.empty()) {
        EXPECT_TRUE(co_await (*st)->Write(std::span(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size())));
      }
      EXPECT_TRUE((*st)->CloseWrite());
      auto rest = co_await (*st)->ReadBody(Context(), 1 << 20);
      EXPECT_TRUE(rest) << c.method;
      if (rest) {
        EXPECT_EQ(Text(*rest), c.body) << c.method;
      }
    }
    EXPECT_EQ(f.seen.size(), 3u);
    // EXPECT_EQ does not stop the test, so the size is tested again before indexing.
    if (f.seen.size() == 3u) {
      EXPECT_EQ(f.seen[0].path, "/index");
      EXPECT_EQ(f.seen[0].token, "t-GET");  // looked up ignoring case
      EXPECT_EQ(f.seen[1].authority, "example.test:8443");
      EXPECT_EQ(f.seen[2].method, "CONNECT");
      EXPECT_EQ(f.seen[2].scheme, "");
      EXPECT_EQ(f.seen[2].path, "");
    }
    // Counted per accepted connection, not per request: the three requests shared one.
    EXPECT_EQ(f.connections, 1);
    (*cc)->Close();
  }));
}

TEST(Http3Server, RefusedHeads) {
  // A request other than CONNECT without its path, a CONNECT without its authority.
  struct Case {
    std::string name, method, scheme, authority, path;
  };
  const Case cases[] = {
      {"GET without a path", "GET", "https", "example.test", ""},
      {"GET without a scheme", "GET", "", "example.test", "/"},
      {"CONNECT without an authority", "CONNECT", "", "", ""},
  };
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Fixture f;
    auto cc = co_await f.Connect();
    EXPECT_TRUE(cc);
    if (!cc) co_return;
    for (const auto& c : cases) {
      Request req;
      req.method = c.method;
      req.scheme = c.scheme;
      req.authority = c.authority;
      req.path = c.path;
      auto st = co_await (*cc)->Open(Context(), req);
      EXPECT_TRUE(st) << c.name;
      if (!st) co_return;
      // The refusal has to show as an error on the request's own stream, not as an answer with a
      // status.
      auto h = co_await (*st)->WaitHeaders(Context());
      EXPECT_FALSE(h) << c.name;
    }
    // The handler's first act is to add to seen, so an empty list proves that none of these heads
    // reached it.
    EXPECT_TRUE(f.seen.empty());
    // The connection goes on.
    Request ok;
    // Method, scheme and path stay at Request's defaults; the 201 below shows that they make a
    // complete head.
    ok.authority = "example.test";
    auto st = co_await (*cc)->Open(Context(), ok);
    EXPECT_TRUE(st);
    if (st) {
      EXPECT_TRUE(co_await (*st)->WaitHeaders(Context()));
      EXPECT_EQ((*st)->Status(), 201);
    }
    (*cc)->Close();
  }));
}

TEST(Http3Server, IdleConnectionsAreClosed) {
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Fixture f(200ms);
    auto cc = co_await f.Connect();
    EXPECT_TRUE(cc);
    if (!cc) co_return;
    // An open request keeps the connection however long it is quiet.
    Request req;
    req.method = "CONNECT";
    req.scheme.clear();
    req.path.clear();
    req.authority = "192.0.2.1:80";
    req.body = true;
    auto st = co_await (*cc)->Open(Context(), req);
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await (*st)->WaitHeaders(Context()));
    // Three times the 200 ms limit, so a timer that overlooked the open request would have fired
    // by now.
    co_await SleepFor(600ms);
    EXPECT_FALSE((*cc)->Broken());
    // Ends the handler's read loop and with it the answer. From here the connection has no open
    // request and the idle limit applies.
    EXPECT_TRUE((*st)->CloseWrite());
    (void)co_await (*st)->ReadBody(Context(), 1 << 20);
    // Without one it is closed within a few idle times (generous on a loaded machine).
    for (int i = 0; i < 200 && !(*cc)->Broken(); i++) co_await SleepFor(50ms);
    // The wait above lasts at most 200 × 50 ms = 10 s, well within the 60 s given to RunFor.
    EXPECT_TRUE((*cc)->Broken());
  }));
}

}  // namespace
}  // namespace engine::transport::http3
