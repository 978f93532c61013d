# The adapter base dials through the engine's dialer, proxy dialer and resolver, and direct
# connections pass the loop guard.
list(APPEND outbound_deps engine_component_dialer engine_component_proxydialer engine_component_resolver
     engine_component_loopback)
