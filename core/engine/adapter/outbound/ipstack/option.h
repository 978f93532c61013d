#pragma once
// The `ip-stack` mapping of the outbounds that end in a layer-3 tunnel (wireguard, openvpn,
// masque, zerotier), its checks, and what a stack is created with: "auto" and "mips" are the
// light stack (its own addresses, keep-alive on, the named congestion controller), "gvisor"
// the full stack (prefixes and MTU only; it is its own packet device).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/structure/structure.h"

namespace engine::adapter::outbound::ipstack {

struct IPStackOption {
  std::string Mode;                  // "auto" (empty), "gvisor" or "mips"
  std::string CongestionController;  // empty: the stack's own default

  // Lower-cases both fields; an empty mode becomes "auto".
  void normalize();
  // normalize, then the checks; the error is the construction's error.
  Result<void> validate();
};

const common::structure::Table<IPStackOption>& StructureFields(const IPStackOption*);

enum class StackKind { Light, Full };

// What one stack is made with.
struct StackConfig {
  StackKind kind = StackKind::Light;
  std::vector<Prefix> prefixes;  // the stack's own addresses (10.0.0.2/24 is 10.0.0.2)
  uint32_t mtu = 1500;
  // Light stack only.
  std::string congestion;  // empty: the stack's default
  bool keepalive = false;
  // 15 s each as created; a test may scale them down.
  std::chrono::milliseconds keepalive_idle{0};
  std::chrono::milliseconds keepalive_interval{0};
  int keepalive_probes = 0;
  bool raw_header_included = false;  // raw-IP sockets write and read whole packets
};

inline constexpr uint32_t kLightMinMTU = 68;
inline constexpr uint32_t kLightMaxMTU = 65535;

// The configuration `mode` (already checked by validate) makes; "auto" is "mips". A light
// stack's MTU outside 68-65535 fails.
Result<StackConfig> ConfigFor(std::string_view mode, std::string_view congestion, std::vector<Prefix> prefixes,
                              uint32_t mtu);

}  // namespace engine::adapter::outbound::ipstack
