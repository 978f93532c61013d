#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/tun/offload.h"
#include "core/engine/listener/tun/packet.h"
#include "core/engine/listener/tun/packet_ring.h"
#include "core/engine/listener/tun/packet_uring.h"
#include "core/engine/listener/tun/stack.h"
#include "core/engine/log/log.h"

namespace engine::listener::tun {
namespace system_stack {

// The next address after a prefix's own: the peer address the NAT rewrites sources to.
IP NextAddr(const IP& ip) {
  auto b = ip.Bytes();
  std::array<uint8_t, 16> out{};
  std::copy(b.begin(), b.end(), out.begin());
  for (size_t i = b.size(); i-- > 0;)
    if (++out[i] != 0) break;
  return IP::FromBytes(std::span<const uint8_t>(out.data(), b.size()));
}

struct NatKey {
  IP src;
  uint16_t sport;
  IP dst;
  uint16_t dport;
  friend bool operator==(const NatKey&, const NatKey&) = default;
};
struct NatKeyHash {
  size_t operator()(const NatKey& k) const {
    size_t h = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(k.dst.Bytes().data()), k.dst.Bytes().size()));
    return h ^ (size_t(k.sport) << 16) ^ k.dport ^ (std::hash<std::string_view>()(std::string_view(
                                                        reinterpret_cast<const char*>(k.src.Bytes().data()),
                                                        k.src.Bytes().size())) << 1);
  }
};
struct NatEntry {
  NatKey key;
  SteadyTime used;
};

// One family's TCP rewrite: client flows to a local listener on the adapter's address, seen
// from the next address with a port of the table; replies rewritten back.
struct TcpNat {
  IP local;   // the adapter's address; the listener is bound here
  IP peer;    // the address the rewritten packets come from
  uint16_t listen_port = 0;
  std::unordered_map<NatKey, uint16_t, NatKeyHash> by_key;
  std::unordered_map<uint16_t, NatEntry> by_port;
  uint16_t next_port = 10000;
  std::unique_ptr<TCPListener> listener;

  // The table port for a flow; a new one only for a connection opening.
  std::optional<uint16_t> PortFor(const NatKey& k, bool syn, SteadyTime now) {
    if (auto it = by_key.find(k); it != by_key.end()) {
      by_port[it->second].used = now;
      return it->second;
    }
    if (!syn) return std::nullopt;
    for (int tries = 0; tries < 55536; ++tries) {
      uint16_t p = next_port;
      next_port = next_port >= 65535 ? 10000 : uint16_t(next_port + 1);
      auto it = by_port.find(p);
      if (it != by_port.end()) {
        // A port whose flow has been quiet for long is taken over.
        if (now - it->second.used < std::chrono::minutes(10)) continue;
        by_key.erase(it->second.key);
        by_port.erase(it);
      }
      by_key.emplace(k, p);
      by_port.emplace(p, NatEntry{k, now});
      return p;
    }
    return std::nullopt;
  }
};

// Packets read ahead of the packet thread; a burst beyond them waits in the adapter's queue.
// Few, so that the buffers a segment is read into and written from stay in the cache.
constexpr unsigned kRingBuffers = 4;

class SystemStack final : public Stack, public std::enable_shared_from_this<SystemStack> {
 public:
  SystemStack(StackOptions o, PacketHook other) : o_(std::move(o)), other_(std::move(other)) {}
  ~SystemStack() override { (void)Close(); }

  Result<void> Start() override {
    const auto& dopt = o_.Device->Options();
    if (!dopt.Inet4Address.empty()) {
      if (auto r = Prepare(v4_, dopt.Inet4Address.front()); !r) return r;
    }
    if (!dopt.Inet6Address.empty()) {
      if (auto r = Prepare(v6_, dopt.Inet6Address.front()); !r) return r;
    }
    int fd = ::dup(o_.Device->Fd());
    if (fd < 0) return SysError("dup tun", std::error_code(errno, std::generic_category()));
    write_fd_ = fd;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return SysError("eventfd", std::error_code(errno, std::generic_category()));
    offload_ = o_.Device->Options().Offload;
    auto self = shared_from_this();
    // The adapter's packets are read, rewritten and written back on a thread of their own,
    // so that this work and the kernel's behind each write run beside the relays on the loop.
    // The thread holds no reference: Close joins it before the stack can go.
    packets_ = std::thread([this] { PacketLoop(); });
    if (v4_.listener) Spawn(AcceptLoop(self, &v4_));
    if (v6_.listener) Spawn(AcceptLoop(self, &v6_));
    return Ok();
  }

