/*
 * Lets the engine's own code open TCP and UDP flows through the tunnel as if they had come in from
 * a listener. For TCP the caller keeps one end of an in-memory pipe and the tunnel gets the other.
 * For UDP each write becomes a packet for the tunnel, whose write-backs land in a bounded queue
 * that reads drain. `New` publishes the tunnel and hooks TCP into the HTTP component; until a
 * tunnel is set, or when null is passed, both entry points fail with "tunnel uninitialized".
 */
#include "core/engine/listener/inner/inner.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/component/http/http.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::listener::inner {

namespace socks5 = transport::socks5;
namespace buf = common::buf;
using common::net::deadline::Event;
using common::net::deadline::PipeDeadline;

namespace detail_inner {

constexpr std::string_view kProcess = "Dravik";

// Numbers the UDP flows across all tunnels. It is incremented before use, so the first flow is
// inner-udp-1.
std::atomic<uint64_t> udpCounter{0};

// Guards `current`, which is copied out under the lock and used outside it.
std::mutex tunnelMu;
TunnelPtr current;

const Error& ErrUninitialized() {
  static const Error e = NewError("tunnel uninitialized");
  return e;
}

// Must be owned by a `shared_ptr`, because reads and writes call `shared_from_this`. Packets hold
// a reference too, so the closing destructor cannot run while the tunnel still has one.
class innerUDPPacketConn final : public PacketConn, public std::enable_shared_from_this<innerUDPPacketConn> {
 public:
  innerUDPPacketConn(TunnelPtr tunnel, std::string proxy, NetAddr local)
      : tunnel_(std::move(tunnel)), proxy_(std::move(proxy)), localAddr_(std::move(local)) {}
  ~innerUDPPacketConn() override { (void)Close(); }

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override {
    if (closed_) return Ok();
    // The flag is set before the event fires, so a woken reader finds the connection closed.
    // Replies not yet read are discarded.
    closed_ = true;
    done_.Fire();
    queue_.clear();
    return Ok();
  }
  NetAddr LocalAddr() const override { return localAddr_; }
  Result<void> SetReadDeadline(SteadyTime t) override {
    readDeadline_.Set(t);
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    writeDeadline_.Set(t);
    return Ok();
  }

  // A reply from the tunnel; dropped when 128 wait already.
  Result<size_t> writeBack(std::span<const uint8_t> b, const NetAddr& from) {
    if (closed_) return ErrNetClosing;
    // A full queue keeps the older replies and loses the new one, yet reports the full length: the
    // tunnel sees success, as with a datagram lost on the way.
    if (queue_.size() >= kReadQueue) return b.size();
    auto copy = buf::NewSize(b.size());
    copy.Write(b);
    queue_.push_back({std::move(copy), from});
    arrived_.Notify();
    return b.size();
  }

 private:
  struct Reply {
    buf::Buffer data;
    NetAddr addr;
  };
  TunnelPtr tunnel_;
  std::string proxy_;
  // A unique name with port 0 instead of a real socket address; packets report it as both source
  // and inbound address.
  NetAddr localAddr_;
  std::deque<Reply> queue_;
  Event arrived_, done_;
  bool closed_ = false;
  PipeDeadline readDeadline_, writeDeadline_;
};

// One datagram into the tunnel, in its own pooled copy.
class innerUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  innerUDPPacket(std::shared_ptr<innerUDPPacketConn> conn, buf::Buffer data)
      : conn_(std::move(conn)), data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override { return data_.Bytes(); }
  // Releases only the payload. The connection reference stays, so replies can still be written
  // back afterwards.
  void Drop() override { data_ = buf::Buffer(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr InAddr() const override { return conn_->LocalAddr(); }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    co_return conn_->writeBack(b, addr);
  }

 private:
  std::shared_ptr<innerUDPPacketConn> conn_;
  buf::Buffer data_;
};

awaitable<Result<Datagram>> innerUDPPacketConn::ReadFrom(std::span<uint8_t> b) {
  // Keeps the object alive while the read is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return ErrNetClosing;
    if (!queue_.empty()) {
      Reply r = std::move(queue_.front());
      queue_.pop_front();
      size_t n = std::min(b.size(), r.data.Len());
      std::memcpy(b.data(), r.data.Bytes().data(), n);
      // The first len(b) bytes are in b; the rest of the reply is lost.
      if (r.data.Len() > b.size()) co_return ErrShortBuffer;
      co_return Datagram{n, std::move(r.addr)};
    }
    auto deadline = readDeadline_.Wait();
    // Tested after the queue, so a reply that is already waiting is delivered even past the
    // deadline.
    if (deadline->Fired()) co_return ErrDeadlineExceeded;
    // A wake-up carries no result of its own: the loop goes round and looks at the closed flag,
    // the queue and the deadline again.
    int which = co_await common::net::deadline::WaitAny(&arrived_, &done_, deadline.get());
    if (which < 0) co_return ErrCanceled;
  }
}

