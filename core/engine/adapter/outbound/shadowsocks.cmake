# The Shadowsocks outbound's libraries.
list(APPEND outbound_deps engine_transport_shadowsocks_method engine_transport_simple_obfs engine_transport_uot
     engine_common_net engine_ntp)
list(APPEND outbound_test_deps engine_common_net_deadline)
# The shadow-tls plug-in and shadow-tls-opts run the ShadowTLS client.
list(APPEND outbound_deps engine_transport_shadowtls)
# The jls plug-in runs the JLS client.
list(APPEND outbound_deps engine_transport_jls)
