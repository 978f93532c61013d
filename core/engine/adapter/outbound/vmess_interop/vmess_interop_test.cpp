// The VMess adapter against v2ray 4.34's VMess inbound: two users (alter id 0, so the AEAD
// header, and alter id 4, the legacy header), every body security, over each carrier v2ray
// serves, with a freedom outbound to local echoes; UDP by the UDP command; gRPC through nginx
// and a grpcio bridge in front of a plain TCP inbound.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/vmess/interop/nginx_fixture.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace carrier_interop = transport::carrier_interop;

constexpr std::string_view kVmessUserAEAD = "6a1f3c52-93d4-4a8e-9d0b-2f7e1c5a8b34";
constexpr std::string_view kVmessUserLegacy = "d2c4e6f8-1a3b-4c5d-8e7f-90a1b2c3d4e5";

const bool kVmessInteropSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

struct VmessInteropPKI {
  idl::TempDir dir;
  idl::TestCert root = idl::MakeCA("VMess Interop Root");
  idl::TestCert leaf;
  VmessInteropPKI() {
    idl::LeafSpec s;
    s.common_name = "vmess";
    s.dns = {"localhost"};
    leaf = idl::MakeCert(s, &root);
    dir.Write("cert.pem", leaf.cert_pem + root.cert_pem);
    dir.Write("key.pem", leaf.key_pem);
    EXPECT_TRUE(component::ca::AddCertificate(root.cert_pem).has_value());
  }
  std::string Cert() const { return dir.path() + "/cert.pem"; }
  std::string Key() const { return dir.path() + "/key.pem"; }
  std::string V2rayTLS() const {
    return "\"security\": \"tls\", \"tlsSettings\": {\"alpn\": [\"h2\", \"http/1.1\"], \"certificates\": [{\"certificateFile\": \"" +
           Cert() + "\", \"keyFile\": \"" + Key() + "\"}]}";
  }
};

std::unique_ptr<idl::Peer> StartV2rayVmess(const VmessInteropPKI& pki, uint16_t port, const std::string& stream,
                                           std::string* why) {
  const std::string conf = "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
                           std::to_string(port) +
                           ", \"protocol\": \"vmess\", \"settings\": {\"clients\": [{\"id\": \"" +
                           std::string(kVmessUserAEAD) + "\", \"alterId\": 0}, {\"id\": \"" +
                           std::string(kVmessUserLegacy) + "\", \"alterId\": 4}]}, \"streamSettings\": " + stream +
                           "}], \"outbounds\": [{\"protocol\": \"freedom\"}]}";
  const std::string file = pki.dir.Write("v2ray-" + std::to_string(port) + ".json", conf);
  return idl::Peer::Start({"v2ray", "-config", file}, "127.0.0.1", port, pki.dir.path() + "/v2ray.log", why);
}

std::shared_ptr<Vmess> VmessInteropAdapter(uint16_t port, bool legacy, std::string_view cipher, const std::string& extra) {
  const std::string yaml = "{name: vm, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " +
                           std::string(legacy ? kVmessUserLegacy : kVmessUserAEAD) +
                           ", alterId: " + (legacy ? "4" : "0") + ", cipher: " + std::string(cipher) + ", udp: true" +
                           extra + "}";
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return nullptr;
  auto o = option::DecodeProxyOption<VmessOption>(*v);
  EXPECT_TRUE(o) << (o ? "" : o.error().Message());
  if (!o) return nullptr;
  auto a = NewVmess(std::move(*o));
  EXPECT_TRUE(a) << (a ? "" : a.error().Message());
  return a ? *a : nullptr;
}

struct VmessInteropEchoes {
  std::shared_ptr<TCPListener> tcp;
  UDPConnPtr udp;
};

