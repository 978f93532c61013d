# The ShadowQUIC outbound: the ShadowQUIC client over JLS-proven QUIC connections.
list(APPEND outbound_deps engine_transport_shadowquic engine_transport_tuic_common engine_component_ca)
# On its own: its includes name the TUIC packages' common namespace before their headers come.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/shadowquic.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
