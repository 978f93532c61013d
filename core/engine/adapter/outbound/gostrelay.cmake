# The GOST relay outbound runs the relay dialer.
list(APPEND outbound_deps engine_transport_gost)
