// The VLESS adapter over "xhttp" through nginx as the TLS front (HTTP/2 and HTTP/1.1 towards
// nginx, HTTP/1.1 with buffering off behind it) to our XHTTP server handler, whose tunnel
// handler checks the VLESS request and echoes what follows.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/loopback_test.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/xhttp/server.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace xhttp = transport::xhttp;
namespace httpserver = component::httpserver;

constexpr std::string_view kFrontUser = "3b0e6c1d-7a2f-4e58-9c41-d2a6b8f0e173";

awaitable<void> FrontEcho(ConnPtr c) {
  std::vector<uint8_t> want = {0};
  auto id = common::utils::UUIDMap(kFrontUser).bytes;
  want.insert(want.end(), id.begin(), id.end());
  const uint8_t tail[] = {0, 1, 0x1f, 0x90, 2, 11};
  want.insert(want.end(), std::begin(tail), std::end(tail));
  for (char ch : std::string_view("example.org")) want.push_back(static_cast<uint8_t>(ch));
  std::vector<uint8_t> head(want.size());
  EXPECT_TRUE(co_await ReadFull(*c, head));
  EXPECT_EQ(head, want);
  const uint8_t answer[2] = {0, 0};
  (void)co_await c->Write(answer);
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    Result<size_t> n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)c->Close();
}

awaitable<void> AcceptPlain(std::shared_ptr<TCPListener> ln, httpserver::Handler h) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    httpserver::ServeOptions o;
    o.stream_bodies = true;
    Spawn(httpserver::Serve(Context(), *c, h, o));
  }
}

TEST(VlessXhttpInterop, ThroughNginx) {
  ZUP_NEED_PROGRAMS("nginx");
  carriers::PeerPKI pki("VLESS XHTTP Front Root");
  xhttp::Config server;
  server.Path = "/vx";
  auto handler = xhttp::NewServerHandler(server, FrontEcho, nullptr);
  ASSERT_TRUE(handler);
  std::shared_ptr<TCPListener> ln(std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0"))));
  const std::string conf = "  location /vx/ { proxy_pass http://127.0.0.1:" + std::to_string(ln->Addr().Port()) +
                           "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off; "
                           "proxy_read_timeout 60s; }\n";
  auto nginx = carriers::StartNginxTLSPage(pki, "front page", conf);
  ZUP_NEED_PEER(nginx, nginx.why);
  const std::string base = "{name: vx, server: 127.0.0.1, port: " + std::to_string(nginx.port) +
                           ", uuid: " + std::string(kFrontUser) +
                           ", network: xhttp, tls: true, skip-cert-verify: true, servername: localhost, ";
  const std::string cases[] = {
      "xhttp-opts: {path: /vx, mode: packet-up, sc-min-posts-interval-ms: '5'}}",
      "alpn: [http/1.1], xhttp-opts: {path: /vx, mode: packet-up, sc-min-posts-interval-ms: '5'}}",
      "xhttp-opts: {path: /vx, mode: stream-up}}",
      "alpn: [http/1.1], xhttp-opts: {path: /vx, mode: stream-up}}",
      "xhttp-opts: {path: /vx, mode: stream-one}}",
  };
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Spawn(AcceptPlain(ln, xhttp::AsHTTPHandler(*handler)));
    for (const auto& c : cases) {
      std::shared_ptr<Vless> a =
          carriers::AdapterFromYAML<VlessOption>(base + c, [](VlessOption o) { return NewVless(std::move(o)); });
      EXPECT_TRUE(a) << c;
      if (!a) continue;
      auto conn = co_await a->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
      EXPECT_TRUE(conn) << c << "\n" << nginx.LogTails();
      co_await loopback_test::PingStream(std::move(conn));
      (void)a->Close();
    }
    (void)ln->Close();
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
