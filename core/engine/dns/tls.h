#pragma once
// Test access to the TLS- and QUIC-based transports.

#include "core/engine/component/quic/connection.h"
#include "core/engine/dns/client.h"

namespace engine::dns {
// The idle connections in a DNS-over-TLS client's pool.
size_t DoTIdleConnectionsForTesting(const ClientPtr& c);
// A longer handshake limit for a DNS-over-QUIC client's later connections, for tests on a
// loaded machine.
void SetDoQHandshakeTimeoutForTesting(const ClientPtr& c, Duration d);
// The QUIC settings a DNS-over-QUIC client's next connection gets.
component::quic::Config DoQSettingsForTesting(const ClientPtr& c);
// Closes its stored connection as after an exchange that failed with err; false when none
// is stored.
bool DoQCloseForTesting(const ClientPtr& c, const Error& err);
class QUICSettings;
// The QUIC settings a DNS-over-HTTPS client's HTTP/3 transports get (none for another client).
QUICSettings* DoHQUICSettingsForTesting(const ClientPtr& c);
// Whether a DNS-over-HTTPS client's current HTTP client speaks HTTP/3.
bool DoHUsesHTTP3ForTesting(const ClientPtr& c);
// Whether a DNS-over-HTTPS client keeps a TLS ticket for its server (0-RTT on the next
// HTTP/3 connection).
bool DoHHasTicketForTesting(const ClientPtr& c);
}  // namespace engine::dns
