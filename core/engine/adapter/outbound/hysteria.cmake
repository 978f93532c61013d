# The Hysteria outbound: the protocol client, its carriers and the Brutal sender.
list(APPEND outbound_deps engine_transport_hysteria_core engine_transport_hysteria_congestion
     engine_common_encoding_base64)
