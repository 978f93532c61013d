# The ZeroTier outbound: its settings, network state, node runtime and data path over the node
# library's interface.
list(APPEND outbound_deps engine_adapter_outbound_zerotier engine_component_iface engine_dns)
