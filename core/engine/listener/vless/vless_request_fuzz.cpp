// The VLESS server's request reader: version, user id, add-ons, command and destination, then
// what follows (a stream, length-framed datagrams or a multiplexed session). The first byte
// picks the read size and whether the version and the configured user's id are put in front,
// so most inputs reach the add-ons and the address. The tunnel closes each stream and drops
// each datagram.

#include "core/engine/listener/vless/vless.h"
#include "tests/fuzz/fuzz_conn.h"
#include "tests/fuzz/fuzz_tunnel.h"

using engine::awaitable;
using engine::fuzzing::DiscardingTunnel;

namespace {

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

}  // namespace

static int FuzzVlessRequest(const uint8_t* data, size_t size) {
  namespace vless = engine::listener::vless;
  if (size < 1) return 0;
  static const auto service = [] {
    engine::listener::inboundhandler::ListenerConfig hc;
    hc.Tunnel = std::make_shared<DiscardingTunnel>();
    hc.Type = engine::constant::Type::VLESS;
    auto s = std::make_shared<vless::Service>(*engine::listener::inboundhandler::NewListenerHandler(hc));
    s->UpdateUsers({"fuzz", "flow"}, {kUser, "word"}, {"", "xtls-rprx-vision"});
    return s;
  }();
  std::vector<uint8_t> input;
  if (data[0] & 0x80) {
    input.push_back(0);
    auto id = engine::common::utils::UUIDMap(kUser);
    input.insert(input.end(), id.bytes.begin(), id.bytes.end());
  }
  input.insert(input.end(), data + 1, data + size);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(input, 1 + (data[0] & 0x3F) * 8);
  engine::RunUntilComplete([&]() -> awaitable<void> {
    engine::listener::inboundhandler::UpstreamMetadata m;
    m.Protocol = "vless";
    if (auto r = co_await service->NewConnection(engine::Context(), conn, m); !r) (void)conn->Close();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzVlessRequest(data, size); }
