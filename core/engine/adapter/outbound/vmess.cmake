# The VMess outbound: the protocol client, the shared UDP encodings, and the carriers (TLS
# layer, WebSocket, HTTP/2, HTTP/1.1 disguise, gRPC).
list(APPEND outbound_deps engine_transport_vmessproto engine_transport_xudp engine_transport_packetaddr
     engine_transport_vmess engine_transport_gun)
