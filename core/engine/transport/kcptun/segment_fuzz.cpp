// KCP segments from a peer, in datagrams of up to 255 bytes each prefixed by its length, into
// a control block that acknowledges, reassembles and flushes between them.

#include "core/engine/transport/kcptun/kcp.h"

namespace kt = engine::transport::kcptun;

static int FuzzKcptunSegment(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kt::Kcp kcp(0, [](std::span<const uint8_t>) {});
  kcp.SetStreamMode(data[0] & 1);
  kcp.SetNoDelay(data[0] >> 1 & 1, 10, 2, data[0] >> 2 & 1);
  kcp.SetWndSize(4, 4);
  const uint8_t msg[300] = {};
  kcp.Send(msg);
  std::span<const uint8_t> rest(data + 1, size - 1);
  uint32_t now = 0;
  std::vector<uint8_t> out(777);
  while (!rest.empty()) {
    size_t n = std::min<size_t>(rest[0], rest.size() - 1);
    kcp.Input(rest.subspan(1, n), now, data[0] & 8);
    rest = rest.subspan(1 + n);
    now += 37;
    kcp.Flush(now);
    while (kcp.Recv(out) > 0) {
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzKcptunSegment(data, size); }
