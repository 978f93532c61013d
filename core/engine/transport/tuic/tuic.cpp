/*
 * Shares client sessions among outgoing connections, and serves two protocol versions on one QUIC
 * listener. On the client side a call picks the least loaded session from the TCP or UDP list,
 * dials through it, and tries once more on a new session if the first has too many streams. On the
 * server side each accepted connection gets one handler per configured version, and three loops
 * pass its unidirectional streams, bidirectional streams and datagrams to the handler that the
 * first byte names. The handlers are shared by those loops and by the task that enforces the
 * authentication deadline and releases them when the connection ends.
 */
#include "core/engine/transport/tuic/tuic.h"

#include "core/engine/common/net/conn.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/tuic/common/congestion.h"

namespace engine::transport::tuic {

using namespace std::chrono_literals;

// ---- PoolClient ----

PoolClient::PoolClient(std::shared_ptr<const v4::ClientOption> v4, std::shared_ptr<const v5::ClientOption> v5,
                       DialFunc dialFn)
    : newClientOptionV4_(std::move(v4)), newClientOptionV5_(std::move(v5)), dialFn_(std::move(dialFn)) {}

// A maker set on the pool comes before the options, and version 4 options before version 5. The
// new session goes to the front, and getClient relies on that order to prefer the newest among
// equals.
ClientPtr PoolClient::newClient(bool udp) {
  ClientPtr c;
  if (make_) {
    c = make_(udp);
  } else if (newClientOptionV4_) {
    c = v4::NewClient(newClientOptionV4_, udp, dialFn_);
  } else {
    c = v5::NewClient(newClientOptionV5_, udp, dialFn_);
  }
  // Stamped at creation, so the idle time counts from now.
  c->SetLastVisited(clock_());
  (udp ? udpClients_ : tcpClients_).push_front(c);
  return c;
}

// Works in two passes: the first drops null entries and finds the session with the fewest streams,
// the second retires idle ones. The choice has to be known before anything is closed, or the
// session about to be handed out could be retired.
ClientPtr PoolClient::getClient(bool udp) {
  auto& list = udp ? udpClients_ : tcpClients_;
  ClientPtr chosen;
  for (auto it = list.begin(); it != list.end();) {
    if (!*it) {
      it = list.erase(it);
      continue;
    }
    // Strictly less, so on equal counts the entry nearer the front, the newer one, stays chosen.
    if (!chosen || (*it)->OpenStreams() < chosen->OpenStreams()) chosen = *it;
    ++it;
  }
  const auto now = clock_();
  for (auto it = list.begin(); it != list.end();) {
    // With no open streams, a session last handed out 31 minutes ago is closed and removed; at
    // exactly 30 minutes it stays.
    if (*it != chosen && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > 30min) {
      (*it)->Close();
      it = list.erase(it);
      continue;
    }
    ++it;
  }
  if (!chosen) return newClient(udp);
  chosen->SetLastVisited(now);
  return chosen;
}

// self keeps the pool alive while the dial is suspended, and c keeps the session alive even if
// another call removes it from the list meanwhile.
awaitable<Result<ConnPtr>> PoolClient::DialContext(Context ctx, constant::Metadata metadata) {
  auto self = shared_from_this();
  auto c = getClient(false);
  auto conn = co_await c->DialContext(ctx, metadata);
  if (!conn && Is(conn.error(), types::ErrTooManyOpenStreams)) {
    // Goes straight to newClient, since getClient could return the same full session. There is no
    // loop: a second failure of any kind goes to the caller.
    c = newClient(false);
    conn = co_await c->DialContext(ctx, metadata);
  }
  if (!conn) co_return conn.error();
  co_return ::engine::common::net::NewRefConn(::engine::common::buf::ToExtended(*conn), self);
}

// The same steps as DialContext, on the UDP list.
awaitable<Result<PacketConnPtr>> PoolClient::ListenPacket(Context ctx, constant::Metadata metadata) {
  auto self = shared_from_this();
  auto c = getClient(true);
  auto pc = co_await c->ListenPacket(ctx, metadata);
  if (!pc && Is(pc.error(), types::ErrTooManyOpenStreams)) {
    c = newClient(true);
    pc = co_await c->ListenPacket(ctx, metadata);
  }
  if (!pc) co_return pc.error();
  co_return PacketConnPtr(::engine::common::net::packet::NewRefPacketConn(*pc, self));
}

// ---- Server ----

Result<ServerPtr> NewServer(ServerOption option, PacketConnPtr pc) {
  // A replayed 0-RTT flight would run its requests twice: the listener takes each ticket's
  // early data only once.
  option.QuicConfig.conn.early_data = true;
  // Zero counts as unset and becomes 1400; any other size is kept.
  if (option.QuicConfig.conn.max_datagram_frame_size == 0) option.QuicConfig.conn.max_datagram_frame_size = 1400;
  auto l = component::quic::ListenEarly(std::move(pc), option.TlsConfig, option.QuicConfig);
  if (!l) return l.error();
  return std::make_shared<Server>(std::move(option), *l);
}

Server::Server(ServerOption option, component::quic::ListenerPtr listener)
    : option_(std::move(option)), listener_(std::move(listener)) {
  // A version without credentials gets no options, so handle creates no handler for it and its
  // commands find none.
  if (!option_.Tokens.empty()) {
    auto o = std::make_shared<v4::ServerOption>();
    o->HandleTcpFn = option_.HandleTcpFn;
    o->HandleUdpFn = option_.HandleUdpFn;
    o->Tokens = option_.Tokens;
    o->MaxUdpRelayPacketSize = option_.MaxUdpRelayPacketSize;
    optionV4_ = std::move(o);
  }
  if (!option_.Users.empty()) {
    auto o = std::make_shared<v5::ServerOption>();
    o->HandleTcpFn = option_.HandleTcpFn;
    o->HandleUdpFn = option_.HandleUdpFn;
    o->Users = option_.Users;
    // Only version 5 has its packet size capped here; version 4 takes the configured value as it
    // is.
    o->MaxUdpRelayPacketSize = std::min(option_.MaxUdpRelayPacketSize, v5::MaxFragmentPayloadV5);
    optionV5_ = std::move(o);
  }
}

Result<void> Server::Close() {
  (void)listener_->Close();
  return Ok();
}

// Runs until Accept fails and returns that error. Each connection is handled in its own task, so
// one that is slow to authenticate does not hold up the next.
awaitable<Result<void>> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await listener_->Accept(Context());
    if (!c) co_return c.error();
    common::SetCongestionController(**c, option_.CongestionController, option_.CWND, option_.BBRProfile);
    Spawn(handle(self, *c));
  }
}

