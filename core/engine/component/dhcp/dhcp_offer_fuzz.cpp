// DHCP replies from the network, as the discovery's reader takes them.

#include "core/engine/component/dhcp/dhcp.h"

using namespace engine::component::dhcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ParseReply(std::span<const uint8_t>(data, std::min(size, kMaxDatagram)));
  if (r) {
    for (const auto& ip : r->dns) {
      if (!ip.Is4()) __builtin_trap();
    }
  }
  return 0;
}
