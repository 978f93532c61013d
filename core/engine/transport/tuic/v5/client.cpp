#include "core/engine/transport/tuic/v5/client.h"

#include "core/engine/common/utils/fastrand.h"
#include "core/engine/log/log.h"

namespace engine::transport::tuic::v5 {

// Room for the longest Packet on a stream: its header with a 255-byte name and 65535 bytes.
inline constexpr size_t kMaxUniStream = 10 + 1 + 256 + 2 + 65535;

std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dialFn) {
  auto impl = std::make_shared<clientImpl>(std::move(option), udp, std::move(dialFn));
  log::Debugln("New TuicV5 Client at %p", static_cast<const void*>(impl.get()));
  return std::make_shared<Client>(std::move(impl));
}

void clientImpl::OnNewConn(const ConnectionPtr& conn) {
  auto self = std::static_pointer_cast<clientImpl>(shared_from_this());
  Spawn(sendAuthentication(self, conn));
  if (UDP() && option_->UdpRelayMode == types::UdpRelayMode::Quic) Spawn(handleUniStream(self, conn));
  Spawn(handleMessage(self, conn));
}

void clientImpl::CloseInputs() {
  auto inputs = std::move(udpInputMap_);
  udpInputMap_.clear();
  for (auto& [id, q] : inputs) q->Close();
}

awaitable<void> clientImpl::sendAuthentication(std::shared_ptr<clientImpl> self, ConnectionPtr conn) {
  Error err;
  // After an early dial the exporter's secret exists only once the handshake is done.
  if (auto h = co_await conn->HandshakeComplete(Context()); !h) {
    err = h.error();
  } else if (auto s = co_await conn->OpenUniStreamSync(Context()); !s) {
    err = s.error();
  } else if (auto token = GenToken(conn->TLSState(), self->option_->Uuid, self->option_->Password); !token) {
    (*s)->Reset(0);
    err = token.error();
  } else {
    std::vector<uint8_t> b;
    b.reserve(50);
    WriteAuthenticate(b, Authenticate{self->option_->Uuid, *token});
    auto w = co_await (*s)->Write(b);
    auto c = (*s)->CloseWrite();
    if (!w) err = w.error();
    else if (!c) err = c.error();
  }
  self->deferQuicConn(conn, err);
}

void clientImpl::deliver(Packet p, types::UdpRelayMode mode) {
  if (!UDP() || option_->UdpRelayMode != mode) return;
  auto it = udpInputMap_.find(p.ASSOC_ID);
  if (it == udpInputMap_.end()) return;
  (void)it->second->TrySend(std::move(p));  // a full queue drops: a reader that does not read holds up nobody
}

awaitable<void> clientImpl::handleMessage(std::weak_ptr<clientImpl> weak, ConnectionPtr conn) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(Context());
    auto self = weak.lock();
    if (!self) co_return;
    if (!d) {
      self->deferQuicConn(conn, d.error());
      co_return;
    }
    Reader r(*d);
    auto head = ReadCommandHead(r);
    if (!head) {
      self->deferQuicConn(conn, head.error());
      continue;
    }
    if (head->TYPE != PacketType) continue;
    auto p = ReadPacketWithHead(*head, r);
    if (!p) {
      self->deferQuicConn(conn, p.error());
      continue;
    }
    p->storage = std::move(*d);  // DATA stays a view of the same bytes
    self->deliver(std::move(*p), types::UdpRelayMode::Native);
  }
}

awaitable<void> clientImpl::handleUniStream(std::weak_ptr<clientImpl> weak, ConnectionPtr conn) {
  for (;;) {
    auto s = co_await conn->AcceptUniStream(Context());
    if (!s) {
      if (auto self = weak.lock()) self->deferQuicConn(conn, s.error());
      co_return;
    }
    Spawn([](std::weak_ptr<clientImpl> weak, ConnectionPtr conn, StreamPtr s) -> awaitable<void> {
      auto bytes = co_await types::ReadUniStream(*s, kMaxUniStream);
      s->CancelRead(0);
      auto self = weak.lock();
      if (!self) co_return;
      if (!bytes) {
        self->deferQuicConn(conn, bytes.error());
        co_return;
      }
      Reader r(*bytes);
      auto head = ReadCommandHead(r);
      if (!head) {
        self->deferQuicConn(conn, head.error());
        co_return;
      }
      if (head->TYPE != PacketType) co_return;
      auto p = ReadPacketWithHead(*head, r);
      if (!p) {
        self->deferQuicConn(conn, p.error());
        co_return;
      }
      p->storage = std::move(*bytes);
      self->deliver(std::move(*p), types::UdpRelayMode::Quic);
    }(weak, conn, *s));
  }
}

awaitable<Result<ConnPtr>> clientImpl::DialContext(Context ctx, constant::Metadata metadata) {
  auto self = std::static_pointer_cast<clientImpl>(shared_from_this());
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  if (auto a = Acquire(); !a) co_return a.error();
  auto addr = types::NewAddress(metadata);
  if (!addr) {
    Unacquire();
    deferQuicConn(*conn, addr.error());
    co_return addr.error();
  }
  std::vector<uint8_t> req;
  req.reserve(2 + addr->WireSize());
  WriteConnect(req, *addr);
  auto s = (*conn)->OpenStream();
  if (!s) {
    Unacquire();
    deferQuicConn(*conn, s.error());
    co_return s.error();
  }
  auto sc = std::make_shared<types::quicStreamConn>(*s, (*conn)->LocalAddr(), (*conn)->RemoteAddr(),
                                                    DelayedRelease(*conn));
  auto w = co_await sc->Write(req);
  if (!w) {
    (void)sc->Close();
    deferQuicConn(*conn, w.error());
    co_return w.error();
  }
  deferQuicConn(*conn, Error());
  co_return ConnPtr(sc);
}

awaitable<Result<PacketConnPtr>> clientImpl::ListenPacket(Context ctx, constant::Metadata metadata) {
  (void)metadata;
  auto self = std::static_pointer_cast<clientImpl>(shared_from_this());
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  if (auto a = Acquire(); !a) co_return a.error();
  auto q = std::make_shared<quicStreamPacketConn::Queue>(types::kInputQueueSize);
  uint16_t id = 0;
  do {
    id = uint16_t(common::utils::FastRandN(65535));
  } while (udpInputMap_.contains(id));
  udpInputMap_[id] = q;
  std::weak_ptr<clientImpl> weak = self;
  quicStreamPacketConn::Options o;
  o.quicConn = *conn;
  o.input = q;
  o.mode = option_->UdpRelayMode;
  o.maxUdpRelayPacketSize = option_->MaxUdpRelayPacketSize;
  o.deferQuicConnFn = [weak](const ConnectionPtr& c, const Error& e) {
    if (auto s = weak.lock()) s->deferQuicConn(c, e);
  };
  o.closeDeferFn = [weak, id, q, release = DelayedRelease(*conn)]() {
    if (auto s = weak.lock()) {
      auto it = s->udpInputMap_.find(id);
      if (it != s->udpInputMap_.end() && it->second == q) s->udpInputMap_.erase(it);
    }
    release();
  };
  co_return PacketConnPtr(std::make_shared<quicStreamPacketConn>(id, std::move(o)));
}

}  // namespace engine::transport::tuic::v5
