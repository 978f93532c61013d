#pragma once
// The user-space IP stacks of the TUN listener: "gvisor" (this package's TCP, UDP and ICMP),
// "mixed" (the system stack's TCP with this package's UDP and ICMP) and "mips", which runs on
// the full stack with the congestion controller its options name.

#include "core/engine/listener/tun/stack.h"

namespace engine::listener::tun::ipstack {

enum class Kind { Full, Mixed };

// Installs the three names through SetStackConstructor.
void Install();

// A stack of this package over the options' adapter. An unknown congestion controller fails.
Result<StackPtr> NewUserStack(StackOptions options, Kind kind);

}  // namespace engine::listener::tun::ipstack
