# The ZeroTier outbound's settings: the node library's interface, network ids and identities,
# the state store and the physical transport's checks.
list(APPEND outbound_deps engine_adapter_outbound_zerotier engine_component_iface engine_dns)
