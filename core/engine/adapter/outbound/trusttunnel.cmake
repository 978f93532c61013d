#The TrustTunnel outbound : the pool client of its transport.
list(APPEND outbound_deps engine_transport_trusttunnel)
