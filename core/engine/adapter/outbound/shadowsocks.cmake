# The Shadowsocks outbound's libraries.
list(APPEND outbound_deps engine_transport_shadowsocks_method engine_transport_simple_obfs engine_transport_uot
     engine_common_net engine_ntp)
list(APPEND outbound_test_deps engine_common_net_deadline)
# The shadow-tls plug-in and shadow-tls-opts run the ShadowTLS client.
list(APPEND outbound_deps engine_transport_shadowtls)
# The jls plug-in runs the JLS client.
list(APPEND outbound_deps engine_transport_jls)
# The v2ray-plugin carrier's multiplexing framing, and gost-plugin's smux stream.
list(APPEND outbound_deps engine_transport_v2ray_plugin engine_transport_gost)
# The kcptun plug-in's streams come from the KCP tunnel client.
list(APPEND outbound_deps engine_transport_kcptun)
# The plug-in tests run in the package's program, and once more alone under the ssplugins label.
if(BUILD_TESTING)
  cmake_language(DEFER CALL add_test NAME engine_adapter_outbound_ssplugins
                 COMMAND engine_adapter_outbound_test --gtest_filter=ShadowSocksPlugin.*:ShadowSocks.ConstructionTable:GostRelayAdapter.*)
  cmake_language(DEFER CALL set_tests_properties engine_adapter_outbound_ssplugins PROPERTIES
                 LABELS ssplugins TIMEOUT 120)
endif()
