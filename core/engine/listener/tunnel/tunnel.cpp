/*
 * Accepts TCP connections or UDP datagrams on a local address and hands each to the tunnel with
 * one fixed destination. New and NewUDP open the socket, parse the target, fill a shared state and
 * spawn one loop; the loop and the returned listener share that state. AcceptLoop passes on
 * connections, and ReadLoop wraps datagrams in packet, whose replies go back through the same
 * socket. Both loops end only when a call on the socket fails while closed is set.
 */
#include "core/engine/listener/tunnel/tunnel.h"

#include "core/engine/common/buf/buffer.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::tunnel {

namespace socks5 = transport::socks5;
namespace buf = common::buf;

struct Listener::State : inbound::StreamState {
  socks5::Addr target;
  std::string proxy;
};

// Address() asks the packet socket itself, so a listener made with port 0 reports the port it got.
struct PacketConn::State : inbound::RunningState {
  std::string Address() const override { return conn->LocalAddr().String(); }
  Result<void> CloseSocket() override { return conn->Close(); }

  UDPConnPtr conn;
  socks5::Addr target;
  std::string proxy;
};

namespace detail_tunnel {

// The proxy goes in front of the given additions, and a later addition overrides an earlier one:
// proxy-a with WithSpecialProxy("proxy-b") among the given ends as proxy-b.
Additions WithProxy(const std::string& proxy, Additions given) {
  if (proxy.empty()) return given;
  Additions out{inbound::WithSpecialProxy(proxy)};
  out.insert(out.end(), std::make_move_iterator(given.begin()), std::make_move_iterator(given.end()));
  return out;
}

// One datagram; replies leave from the listening socket to the client, without a header.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(UDPConnPtr pc, NetAddr rAddr, buf::Buffer payload)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), payload_(std::move(payload)) {}
  std::span<const uint8_t> Data() const override { return payload_.Bytes(); }
  void Drop() override { payload_ = buf::Buffer(); }
  // The client's address, not the socket's; InAddr gives that one.
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return pc_->LocalAddr(); }
  // The address the tunnel passes is ignored: the reply comes from the address the client sent to.
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr) override {
    return pc_->WriteTo(b, rAddr_);
  }

 private:
  UDPConnPtr pc_;
  NetAddr rAddr_;
  buf::Buffer payload_;
};

awaitable<void> AcceptLoop(std::shared_ptr<Listener::State> s) {
  for (;;) {
    auto c = co_await s->listener->Accept();
    if (!c) {
      if (s->closed.load()) co_return;
      // An accept error may last, so the pause keeps the loop from spinning.
      co_await SleepFor(std::chrono::milliseconds(5));
      continue;
    }
    ConnPtr conn = *c;
    inbound::ApplyAcceptedKeepAlive(conn);
    auto [tc, metadata] = inbound::NewSocket(s->target, conn, constant::Type::TUNNEL, s->additions);
    s->tunnel->HandleTCPConn(std::move(tc), std::move(metadata));
  }
}

awaitable<void> ReadLoop(std::shared_ptr<PacketConn::State> s) {
  for (;;) {
    // A fresh buffer each turn, because the packet takes the previous one with it.
    auto b = buf::NewPacket();
    auto d = co_await s->conn->ReadFrom(b.FreeBytes());
    if (!d) {
      if (s->closed.load()) co_return;
      continue;
    }
    // The read only filled free space; Extend makes those n bytes part of the content.
    b.Extend(d->n);
    auto pkt = std::make_shared<packet>(s->conn, d->addr, std::move(b));
    auto [p, metadata] = inbound::NewPacket(s->target, std::move(pkt), constant::Type::TUNNEL, s->additions);
    s->tunnel->HandleUDPPacket(std::move(p), std::move(metadata));
  }
}

}  // namespace detail_tunnel

Listener::Listener(std::shared_ptr<State> s) : RunningListener(std::move(s)) {}

PacketConn::PacketConn(std::shared_ptr<State> s) : RunningListener(std::move(s)) {}

// The socket is opened before the target is checked, so a bad target has to close it again to free
// the port.
Result<std::shared_ptr<Listener>> New(std::string address, std::string target, std::string proxy,
                                      const inbound::ListenConfig& lc, TunnelPtr tunnel, Additions additions) {
  auto l = lc.Listen(Context(), "tcp", address);
  if (!l) return l.error();
  auto s = std::make_shared<Listener::State>();
  s->listener = std::move(*l);
  s->target = socks5::ParseAddr(target);
  if (s->target.empty()) {
    (void)s->listener->Close();
    return Errorf("invalid target address %s", target);
  }
  s->addr = std::move(address);
  // Reads proxy, so it must come before the move on the next line.
  s->additions = detail_tunnel::WithProxy(proxy, std::move(additions));
  s->proxy = std::move(proxy);
  s->tunnel = std::move(tunnel);
  // Comes last, since the loop uses the target, additions and tunnel from the state.
  Spawn(detail_tunnel::AcceptLoop(s));
  return std::make_shared<Listener>(s);
}

Result<std::shared_ptr<PacketConn>> NewUDP(std::string address, std::string target, std::string proxy,
                                           const inbound::ListenConfig& lc, TunnelPtr tunnel, Additions additions) {
  auto pc = lc.ListenPacket(Context(), "udp", address);
  if (!pc) return pc.error();
  auto s = std::make_shared<PacketConn::State>();
  s->conn = *pc;
  s->target = socks5::ParseAddr(target);
  if (s->target.empty()) {
    (void)s->conn->Close();
    return Errorf("invalid target address %s", target);
  }
  s->addr = std::move(address);
  s->additions = detail_tunnel::WithProxy(proxy, std::move(additions));
  s->proxy = std::move(proxy);
  s->tunnel = std::move(tunnel);
  Spawn(detail_tunnel::ReadLoop(s));
  return std::make_shared<PacketConn>(s);
}

}  // namespace engine::listener::tunnel
