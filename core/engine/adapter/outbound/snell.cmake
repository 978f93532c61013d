# The Snell outbound runs Snell's stream layer, UDP codec and pool.
list(APPEND outbound_deps engine_transport_snell)
