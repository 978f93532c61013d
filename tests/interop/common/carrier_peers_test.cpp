// The fixture itself: v2ray as the client side (a SOCKS inbound and an outbound over each
// carrier) against v2ray as the server side over the same carrier, which checks both halves
// of every stream setting the fixture writes; trojan with its fallback page; ss-server through
// the engine's Shadowsocks adapter.

#include "tests/interop/common/carrier_peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/common/structure/yaml.h"
#include "tests/interop/dialer/peer_rule.h"

namespace zup::interop::carriers {
namespace {

using namespace std::chrono_literals;
using namespace engine;
namespace outbound = engine::adapter::outbound;
namespace echo = engine::adapter::outbound::interop;

constexpr std::string_view kPeersUser = "5a0e7c1d-2b3f-4d6e-8a9b-0c1d2e3f4a5b";

const bool kPeersSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

template <class Option, class Make>
auto PeersAdapter(const std::string& yaml, Make make) -> decltype(make(Option{})) {
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return NewError("bad yaml");
  auto o = outbound::option::DecodeProxyOption<Option>(*v);
  EXPECT_TRUE(o) << (o ? "" : o.error().Message());
  if (!o) return o.error();
  return make(std::move(*o));
}

// Three 256 KiB streams through the adapter to a local echo.
template <class Adapter>
void PeersStreams(Adapter& a) {
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(tl);
    if (!tl) co_return;
    std::shared_ptr<TCPListener> tcp(std::move(*tl));
    Spawn(echo::EchoTCP(tcp));
    for (int i = 0; i < 3; i++) {
      auto c = co_await a.DialContext(Context(), echo::Target(tcp->Addr().Port()));
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) break;
      EXPECT_TRUE(co_await echo::Transfer(**c));
      (void)(*c)->Close();
    }
    (void)tcp->Close();
  }));
}

TEST(CarrierPeers, V2rayBothSidesOverEachCarrier) {
  ZUP_NEED_PROGRAMS("v2ray", "nginx", "/usr/bin/python3");
  ZUP_NEED_PYTHON("grpc", "python3-grpcio");
  PeerPKI pki("Carrier Peers Root");
  const std::string in = "{\"clients\": [{\"id\": \"" + std::string(kPeersUser) + "\"}], \"decryption\": \"none\"}";
  for (Carrier c : {Carrier::kTCP, Carrier::kTLS, Carrier::kWebsocket, Carrier::kWebsocketTLS, Carrier::kH2,
                    Carrier::kHTTP, Carrier::kGrpc}) {
    SCOPED_TRACE(CarrierName(c));
    auto server = StartV2rayInbound(pki, "vless", in, c, c == Carrier::kGrpc ? "peers" : "/peers");
    ASSERT_TRUE(server) << server.why << "\n" << server.LogTails();
    const std::string out = "{\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": " + std::to_string(server.port) +
                            ", \"users\": [{\"id\": \"" + std::string(kPeersUser) + "\", \"encryption\": \"none\"}]}]}";
    auto client = StartV2rayOutbound(pki, "vless", out, c, "/peers");
    if (c == Carrier::kGrpc) {
      // v2ray 4.34 dials no gRPC: said, not silently skipped.
      EXPECT_FALSE(client);
      EXPECT_EQ(client.why, "v2ray 4.34 has no gRPC transport");
      continue;
    }
    ASSERT_TRUE(client) << client.why << "\n" << client.LogTails();
    auto a = PeersAdapter<outbound::Socks5Option>(
        "{name: s, server: 127.0.0.1, port: " + std::to_string(client.port) + "}",
        [](outbound::Socks5Option o) { return outbound::NewSocks5(std::move(o)); });
    ASSERT_TRUE(a) << a.error().Message();
    PeersStreams(**a);
    if (HasFailure()) ADD_FAILURE() << server.LogTails() << client.LogTails();
  }
}

TEST(CarrierPeers, TrojanFallback) {
  ZUP_NEED_PROGRAMS("trojan", "nginx", "curl");
  PeerPKI pki("Carrier Peers Trojan Root");
  auto trojan = StartTrojanServer(pki, "peers-pw");
  ASSERT_TRUE(trojan) << trojan.why << "\n" << trojan.LogTails();
  // Plain TLS that is no Trojan request lands on the fallback page.
  std::string page = dialer::CommandOutput("curl -s -m 10 --cacert " + pki.Cert() + " --resolve localhost:" +
                                           std::to_string(trojan.port) + ":127.0.0.1 https://localhost:" +
                                           std::to_string(trojan.port) + "/ 2>&1");
  EXPECT_EQ(page, "fallback page") << trojan.LogTails();
}

TEST(CarrierPeers, SSServer) {
  ZUP_NEED_PROGRAMS("ss-server");
  auto ss = StartSSServer("chacha20-ietf-poly1305", "peers-ss");
  ASSERT_TRUE(ss) << ss.why << "\n" << ss.LogTails();
  auto a = PeersAdapter<outbound::ShadowSocksOption>(
      "{name: ss, server: 127.0.0.1, port: " + std::to_string(ss.port) +
          ", cipher: chacha20-ietf-poly1305, password: peers-ss}",
      [](outbound::ShadowSocksOption o) { return outbound::NewShadowSocks(std::move(o)); });
  ASSERT_TRUE(a) << a.error().Message();
  PeersStreams(**a);
  if (HasFailure()) ADD_FAILURE() << ss.LogTails();
}

}  // namespace
}  // namespace zup::interop::carriers
