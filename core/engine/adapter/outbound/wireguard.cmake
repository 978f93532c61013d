# The WireGuard outbound: its device and bind, the tunnel resolver and the bind's slow-down dialer.
list(APPEND outbound_deps engine_transport_wireguard engine_dns engine_component_proxydialer engine_component_slowdown
     engine_common_encoding_base64)
