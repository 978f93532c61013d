// The VLESS adapter against v2ray 4.34's VLESS inbound (decryption "none", freedom outbound):
// streams over TCP, TLS, WebSocket (clear and TLS), HTTP/2 over TLS and gRPC through nginx
// and the grpcio bridge, and UDP by the UDP command (command 2) to a local echo.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/vless/vless.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace carrier_interop = transport::carrier_interop;
namespace vless = transport::vless;

constexpr std::string_view kVlessInteropUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

const bool kVlessInteropSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

struct VlessInteropPKI {
  idl::TempDir dir;
  idl::TestCert root = idl::MakeCA("VLESS Interop Root");
  idl::TestCert leaf;
  VlessInteropPKI() {
    idl::LeafSpec s;
    s.common_name = "vless";
    s.dns = {"localhost"};
    leaf = idl::MakeCert(s, &root);
    dir.Write("cert.pem", leaf.cert_pem + root.cert_pem);
    dir.Write("key.pem", leaf.key_pem);
    EXPECT_TRUE(component::ca::AddCertificate(root.cert_pem).has_value());
  }
  std::string V2rayTLS() const {
    return "\"security\": \"tls\", \"tlsSettings\": {\"alpn\": [\"h2\", \"http/1.1\"], \"certificates\": [{\"certificateFile\": \"" +
           dir.path() + "/cert.pem\", \"keyFile\": \"" + dir.path() + "/key.pem\"}]}";
  }
};

std::unique_ptr<idl::Peer> StartV2rayVless(const VlessInteropPKI& pki, uint16_t port, const std::string& stream,
                                           std::string* why) {
  const std::string conf = "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
                           std::to_string(port) + ", \"protocol\": \"vless\", \"settings\": {\"clients\": [{\"id\": \"" +
                           std::string(kVlessInteropUser) + "\"}], \"decryption\": \"none\"}, \"streamSettings\": " +
                           stream + "}], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
  const std::string file = pki.dir.Write("v2ray-" + std::to_string(port) + ".json", conf);
  return idl::Peer::Start({"v2ray", "-config", file}, "127.0.0.1", port, pki.dir.path() + "/v2ray.log", why);
}

std::shared_ptr<Vless> VlessInteropAdapter(uint16_t port, const std::string& extra) {
  const std::string yaml = "{name: vl, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " +
                           std::string(kVlessInteropUser) + ", udp: true" + extra + "}";
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return nullptr;
  auto o = option::DecodeProxyOption<VlessOption>(*v);
  EXPECT_TRUE(o) << (o ? "" : o.error().Message());
  if (!o) return nullptr;
  auto a = NewVless(std::move(*o));
  EXPECT_TRUE(a) << (a ? "" : a.error().Message());
  return a ? *a : nullptr;
}

awaitable<void> VlessInteropStreams(std::shared_ptr<Vless> a, int streams) {
  auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(tl);
  if (!tl) co_return;
  std::shared_ptr<TCPListener> tcp(std::move(*tl));
  Spawn(interop::EchoTCP(tcp));
  std::vector<constant::ConnPtr> conns;
  for (int i = 0; i < streams; i++) {
    auto c = co_await a->DialContext(Context(), interop::Target(tcp->Addr().Port()));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) conns.push_back(*c);
  }
  for (auto& c : conns) {
    EXPECT_TRUE(co_await interop::Transfer(*c));
    (void)c->Close();
  }
  (void)tcp->Close();
}

TEST(VlessInterop, Carriers) {
  ZUP_NEED_PROGRAMS("v2ray");
  VlessInteropPKI pki;
  struct Case {
    std::string name, stream, extra;
  };
  const Case cases[] = {
      {"tcp", "{\"network\": \"tcp\"}", ""},
      {"tls", "{\"network\": \"tcp\", " + pki.V2rayTLS() + "}", ", tls: true, servername: localhost"},
      {"ws", "{\"network\": \"ws\", \"wsSettings\": {\"path\": \"/plain\"}}", ", network: ws, ws-opts: {path: /plain}"},
      {"ws tls", "{\"network\": \"ws\", " + pki.V2rayTLS() + ", \"wsSettings\": {\"path\": \"/vl\"}}",
       ", tls: true, servername: localhost, network: ws, ws-opts: {path: /vl}"},
      {"h2", "{\"network\": \"http\", " + pki.V2rayTLS() + ", \"httpSettings\": {\"path\": \"/h2\", \"host\": [\"localhost\"]}}",
       ", tls: true, servername: localhost, network: h2, h2-opts: {host: [localhost], path: /h2}"},
  };
  idl::CasesNotRun not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const uint16_t port = idl::FreePort();
    auto server = StartV2rayVless(pki, port, c.stream, &why);
    if (!server) {
      not_run.Add(c.name, why);
      continue;
    }
    auto a = VlessInteropAdapter(port, c.extra);
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { co_await VlessInteropStreams(a, 3); }));
    if (HasFailure()) {
      ADD_FAILURE() << "v2ray's log:\n" << idl::CommandOutput("tail -50 " + pki.dir.path() + "/v2ray.log");
      break;
    }
  }
  ZUP_SKIP_CASES_NOT_RUN(not_run);
}

