# The AnyTLS outbound: the session pool and client of its transport.
list(APPEND outbound_deps engine_transport_anytls)
