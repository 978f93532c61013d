#pragma once
// Socket options the dialer and the listeners share: address reuse, the routing-mark step
// of listening sockets, and interface binding. Binding follows one decision table on every
// platform: the Windows build sets both unicast-interface options and picks which failure
// counts by the socket's network; Linux binds with SO_BINDTOIFINDEX.

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/socket/conn.h"

namespace engine::common::sockopt {

// Raw socket access: runs a function with the descriptor, as a socket's control hook does.
using RawConn = std::function<Result<void>(const std::function<Result<void>(int fd)>& fn)>;

// SO_REUSEADDR on a UDP socket; a connection without a raw socket is left alone.
Result<void> UDPReuseaddr(PacketConn& conn);
Result<void> RawConnReuseaddr(const RawConn& rc);
// The routing-mark step of listening sockets: an empty step on this build; only the hook's
// own error is returned.
Result<void> RawConnMark(const RawConn& rc, int mark);
RawConn RawConnOf(int fd);

// Whether a bind step for this address text applies: a parsable IP whose address is not a
// global unicast one (loopback, link-local, multicast, unspecified) needs no binding.
bool BindApplies(std::string_view address);

// The error a bind step reports, given the results of the IPv4 and IPv6 interface options.
// `address_unset` is true when the step's address did not parse or holds the unspecified
// address; `remote` is the destination (dial) or the listen call's remote address.
Error BindDecision(std::string_view network, bool address_unset, const IP& remote, const Error& bind4,
                   const Error& bind6);

// Binds the socket to the interface with this index (SO_BINDTOIFINDEX).
Result<void> BindToInterfaceIndex(int fd, int index);

}  // namespace engine::common::sockopt