// The construction rule leaves no option for the UDP command (XUDP is the default), so the
// flow is built from the VLESS layer itself over a TCP carrier, as the adapter's third form
// does.
TEST(VlessInterop, UDPCommand) {
  ZUP_NEED_PROGRAMS("v2ray");
  VlessInteropPKI pki;
  std::string why;
  const uint16_t port = idl::FreePort();
  auto server = StartV2rayVless(pki, port, "{\"network\": \"tcp\"}", &why);
  ZUP_NEED_PEER(server, why);
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto ul = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ul);
    if (!ul) co_return;
    UDPConnPtr echo = *ul;
    Spawn(interop::EchoUDP(echo));
    const uint16_t uport = echo->LocalAddr().Port();
    auto raw = co_await DialTCP(Context(), AddrPort(IP::V4(127, 0, 0, 1), port));
    EXPECT_TRUE(raw);
    if (!raw) co_return;
    vless::Client client{common::utils::UUIDMap(kVlessInteropUser).bytes, std::nullopt};
    auto dst = vless::MakeDstAddr(true, false, "", IP::V4(127, 0, 0, 1), uport);
    auto c = vless::NewConn(*raw, client, *dst);
    EXPECT_TRUE(c);
    if (!c) co_return;
    const NetAddr to("udp", AddrPort(IP::V4(127, 0, 0, 1), uport));
    vless::PacketConn pc(*c, to);
    (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + 15s);
    std::vector<uint8_t> buf(65535);
    // v2ray reads datagrams into 2 KiB buffers, so larger ones would come back cut.
    for (size_t size : {size_t(1), size_t(1200), size_t(2000)}) {
      std::vector<uint8_t> payload(size);
      for (size_t i = 0; i < size; i++) payload[i] = uint8_t(i * 7 + size);
      EXPECT_TRUE(co_await pc.WriteTo(payload, to));
      auto d = co_await pc.ReadFrom(buf);
      EXPECT_TRUE(d) << (d ? "" : d.error().Message());
      if (!d) break;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(d->n)), payload);
      EXPECT_EQ(d->addr.String(), to.String());
    }
    (void)pc.Close();
    (void)echo->Close();
  }));
  if (HasFailure()) ADD_FAILURE() << "v2ray's log:\n" << idl::CommandOutput("tail -50 " + pki.dir.path() + "/v2ray.log");
}

TEST(VlessInterop, GrpcThroughBridge) {
  ZUP_NEED_PROGRAMS("v2ray", "nginx", "/usr/bin/python3");
  ZUP_NEED_PYTHON("grpc", "python3-grpcio");
  VlessInteropPKI pki;
  std::string why;
  const uint16_t plain = idl::FreePort();
  auto server = StartV2rayVless(pki, plain, "{\"network\": \"tcp\"}", &why);
  ZUP_NEED_PEER(server, why);
  const uint16_t py = idl::FreePort();
  auto bridge = idl::Peer::Start({"/usr/bin/python3", idl::SourcePath("core/engine/adapter/outbound/trojan_interop/grpc_bridge.py"),
                                  std::to_string(py), "vl", std::to_string(plain)},
                                 "127.0.0.1", py, pki.dir.path() + "/bridge.log", &why, 30s);
  ZUP_NEED_PEER(bridge, why);
  const uint16_t tls = idl::FreePort();
  carrier_interop::NginxFront nginx("VLESS gRPC Root",
                                    " server {\n  listen 127.0.0.1:" + std::to_string(tls) +
                                        " ssl http2;\n  location /vl/Tun { grpc_pass grpc://127.0.0.1:" +
                                        std::to_string(py) + "; grpc_read_timeout 60s; }\n }\n",
                                    tls, &why);
  ZUP_NEED_PEER(nginx.peer, why);
  ASSERT_TRUE(component::ca::AddCertificate(nginx.root.cert_pem).has_value());
  auto a = VlessInteropAdapter(tls, ", tls: true, servername: localhost, network: grpc, grpc-opts: {grpc-service-name: vl}");
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { co_await VlessInteropStreams(a, 3); }));
  EXPECT_EQ(a->GunClient()->PoolSize(), 1u);
  EXPECT_TRUE(a->Close());
}

}  // namespace
}  // namespace engine::adapter::outbound
