# The mieru outbound: the client library's interface, the pattern decoder and the UDP framing.
list(APPEND outbound_deps engine_adapter_outbound_mieru engine_common_net_packet)
