# The ShadowsocksR outbound's plug-ins, protocols and the engine's cipher table.
list(APPEND outbound_deps engine_transport_ssr_obfs engine_transport_ssr_protocol engine_transport_shadowsocks_core)
list(APPEND outbound_test_deps engine_transport_ssr_testserver)
# The adapter's tests run in the package's program, and once more alone under the ssr label.
if(BUILD_TESTING)
  cmake_language(DEFER CALL add_test NAME engine_adapter_outbound_ssr
                 COMMAND engine_adapter_outbound_test --gtest_filter=ShadowSocksRAdapter.*)
  cmake_language(DEFER CALL set_tests_properties engine_adapter_outbound_ssr PROPERTIES LABELS ssr TIMEOUT 60)
endif()