awaitable<VmessInteropEchoes> VmessInteropStartEchoes() {
  VmessInteropEchoes e;
  auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(tl);
  if (!tl) co_return e;
  e.tcp = std::shared_ptr<TCPListener>(std::move(*tl));
  Spawn(interop::EchoTCP(e.tcp));
  auto ul = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(ul);
  if (!ul) co_return e;
  e.udp = *ul;
  Spawn(interop::EchoUDP(e.udp));
  co_return e;
}

awaitable<void> VmessInteropStreams(std::shared_ptr<Vmess> a, uint16_t echo, int streams) {
  std::vector<constant::ConnPtr> conns;
  for (int i = 0; i < streams; i++) {
    auto c = co_await a->DialContext(Context(), interop::Target(echo));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) conns.push_back(*c);
  }
  for (auto& c : conns) {
    EXPECT_TRUE(co_await interop::Transfer(*c));
    (void)c->Close();
  }
}

awaitable<void> VmessInteropUDP(std::shared_ptr<Vmess> a, uint16_t uport) {
  auto pc = co_await a->ListenPacketContext(Context(), interop::Target(uport, true));
  EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
  if (!pc) co_return;
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 15s);
  const NetAddr to("udp", AddrPort(IP::V4(127, 0, 0, 1), uport));
  std::vector<uint8_t> buf(4096);
  for (size_t size : {size_t(1), size_t(1200)}) {
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; i++) payload[i] = uint8_t(i * 13 + size);
    EXPECT_TRUE(co_await (*pc)->WriteTo(payload, to));
    auto d = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    if (!d) break;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(d->n)), payload);
    EXPECT_EQ(d->addr.String(), to.String());
  }
  (void)(*pc)->Close();
}

constexpr std::string_view kVmessInteropCiphers[] = {"auto", "none", "zero", "aes-128-cfb", "aes-128-gcm",
                                                     "chacha20-poly1305"};

// Transfers both ways for carrier x security x alter id; global padding rides along on
// every AEAD case of the first carrier. v2ray 4.34's server reads no WebSocket early data (it
// neither takes it from Sec-WebSocket-Protocol nor from the path), so early data runs against
// the carrier's own server side in the adapter's tests.
TEST(VmessInterop, CarriersSecuritiesAlterIds) {
  ZUP_NEED_PROGRAMS("v2ray");
  VmessInteropPKI pki;
  struct Case {
    std::string name, stream, extra;
  };
  const Case cases[] = {
      {"tcp", "{\"network\": \"tcp\"}", ""},
      {"tls", "{\"network\": \"tcp\", " + pki.V2rayTLS() + "}", ", tls: true, servername: localhost"},
      {"ws", "{\"network\": \"ws\", \"wsSettings\": {\"path\": \"/plain\"}}", ", network: ws, ws-opts: {path: /plain}"},
      {"h2", "{\"network\": \"http\", " + pki.V2rayTLS() + ", \"httpSettings\": {\"path\": \"/h2\", \"host\": [\"localhost\"]}}",
       ", tls: true, servername: localhost, network: h2, h2-opts: {host: [localhost], path: /h2}"},
      {"http header", "{\"network\": \"tcp\", \"tcpSettings\": {\"header\": {\"type\": \"http\", \"request\": {\"path\": [\"/\"]}}}}",
       ", network: http, http-opts: {method: GET, path: [/]}"},
  };
  idl::CasesNotRun not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const uint16_t port = idl::FreePort();
    auto server = StartV2rayVmess(pki, port, c.stream, &why);
    if (!server) {
      not_run.Add(c.name, why);
      continue;
    }
    for (auto cipher : kVmessInteropCiphers) {
      for (bool legacy : {false, true}) {
        SCOPED_TRACE(std::string(cipher) + (legacy ? " alterId 4" : " alterId 0"));
        std::string extra = c.extra;
        if (c.name == "tcp" && (cipher == "aes-128-gcm" || cipher == "chacha20-poly1305")) extra += ", global-padding: true";
        auto a = VmessInteropAdapter(port, legacy, cipher, extra);
        ASSERT_TRUE(a);
        EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
          auto e = co_await VmessInteropStartEchoes();
          if (!e.tcp) co_return;
          co_await VmessInteropStreams(a, e.tcp->Addr().Port(), 2);
          (void)e.tcp->Close();
          (void)e.udp->Close();
        }));
      }
    }
    if (HasFailure()) {
      ADD_FAILURE() << "v2ray's log:\n" << idl::CommandOutput("tail -50 " + pki.dir.path() + "/v2ray.log");
      break;
    }
  }
  ZUP_SKIP_CASES_NOT_RUN(not_run);
}

