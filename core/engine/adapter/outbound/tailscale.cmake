# The Tailscale outbound: the node library's interface and the adapter's own resolver.
list(APPEND outbound_deps engine_adapter_outbound_tailscale engine_dns engine_component_ca)
