# The carrier chain shared by the TLS-based outbounds. Its tests (carrier_chain_test.cpp) run
# in the package's program, and once more alone under the carrierchain label. Deferred: the
# program exists only once the package is declared.
if(BUILD_TESTING)
  cmake_language(DEFER CALL add_test NAME engine_adapter_outbound_carrierchain
                 COMMAND engine_adapter_outbound_test --gtest_filter=CarrierChain.*:CarrierOptions.*)
  cmake_language(DEFER CALL set_tests_properties engine_adapter_outbound_carrierchain PROPERTIES
                 LABELS carrierchain TIMEOUT 120)
endif()
