/*
 * Passes a datagram's local address between the program and the kernel as socket control messages.
 * EnablePktInfo has to succeed on a socket before LocalAddressOf can find an address in what it
 * receives. That address can then go to SendFrom or SendSegments, which both have PutSourceAddress
 * write it into a zeroed control buffer on their own stack. Both send without blocking, and
 * SegmentsRefused sorts the errno of a failed segmented send.
 */
#include "core/engine/component/quic/pktinfo.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace engine::component::quic {

// The IPv6 structure is the larger of the two, so this room also fits an IPv4 address.
size_t PktInfoSpace() { return CMSG_SPACE(sizeof(in6_pktinfo)); }

bool EnablePktInfo(int fd) {
  const int on = 1;
  int domain = 0;
  socklen_t dl = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dl) != 0) return false;
  // IPv4 datagrams of a dual-stack socket report IP_PKTINFO as well.
  bool ok = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
  // The setsockopt call stands before `&& ok`, so the IPv6 option is attempted even when the IPv4
  // one failed.
  if (domain == AF_INET6) ok = setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0 && ok;
  return ok;
}

std::optional<LocalAddress> LocalAddressOf(const msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&m)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &pi.ipi_addr, 4);
      return LocalAddress{IP::V4(b[0], b[1], b[2], b[3]), unsigned(pi.ipi_ifindex)};
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &pi.ipi6_addr, 16);
      return LocalAddress{IP::From16(b).Unmap(), pi.ipi6_ifindex};
    }
  }
  return std::nullopt;
}

size_t PutSourceAddress(cmsghdr* c, const LocalAddress& src) {
  const IP ip = src.ip.Unmap();
  if (ip.Is4()) {
    in_pktinfo pi{};
    const auto b = ip.As4();
    // Receiving reads ipi_addr, but the kernel takes the source to send from in ipi_spec_dst. The
    // interface index stays 0 here, which leaves the interface to routing.
    std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
  }
  in6_pktinfo pi{};
  const auto b = ip.As16();
  std::memcpy(&pi.ipi6_addr, b.data(), 16);
  pi.ipi6_ifindex = src.ifindex;
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof pi);
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return CMSG_SPACE(sizeof pi);
}

bool SendFrom(int fd, bool v6_socket, std::span<const uint8_t> d, const AddrPort& to,
              const std::optional<LocalAddress>& src, int* err) {
  sockaddr_storage ss{};
  AddrPort dst = to;
  if (v6_socket && dst.Addr().Is4()) dst = AddrPort(IP::From16(dst.Addr().As16()), dst.Port());
  const unsigned sl = dst.ToSockaddr(&ss);
  iovec iov{const_cast<uint8_t*>(d.data()), d.size()};
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> ctl{};
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = sl;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (src) {
    m.msg_control = ctl.data();
    m.msg_controllen = ctl.size();
    // CMSG_FIRSTHDR needs the full room in msg_controllen; afterwards it shrinks to the bytes
    // used, since an IPv4 address fills less than the buffer.
    m.msg_controllen = PutSourceAddress(CMSG_FIRSTHDR(&m), *src);
  }
  const ssize_t r = ::sendmsg(fd, &m, MSG_DONTWAIT);
  if (r < 0 && err) *err = errno;
  return r >= 0;
}

long SendSegments(int fd, const sockaddr* to, unsigned tolen, std::span<const uint8_t> d, size_t segment,
                  const std::optional<LocalAddress>& src) {
  iovec iov{const_cast<uint8_t*>(d.data()), d.size()};
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))> ctl{};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to);
  m.msg_namelen = tolen;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl.data();
  m.msg_controllen = ctl.size();
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // The kernel cuts d at this size: 3000 bytes with a segment of 1200 leave as 1200, 1200 and 600.
  const uint16_t gso = uint16_t(segment);
  std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
  size_t ctl_len = CMSG_SPACE(sizeof(uint16_t));
  // CMSG_NXTHDR steps over c by its cmsg_len, so the segment message must be complete and
  // msg_controllen still at full size.
  if (src) ctl_len += PutSourceAddress(CMSG_NXTHDR(&m, c), *src);
  m.msg_controllen = ctl_len;
  return ::sendmsg(fd, &m, MSG_DONTWAIT);
}

// EAGAIN is not among these: a full buffer says nothing about offload support.
bool SegmentsRefused(int err) { return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT; }

}  // namespace engine::component::quic
