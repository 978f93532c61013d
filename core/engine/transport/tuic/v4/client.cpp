/*
 * Runs the client end of a session in which one QUIC connection carries many proxied TCP streams
 * and UDP associations. OnNewConn starts the token sender on a new connection and, when UDP is on,
 * the one receive loop that fits the relay mode. Received bytes come to onPacketBytes, which
 * parses them and hands the packet to the queue its association id has in udpInputMap_.
 * DialContext and ListenPacket first obtain the connection and then build a stream or an
 * association on it.
 */
#include "core/engine/transport/tuic/v4/client.h"

#include "core/engine/common/net/conn.h"
#include "core/engine/common/utils/fastrand.h"
#include "core/engine/log/log.h"

namespace engine::transport::tuic::v4 {

const Error ErrConnectFailed = NewError("connect failed");

// Longest Packet on a stream: 8 bytes of head, ASSOC_ID and LEN, 1 of address type, 256 for a name
// with its length byte, 2 of port and 65535 of data, 65802 in all.
inline constexpr size_t kMaxUniStream = 8 + 1 + 256 + 2 + 65535;

// ---- the packet connection ----

Error quicStreamPacketConn::CheckSize(size_t n) const {
  // The limit counts payload alone: 1252 bytes to an IPv4 target pass and make a datagram of 8 + 7
  // + 1252 = 1267 bytes. A negative limit counts as 0, so that the cast to size_t cannot turn it
  // into a huge one.
  if (options().mode == types::UdpRelayMode::Native && n > size_t(std::max(0, options().maxUdpRelayPacketSize))) {
    return types::DatagramTooLarge(size_t(std::max(0, options().maxUdpRelayPacketSize)));
  }
  // Needed in both modes, because WritePacket narrows the size to 16 bits: 65536 would go out as
  // LEN 0.
  if (n > 65535) return types::DatagramTooLarge(65535);
  return Error();
}

namespace {
// One buffer per thread, which keeps its capacity between sends. Its content lasts only until the
// next use on the thread; SendNative has no suspension point, so no other coroutine can refill it
// between the encoding and the SendDatagram call.
std::vector<uint8_t>& Scratch() {
  thread_local std::vector<uint8_t> b;
  return b;
}
}  // namespace

Result<void> quicStreamPacketConn::SendNative(std::span<const uint8_t> b, const Address& addr) {
  auto& scratch = Scratch();
  // WritePacket appends, so without this the previous packet would go out in front of the new one.
  scratch.clear();
  WritePacket(scratch, connId_, addr, b);
  return options().quicConn->SendDatagram(scratch);
}

// ---- the session ----

std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dialFn) {
  auto impl = std::make_shared<clientImpl>(std::move(option), udp, std::move(dialFn));
  log::Debugln("New TuicV4 Client at %p", static_cast<const void*>(impl.get()));
  return std::make_shared<Client>(std::move(impl));
}

void clientImpl::OnNewConn(const ConnectionPtr& conn) {
  auto self = std::static_pointer_cast<clientImpl>(shared_from_this());
  // Each task gets self, which keeps the session alive while it runs. Authentication is spawned,
  // not awaited, so the receive loop starts without waiting for it.
  Spawn(sendAuthentication(self, conn));
  if (!UDP()) return;
  if (option_->UdpRelayMode == types::UdpRelayMode::Native) {
    Spawn(receiveDatagrams(self, conn));
  } else {
    Spawn(acceptUniStreams(self, conn, kMaxUniStream));
  }
}

void clientImpl::CloseInputs() {
  // The map is emptied before a queue is closed, so code that Close wakes finds no stale entry and
  // cannot disturb the loop. The clear() is there because a moved-from map has an unspecified
  // content.
  auto inputs = std::move(udpInputMap_);
  udpInputMap_.clear();
  for (auto& [id, q] : inputs) q->Close();
}

