#include "core/engine/transport/mkcp/mkcp.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::transport::mkcp {

namespace {

constexpr size_t kReadBufferSize = 65536;
constexpr size_t kQueuedDatagrams = 1024;
// Datagrams taken from a kernel socket by one recvmmsg, each into a slot of kBatchSlot bytes
// (a datagram of a peer's usual MTU fits) until a datagram comes cut, and of kReadBufferSize
// bytes from then on.
constexpr size_t kReadBatch = 16;
constexpr size_t kBatchSlot = 4096;
// A flush may send 20 windows' worth of segments at once: a kernel buffer of the default size
// drops most of such a burst before the reader's next turn, and each drop is a retransmission.
constexpr int kSocketBuffer = 8 << 20;

std::atomic<uint32_t>& ConversationCounter() {
  static std::atomic<uint32_t> c{uint32_t(std::minstd_rand{std::random_device{}()}() & 0xFFFF)};
  return c;
}

// A dialled connection's carrier: its writes, and closing it ends the reader.
class ConnCarrier final : public Carrier {
 public:
  explicit ConnCarrier(engine::ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  void Close() override { (void)c_->Close(); }

 private:
  engine::ConnPtr c_;
};

// A server connection's carrier: writes go to its peer through the shared packet connection;
// closing it removes the connection from the listener and leaves the packet connection open.
class PacketConnWriter final : public Carrier {
 public:
  PacketConnWriter(PacketConnPtr pc, NetAddr addr, std::function<void()> remove)
      : pc_(std::move(pc)), addr_(std::move(addr)), remove_(std::move(remove)) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return pc_->WriteTo(b, addr_); }
  void Close() override {
    if (auto r = std::exchange(remove_, nullptr)) r();
  }

 private:
  PacketConnPtr pc_;
  NetAddr addr_;
  std::function<void()> remove_;
};

// The two stages of a dialled connection's input: the carrier's datagrams into a queue that
// drops what finds it full, and the parse of each into the connection.
struct DialInput {
  Channel<std::vector<uint8_t>> queue{kQueuedDatagrams};
  std::vector<std::vector<uint8_t>> spare;
};

std::vector<uint8_t> SpareDatagram(DialInput& in) {
  if (in.spare.empty()) return {};
  auto d = std::move(in.spare.back());
  in.spare.pop_back();
  return d;
}

// Over the system's own socket every datagram already waiting comes in with one recvmmsg, so
// that the connection takes a whole burst before its requested flush answers it (one
// acknowledgement for the burst, not one for about every datagram). A datagram larger than
// its slot is lost like one dropped on the way (mKCP sends it again), and the slots grow.
awaitable<void> DialReadSocket(engine::ConnPtr c, UDPConn* sock, std::shared_ptr<DialInput> in) {
  size_t slot = kBatchSlot;
  std::vector<uint8_t> slots(kReadBatch * slot);
  mmsghdr msgs[kReadBatch];
  iovec iov[kReadBatch];
  for (;;) {
    for (size_t i = 0; i < kReadBatch; i++) {
      iov[i] = {slots.data() + i * slot, slot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(sock->NativeHandle(), msgs, unsigned(kReadBatch), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      if (!co_await sock->WaitReadable()) break;
      continue;
    }
    bool cut = false;
    for (int i = 0; i < n; i++) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        cut = true;
        continue;
      }
      std::vector<uint8_t> d = SpareDatagram(*in);
      const uint8_t* at = slots.data() + size_t(i) * slot;
      d.assign(at, at + msgs[i].msg_len);
      (void)in->queue.TrySend(std::move(d));
    }
    if (cut && slot < kReadBufferSize) {
      slot = kReadBufferSize;
      slots.assign(kReadBatch * slot, 0);
    }
  }
  in->queue.Close();
}

awaitable<void> DialRead(engine::ConnPtr c, std::shared_ptr<DialInput> in) {
  std::vector<uint8_t> buf(kReadBufferSize);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    std::vector<uint8_t> d = SpareDatagram(*in);
    d.assign(buf.begin(), buf.begin() + long(*n));
    if (!in->queue.TrySend(std::move(d))) continue;
  }
  in->queue.Close();
}

awaitable<void> DialParse(std::weak_ptr<Conn> weak, PacketReader reader, std::shared_ptr<DialInput> in) {
  std::vector<Segment> segs;
  for (;;) {
    auto d = co_await in->queue.Receive();
    if (!d) break;
    reader.Read(*d, segs);
    if (auto c = weak.lock()) {
      c->Input(segs);
    } else {
      break;
    }
    if (in->spare.size() < 64) in->spare.push_back(std::move(*d));
  }
}

}  // namespace

uint16_t NextConversation() { return uint16_t(ConversationCounter().fetch_add(1) + 1); }

