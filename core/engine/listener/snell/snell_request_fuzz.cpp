// The Snell server's requests as they come out of the stream layer: pings, connects (reused
// ones carry the next request after the tunnel lets go), UDP sessions and their datagrams.
// The first byte picks the read size and whether the client names a user the layer proved;
// the tunnel closes each stream and drops each datagram.

#include "core/engine/listener/snell/snell.h"
#include "tests/fuzz/fuzz_conn.h"
#include "tests/fuzz/fuzz_tunnel.h"

using engine::awaitable;
using engine::fuzzing::DiscardingTunnel;

static int FuzzSnellRequest(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto server = [] {
    engine::listener::config::SnellServer cfg;
    cfg.Psk = "fuzz";
    cfg.UDP = true;
    return *engine::listener::snell::Prepare(std::make_shared<DiscardingTunnel>(), {}, cfg);
  }();
  std::vector<uint8_t> input(data + 1, data + size);
  auto conn = std::make_shared<engine::fuzzing::InputConn>(input, 1 + (data[0] & 0x3F) * 8);
  const bool layerUser = data[0] & 0x40;
  engine::RunUntilComplete([&]() -> awaitable<void> { co_await server->ServeRequests(conn, {}, layerUser); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzSnellRequest(data, size); }