namespace {

// The whole of a unidirectional stream: the longest command is a version 5 Packet with a
// 255-byte name and 65535 bytes of data.
inline constexpr size_t kMaxUniStream = 10 + 1 + 256 + 2 + 65535;

// For returns a reference, to a static null pointer when the version is unknown. A known version
// can be null too, if it is not configured, so callers test the result.
struct Handlers {
  types::ServerHandlerPtr v4, v5;
  const types::ServerHandlerPtr& For(uint8_t version) const {
    static const types::ServerHandlerPtr none;
    return version == v4::VER ? v4 : version == v5::VER ? v5 : none;
  }
};

awaitable<void> handleUniStream(component::quic::ConnectionPtr conn, std::shared_ptr<Handlers> h) {
  for (;;) {
    auto s = co_await conn->AcceptUniStream(Context());
    if (!s) co_return;
    // The stream and handlers are parameters, not captures: parameters live in the coroutine's
    // frame, while the lambda object is gone once this statement ends.
    Spawn([](component::quic::StreamPtr s, std::shared_ptr<Handlers> h) -> awaitable<void> {
      auto bytes = co_await types::ReadUniStream(*s, kMaxUniStream);
      s->CancelRead(0);
      // An empty stream has no version byte to look at.
      if (!bytes || bytes->empty()) co_return;
      if (const auto& handler = h->For((*bytes)[0])) (void)co_await handler->HandleUniStream(std::move(*bytes));
    }(*s, h));
  }
}

awaitable<void> handleStream(component::quic::ConnectionPtr conn, std::shared_ptr<Handlers> h) {
  for (;;) {
    auto s = co_await conn->AcceptStream(Context());
    if (!s) co_return;
    Spawn([](component::quic::ConnectionPtr conn, component::quic::StreamPtr s,
             std::shared_ptr<Handlers> h) -> awaitable<void> {
      auto sc = std::make_shared<types::quicStreamConn>(s, conn->LocalAddr(), conn->RemoteAddr(), nullptr);
      auto bc = ::engine::common::net::NewBufferedConn(sc);
      // Peek leaves the version byte in the buffer, so the handler reads the command from its
      // start.
      auto first = co_await bc->Peek(1);
      const types::ServerHandlerPtr* handler = first ? &h->For((*first)[0]) : nullptr;
      if (!handler || !*handler) {
        (void)bc->Close();
        co_return;
      }
      (void)co_await (*handler)->HandleStream(bc);
    }(conn, *s, h));
  }
}

awaitable<void> handleMessage(component::quic::ConnectionPtr conn, std::shared_ptr<Handlers> h) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram(Context());
    if (!d) co_return;
    if (d->empty()) continue;
    auto handler = h->For((*d)[0]);
    if (!handler) continue;
    if (handler->Decided()) {
      // Nothing waits once authentication is decided: the datagram is handled in this task.
      (void)co_await handler->HandleMessage(std::move(*d));
    } else {
      // Before the decision HandleMessage may wait, so it gets a task of its own and the loop goes
      // on receiving.
      Spawn([](types::ServerHandlerPtr handler, std::vector<uint8_t> d) -> awaitable<void> {
        (void)co_await handler->HandleMessage(std::move(d));
      }(handler, std::move(*d)));
    }
  }
}

}  // namespace

