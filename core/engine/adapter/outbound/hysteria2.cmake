# The Hysteria2 outbound: the Hysteria 2 client library, the engine's QUIC dial and BBR hook.
list(APPEND outbound_deps engine_transport_hysteria2 engine_transport_tuic_common engine_component_ech
     engine_component_ca engine_component_tls)
