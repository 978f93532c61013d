// The VMess adapter against v2ray 4.34's VMess inbound: two users (alter id 0, so the AEAD
// header, and alter id 4, the legacy header), every body security, over each carrier v2ray
// serves (gRPC through nginx and a grpcio bridge in front of a plain TCP inbound), with a
// freedom outbound to local echoes; UDP by the UDP command.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/adapter/outbound/vmess.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace carriers = zup::interop::carriers;
using carriers::Carrier;

constexpr std::string_view kVmessUserAEAD = "6a1f3c52-93d4-4a8e-9d0b-2f7e1c5a8b34";
constexpr std::string_view kVmessUserLegacy = "d2c4e6f8-1a3b-4c5d-8e7f-90a1b2c3d4e5";

const bool kVmessInteropSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

const std::string kVmessInteropSettings = "{\"clients\": [{\"id\": \"" + std::string(kVmessUserAEAD) +
                                          "\", \"alterId\": 0}, {\"id\": \"" + std::string(kVmessUserLegacy) +
                                          "\", \"alterId\": 4}]}";

std::shared_ptr<Vmess> VmessInteropAdapter(uint16_t port, bool legacy, std::string_view cipher, const std::string& extra) {
  return carriers::AdapterFromYAML<VmessOption>(
      "{name: vm, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " +
          std::string(legacy ? kVmessUserLegacy : kVmessUserAEAD) + ", alterId: " + (legacy ? "4" : "0") +
          ", cipher: " + std::string(cipher) + ", udp: true" + extra + "}",
      [](VmessOption o) { return NewVmess(std::move(o)); });
}

const std::vector<size_t> kVmessInteropDatagrams = {1, 1200};

constexpr std::string_view kVmessInteropCiphers[] = {"auto", "none", "zero", "aes-128-cfb", "aes-128-gcm",
                                                     "chacha20-poly1305"};

// Transfers both ways for carrier x security x alter id; global padding rides along on
// every AEAD case of the first carrier. v2ray 4.34's server reads no WebSocket early data (it
// neither takes it from Sec-WebSocket-Protocol nor from the path), so early data runs against
// the carrier's own server side in the adapter's tests. Over gRPC every stream and flow
// shares one HTTP/2 connection (every pool limit 0), and UDP rides along.
TEST(VmessInterop, CarriersSecuritiesAlterIds) {
  ZUP_NEED_PROGRAMS("v2ray");
  carriers::PeerPKI pki("VMess Interop Root");
  struct Case {
    Carrier carrier;
    std::string path, extra;
  };
  const std::string tls = ", tls: true, servername: localhost";
  const Case cases[] = {
      {Carrier::kTCP, "", ""},
      {Carrier::kTLS, "", tls},
      {Carrier::kWebsocket, "/plain", ", network: ws, ws-opts: {path: /plain}"},
      {Carrier::kH2, "/h2", tls + ", network: h2, h2-opts: {host: [localhost], path: /h2}"},
      {Carrier::kHTTP, "", ", network: http, http-opts: {method: GET, path: [/]}"},
      {Carrier::kGrpc, "vm", tls + ", network: grpc, grpc-opts: {grpc-service-name: vm}"},
  };
  idl::CasesNotRun not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(carriers::CarrierName(c.carrier));
    auto server = carriers::StartV2rayInbound(pki, "vmess", kVmessInteropSettings, c.carrier, c.path);
    if (!server) {
      not_run.Add(std::string(carriers::CarrierName(c.carrier)), server.why);
      continue;
    }
    const bool grpc = c.carrier == Carrier::kGrpc;
    for (auto cipher : kVmessInteropCiphers) {
      // Over gRPC the carrier is the point, not the securities.
      if (grpc && cipher != "aes-128-gcm") continue;
      for (bool legacy : {false, true}) {
        SCOPED_TRACE(std::string(cipher) + (legacy ? " alterId 4" : " alterId 0"));
        std::string extra = c.extra;
        if (c.carrier == Carrier::kTCP && (cipher == "aes-128-gcm" || cipher == "chacha20-poly1305"))
          extra += ", global-padding: true";
        auto a = VmessInteropAdapter(server.port, legacy, cipher, extra);
        ASSERT_TRUE(a);
        EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
          co_await carriers::EchoStreams(a, grpc ? 3 : 2);
          if (grpc) co_await carriers::EchoDatagrams(a, kVmessInteropDatagrams);
        }));
        if (grpc) {
          EXPECT_EQ(a->GunClient()->PoolSize(), 1u);
          EXPECT_TRUE(a->Close());
        }
      }
    }
    if (HasFailure()) {
      ADD_FAILURE() << server.LogTails();
      break;
    }
  }
  ZUP_SKIP_CASES_NOT_RUN(not_run);
}

// UDP through v2ray by the UDP command, under both headers and the AEAD securities.
TEST(VmessInterop, UDPCommand) {
  ZUP_NEED_PROGRAMS("v2ray");
  carriers::PeerPKI pki("VMess Interop Root");
  auto server = carriers::StartV2rayInbound(pki, "vmess", kVmessInteropSettings, Carrier::kTCP, "");
  ZUP_NEED_PEER(server, server.why);
  for (auto cipher : {"aes-128-gcm", "chacha20-poly1305", "none", "aes-128-cfb"}) {
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(std::string(cipher) + (legacy ? " legacy" : " aead"));
      auto a = VmessInteropAdapter(server.port, legacy, cipher, ", global-padding: true");
      ASSERT_TRUE(a);
      EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { co_await carriers::EchoDatagrams(a, kVmessInteropDatagrams); }));
    }
  }
  if (HasFailure()) ADD_FAILURE() << server.LogTails();
}

}  // namespace
}  // namespace engine::adapter::outbound