  Result<void> Close() override {
    if (closed_.exchange(true)) return Ok();
    if (v4_.listener) (void)v4_.listener->Close();
    if (v6_.listener) (void)v6_.listener->Close();
    if (packets_.joinable()) {
      uint64_t one = 1;
      (void)::write(wake_fd_, &one, sizeof one);
      packets_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    wake_fd_ = write_fd_ = -1;
    ctx_cancel_();
    return Ok();
  }

  // Writes one IP packet to the adapter; a full queue drops it (the peers retransmit).
  // With offload it goes behind an empty header: its checksums are complete.
  void WritePacket(std::span<const uint8_t> b) {
    if (closed_) return;
    WriteWhole(write_fd_, offload_, b);
  }

 private:
  Result<void> Prepare(TcpNat& nat, const Prefix& p) {
    nat.local = p.Addr();
    nat.peer = NextAddr(p.Addr());
    auto l = ListenTCP(AddrPort(nat.local, 0));
    if (!l) return Wrap(l.error(), "system stack listen");
    nat.listen_port = (*l)->Addr().Port();
    nat.listener = std::move(*l);
    return Ok();
  }

  static awaitable<void> AcceptLoop(std::shared_ptr<SystemStack> self, TcpNat* nat) {
    for (;;) {
      auto c = co_await nat->listener->Accept();
      if (!c) {
        if (self->closed_) co_return;
        continue;
      }
      NetAddr remote = (*c)->RemoteAddr();
      std::optional<NatKey> key;
      if (remote.IPValue().Unmap() == nat->peer) {
        std::lock_guard lock(self->nat_mu_);
        if (auto it = nat->by_port.find(remote.Port()); it != nat->by_port.end()) key = it->second.key;
      }
      if (!key) {
        (void)(*c)->Close();
        continue;
      }
      inboundhandler::UpstreamMetadata m;
      m.Source = {key->src, key->sport, {}};
      m.Destination = {key->dst, key->dport, {}};
      Spawn(Serve(self, *c, std::move(m)));
    }
  }
  static awaitable<void> Serve(std::shared_ptr<SystemStack> self, ConnPtr c, inboundhandler::UpstreamMetadata m) {
    auto r = co_await self->o_.Handler->NewConnection(self->ctx_, c, std::move(m));
    if (!r) self->o_.Handler->NewError(self->ctx_, r.error());
  }

  void PacketLoop() {
    // With offload a read can be one TCP segment of up to 64 KiB behind its header.
    const size_t head = offload_ ? kVirtioHeaderLen : 0;
    const size_t cap = offload_ ? head + 65536 + 64 : std::max<size_t>(o_.Device->Options().MTU, 1500) + 64;
    // Batched through io_uring where the kernel has it; read(2) and write(2) per packet else,
    // or after the ring failed (the adapter's queue kept what it had not handed over).
    if (auto ring = PacketUring::Open(write_fd_, wake_fd_, cap, kRingBuffers); ring) {
      auto r = (*ring)->Run([&](std::span<uint8_t> whole) {
        if (whole.size() <= head) return PacketUring::Answer{};
        return PacketUring::Answer{write_fd_, HandlePacket(whole, head)};
      });
      if (closed_) return;
      if (!r && !Is(r.error(), ErrPacketUringUnsupported)) log::Warnln("[TUN] system stack: %s", r.error().Message());
    }
    auto buf = common::buf::Buffer::FromPool(cap);
    pollfd fds[2] = {{write_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!closed_.load(std::memory_order_relaxed)) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
      // Drain what is queued before waiting again: one wake-up per burst.
      for (int i = 0; i < 256; ++i) {
        ssize_t n = ::read(write_fd_, buf.FreeBytes().data(), cap);
        if (n <= ssize_t(head)) {
          if (n < 0) break;
          continue;
        }
        auto whole = std::span<uint8_t>(buf.FreeBytes().data(), size_t(n));
        if (size_t len = HandlePacket(whole, head); len > 0) (void)::write(write_fd_, whole.data(), len);
      }
    }
    buf.Release();
  }

  // Runs fn with the stack on the loop, if the stack is still there by then.
  template <class F>
  void OnLoopLater(F fn) {
    boost::asio::post(Loop(), [weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto s = weak.lock(); s && !s->closed_) fn(*s);
    });
  }

  // A copy of b in a pooled buffer, for the loop.
  static common::buf::Buffer Copy(std::span<const uint8_t> b) {
    auto c = common::buf::Buffer::FromPool(b.size());
    c.Write(b);
    return c;
  }

