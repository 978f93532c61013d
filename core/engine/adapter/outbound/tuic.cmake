# The TUIC outbound: the TUIC pool and QUIC dial, UDP-over-TCP for udp-over-stream.
list(APPEND outbound_deps engine_transport_tuic engine_transport_tuic_common engine_transport_uot engine_component_ech
     engine_component_ca engine_component_tls)
