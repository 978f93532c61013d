// VLESS over "xhttp" end to end: the adapter built from its options dials tunnels through our
// XHTTP server handler (HTTP/2 with prior knowledge and HTTP/1.1 on loopback TCP), whose
// tunnel handler checks the VLESS request byte for byte and echoes what follows.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/loopback_test.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/xhttp/server.h"
#include "core/engine/transport/xhttp/transport.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace xhttp = transport::xhttp;
namespace httpserver = component::httpserver;

constexpr std::string_view kXhttpUser = "0d6f3a52-9b1e-4c77-a2d8-5e4f1b3c9a60";

Result<std::shared_ptr<Vless>> XhttpVless(const std::string& body) {
  auto v = common::structure::LoadYAML("{name: vx, server: 127.0.0.1, uuid: " + std::string(kXhttpUser) + ", network: xhttp, " + body + "}");
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<VlessOption>(*v);
  if (!o) return o.error();
  return NewVless(std::move(*o));
}

// The request the adapter sends for example.org:8080 over TCP, then an echo.
awaitable<void> XhttpVlessEcho(ConnPtr c) {
  std::vector<uint8_t> want = {0};
  auto id = common::utils::UUIDMap(kXhttpUser).bytes;
  want.insert(want.end(), id.begin(), id.end());
  const uint8_t tail[] = {0, 1, 0x1f, 0x90, 2, 11};
  want.insert(want.end(), std::begin(tail), std::end(tail));
  for (char ch : std::string_view("example.org")) want.push_back(static_cast<uint8_t>(ch));
  std::vector<uint8_t> head(want.size());
  auto r = co_await ReadFull(*c, head);
  EXPECT_TRUE(r);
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

struct XhttpSite : std::enable_shared_from_this<XhttpSite> {
  std::unique_ptr<TCPListener> ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  httpserver::Handler handler;
  explicit XhttpSite(xhttp::Config cfg) {
    auto h = xhttp::NewServerHandler(std::move(cfg), XhttpVlessEcho, nullptr);
    EXPECT_TRUE(h);
    handler = xhttp::AsHTTPHandler(*h);
  }
  static awaitable<void> Accept(std::shared_ptr<XhttpSite> self) {
    for (;;) {
      auto c = co_await self->ln->Accept();
      if (!c) co_return;
      httpserver::ServeOptions o;
      o.stream_bodies = true;
      o.h2c = true;
      Spawn(httpserver::Serve(Context(), *c, self->handler, o));
    }
  }
};

TEST(VlessXhttp, EveryModeThroughOurServer) {
  struct Case {
    std::string name, opts;
  };
  const Case cases[] = {
      {"stream-one h2", "xhttp-opts: {path: /v, mode: stream-one}"},
      {"stream-up h2", "xhttp-opts: {path: /v, mode: stream-up}"},
      {"packet-up h2", "xhttp-opts: {path: /v, mode: packet-up, sc-min-posts-interval-ms: '5'}"},
      {"stream-up http/1.1", "alpn: [http/1.1], xhttp-opts: {path: /v, mode: stream-up}"},
      {"packet-up http/1.1", "alpn: [http/1.1], xhttp-opts: {path: /v, sc-min-posts-interval-ms: '5'}"},
      {"packet-up h2 reused", "xhttp-opts: {path: /v, reuse-settings: {max-connections: '1'}}"},
      {"packet-up download-settings", "xhttp-opts: {path: /v, download-settings: {path: /v, host: other.example}}"},
  };
  for (const auto& c : cases) {
    xhttp::Config server;
    server.Path = "/v";
    auto site = std::make_shared<XhttpSite>(server);
    const uint16_t port = site->ln->Addr().Port();
    auto a = XhttpVless("port: " + std::to_string(port) + ", " + c.opts);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Spawn(XhttpSite::Accept(site));
      for (int round = 0; round < 2; round++) {
        auto conn = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
        co_await loopback_test::PingStream(std::move(conn));
      }
      (void)site->ln->Close();
    })) << c.name;
  }
}

TEST(VlessXhttp, HTTP3Refusals) {
  struct Case {
    std::string opts, want;
  };
  const Case cases[] = {
      {"alpn: [h3]", "xhttp HTTP/3 requires TLS"},
      {"tls: true, alpn: [h3], reality-opts: {public-key: SL1Pg0v4RlxrVEFhkkJaIEH1o-b-0bTkj-ZkC0Ri3mI}",
       "xhttp HTTP/3 does not support REALITY"},
      {"tls: true, alpn: [h3]", std::string(xhttp::kNoHTTP3)},
  };
  for (const auto& c : cases) {
    auto a = XhttpVless("port: 9, " + c.opts);
    ASSERT_TRUE(a) << c.opts << ": " << a.error().Message();
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto conn = co_await (*a)->DialContext(Context(), loopback_test::Target(false, "example.org", IP::V4(192, 0, 2, 7), 8080));
      EXPECT_FALSE(conn);
      if (!conn) {
        EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
      }
    })) << c.opts;
  }
}

TEST(VlessXhttp, RequestHost) {
  struct Case {
    std::string host, serverName, server, want;
  };
  const Case cases[] = {
      {"h.example", "sni.example", "1.2.3.4", "h.example"},
      {"", "sni.example", "1.2.3.4", "sni.example"},
      {"", "", "1.2.3.4", "1.2.3.4"},
      {"", "", "2001:db8::1", "[2001:db8::1]"},
      {"2001:db8::1", "", "x", "2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(XHTTPHost(c.host, c.serverName, c.server), c.want) << c.want;
}

}  // namespace
}  // namespace engine::adapter::outbound
