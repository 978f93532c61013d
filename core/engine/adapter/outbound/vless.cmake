# The VLESS outbound: the VLESS stream, VLESS encryption and XTLS Vision, the shared UDP encodings, and the
# carriers (TLS layer, WebSocket, HTTP/2, HTTP/1.1 disguise, gRPC, XHTTP).
list(APPEND outbound_deps engine_transport_vless engine_transport_vless_encryption engine_transport_xudp engine_transport_packetaddr
     engine_transport_vmess engine_transport_gun engine_transport_xhttp engine_common_convert)
# The adapter's own tests (vless_test.cpp) run in the package's program; it also answers to
# the vless label. Deferred: the test exists only once the package is declared.
if(BUILD_TESTING)
  cmake_language(DEFER CALL set_property TEST engine_adapter_outbound APPEND PROPERTY LABELS vless vlessenc xhttp)
endif()
# The Vision test's TLS server needs a certificate.
list(APPEND outbound_test_deps interop_dialer engine_transport_vless_vision)
