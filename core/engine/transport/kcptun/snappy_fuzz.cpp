// Snappy framing-format chunks from a peer, fed in pieces of the first byte's size.

#include "core/engine/transport/kcptun/snappy_frame.h"

namespace kt = engine::transport::kcptun;

static int FuzzKcptunSnappy(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = size_t(data[0]) + 1;
  kt::SnappyFrameReader r;
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    const size_t n = std::min(step, rest.size());
    if (!r.Feed(rest.first(n))) break;
    rest = rest.subspan(n);
    if (r.Output().size() > (1 << 20)) r.Output().clear();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzKcptunSnappy(data, size); }
