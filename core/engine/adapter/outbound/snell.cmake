# The Snell outbound runs Snell's stream layer, UDP codec and pool.
list(APPEND outbound_deps engine_transport_snell)
# The adapter's tests run in the package's program, and once more alone under the snell label.
if(BUILD_TESTING)
  cmake_language(DEFER CALL add_test NAME engine_adapter_outbound_snell
                 COMMAND engine_adapter_outbound_test --gtest_filter=SnellAdapter.*)
  cmake_language(DEFER CALL set_tests_properties engine_adapter_outbound_snell PROPERTIES LABELS snell TIMEOUT 60)
endif()