// UDP through v2ray by the UDP command, under both headers and the AEAD securities.
TEST(VmessInterop, UDPCommand) {
  ZUP_NEED_PROGRAMS("v2ray");
  VmessInteropPKI pki;
  std::string why;
  const uint16_t port = idl::FreePort();
  auto server = StartV2rayVmess(pki, port, "{\"network\": \"tcp\"}", &why);
  ZUP_NEED_PEER(server, why);
  for (auto cipher : {"aes-128-gcm", "chacha20-poly1305", "none", "aes-128-cfb"}) {
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(std::string(cipher) + (legacy ? " legacy" : " aead"));
      auto a = VmessInteropAdapter(port, legacy, cipher, ", global-padding: true");
      ASSERT_TRUE(a);
      EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
        auto e = co_await VmessInteropStartEchoes();
        if (!e.udp) co_return;
        co_await VmessInteropUDP(a, e.udp->LocalAddr().Port());
        (void)e.tcp->Close();
        (void)e.udp->Close();
      }));
    }
  }
  if (HasFailure()) ADD_FAILURE() << "v2ray's log:\n" << idl::CommandOutput("tail -50 " + pki.dir.path() + "/v2ray.log");
}

TEST(VmessInterop, GrpcThroughBridge) {
  ZUP_NEED_PROGRAMS("v2ray", "nginx", "/usr/bin/python3");
  ZUP_NEED_PYTHON("grpc", "python3-grpcio");
  VmessInteropPKI pki;
  std::string why;
  const uint16_t plain = idl::FreePort();
  auto server = StartV2rayVmess(pki, plain, "{\"network\": \"tcp\"}", &why);
  ZUP_NEED_PEER(server, why);
  const uint16_t py = idl::FreePort();
  auto bridge = idl::Peer::Start({"/usr/bin/python3", idl::SourcePath("core/engine/adapter/outbound/trojan_interop/grpc_bridge.py"),
                                  std::to_string(py), "vm", std::to_string(plain)},
                                 "127.0.0.1", py, pki.dir.path() + "/bridge.log", &why, 30s);
  ZUP_NEED_PEER(bridge, why);
  const uint16_t tls = idl::FreePort();
  carrier_interop::NginxFront nginx("VMess gRPC Root",
                                    " server {\n  listen 127.0.0.1:" + std::to_string(tls) +
                                        " ssl http2;\n  location /vm/Tun { grpc_pass grpc://127.0.0.1:" +
                                        std::to_string(py) + "; grpc_read_timeout 60s; }\n }\n",
                                    tls, &why);
  ZUP_NEED_PEER(nginx.peer, why);
  ASSERT_TRUE(component::ca::AddCertificate(nginx.root.cert_pem).has_value());
  for (bool legacy : {false, true}) {
    auto a = VmessInteropAdapter(tls, legacy, "aes-128-gcm",
                                 ", tls: true, servername: localhost, network: grpc, grpc-opts: {grpc-service-name: vm}");
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto e = co_await VmessInteropStartEchoes();
      if (!e.tcp) co_return;
      co_await VmessInteropStreams(a, e.tcp->Addr().Port(), 3);
      co_await VmessInteropUDP(a, e.udp->LocalAddr().Port());
      (void)e.tcp->Close();
      (void)e.udp->Close();
    }));
    EXPECT_EQ(a->GunClient()->PoolSize(), 1u);
    EXPECT_TRUE(a->Close());
  }
}

}  // namespace
}  // namespace engine::adapter::outbound
