// The C library's socket headers come first: the kernel's netfilter headers then leave out
// what they would define again.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include "core/engine/listener/redir/redir.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::redir {

// Adds nothing to the shared stream state. RedirAccept and the Listener hold the same object, so
// the closed flag and the accepting socket are common to both.
struct Listener::State : inbound::StreamState {};

Listener::Listener(std::shared_ptr<State> s) : RunningListener(std::move(s)) {}

// After a redirect the socket's local address is this listener's, so the address the client
// dialled has to be asked of the kernel through a socket option.
Result<AddrPort> OriginalDestination(const Conn& conn) {
  auto* tcp = dynamic_cast<const TCPConn*>(&conn);
  if (!tcp) return NewError("not a TCP connection");
  int fd = tcp->NativeHandle();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // An IPv4 client on a dual-stack socket has a mapped local address such as ::ffff:10.0.0.1. Its
  // redirect was an IPv4 one, so it takes the SOL_IP query; only a true IPv6 address takes the
  // other.
  bool v6 = conn.LocalAddr().IsIP() && conn.LocalAddr().IPValue().Is6() && !conn.LocalAddr().IPValue().Is4In6();
  int r = v6 ? getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
             : getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  if (r != 0) return SysError("getsockopt SO_ORIGINAL_DST", std::error_code(errno, std::generic_category()));
  auto ap = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!ap.IsValid()) return NewError("no original destination");
  return AddrPort(ap.Addr().Unmap(), ap.Port());
}

namespace {

awaitable<void> RedirAccept(std::shared_ptr<Listener::State> s) {
  for (;;) {
    auto c = co_await s->listener->Accept();
    if (!c) {
      if (s->closed.load()) co_return;
      // A failed accept does not end the loop unless the listener was closed. The pause keeps a
      // lasting error, such as running out of descriptors, from spinning it.
      co_await SleepFor(std::chrono::milliseconds(5));
      continue;
    }
    ConnPtr conn = *c;
    auto dst = OriginalDestination(*conn);
    // Without a rewrite the "original" destination is this listener itself: serving it would
    // loop back here.
    auto local = conn->LocalAddr();
    if (!dst || (local.IsIP() && AddrPort(local.IPValue().Unmap(), local.Port()) == *dst)) {
      (void)conn->Close();
      continue;
    }
    auto target = transport::socks5::AddrFromStdAddrPort(*dst);
    auto [tc, metadata] = inbound::NewSocket(target, conn, constant::Type::REDIR, s->additions);
    s->tunnel->HandleTCPConn(std::move(tc), std::move(metadata));
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> New(std::string address, TunnelPtr tunnel, Additions additions) {
  auto ap = inbound::ParseListenAddr(address);
  if (!ap) return ap.error();
  auto l = ListenTCP(*ap);
  if (!l) return l.error();
  auto s = std::make_shared<Listener::State>();
  s->listener = std::move(*l);
  s->addr = std::move(address);
  s->tunnel = std::move(tunnel);
  // A caller's non-empty list replaces both defaults; nothing is merged.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-REDIR"), inbound::WithSpecialRules("")};
  s->additions = std::move(additions);
  Spawn(RedirAccept(s));
  return std::make_shared<Listener>(s);
}

}  // namespace engine::listener::redir
