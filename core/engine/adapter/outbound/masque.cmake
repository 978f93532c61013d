# The MASQUE outbound: the CONNECT-IP tunnel and layer-4 client, the QUIC dial and its congestion hook.
list(APPEND outbound_deps engine_transport_masque engine_transport_tuic_common engine_dns engine_common_encoding_base64)
