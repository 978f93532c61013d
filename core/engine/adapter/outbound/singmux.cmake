# The multiplexing wrapper: the mux client and the proxy dialer its carriers go through.
list(APPEND outbound_deps engine_transport_mux engine_component_proxydialer engine_common_net_packet)
