// The VLESS adapter against v2ray 4.34's VLESS inbound (decryption "none", freedom outbound):
// streams over every carrier v2ray serves (TCP, TLS, WebSocket in clear and with TLS, HTTP/2
// over TLS, gRPC through nginx and the grpcio bridge), and UDP by the UDP command (command 2)
// to a local echo.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vless/vless.h"
#include "tests/interop/common/adapter_traffic.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace carriers = zup::interop::carriers;
namespace vless = transport::vless;
using carriers::Carrier;

constexpr std::string_view kVlessInteropUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

const bool kVlessInteropSafeTmp = [] {
  setenv("SAFE_PATHS", std::filesystem::temp_directory_path().c_str(), 1);
  return true;
}();

const std::string kVlessInteropSettings =
    "{\"clients\": [{\"id\": \"" + std::string(kVlessInteropUser) + "\"}], \"decryption\": \"none\"}";

std::shared_ptr<Vless> VlessInteropAdapter(uint16_t port, const std::string& extra) {
  return carriers::AdapterFromYAML<VlessOption>("{name: vl, server: 127.0.0.1, port: " + std::to_string(port) +
                                                    ", uuid: " + std::string(kVlessInteropUser) + ", udp: true" + extra +
                                                    "}",
                                                [](VlessOption o) { return NewVless(std::move(o)); });
}

// Three streams at once over each carrier; with gRPC all of them share one HTTP/2 connection
// (every pool limit 0), which Close empties.
TEST(VlessInterop, Carriers) {
  ZUP_NEED_PROGRAMS("v2ray");
  carriers::PeerPKI pki("VLESS Interop Root");
  struct Case {
    Carrier carrier;
    std::string path, extra;
  };
  const std::string tls = ", tls: true, servername: localhost";
  const Case cases[] = {
      {Carrier::kTCP, "", ""},
      {Carrier::kTLS, "", tls},
      {Carrier::kWebsocket, "/plain", ", network: ws, ws-opts: {path: /plain}"},
      {Carrier::kWebsocketTLS, "/vl", tls + ", network: ws, ws-opts: {path: /vl}"},
      {Carrier::kH2, "/h2", tls + ", network: h2, h2-opts: {host: [localhost], path: /h2}"},
      {Carrier::kGrpc, "vl", tls + ", network: grpc, grpc-opts: {grpc-service-name: vl}"},
  };
  idl::CasesNotRun not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(carriers::CarrierName(c.carrier));
    auto server = carriers::StartV2rayInbound(pki, "vless", kVlessInteropSettings, c.carrier, c.path);
    if (!server) {
      not_run.Add(std::string(carriers::CarrierName(c.carrier)), server.why);
      continue;
    }
    auto a = VlessInteropAdapter(server.port, c.extra);
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { co_await carriers::EchoStreams(a, 3); }));
    if (c.carrier == Carrier::kGrpc) {
      EXPECT_EQ(a->GunClient()->PoolSize(), 1u);
      EXPECT_TRUE(a->Close());
      EXPECT_EQ(a->GunClient()->PoolSize(), 0u);
    }
    if (HasFailure()) {
      ADD_FAILURE() << server.LogTails();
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
  carriers::PeerPKI pki("VLESS Interop Root");
  auto server = carriers::StartV2rayInbound(pki, "vless", kVlessInteropSettings, Carrier::kTCP, "");
  ZUP_NEED_PEER(server, server.why);
  const uint16_t port = server.port;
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
  if (HasFailure()) ADD_FAILURE() << server.LogTails();
}

}  // namespace
}  // namespace engine::adapter::outbound
