# The OpenVPN outbound: the OpenVPN client and the tunnel resolver.
list(APPEND outbound_deps engine_transport_openvpn engine_dns)
