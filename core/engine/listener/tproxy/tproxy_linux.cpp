/*
 * Takes in redirected TCP streams and UDP datagrams on transparent Linux sockets and hands them to
 * the tunnel with the destination the client addressed. Each constructor binds a socket, makes it
 * transparent, fills a shared State and only then spawns the loop that reads from it. For UDP,
 * each packet keeps the State alive and sends its replies through it, from sockets bound to the
 * original destination and cached by that address. IPv4-mapped addresses are unmapped on the way
 * in, so a dual-stack socket reports plain IPv4.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/listener/tproxy/tproxy.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::tproxy {

namespace asio = boost::asio;
namespace buf = common::buf;

namespace detail_tproxy {

const Error& ErrNotSupported() {
  static const Error e = NewError("not supported on current platform");
  return e;
}

// Only the options of the socket's own family decide the result. On an IPv6 socket the IPv4 ones
// are tried as well, but their failure is ignored, so IPv6 service still starts. The udp flag adds
// the original destination to received datagrams; TCP does not need it because the accepted
// socket's local address already tells.
Result<void> SetTransparent(int fd, bool v6, bool udp) {
  int one = 1;
  bool ok = v6 ? setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0
               : setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0;
  // A dual-stack socket also takes IPv4 traffic.
  if (ok && v6) (void)setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  if (ok && udp) {
    ok = v6 ? setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) == 0
            : setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) == 0;
    if (ok && v6) (void)setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one);
  }
  if (!ok) return ErrNotSupported();
  return Ok();
}

}  // namespace detail_tproxy

using namespace detail_tproxy;

struct Listener::State : inbound::StreamState {};

Listener::Listener(std::shared_ptr<State> s) : RunningListener(std::move(s)) {}

namespace {

awaitable<void> TProxyAccept(std::shared_ptr<Listener::State> s) {
  for (;;) {
    auto c = co_await s->listener->Accept();
    if (!c) {
      if (s->closed.load()) co_return;
      // A failed accept on an open listener is retried, and the pause keeps a lasting error, such
      // as running out of descriptors, from spinning the loop.
      co_await SleepFor(std::chrono::milliseconds(5));
      continue;
    }
    ConnPtr conn = *c;
    inbound::ApplyAcceptedKeepAlive(conn);
    // A transparent socket's local address is the destination the client addressed.
    auto local = conn->LocalAddr();
    auto target = transport::socks5::AddrFromStdAddrPort(AddrPort(local.IPValue().Unmap(), local.Port()));
    auto [tc, metadata] = inbound::NewSocket(target, conn, constant::Type::TPROXY, s->additions);
    s->tunnel->HandleTCPConn(std::move(tc), std::move(metadata));
  }
}

// The default name and rules apply only when the caller passes no additions at all; a non-empty
// list is used as it is, with nothing merged in.
Additions DefaultsOr(Additions a) {
  if (a.empty()) return {inbound::WithInName("DEFAULT-TPROXY"), inbound::WithSpecialRules("")};
  return a;
}

}  // namespace

Result<std::shared_ptr<Listener>> New(std::string address, TunnelPtr tunnel, Additions additions) {
  auto ap = inbound::ParseListenAddr(address);
  if (!ap) return ap.error();
  auto l = ListenTCP(*ap);
  if (!l) return l.error();
  bool v6 = !ap->IsValid() || ap->Addr().Is6();
  if (auto r = SetTransparent((*l)->NativeHandle(), v6, false); !r) {
    (void)(*l)->Close();
    return r.error();
  }
  auto s = std::make_shared<Listener::State>();
  s->listener = std::move(*l);
  s->addr = std::move(address);
  s->tunnel = std::move(tunnel);
  s->additions = DefaultsOr(std::move(additions));
  Spawn(TProxyAccept(s));
  return std::make_shared<Listener>(s);
}

// ---------------------------------------------------------------------------------------------
// UDP

struct UDPListener::State : inbound::RunningState {
  explicit State(asio::io_context& io) : sock(io) {}
  // Runs once the listener, the read loop and the last packet have let go of the State, so no
  // reply can still be using a cached descriptor.
  ~State() override {
    for (auto& [k, fd] : senders) ::close(fd);
  }
  std::string Address() const override { return local.String(); }
  Result<void> CloseSocket() override {
    boost::system::error_code ec;
    sock.close(ec);
    return Ok();
  }

  asio::ip::udp::socket sock;
  NetAddr local;
  // Transparent sockets bound to the addresses replies come from, reused across replies.
  std::map<AddrPort, int> senders;

  Result<size_t> SendFrom(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> b) {
    if (closed.load()) return ErrNetClosing;
    AddrPort src(from.Addr().Unmap(), from.Port()), dst(to.Addr().Unmap(), to.Port());
    if (src.Addr().Is4() != dst.Addr().Is4()) return NewError("address family mismatch");
    int fd = -1;
    if (auto it = senders.find(src); it != senders.end()) {
      fd = it->second;
    } else {
      // Bounds the open descriptors: when a new source arrives with 256 cached, all are closed and
      // the cache starts again at one. Later replies from a dropped source simply open a new
      // socket.
      if (senders.size() >= 256) {
        for (auto& [k, f] : senders) ::close(f);
        senders.clear();
      }
      bool v6 = src.Addr().Is6();
      fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return SysError("socket", std::error_code(errno, std::generic_category()));
      int one = 1;
      // Lets the bind below share the address with another UDP socket that also set this option.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Must come before bind, because the source is usually an address this host does not own and
      // the kernel refuses to bind to it without the transparent option.
      bool ok = v6 ? setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0
                   : setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0;
      sockaddr_storage ss;
      unsigned len = src.ToSockaddr(&ss);
      if (!ok || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        auto e = SysError("bind", std::error_code(errno, std::generic_category()));
        ::close(fd);
        return e;
      }
      // Stored only after a successful bind, so a failed socket is closed above and never found by
      // a later reply.
      senders[src] = fd;
    }
    sockaddr_storage ds;
    unsigned dlen = dst.ToSockaddr(&ds);
    ssize_t n = ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ds), dlen);
    if (n < 0) return SysError("sendto", std::error_code(errno, std::generic_category()));
    return static_cast<size_t>(n);
  }
};

namespace {

class tproxyPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  tproxyPacket(std::shared_ptr<UDPListener::State> s, AddrPort client, AddrPort orig, buf::Buffer data)
      : s_(std::move(s)), client_(client), orig_(orig), data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override { return data_.Bytes(); }
  // Releases the buffer early; the addresses stay, so WriteBackTo still works after a drop.
  void Drop() override { data_ = buf::Buffer(); }
  NetAddr LocalAddr() const override { return NetAddr("udp", client_); }
  NetAddr InAddr() const override { return s_->local; }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr from) override {
    // A reply keeps the source it really came from when that is an IP address. Otherwise it leaves
    // from the destination the client first addressed.
    AddrPort src = from.IsIP() ? from.AddrPortValue() : orig_;
    co_return s_->SendFrom(src, client_, b);
  }

 private:
  std::shared_ptr<UDPListener::State> s_;
  AddrPort client_, orig_;
  buf::Buffer data_;
};

awaitable<void> TProxyRead(std::shared_ptr<UDPListener::State> s) {
  for (;;) {
    auto [ec] = co_await s->sock.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || s->closed.load()) {
      if (s->closed.load()) co_return;
      continue;
    }
    // One readiness event may stand for several datagrams, so the socket is drained until recvmsg
    // fails, normally because nothing is queued, and then waited on again.
    for (;;) {
      // A new buffer for each datagram, because the packet takes ownership of it and may outlive
      // this pass.
      auto b = buf::NewPacket();
      auto free = b.FreeBytes();
      sockaddr_storage from{};
      // The CMSG macros read cmsghdr structures in place, so the byte array needs their alignment.
      alignas(cmsghdr) char control[256];
      iovec iov{free.data(), free.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(s->sock.native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0) break;
      b.Extend(static_cast<size_t>(n));
      AddrPort orig;
      // The original destination arrives as a control message, at the IPv4 or the IPv6 level
      // depending on the datagram, so both are accepted. Without one, orig stays invalid and the
      // datagram is skipped below.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
          orig = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(CMSG_DATA(c)));
        }
      }
      AddrPort client = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&from));
      // A datagram that was not redirected to us has no destination to go to.
      if (!orig.IsValid() || !client.IsValid()) continue;
      orig = AddrPort(orig.Addr().Unmap(), orig.Port());
      // The unmapped client address becomes the packet's LocalAddr and the target of its replies.
      client = AddrPort(client.Addr().Unmap(), client.Port());
      auto target = transport::socks5::AddrFromStdAddrPort(orig);
      auto pkt = std::make_shared<tproxyPacket>(s, client, orig, std::move(b));
      auto [p, metadata] = inbound::NewPacket(target, std::move(pkt), constant::Type::TPROXY, s->additions);
      s->tunnel->HandleUDPPacket(std::move(p), std::move(metadata));
    }
  }
}

}  // namespace

UDPListener::UDPListener(std::shared_ptr<State> s) : RunningListener(std::move(s)) {}

Result<std::shared_ptr<UDPListener>> NewUDP(std::string address, TunnelPtr tunnel, Additions additions) {
  auto ap = inbound::ParseListenAddr(address);
  if (!ap) return ap.error();
  // An address without an IP counts as IPv6: ":7893" is bound to [::]:7893 and, with v6_only off,
  // also takes IPv4 traffic.
  bool v6 = !ap->IsValid() || ap->Addr().Is6();
  AddrPort bind_at = ap->IsValid() ? *ap : AddrPort(IP::IPv6Unspecified(), ap->Port());
  auto s = std::make_shared<UDPListener::State>(Loop());
  boost::system::error_code ec;
  s->sock.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return SysError("socket", ec);
  // Has to be set before bind; Linux does not allow the change on a bound socket.
  if (v6) s->sock.set_option(asio::ip::v6_only(false), ec);
  int fd = s->sock.native_handle();
  sockaddr_storage ss;
  unsigned len = bind_at.ToSockaddr(&ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    auto e = Wrap(SysError("bind", std::error_code(errno, std::generic_category())), "listen udp %s", bind_at.String());
    s->sock.close(ec);
    return e;
  }
  if (auto r = SetTransparent(fd, v6, true); !r) {
    s->sock.close(ec);
    return r.error();
  }
  s->sock.non_blocking(true, ec);
  // Reads the address back from the kernel, so that with port 0 Address() and InAddr() give the
  // port really assigned.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  s->local = NetAddr("udp", AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&bound)));
  s->addr = std::move(address);
  s->tunnel = std::move(tunnel);
  s->additions = DefaultsOr(std::move(additions));
  // Spawned last, because the read loop uses the tunnel, the additions and the local address set
  // above.
  Spawn(TProxyRead(s));
  return std::make_shared<UDPListener>(s);
}

}  // namespace engine::listener::tproxy