awaitable<void> Server::handle(std::shared_ptr<Server> self, component::quic::ConnectionPtr conn) {
  const std::string uuid = ::engine::common::utils::NewUUIDV4().String();
  auto h = std::make_shared<Handlers>();
  std::shared_ptr<v4::serverHandler> h4;
  std::shared_ptr<v5::serverHandler> h5;
  if (self->optionV4_) h4 = std::make_shared<v4::serverHandler>(self->optionV4_, conn, uuid);
  if (self->optionV5_) h5 = std::make_shared<v5::serverHandler>(self->optionV5_, conn, uuid);
  // Commands of the version the client did not authenticate with would wait for ever.
  if (h4 && h5) {
    // Weak pointers, because each handler's callback refers to the other and strong ones would
    // keep both alive in a cycle.
    std::weak_ptr<v5::serverHandler> w5 = h5;
    std::weak_ptr<v4::serverHandler> w4 = h4;
    h4->OnAuthenticated([w5] {
      if (auto o = w5.lock()) o->Release();
    });
    h5->OnAuthenticated([w4] {
      if (auto o = w4.lock()) o->Release();
    });
  }
  // Must be filled in before the three loops start, as they look handlers up here without waiting.
  h->v4 = h4;
  h->v5 = h5;
  Spawn(handleUniStream(conn, h));
  Spawn(handleStream(conn, h));
  Spawn(handleMessage(conn, h));

  // The listener hands out connections whose handshake is complete: the time allowed for the
  // Authenticate starts now. The wait ends early when the connection does.
  auto [ctx, cancel] = WithCancel(Context());
  // Only the end of the connection cuts the wait below short. A successful authentication does
  // not, which delays nothing: the loops are already serving.
  Spawn([](component::quic::ConnectionPtr conn, CancelFunc cancel) -> awaitable<void> {
    co_await conn->Done();
    cancel();
  }(conn, cancel));
  (void)co_await Sleep(ctx, self->option_.AuthenticationTimeout);
  cancel();
  bool authed = (h->v4 && h->v4->AuthOk()) || (h->v5 && h->v5->AuthOk());
  // A connection that has already closed needs no timeout handling.
  if (!authed && !conn->CloseReason()) {
    if (h->v4) h->v4->HandleTimeout();
    if (h->v5) h->v5->HandleTimeout();
  }
  co_await conn->Done();
  // Frees commands still waiting for authentication. A handler may already have been released when
  // the other version authenticated, so Release has to bear a second call.
  if (h->v4) h->v4->Release();
  if (h->v5) h->v5->Release();
}

}  // namespace engine::transport::tuic
