#pragma once
// Test access to the TLS-based transports.

#include "core/engine/dns/client.h"

namespace engine::dns {
// The idle connections in a DNS-over-TLS client's pool.
size_t DoTIdleConnectionsForTesting(const ClientPtr& c);
}  // namespace engine::dns
