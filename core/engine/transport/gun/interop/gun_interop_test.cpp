// The gRPC carrier against python3-grpcio behind nginx: nginx terminates TLS with ALPN h2 and
// passes the calls on with grpc_pass; the peer decodes the one-field messages by hand and
// echoes them, so gRPC's own core checks our framing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/gun/transport.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::transport::gun {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;

// Runs during static initialisation, before any test body; the final 1 lets it replace an
// inherited SAFE_PATHS.
const bool kGunInteropSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

// Set-up stops at the first piece that is missing or fails to start, which leaves nginx null and
// the reason in why.
struct GunInteropPeers {
  idl::TempDir dir;
  uint16_t py = 0, tls = 0, h1 = 0;
  std::unique_ptr<idl::Peer> python;
  std::unique_ptr<carrier_interop::NginxFront> nginx;
  std::string why;

  GunInteropPeers() {
    why = idl::MissingPrograms({"nginx", "/usr/bin/python3"});
    if (!why.empty()) return;
    if (!idl::HavePythonModule("grpc")) {
      why = idl::MissingPackage("python3's grpc module", "python3-grpcio");
      return;
    }
    py = idl::FreePort();
    python = idl::Peer::Start({"/usr/bin/python3", idl::SourcePath("core/engine/transport/gun/interop/grpc_peer.py"),
                               std::to_string(py), "svc"},
                              "127.0.0.1", py, dir.path() + "/grpc_peer.log", &why, 30s);
    if (!python) return;
    tls = idl::FreePort();
    h1 = idl::FreePort();
    // The first server speaks HTTP/2 and forwards /svc/Tun, the path ServicePath gives for "svc";
    // the second has no http2, so its ALPN can only settle on http/1.1.
    nginx = std::make_unique<carrier_interop::NginxFront>(
        "gRPC Interop Root",
        " server {\n  listen 127.0.0.1:" + std::to_string(tls) + " ssl http2;\n  location /svc/Tun { grpc_pass grpc://127.0.0.1:" +
            std::to_string(py) + "; grpc_read_timeout 60s; }\n }\n server {\n  listen 127.0.0.1:" + std::to_string(h1) +
            " ssl;\n  location / { return 200; }\n }\n",
        tls, &why);
    if (!nginx->peer) nginx.reset();
  }
};

// Built on the first call and shared by both tests, so a failed set-up is not tried again within
// the process.
GunInteropPeers& GunPeers() {
  static GunInteropPeers* p = new GunInteropPeers();
  return *p;
}

// Ignores the network and address it is given and dials the loopback port, so "localhost" in the
// configs is not resolved here.
DialFunc GunInteropDialer(uint16_t port) {
  return [port](Context ctx, std::string, std::string) -> awaitable<Result<::engine::ConnPtr>> {
    auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), port));
    if (!c) co_return c.error();
    co_return ::engine::ConnPtr(*c);
  };
}

std::shared_ptr<const vmess::TLSConfig> GunInteropTLS() {
  auto t = std::make_shared<vmess::TLSConfig>();
  t->Host = "localhost";
  t->NextProtos = std::vector<std::string>{"h2"};
  return t;
}

// Takes the payload by value because Write gets only a span of it, and the coroutine's frame keeps
// those bytes alive while it is suspended. Errors come back as text, so the caller's comparison
// fails with the cause in view.
awaitable<std::string> GunInteropEcho(::engine::ConnPtr c, std::string payload) {
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  if (!w) co_return "write: " + w.error().Message();
  std::string got;
  std::vector<uint8_t> buf(8192);
  while (got.size() < payload.size()) {
    auto n = co_await c->Read(buf);
    if (!n) co_return "read: " + n.error().Message();
    got.append(buf.begin(), buf.begin() + *n);
  }
  co_return got;
}

TEST(GunInterop, StreamsThroughNginx) {
  auto& p = GunPeers();
  ZUP_NEED_PEER(p.nginx, p.why);
  ASSERT_TRUE(component::ca::AddCertificate(p.nginx->root.cert_pem).has_value());
  Config cfg{.ServiceName = "svc", .UserAgent = "", .Host = "localhost", .PingInterval = 0};
  // With a limit of one connection getTransport keeps returning the first transport, so the three
  // streams share it.
  Client client([&] { return NewTransport(GunInteropDialer(p.tls), GunInteropTLS(), cfg); }, 1, 0, 0);
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    std::vector<::engine::ConnPtr> streams;
    for (int i = 0; i < 3; i++) {
      auto s = co_await client.Dial();
      EXPECT_TRUE(s);
      if (s) streams.push_back(*s);
    }
    for (size_t i = 0; i < streams.size(); i++) {
      std::string small = "hello " + std::to_string(i);
      std::string got1 = co_await GunInteropEcho(streams[i], small);
      EXPECT_EQ(got1, small);
      std::string big(200000, 'g');
      // Byte k of stream i is 'A' + (k + i) % 26, so stream 1 begins with 'B' where stream 0 has
      // 'A', and bytes mixed up between streams show.
      for (size_t k = 0; k < big.size(); k++) big[k] = char('A' + (k + i) % 26);
      std::string got2 = co_await GunInteropEcho(streams[i], big);
      EXPECT_EQ(got2, big);
      // A protobuf length of 127 fits one varint byte and 128 takes two (0x80 0x01), so the pair
      // straddles the step in the length field.
      const std::string v127(127, 'x'), v128(128, 'y');
      std::string got3 = co_await GunInteropEcho(streams[i], v127);
      EXPECT_EQ(got3, v127);
      std::string got4 = co_await GunInteropEcho(streams[i], v128);
      EXPECT_EQ(got4, v128);
    }
    EXPECT_EQ(client.PoolSize(), 1u);
    for (auto& s : streams) (void)s->Close();
  }));
  EXPECT_TRUE(client.Close());
}

TEST(GunInterop, AlpnOtherThanH2IsRefused) {
  auto& p = GunPeers();
  ZUP_NEED_PEER(p.nginx, p.why);
  ASSERT_TRUE(component::ca::AddCertificate(p.nginx->root.cert_pem).has_value());
  auto tls = std::make_shared<vmess::TLSConfig>();
  tls->Host = "localhost";
  // Offering http/1.1 as well gives the handshake a protocol in common with the second server; the
  // refusal then has to come from DialTLS.
  tls->NextProtos = std::vector<std::string>{"h2", "http/1.1"};
  auto t = NewTransport(GunInteropDialer(p.h1), tls, {.ServiceName = "svc", .UserAgent = "", .Host = "localhost", .PingInterval = 0});
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // This succeeds although the connection will be refused: Dial waits only for the request task
    // to begin, and the error surfaces in the first Read.
    auto s = co_await t->Dial();
    EXPECT_TRUE(s);
    if (!s) co_return;
    std::vector<uint8_t> buf(16);
    auto n = co_await (*s)->Read(buf);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_EQ(n.error().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
    }
    (void)(*s)->Close();
  }));
  (void)t->Close();
}

}  // namespace
}  // namespace engine::transport::gun
