# ech-opts gives the component's ECH configuration, which the TLS setups apply.
list(APPEND outbound_deps engine_component_ech engine_common_encoding_base64)