awaitable<void> clientImpl::sendAuthentication(std::shared_ptr<clientImpl> self, ConnectionPtr conn) {
  Error err;
  if (auto s = co_await conn->OpenUniStreamSync(Context()); !s) {
    err = s.error();
  } else {
    std::vector<uint8_t> b;
    WriteAuthenticate(b, Authenticate{self->option_->Token});
    auto w = co_await (*s)->Write(b);
    // The stream is finished even after a failed write; the write's error then takes precedence
    // over the one from CloseWrite.
    auto c = (*s)->CloseWrite();
    if (!w) err = w.error();
    else if (!c) err = c.error();
  }
  self->deferQuicConn(conn, err);
}

void clientImpl::onPacketBytes(const ConnectionPtr& conn, std::vector<uint8_t> bytes, types::UdpRelayMode mode) {
  Reader r(bytes);
  auto head = ReadCommandHead(r);
  if (!head) {
    deferQuicConn(conn, head.error());
    return;
  }
  if (head->TYPE != PacketType) return;
  auto p = ReadPacketWithHead(*head, r);
  if (!p) {
    deferQuicConn(conn, p.error());
    return;
  }
  // Comes after the parse, so a malformed Packet is reported through deferQuicConn even when its
  // relay mode would have had it dropped.
  if (!UDP() || option_->UdpRelayMode != mode) return;
  auto it = udpInputMap_.find(p->ASSOC_ID);
  if (it == udpInputMap_.end()) return;
  p->storage = std::move(bytes);  // DATA stays a view of the same bytes
  (void)it->second->TrySend(std::move(*p));  // a full queue drops: a reader that does not read holds up nobody
}

namespace {

// Reads the Response to a Connect; a failure closes the connection.
awaitable<Result<void>> CheckResponse(std::shared_ptr<common::net::BufferedConn> c, Duration timeout) {
  // The limit covers the Response alone: the deadline is set back to a default time point before
  // success is returned, so it does not cut off the proxied traffic that follows.
  if (timeout > Duration::zero()) (void)c->SetReadDeadline(SteadyClock::now() + timeout);
  // Exactly the size of a Response (version, type, REP), so target bytes that follow it stay in c
  // for the caller.
  uint8_t b[3];
  if (auto r = co_await ReadFull(*c, b); !r) {
    (void)c->Close();
    co_return r.error();
  }
  Reader rd(b);
  auto resp = ReadResponse(rd);
  if (!resp) {
    (void)c->Close();
    co_return resp.error();
  }
  if (!resp->IsSucceed()) {
    (void)c->Close();
    co_return ErrConnectFailed;
  }
  (void)c->SetReadDeadline(SteadyTime());
  co_return Ok();
}

}  // namespace

awaitable<Result<ConnPtr>> clientImpl::DialContext(Context ctx, constant::Metadata metadata) {
  auto self = shared_from_this();
  auto r = co_await openConnectStream(ctx, metadata, [](std::vector<uint8_t>& out, const Address& a) { WriteConnect(out, a); });
  if (!r) co_return r.error();
  auto bc = common::net::NewBufferedConn(r->second);
  const Duration timeout = option_->RequestTimeout;
  if (option_->FastOpen) {
    // The early connection gets the check as a callback and the dial returns without awaiting the
    // Response. The lambda holds bc and timeout by value because it can run after this coroutine
    // has ended.
    co_return common::net::NewEarlyConn(bc, [bc, timeout]() { return CheckResponse(bc, timeout); });
  }
  if (auto c = co_await CheckResponse(bc, timeout); !c) co_return c.error();
  co_return ConnPtr(bc);
}

awaitable<Result<PacketConnPtr>> clientImpl::ListenPacket(Context ctx, constant::Metadata metadata) {
  (void)metadata;
  auto self = shared_from_this();
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  // Asked for only once a connection is there, so a failed connection attempt returns with nothing
  // acquired.
  if (auto a = Acquire(); !a) co_return a.error();
  uint32_t id = 0;
  // Draws again while the id is in use. No co_await stands between this check and newAssociation,
  // so no other coroutine on the thread can take the id in between.
  do {
    id = uint32_t(common::utils::FastRandUint64());
  } while (udpInputMap_.contains(id));
  co_return newAssociation<quicStreamPacketConn>(*conn, udpInputMap_, id, option_->UdpRelayMode,
                                                 option_->MaxUdpRelayPacketSize);
}

}  // namespace engine::transport::tuic::v4