  // The next-header byte only: a TCP segment behind IPv6 extension headers goes to `other_`.
  static bool IsTCP(std::span<const uint8_t> b) {
    if (b.size() >= 20 && (b[0] >> 4) == 4) return b[9] == packet::kProtoTCP;
    if (b.size() >= 40 && (b[0] >> 4) == 6) return b[6] == packet::kProtoTCP;
    return false;
  }

  // On the packet thread: `whole` is the packet behind `head` bytes of virtio-net header.
  // TCP is rewritten in place and its length returned, for the caller to write back whole;
  // what else the stack answers goes to the loop (0 is returned).
  size_t HandlePacket(std::span<uint8_t> whole, size_t head) {
    std::span<uint8_t> b = whole.subspan(head);
    const VirtioNetHeader h = head != 0 ? ReadVirtioHeader(whole) : VirtioNetHeader{};
    if (other_ && !IsTCP(b)) {
      // A train of UDP datagrams goes over as the datagrams it holds.
      ForEachDatagram(b, h, train_, [&](std::span<uint8_t> d) {
        OnLoopLater([pkt = Copy(d)](SystemStack& s) mutable { s.other_(pkt); });
      });
      return 0;
    }
    // A segment the kernel left its checksum to complete keeps it so, and a large one goes
    // back as it came, for the kernel to take whole: no byte of it is read here.
    const bool partial = head != 0 && (whole[0] & kVirtioNeedsChecksum) != 0;
    packet::View v;
    if (!packet::Parse(b, v) || v.fragment) return 0;
    TcpNat& nat = v.version == 4 ? v4_ : v6_;
    if (!nat.local.IsValid()) return 0;
    const auto now = std::chrono::steady_clock::now();
    switch (v.protocol) {
      case packet::kProtoTCP: {
        auto pb = b.first(v.total);
        std::lock_guard lock(nat_mu_);
        if (v.src == nat.local && v.src_port == nat.listen_port) {
          auto it = nat.by_port.find(v.dst_port);
          if (it == nat.by_port.end() || v.dst != nat.peer) return 0;
          it->second.used = now;
          const auto& k = it->second.key;
          packet::Rewrite(pb, v, AddrPort(k.dst, k.dport), AddrPort(k.src, k.sport), partial);
        } else {
          NatKey k{v.src, v.src_port, v.dst, v.dst_port};
          bool syn = (v.tcp_flags & 0x02) && !(v.tcp_flags & 0x10);
          auto port = nat.PortFor(k, syn, now);
          if (!port) return 0;
          packet::Rewrite(pb, v, AddrPort(nat.peer, *port), AddrPort(nat.local, nat.listen_port), partial);
        }
        return closed_ ? 0 : head + pb.size();
      }
      case packet::kProtoUDP: {
        ForEachDatagram(b, h, train_, [&](std::span<uint8_t> d) {
          packet::View dv;
          if (d.data() == b.data()) HandleUDP(b, v);
          else if (packet::Parse(d, dv)) HandleUDP(d, dv);
        });
        return 0;
      }
      case packet::kProtoICMP:
      case packet::kProtoICMPv6: {
        if (v.icmp_type != (v.version == 4 ? 8 : 128)) return 0;
        OnLoopLater([pkt = Copy(b.first(v.total))](SystemStack& s) mutable { s.HandleEcho(pkt); });
        return 0;
      }
      default:
        return 0;
    }
  }

  // On the loop: an echo request, answered by its route or here.
  void HandleEcho(common::buf::Buffer& pkt) {
    std::span<uint8_t> b = pkt.Bytes();
    packet::View v;
    if (!packet::Parse(b, v)) return;
    {
        std::weak_ptr<SystemStack> weak = weak_from_this();
        PacketSink sink = [weak](std::span<const uint8_t> p) {
          if (auto s = weak.lock()) s->WritePacket(p);
        };
        auto route = o_.Handler->PrepareConnection("icmp", AddrPort(v.src, 0), AddrPort(v.dst, 0), std::move(sink));
        if (!route) return;
        if (*route) {
          (*route)->WritePacket(b.first(v.total));
          return;
        }
        auto pb = b.first(v.total);
        if (packet::EchoReply(pb, v)) WritePacket(pb);
    }
  }