awaitable<Result<size_t>> innerUDPPacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  if (!addr) co_return NewError("missing target address");
  if (writeDeadline_.Wait()->Fired()) co_return ErrDeadlineExceeded;
  if (closed_) co_return ErrNetClosing;
  auto target = socks5::ParseAddr(addr.String());
  if (target.empty()) co_return Errorf("invalid target address %s", addr.String());
  // The tunnel may hold the packet after this call returns, while `b` is the caller's memory,
  // hence the copy.
  auto data = buf::NewSize(b.size());
  data.Write(b);
  auto pkt = std::make_shared<innerUDPPacket>(shared_from_this(), std::move(data));
  auto [p, metadata] = inbound::NewPacket(target, std::move(pkt), constant::Type::INNER, {});
  metadata->DNSMode = constant::DNSMode::Normal;
  metadata->Process = std::string(kProcess);
  metadata->SpecialProxy = proxy_;
  tunnel_->HandleUDPPacket(std::move(p), std::move(metadata));
  co_return b.size();
}

}  // namespace detail_inner

using namespace detail_inner;

void New(TunnelPtr tunnel) {
  {
    std::lock_guard lock(tunnelMu);
    current = tunnel;
  }
  // The tunnel is looked up on each request instead of being captured, so a later `New` takes
  // effect for the handler as well.
  component::http::SetInnerHandler([](std::string address, std::string proxy) -> Result<ConnPtr> {
    return HandleTcp(CurrentTunnel(), std::move(address), std::move(proxy));
  });
}

TunnelPtr CurrentTunnel() {
  std::lock_guard lock(tunnelMu);
  return current;
}

Result<ConnPtr> HandleTcp(TunnelPtr tunnel, std::string address, std::string proxy, NetAddr source) {
  if (!tunnel) return ErrUninitialized();
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto [left, right] = common::net::deadline::Pipe();
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = std::string(kProcess);
  if (!proxy.empty()) m->SpecialProxy = proxy;
  (void)m->SetRemoteAddress(address);
  if (source.IsIP()) {
    m->SrcIP = source.IPValue().Unmap();
    m->SrcPort = source.Port();
  }
  // Nothing is awaited or checked here, so the caller gets its end without knowing whether the
  // target was reached.
  tunnel->HandleTCPConn(right, std::move(m));
  return ConnPtr(left);
}

Result<UDPResult> HandleUdp(TunnelPtr tunnel, std::string network, std::string target, std::string proxy) {
  if (!tunnel) return ErrUninitialized();
  if (network != "udp" && network != "udp4" && network != "udp6") return Errorf("unsupported network %s", network);
  if (socks5::ParseAddr(target).empty()) return Errorf("invalid target address %s", target);
  uint64_t n = ++udpCounter;
  auto local = NetAddr::Host(network, Sprintf("inner-udp-%d", n), 0);
  auto conn = std::make_shared<innerUDPPacketConn>(std::move(tunnel), std::move(proxy), local);
  auto remote = NetAddr::Parse(network, target);
  UDPResult r;
  r.conn = std::move(conn);
  // A target that does not parse as an address is kept whole as the host, with port 0.
  r.remote = remote ? *remote : NetAddr::Host(network, target, 0);
  return r;
}

}  // namespace engine::listener::inner
