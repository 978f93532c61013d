# The Trojan outbound: its wire pieces, the TLS layer and WebSocket carrier, the gRPC carrier
# and the Shadowsocks cipher table for ss-opts.
list(APPEND outbound_deps engine_transport_trojan engine_transport_vmess engine_transport_gun
     engine_transport_shadowsocks_core)
