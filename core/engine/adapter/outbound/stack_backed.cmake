# The outbounds over a tunnel's user-space IP stack share its dial surface.
list(APPEND outbound_deps engine_adapter_outbound_ipstack engine_component_dialer)