Result<ConnPtr> Dial(Context, engine::ConnPtr c, const Config& cfg) {
  if (auto ok = cfg.Check(); !ok) return ok.error();
  auto security = NewSecurity(cfg);
  if (!security) return security.error();
  const uint16_t conv = NextConversation();
  UDPConn* sock = common::net::SocketUnder(c.get());
  common::net::GrowSocketBuffers(sock, kSocketBuffer);
  auto carrier = std::make_shared<ConnCarrier>(c);
  PacketWriter writer(*security, NewPacketHeader(cfg.Header), carrier);
  auto conn = Conn::New(c->LocalAddr(), c->RemoteAddr(), conv, carrier, std::move(writer), cfg);
  auto in = std::make_shared<DialInput>();
  if (sock) {
    Spawn(DialReadSocket(c, sock, in));
  } else {
    Spawn(DialRead(c, in));
  }
  Spawn(DialParse(conn, PacketReader(*security, NewPacketHeader(cfg.Header)->Size()), in));
  return conn;
}

Listener::Listener(PacketConnPtr pc, Config cfg, SecurityPtr security)
    : pc_(std::move(pc)),
      cfg_(std::move(cfg)),
      security_(std::move(security)),
      reader_(security_, NewPacketHeader(cfg_.Header)->Size()) {
  auto [ctx, cancel] = WithCancel(Context());
  closedCtx_ = ctx;
  fireClosed_ = cancel;
}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listener::Listen(Context ctx, PacketConnPtr pc, const Config& cfg) {
  if (auto ok = cfg.Check(); !ok) return ok.error();
  auto security = NewSecurity(cfg);
  if (!security) return security.error();
  common::net::GrowSocketBuffers(common::net::SocketUnder(pc.get()), kSocketBuffer);
  std::shared_ptr<Listener> l(new Listener(std::move(pc), cfg, *security));
  Spawn(ReadLoop(l));
  Spawn(PacketLoop(l));
  std::weak_ptr<Listener> weak = l;
  l->watch_ = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto l = weak.lock()) l->Close();
    });
  });
  return l;
}

awaitable<void> Listener::ReadLoop(std::shared_ptr<Listener> self) {
  std::vector<uint8_t> buf(kReadBufferSize);
  while (!self->closed_) {
    auto d = co_await self->pc_->ReadFrom(buf);
    if (!d) {
      self->Close();
      break;
    }
    if (self->closed_) break;
    Packet p;
    if (!self->spare_.empty()) {
      p.payload = std::move(self->spare_.back());
      self->spare_.pop_back();
    }
    p.payload.assign(buf.begin(), buf.begin() + long(d->n));
    p.addr = d->addr;
    (void)self->packets_.TrySend(std::move(p));
  }
}

awaitable<void> Listener::PacketLoop(std::shared_ptr<Listener> self) {
  for (;;) {
    auto p = co_await self->packets_.Receive(self->closedCtx_);
    if (!p || self->closed_) break;
    co_await self->OnReceive(*p);
    if (self->spare_.size() < 64) self->spare_.push_back(std::move(p->payload));
  }
}

awaitable<void> Listener::OnReceive(Packet& p) {
  reader_.Read(p.payload, segs_);
  if (segs_.empty() || closed_) co_return;
  SessionID id{p.addr.String(), segs_.front().conv};
  auto it = sessions_.find(id);
  ConnPtr conn;
  if (it != sessions_.end()) {
    conn = it->second;
  } else {
    if (segs_.front().cmd == kCmdTerminate) co_return;
    std::weak_ptr<Listener> weak = weak_from_this();
    auto remove = [weak, id] {
      if (auto l = weak.lock()) l->Remove(id, nullptr);
    };
    auto carrier = std::make_shared<PacketConnWriter>(pc_, p.addr, std::move(remove));
    PacketWriter writer(security_, NewPacketHeader(cfg_.Header), carrier);
    conn = Conn::New(pc_->LocalAddr(), p.addr, id.second, carrier, std::move(writer), cfg_);
    sessions_.emplace(id, conn);
    // Reception stalls while the accept queue is full.
    auto sent = co_await accept_.Send(conn, closedCtx_);
    if (!sent || closed_) {
      conn->Terminate();
      co_return;
    }
  }
  conn->Input(segs_);
}

void Listener::Remove(const SessionID& id, const Conn*) { sessions_.erase(id); }

awaitable<Result<ConnPtr>> Listener::Accept() {
  auto self = shared_from_this();
  if (closed_) co_return ErrNetClosing;
  auto c = co_await accept_.Receive(closedCtx_);
  if (!c || closed_) co_return ErrNetClosing;
  co_return *c;
}

void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  fireClosed_();
  (void)pc_->Close();
  auto all = std::move(sessions_);
  sessions_.clear();
  for (auto& [id, c] : all) c->Terminate();
  while (auto c = accept_.TryReceive()) (void)c;
  accept_.Close();
  packets_.Close();
}

}  // namespace engine::transport::mkcp
