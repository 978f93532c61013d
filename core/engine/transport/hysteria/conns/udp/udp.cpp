#include "core/engine/transport/hysteria/conns/udp/udp.h"

#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <random>

#include "core/engine/common/socket/tcp.h"

namespace engine::transport::hysteria::conns::udp {

ObfsUDPConn::ObfsUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : orig_(std::move(orig)),
      obfs_(std::move(obfs)),
      readBuf_(std::make_unique<std::array<uint8_t, kBufferSize>>()),
      writeBuf_(std::make_unique<std::array<uint8_t, kBufferSize>>()) {}

awaitable<Result<Datagram>> ObfsUDPConn::ReadFrom(std::span<uint8_t> p) {
  auto guard = co_await readMutex_.Lock();
  for (;;) {
    auto r = co_await orig_->ReadFrom(*readBuf_);
    if (!r) co_return r.error();
    if (r->n == 0) co_return Datagram{0, r->addr};
    const size_t n = obfs_->Deobfuscate(std::span<const uint8_t>(readBuf_->data(), r->n), p);
    if (n > 0) co_return Datagram{n, r->addr};
  }
}

awaitable<Result<size_t>> ObfsUDPConn::WriteTo(std::span<const uint8_t> p, NetAddr addr) {
  auto guard = co_await writeMutex_.Lock();
  const size_t n = obfs_->Obfuscate(p, *writeBuf_);
  if (n == 0 && !p.empty()) co_return NewError("hysteria: packet too large to obfuscate");
  auto w = co_await orig_->WriteTo(std::span<const uint8_t>(writeBuf_->data(), n), std::move(addr));
  if (!w) co_return w.error();
  co_return p.size();
}

namespace {

std::optional<uint16_t> ReadPort(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

Result<std::vector<uint16_t>> parsePorts(std::string_view text) {
  std::vector<uint16_t> out;
  if (text.empty()) return NewError("invalid port");
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.find('-') != std::string_view::npos) {
      const size_t dash = item.find('-');
      const std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      auto pa = ReadPort(a), pb = ReadPort(b);
      if (!pa || !pb) return NewError("invalid port range");
      uint16_t lo = std::min(*pa, *pb), hi = std::max(*pa, *pb);
      for (uint32_t p = lo; p <= hi; p++) out.push_back(uint16_t(p));
    } else {
      auto p = ReadPort(item);
      if (!p) return NewError("invalid port");
      out.push_back(*p);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

UDPConn* FindSocket(const PacketConn& c) {
  const PacketConn* at = &c;
  std::shared_ptr<PacketConn> keep;
  for (int depth = 0; at && depth < 8; depth++) {
    if (auto* u = dynamic_cast<const UDPConn*>(at)) return const_cast<UDPConn*>(u);
    keep = at->Upstream();
    at = keep.get();
  }
  return nullptr;
}

}  // namespace

bool SupportsSocketBuffer(const PacketConn& c) { return FindSocket(c) != nullptr; }

Result<void> SetSocketBuffer(PacketConn& c, bool read, int bytes) {
  UDPConn* u = FindSocket(c);
  if (!u) return Ok();
  if (setsockopt(u->NativeHandle(), SOL_SOCKET, read ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof bytes) != 0)
    return SysError("setsockopt", std::error_code(errno, std::system_category()));
  return Ok();
}

awaitable<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> ObfsUDPHopClientPacketConn::New(
    std::string server, std::string serverPorts, std::chrono::nanoseconds hopInterval, obfs::ObfuscatorPtr obfs,
    utils::PacketDialerPtr packetDialer, IntervalFunc nextInterval) {
  auto ports = parsePorts(serverPorts);
  if (!ports) co_return ports.error();
  auto resolved = co_await packetDialer->RemoteAddr(server);
  if (!resolved) co_return resolved.error();
  auto hp = engine::SplitHostPort(resolved->String());
  if (!hp) co_return hp.error();
  auto ip = IP::Parse(hp->first);
  if (!ip) co_return Errorf("hysteria: %s is not an IP address", hp->first);
  auto c = std::make_shared<ObfsUDPHopClientPacketConn>(Private{});
  // The server's own address under the udp-hop network: QUIC over this connection takes
  // packets only from the address it dialled, whichever port they really came from.
  c->serverAddr_ = NetAddr(kUDPHopNetwork, resolved->AddrPortValue());
  c->resolved_ = *resolved;
  for (uint16_t p : *ports) c->serverAddrs_.emplace_back("udp", AddrPort(*ip, p));
  c->hopInterval_ = hopInterval;
  c->nextInterval_ = std::move(nextInterval);
  c->obfs_ = std::move(obfs);
  c->dialer_ = std::move(packetDialer);
  c->addrIndex_ = c->RandomIndex();
  auto first = co_await c->dialer_->ListenPacket(*resolved);
  if (!first) co_return first.error();
  c->currentConn_ = c->Wrap(std::move(*first));
  auto [ctx, cancel] = WithCancel(Context());
  c->closeCtx_ = ctx;
  c->closeCancel_ = cancel;
  c->StartReceive(c->currentConn_);
  Spawn(c->closeCtx_, c->hopLoop());
  co_return c;
}

// Unclosed, its sockets would keep their receive tasks waiting for ever.
ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() { (void)Close(); }

size_t ObfsUDPHopClientPacketConn::RandomIndex() const {
  if (serverAddrs_.empty()) return 0;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, serverAddrs_.size() - 1)(rng);
}

PacketConnPtr ObfsUDPHopClientPacketConn::Wrap(PacketConnPtr c) const {
  if (obfs_) return std::make_shared<ObfsUDPConn>(std::move(c), obfs_);
  return c;
}

ObfsUDPHopClientPacketConn::Buffer ObfsUDPHopClientPacketConn::TakeBuffer() {
  if (bufPool_.empty()) return std::make_unique<std::array<uint8_t, kBufferSize>>();
  Buffer b = std::move(bufPool_.back());
  bufPool_.pop_back();
  return b;
}

void ObfsUDPHopClientPacketConn::GiveBuffer(Buffer b) {
  // Enough for a full queue and one read per socket; the rest is freed.
  if (b && bufPool_.size() < kQueueSize + 4) bufPool_.push_back(std::move(b));
}

void ObfsUDPHopClientPacketConn::StartReceive(PacketConnPtr c) {
  // The task ends with its socket's read error (a closed socket), not with the context.
  Spawn(recvLoop(std::move(c)));
}

awaitable<void> ObfsUDPHopClientPacketConn::recvLoop(PacketConnPtr c) {
  std::weak_ptr<ObfsUDPHopClientPacketConn> weak = weak_from_this();
  Buffer buf;
  for (;;) {
    {
      auto self = weak.lock();
      if (!self || self->closed_) break;
      if (!buf) buf = self->TakeBuffer();
    }
    auto r = co_await c->ReadFrom(*buf);
    if (!r) break;
    auto self = weak.lock();
    if (!self) break;
    // A full queue loses the packet and its buffer is read into again.
    if (self->recvQueue_.Closed() || self->recvQueue_.Size() >= self->recvQueue_.Capacity()) continue;
    self->recvQueue_.TrySend(udpPacket{std::move(buf), r->n, std::move(r->addr)});
  }
  if (buf) {
    if (auto self = weak.lock()) self->GiveBuffer(std::move(buf));
  }
}

awaitable<void> ObfsUDPHopClientPacketConn::hopLoop() {
  std::weak_ptr<ObfsUDPHopClientPacketConn> weak = weak_from_this();
  Context ctx = closeCtx_;
  for (;;) {
    std::chrono::nanoseconds wait{};
    if (auto self = weak.lock()) {
      wait = self->nextInterval_ ? self->nextInterval_() : self->hopInterval_;
    } else {
      co_return;
    }
    if (!co_await Sleep(ctx, wait)) co_return;
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    co_await self->hop();
  }
}

awaitable<void> ObfsUDPHopClientPacketConn::hop() {
  auto self = shared_from_this();
  if (closed_ || hopping_) co_return;
  hopping_ = true;
  auto next = co_await dialer_->ListenPacket(resolved_);
  hopping_ = false;
  if (!next) co_return;  // the current socket stays; the next tick tries again
  if (closed_) {
    (void)(*next)->Close();
    co_return;
  }
  if (prevConn_) (void)prevConn_->Close();
  prevConn_ = std::move(currentConn_);
  currentConn_ = Wrap(std::move(*next));
  if (readBufferSize_ > 0) (void)SetSocketBuffer(*currentConn_, true, readBufferSize_);
  if (writeBufferSize_ > 0) (void)SetSocketBuffer(*currentConn_, false, writeBufferSize_);
  StartReceive(currentConn_);
  addrIndex_ = RandomIndex();
}

awaitable<Result<Datagram>> ObfsUDPHopClientPacketConn::ReadFrom(std::span<uint8_t> p) {
  auto self = shared_from_this();
  if (closed_) co_return ErrNetClosing;
  auto pkt = co_await recvQueue_.Receive(closeCtx_);
  if (!pkt || closed_) {
    if (pkt) GiveBuffer(std::move(pkt->buf));
    co_return ErrNetClosing;
  }
  const size_t n = std::min(p.size(), pkt->n);
  if (n) std::memcpy(p.data(), pkt->buf->data(), n);
  GiveBuffer(std::move(pkt->buf));
  co_return Datagram{n, serverAddr_};
}

awaitable<Result<size_t>> ObfsUDPHopClientPacketConn::WriteTo(std::span<const uint8_t> p, NetAddr) {
  if (closed_ || !currentConn_) co_return ErrNetClosing;
  PacketConnPtr c = currentConn_;
  co_return co_await c->WriteTo(p, serverAddrs_[addrIndex_]);
}

Result<void> ObfsUDPHopClientPacketConn::Close() {
  if (closed_) return Ok();
  if (prevConn_) (void)prevConn_->Close();
  Result<void> r = currentConn_ ? currentConn_->Close() : Ok();
  closed_ = true;
  if (closeCancel_) closeCancel_();
  recvQueue_.Close();
  while (auto pkt = recvQueue_.TryReceive()) GiveBuffer(std::move(pkt->buf));
  serverAddrs_.clear();
  return r;
}

NetAddr ObfsUDPHopClientPacketConn::LocalAddr() const { return currentConn_ ? currentConn_->LocalAddr() : NetAddr(); }

Result<void> ObfsUDPHopClientPacketConn::SetReadBuffer(int n) {
  readBufferSize_ = n;
  if (prevConn_) (void)SetSocketBuffer(*prevConn_, true, n);
  return currentConn_ ? SetSocketBuffer(*currentConn_, true, n) : Ok();
}

Result<void> ObfsUDPHopClientPacketConn::SetWriteBuffer(int n) {
  writeBufferSize_ = n;
  if (prevConn_) (void)SetSocketBuffer(*prevConn_, false, n);
  return currentConn_ ? SetSocketBuffer(*currentConn_, false, n) : Ok();
}

}  // namespace engine::transport::hysteria::conns::udp
