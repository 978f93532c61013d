// Snell's datagram headers as a server and a client read them: the first byte picks the
// request parser or the response reader.

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/snell/udp_pool.h"

namespace snell = engine::transport::snell;

static int FuzzSnellUDP(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  if (data[0] & 1) {
    auto r = snell::ParseUDPRequest(body);
    if (r && !r->ip && r->host.empty()) __builtin_trap();  // a request names its destination
    return 0;
  }
  auto in = std::make_shared<engine::ScriptedConn>(std::vector<uint8_t>(body.begin(), body.end()));
  engine::RunUntilComplete([in]() -> engine::awaitable<void> {
    std::vector<uint8_t> b(64);
    auto r = co_await snell::ReadPacket(*in, b);
    if (r && r->n > b.size()) __builtin_trap();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzSnellUDP(data, size); }