  class ReplyWriter final : public inboundhandler::PacketWriter {
   public:
    ReplyWriter(std::weak_ptr<SystemStack> s, AddrPort client, bool v6) : s_(std::move(s)), client_(client), v6_(v6) {}
    awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, NetAddr from) override {
      auto s = s_.lock();
      if (!s || s->closed_) co_return ErrNetClosing;
      if (!from.IsIP()) co_return engine::NewError("address is invalid");
      AddrPort src(from.IPValue(), from.Port());
      bool v6 = src.Addr().Is6() && !src.Addr().Is4In6();
      if (v6 != v6_) co_return engine::NewError("reply address family differs from the client's");
      const size_t head = packet::HeaderLen(v6);
      if (head + b.size() > 65535) co_return engine::NewError("datagram too large");
      auto out = common::buf::Buffer::FromPool(head + b.size());
      std::memcpy(out.FreeBytes().data() + head, b.data(), b.size());
      size_t n = packet::BuildUDP(out.FreeBytes(), src, client_, b.size());
      s->WritePacket(std::span<const uint8_t>(out.FreeBytes().data(), n));
      out.Release();
      co_return b.size();
    }
    size_t FrontHeadroom() const override { return packet::HeaderLen(v6_); }
    NetAddr LocalAddr() const override { return {}; }

   private:
    std::weak_ptr<SystemStack> s_;
    AddrPort client_;
    bool v6_;
  };

  // On the packet thread: the datagram's payload goes to the loop in a buffer with room.
  void HandleUDP(std::span<uint8_t> b, const packet::View& v) {
    AddrPort src(v.src, v.src_port);
    AddrPort dst(v.dst, v.dst_port);
    size_t len = v.total - v.payload;
    auto buf = common::buf::Buffer::FromPool(std::max<size_t>(len, 2048) + 64);
    buf.Write(std::span<const uint8_t>(b.data() + v.payload, len));
    inboundhandler::UpstreamMetadata m;
    m.Source = {v.src, v.src_port, {}};
    m.Destination = {v.dst, v.dst_port, {}};
    std::weak_ptr<SystemStack> weak = weak_from_this();
    bool v6 = v.version == 6;
    OnLoopLater([weak, src, v6, buf = std::move(buf), m = std::move(m)](SystemStack& s) mutable {
      inboundhandler::PacketWriterFactory factory = [weak, src, v6]() -> inboundhandler::PacketWriterPtr {
        return std::make_shared<ReplyWriter>(weak, src, v6);
      };
      s.o_.Handler->NewPacket(s.ctx_, src, std::move(buf), std::move(factory), std::move(m));
    });
  }

  StackOptions o_;
  PacketHook other_;
  TcpNat v4_;
  TcpNat v6_;
  int write_fd_ = -1;
  int wake_fd_ = -1;
  bool offload_ = false;
  // The packet thread's room for the datagrams of a UDP train, one at a time.
  std::vector<uint8_t> train_ = std::vector<uint8_t>(65536 + 64);
  std::atomic<bool> closed_ = false;
  std::thread packets_;
  // The NAT table: written by the packet thread, read by the accept loops.
  std::mutex nat_mu_;
  Context ctx_;
  CancelFunc ctx_cancel_ = [] {};
};

std::mutex constructors_mu;
std::map<std::string, StackConstructor, std::less<>>& Constructors() {
  static std::map<std::string, StackConstructor, std::less<>> m;
  return m;
}

}  // namespace system_stack

Result<StackPtr> NewSystemStack(StackOptions options) { return NewSystemStack(std::move(options), nullptr); }

Result<StackPtr> NewSystemStack(StackOptions options, PacketHook other) {
  if (!options.Device) return NewError("system stack needs a device");
  return std::make_shared<system_stack::SystemStack>(std::move(options), std::move(other));
}

std::string_view StackDisplayName(std::string_view lower) {
  if (lower == "gvisor") return "gVisor";
  if (lower == "system") return "System";
  if (lower == "mixed") return "Mixed";
  if (lower == "mips") return "Mips";
  return "unknown";
}

void SetStackConstructor(std::string name, StackConstructor make) {
  std::lock_guard lock(system_stack::constructors_mu);
  if (make) system_stack::Constructors()[std::move(name)] = std::move(make);
  else system_stack::Constructors().erase(name);
}

Result<StackPtr> NewStack(std::string_view name, StackOptions options) {
  if (name == "system") return NewSystemStack(std::move(options));
  if (name == "gvisor" || name == "mixed" || name == "mips") {
    StackConstructor make;
    {
      std::lock_guard lock(system_stack::constructors_mu);
      auto it = system_stack::Constructors().find(name);
      if (it != system_stack::Constructors().end()) make = it->second;
    }
    if (!make) return Errorf("%s stack is not available in this build", name);
    return make(std::move(options));
  }
  return Errorf("unknown stack: %s", name);
}

}  // namespace engine::listener::tun
