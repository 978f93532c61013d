# The EasyTier outbound: the node configuration, names and services, and the node interface.
list(APPEND outbound_deps engine_component_easytier engine_adapter_outbound_easytier)
