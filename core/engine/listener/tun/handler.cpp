/*
 * Decides what happens to the flows arriving from the TUN: DNS traffic goes to the resolver, pings
 * to a direct socket, and the rest to the shared handler. TCP connections, single UDP packets and
 * UDP packet connections each have an entry point, and all three ask ShouldHijackDns first.
 * Hijacked datagrams are answered by spawned RelayDnsPacket tasks, which reach the client through
 * a shared ReplyTarget. PrepareConnection returns a DirectPing for an ICMP destination, or an
 * empty pointer when no direct route is to be used. The state shared between tasks has no locks
 * and relies on the single-threaded loop.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/listener/tun/handler.h"
#include "core/engine/listener/tun/packet.h"
#include "core/engine/log/log.h"

namespace engine::listener::tun {
namespace tun_handler {

using inboundhandler::PacketWriterPtr;

// The reply target of a hijacked flow: emptied when the flow ends, so late answers drop.
struct ReplyTarget {
  // Tasks hold the ReplyTarget and not the writer, so one reset here cuts off every relay still
  // waiting for its answer.
  PacketWriterPtr writer;
};

// Relays one DNS datagram. `guarded` marks a packet-connection flow whose target the flow
// empties when it ends (the loop is single-threaded: the check and the write's start cannot
// interleave with that).
awaitable<void> RelayDnsPacket(std::shared_ptr<ReplyTarget> target, common::buf::Buffer buf, NetAddr from,
                               size_t front, size_t rear) {
  auto [ctx, cancel] = WithTimeout(Context(), kDnsRelayTimeout);
  // The query is copied out because the answer may be written over it in the same buffer.
  std::vector<uint8_t> query(buf.Bytes().begin(), buf.Bytes().end());
  common::buf::Buffer answer;
  // The buffer is reused when there is room behind its start for the answer and the writer's
  // trailer. For example, with a start of 40, an answer room of 1000 and a rear of 16, the
  // capacity must be at least 1056. Otherwise a new buffer is laid out with `front` bytes left
  // free before the answer.
  if (buf.Cap() - buf.Start() >= kDnsAnswerRoom + rear) {
    answer = std::move(buf);
    answer.Resize(answer.Start(), answer.Start());
  } else {
    buf.Release();
    answer = common::buf::Buffer::FromPool(front + kDnsAnswerRoom + rear);
    answer.Resize(front, front);
  }
  std::vector<uint8_t> own;
  // Capping the span at the answer room keeps the `rear` bytes behind it free for the writer.
  auto out = std::span<uint8_t>(answer.FreeBytes().data(), std::min(answer.FreeLen(), kDnsAnswerRoom));
  auto r = co_await component::resolver::relayDnsPacket(ctx, query, out, kDnsAnswerRoom, &own);
  cancel();
  // A failed or timed-out relay sends nothing back.
  if (!r) {
    answer.Release();
    co_return;
  }
  std::span<const uint8_t> reply = *r;
  // Read after the relay has finished, since the flow may have ended meanwhile. The local copy
  // keeps the writer alive during the write, even if the target is emptied then.
  auto w = target->writer;
  if (!w) {
    answer.Release();
    co_return;
  }
  (void)co_await w->WritePacket(reply, from);
  answer.Release();
}

// A direct ICMP echo path: a ping socket to the destination, bound as the dialer binds.
class DirectPing final : public DirectRouteDestination, public std::enable_shared_from_this<DirectPing> {
 public:
  // sd_ takes ownership of fd, which must already be connected to dest.
  DirectPing(int fd, AddrPort client, AddrPort dest, PacketSink sink, Duration timeout)
      : sd_(Loop(), fd), client_(client), dest_(dest), sink_(std::move(sink)), timeout_(timeout) {}
  ~DirectPing() override { (void)Close(); }

  void WritePacket(std::span<const uint8_t> p) override {
    packet::View v;
    // Needs at least the 8-byte ICMP header, because the identifier is read from its bytes 4 and
    // 5.
    if (!packet::Parse(p, v) || v.total < v.ip_header + 8) return;
    const uint8_t* icmp = p.data() + v.ip_header;
    // A ping socket puts its own identifier into outgoing echoes, so the client's is kept here and
    // restored in ReadReplies. Bytes 0x12 0x34 give 0x1234. Only the latest one is held, so one
    // object serves one identifier at a time.
    id_ = uint16_t((icmp[4] << 8) | icmp[5]);
    v6_ = v.version == 6;
    (void)::send(sd_.native_handle(), icmp, v.total - v.ip_header, MSG_DONTWAIT);
    // The first packet starts the reader, and the flag keeps later ones from starting a second on
    // the same socket.
    if (!reading_) {
      reading_ = true;
      Spawn(ReadReplies(shared_from_this()));
    }
  }
  Result<void> Close() override {
    boost::system::error_code ec;
    sd_.close(ec);
    return Ok();
  }

 private:
  static awaitable<void> ReadReplies(std::shared_ptr<DirectPing> self) {
    boost::asio::steady_timer timer(Loop());
    // Set once and not renewed by traffic, so it limits the whole run of the reader and not its
    // idle time. On expiry Close aborts the read below, which ends the loop.
    timer.expires_after(self->timeout_);
    // The weak pointer keeps the timer from prolonging the object's life; the coroutine's own
    // `self` does that.
    timer.async_wait([weak = std::weak_ptr<DirectPing>(self)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) (void)s->Close();
    });
    uint8_t in[2048];
    uint8_t out[2048 + 40];
    for (;;) {
      auto [ec, n] = co_await self->sd_.async_read_some(boost::asio::buffer(in),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      if (n < 8) continue;
      // The socket delivers the ICMP message without an IP header, so one is built here: 40 bytes
      // for IPv6, or 20 for IPv4 without options.
      const size_t head = self->v6_ ? 40 : 20;
      if (head + n > sizeof out) continue;
      // The reply as the client expects it: from the destination, with its own identifier.
      std::memset(out, 0, head);
      std::memcpy(out + head, in, n);
      out[head + 4] = uint8_t(self->id_ >> 8);
      out[head + 5] = uint8_t(self->id_);
      size_t total = head + n;
      uint8_t* t = out + head;
      // The identifier has changed, so the checksum is computed anew, and its field must be zero
      // while summing.
      t[2] = t[3] = 0;
      if (!self->v6_) {
        // Version 4 and a header of 5 words, or 20 bytes. The length field counts the header: a
        // 64-byte reply gives 84, stored as 0x00 0x54.
        out[0] = 0x45;
        out[2] = uint8_t(total >> 8);
        out[3] = uint8_t(total);
        out[8] = 64;
        out[9] = packet::kProtoICMP;
        auto s = self->dest_.Addr().Unmap().As4();
        auto d = self->client_.Addr().Unmap().As4();
        std::memcpy(out + 12, s.data(), 4);
        std::memcpy(out + 16, d.data(), 4);
        // Bytes 10 and 11 are still zero from the memset, as the header checksum requires.
        uint16_t ipc = packet::Fold(packet::Sum(std::span<const uint8_t>(out, 20)));
        out[10] = uint8_t(ipc >> 8);
        out[11] = uint8_t(ipc);
        uint16_t c = packet::Fold(packet::Sum(std::span<const uint8_t>(t, n)));
        t[2] = uint8_t(c >> 8);
        t[3] = uint8_t(c);
      } else {
        out[0] = 0x60;
        // The IPv6 length field leaves out the header: a 64-byte reply is stored as 0x00 0x40.
        out[4] = uint8_t(n >> 8);
        out[5] = uint8_t(n);
        out[6] = packet::kProtoICMPv6;
        out[7] = 64;
        auto s = self->dest_.Addr().As16();
        auto d = self->client_.Addr().As16();
        std::memcpy(out + 8, s.data(), 16);
        std::memcpy(out + 24, d.data(), 16);
        // ICMPv6, unlike ICMP, also covers a pseudo-header: both addresses (the 32 bytes from
        // offset 8), the protocol number and the message length.
        uint32_t sum = packet::Sum(std::span<const uint8_t>(out + 8, 32));
        sum += packet::kProtoICMPv6 + uint32_t(n);
        uint16_t c = packet::Fold(packet::Sum(std::span<const uint8_t>(t, n), sum));
        t[2] = uint8_t(c >> 8);
        t[3] = uint8_t(c);
      }
      // The span points into a buffer that the next reply overwrites, so the sink must not keep it
      // without copying.
      self->sink_(std::span<const uint8_t>(out, total));
    }
    timer.cancel();
    self->reading_ = false;
  }

  boost::asio::posix::stream_descriptor sd_;
  AddrPort client_;
  AddrPort dest_;
  PacketSink sink_;
  Duration timeout_;
  uint16_t id_ = 0;
  bool v6_ = false;
  bool reading_ = false;
};

Result<DirectRouteDestinationPtr> OpenDirectPing(AddrPort client, AddrPort dest, PacketSink sink) {
  // An IPv4 address mapped into IPv6 counts as IPv4, and is unmapped below before it goes into the
  // socket address.
  const bool v6 = dest.Addr().Is6() && !dest.Addr().Is4In6();
  const int protocol = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
  // A datagram ICMP socket needs no raw-socket privilege, but the system's ping group range must
  // admit the process.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return SysError("open ping socket", std::error_code(errno, std::generic_category()));
  // Runs before connect, because connect already picks the route and the source address. An empty
  // function means there is nothing to apply.
  auto control = component::dialer::ICMPControl(dest.Addr());
  if (control) {
    if (auto r = control(v6 ? "ip6:icmp" : "ip4:icmp", dest.Addr().String(), fd); !r) {
      ::close(fd);
      return r.error();
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    auto b = dest.Addr().As16();
    std::memcpy(&s6->sin6_addr, b.data(), 16);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    auto b = dest.Addr().Unmap().As4();
    std::memcpy(&s4->sin_addr, b.data(), 4);
    len = sizeof *s4;
  }
  // Connecting fixes the peer, so WritePacket can use send without an address and the socket takes
  // replies from that peer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    ::close(fd);
    return SysError("connect ping socket", std::error_code(e, std::generic_category()));
  }
  return std::make_shared<DirectPing>(fd, client, dest, std::move(sink), std::chrono::seconds(10));
}

}  // namespace tun_handler

bool ListenerHandler::ShouldHijackDns(const AddrPort& target) const {
  const IP ip = target.Addr().Unmap();
  for (const auto& e : DnsAddrPorts) {
    if (e.Addr().IsUnspecified() && target.Port() == 53) return true;
    if (e.Addr().Unmap() == ip && e.Port() == target.Port()) return true;
  }
  return false;
}

Result<DirectRouteDestinationPtr> ListenerHandler::PrepareConnection(std::string_view network, AddrPort source,
                                                                     AddrPort destination, PacketSink reply) {
  // An empty pointer is a success that means "no direct route", and callers must tell it apart
  // from an error.
  if (network != "icmp") return DirectRouteDestinationPtr{};
  const IP dst = destination.Addr().Unmap();
  bool skip = DisableICMPForwarding;
  if (!skip) {
    // The adapter's own subnets and fake IPs have no real host to ping behind them, so no socket
    // is opened for them.
    for (const auto& p : dst.Is4() ? Inet4Address : Inet6Address)
      if (p.Masked().Contains(dst)) skip = true;
    if (!skip && component::resolver::IsFakeIP(dst)) skip = true;
  }
  if (skip) {
    log::Infoln("[ICMP] %s %s --> %s using fake ping echo", network, source.Addr().String(), dst.String());
    return DirectRouteDestinationPtr{};
  }
  log::Infoln("[ICMP] %s %s --> %s using DIRECT", network, source.Addr().String(), dst.String());
  auto route = tun_handler::OpenDirectPing(source, AddrPort(dst, 0), std::move(reply));
  if (!route) {
    log::Warnln("[ICMP] failed to connect to %s", dst.String());
    return route.error();
  }
  log::Debugln("[ICMP] success connect to %s", dst.String());
  return route;
}

awaitable<Result<void>> ListenerHandler::NewConnection(Context ctx, ConnPtr conn, inboundhandler::UpstreamMetadata m) {
  AddrPort dst(m.Destination.Addr, m.Destination.Port);
  // Names are never hijacked, since the DNS entries are compared as addresses.
  if (!m.Destination.IsFqdn() && ShouldHijackDns(dst)) {
    log::Debugln("[DNS] hijack tcp:%s", m.Destination.String());
    co_return co_await component::resolver::RelayDnsConn(ctx, conn, kDnsTCPReadTimeout);
  }
  co_return co_await shared_->NewConnection(ctx, conn, std::move(m));
}

void ListenerHandler::NewPacket(Context ctx, AddrPort key, common::buf::Buffer buffer,
                                inboundhandler::PacketWriterFactory writer, inboundhandler::UpstreamMetadata m) {
  AddrPort dst(m.Destination.Addr, m.Destination.Port);
  if (!m.Destination.IsFqdn() && ShouldHijackDns(dst)) {
    log::Debugln("[DNS] hijack udp:%s from %s", m.Destination.String(), m.Source.String());
    auto target = std::make_shared<tun_handler::ReplyTarget>();
    // The factory is called only for hijacked packets; otherwise it is passed on unused. Without a
    // writer the query is still relayed, but its answer is dropped.
    target->writer = writer ? writer() : nullptr;
    size_t front = target->writer ? target->writer->FrontHeadroom() : 0;
    size_t rear = target->writer ? target->writer->RearHeadroom() : 0;
    // The answer has to appear to come from the server the client asked, so the original
    // destination becomes its sender.
    NetAddr from("udp", AddrPort(dst.Addr().Unmap(), dst.Port()));
    // Spawned so that the caller does not wait for the resolver. The headrooms are read
    // beforehand, because target is moved away here.
    Spawn(tun_handler::RelayDnsPacket(std::move(target), std::move(buffer), std::move(from), front, rear));
    return;
  }
  shared_->NewPacket(std::move(ctx), key, std::move(buffer), std::move(writer), std::move(m));
}

awaitable<Result<void>> ListenerHandler::NewPacketConnection(Context ctx, PacketConnPtr conn,
                                                             inboundhandler::UpstreamMetadata m) {
  AddrPort dst(m.Destination.Addr, m.Destination.Port);
  if (m.Destination.IsFqdn() || !ShouldHijackDns(dst)) co_return co_await shared_->NewPacketConnection(ctx, conn, m);
  log::Debugln("[DNS] hijack udp:%s from %s", m.Destination.String(), m.Source.String());
  // Lets RelayDnsPacket answer through the packet connection as it does through any other writer.
  struct Writer final : inboundhandler::PacketWriter {
    PacketConnPtr c;
    awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, NetAddr from) override {
      co_return co_await c->WriteTo(b, std::move(from));
    }
  };
  auto w = std::make_shared<Writer>();
  w->c = conn;
  auto target = std::make_shared<tun_handler::ReplyTarget>();
  target->writer = w;
  Error read_err;
  for (;;) {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kDnsFlowReadTimeout);
    // Each query gets its own buffer, as the previous one now belongs to a relay that may still be
    // running. The deadline is also renewed on each pass, so it limits the silence between queries
    // and not the life of the flow.
    auto buf = common::buf::Buffer::FromPool(kDnsAnswerRoom);
    auto r = co_await conn->ReadFrom(buf.FreeBytes());
    if (!r) {
      buf.Release();
      read_err = r.error();
      break;
    }
    buf.Extend(r->n);
    // Relays run side by side, so a slow answer does not hold up the next query, and answers may
    // leave in another order than the queries came.
    Spawn(tun_handler::RelayDnsPacket(target, std::move(buf), r->addr, 0, 0));
  }
  // Emptied before the connection closes, so a relay finishing later finds no writer and drops its
  // answer.
  target->writer.reset();
  (void)conn->Close();
  // Errors that merely mark the ordinary end of a flow are reported as success.
  if (inboundhandler::ShouldIgnorePacketError(read_err)) co_return Ok();
  co_return read_err;
}

}  // namespace engine::listener::tun
