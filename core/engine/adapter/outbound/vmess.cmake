# The VMess outbound: the protocol client, the shared UDP encodings, and the carriers (TLS
# layer, WebSocket, HTTP/2, HTTP/1.1 disguise, gRPC).
list(APPEND outbound_deps engine_transport_vmessproto engine_transport_xudp engine_transport_packetaddr
     engine_transport_vmess engine_transport_gun engine_transport_mkcp engine_transport_mekya)
# The adapter's own tests (vmess_test.cpp) run in the package's program; it also answers to
# the vmess label. Deferred: the test exists only once the package is declared.
if(BUILD_TESTING)
  cmake_language(DEFER CALL set_property TEST engine_adapter_outbound APPEND PROPERTY LABELS vmess)
endif()
