#pragma once
// A wildcard socket's datagrams and the address they came to (IP_PKTINFO, IPV6_PKTINFO), so
// that answers leave from the address the client used.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/common/netip/netip.h"

struct msghdr;
struct cmsghdr;
struct sockaddr;

namespace engine::component::quic {

// The local end of a datagram: our address and the interface it came in on.
struct LocalAddress {
  IP ip;
  unsigned ifindex = 0;
};

// Control-message room for one address of either family.
size_t PktInfoSpace();
// Asks the kernel for each datagram's local address (both families on a dual-stack socket).
// False when it refuses.
bool EnablePktInfo(int fd);
// The local address a received datagram's control messages name; nothing without one.
std::optional<LocalAddress> LocalAddressOf(const msghdr& m);
// The control message that sends from `src`, at c (PktInfoSpace() bytes of room); returns
// the bytes used.
size_t PutSourceAddress(cmsghdr* c, const LocalAddress& src);
// One datagram to `to` from `src` (when set) at once, without waiting: false when it could
// not go now (a full buffer: EAGAIN in *err) or failed. v6_socket: an IPv6 (dual-stack)
// socket, which reaches IPv4 peers by their mapped address.
bool SendFrom(int fd, bool v6_socket, std::span<const uint8_t> d, const AddrPort& to,
              const std::optional<LocalAddress>& src, int* err = nullptr);

// Datagrams of `segment` bytes back to back in d (the last may be shorter) to `to` in one
// send with segmentation offload (UDP_SEGMENT), from `src` when set, without waiting:
// sendmsg's result, -1 with errno on failure.
long SendSegments(int fd, const sockaddr* to, unsigned tolen, std::span<const uint8_t> d, size_t segment,
                  const std::optional<LocalAddress>& src = std::nullopt);
// Whether a failed SendSegments says the kernel takes no segmentation offload for this
// socket or path (from then on one datagram per send).
bool SegmentsRefused(int err);

}  // namespace engine::component::quic
