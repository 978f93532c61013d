/*
 * Sets socket options with setsockopt and decides which interface-binding failure counts. Access
 * to a descriptor goes through a RawConn callback, so RawConnReuseaddr has two results to weigh:
 * the hook's own and the option's. BindDecision makes no system call; it only chooses between
 * errors its caller has already collected.
 */
#include "core/engine/common/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/engine/common/socket/tcp.h"

namespace engine::common::sockopt {

namespace {
Error Errno(std::string_view op) { return SysError(op, std::error_code(errno, std::generic_category())); }

Result<void> ReuseControl(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Errno("setsockopt");
  return Ok();
}
}  // namespace

RawConn RawConnOf(int fd) {
  return [fd](const std::function<Result<void>(int)>& fn) -> Result<void> {
    // A negative descriptor reports closing and fn is not run.
    if (fd < 0) return ErrNetClosing;
    return fn(fd);
  };
}

Result<void> UDPReuseaddr(PacketConn& conn) {
  auto* udp = dynamic_cast<UDPConn*>(&conn);
  if (!udp) return Ok();
  return RawConnReuseaddr(RawConnOf(udp->NativeHandle()));
}

Result<void> RawConnReuseaddr(const RawConn& rc) {
  // The option's result leaves the callback through this variable, because the callback itself
  // returns Ok; a hook error then takes precedence over it.
  Result<void> inner;
  auto outer = rc([&](int fd) {
    inner = ReuseControl(fd);
    return Ok();
  });
  if (!outer) return outer;
  return inner;
}

Result<void> RawConnMark(const RawConn& rc, int) {
  return rc([](int) { return Ok(); });
}

bool BindApplies(std::string_view address) {
  auto ap = AddrPort::Parse(address);
  // Text that is no address and port, such as "" or "example.com:80", counts as needing a binding.
  if (!ap) return true;
  return ap->Addr().Unmap().IsGlobalUnicast();
}

Error BindDecision(std::string_view network, bool address_unset, const IP& remote, const Error& bind4,
                   const Error& bind6) {
  if (network == "ip4" || network == "tcp4" || network == "udp4") return bind4;
  if (network == "ip6" || network == "tcp6") return bind6;
  if (network == "udp6") {
    // A dual-stack UDP socket aimed at IPv4 may live on an interface without IPv6.
    if (address_unset && bind6 && remote.Unmap().Is4()) {
      // %w wraps only the IPv6 error; the IPv4 one is added as text.
      if (bind4) return Errorf("%w (%s)", bind6, bind4);
      return Error();
    }
    return bind6;
  }
  return Error();
}

Result<void> BindToInterfaceIndex(int fd, int index) {
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) return Errno("setsockopt");
  return Ok();
}

}  // namespace engine::common::sockopt
