// Packet-address datagrams from the server: the address in front of each one.

#include <span>

#include "core/engine/transport/packetaddr/packetaddr.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    auto a = engine::transport::packetaddr::ParseAddress(in);
    if (!a) break;
    uint8_t out[300];
    (void)engine::transport::packetaddr::PutAddress(out, a->first);
    in = in.subspan(a->second);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
