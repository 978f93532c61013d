# HTTP CONNECT and SOCKS5 may run standard TLS to the proxy, with the engine's trust store.
list(APPEND outbound_deps engine_component_tls_stdtls engine_component_ca)
