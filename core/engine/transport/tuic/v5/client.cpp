/*
 * Runs the client end of a version 5 session over one QUIC connection. It differs from version 4
 * in its token, which is derived from the connection's TLS state and so has to wait for the
 * handshake, and in its dial, which awaits no answer to a Connect. Received Packets go from the
 * receive loops through onPacketBytes to the queue of their association in udpInputMap_.
 */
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
  // Streams are accepted only in Quic mode, while the datagram loop below runs in either mode and
  // even with UDP off. onPacketBytes therefore has to drop what does not fit.
  if (UDP() && option_->UdpRelayMode == types::UdpRelayMode::Quic) Spawn(acceptUniStreams(self, conn, kMaxUniStream));
  Spawn(receiveDatagrams(self, conn));
}

void clientImpl::CloseInputs() {
  // Detached before closing, so that whatever a Close wakes sees an empty map and the loop's
  // iterators stay valid.
  auto inputs = std::move(udpInputMap_);
  udpInputMap_.clear();
  for (auto& [id, q] : inputs) q->Close();
}

// The steps depend on each other: handshake, stream, token, write. If no token can be derived, the
// open stream is reset so that the server is not left waiting on it. An empty err is passed to
// deferQuicConn on success.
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
    // 2 bytes of head, 16 of Uuid and 32 of token, so the command is built with one allocation.
    b.reserve(50);
    WriteAuthenticate(b, Authenticate{self->option_->Uuid, *token});
    auto w = co_await (*s)->Write(b);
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
  // Other commands, such as a heartbeat, are ignored without an error and leave the connection up.
  if (head->TYPE != PacketType) return;
  auto p = ReadPacketWithHead(*head, r);
  if (!p) {
    deferQuicConn(conn, p.error());
    return;
  }
  // Checked after the parse, so a malformed Packet is reported even if it would have been dropped
  // here. A well-formed one in the wrong mode is dropped silently.
  if (!UDP() || option_->UdpRelayMode != mode) return;
  auto it = udpInputMap_.find(p->ASSOC_ID);
  if (it == udpInputMap_.end()) return;
  p->storage = std::move(bytes);  // DATA stays a view of the same bytes
  (void)it->second->TrySend(std::move(*p));  // a full queue drops: a reader that does not read holds up nobody
}

awaitable<Result<ConnPtr>> clientImpl::DialContext(Context ctx, constant::Metadata metadata) {
  auto self = shared_from_this();
  auto r = co_await openConnectStream(ctx, metadata, [](std::vector<uint8_t>& out, const Address& a) { WriteConnect(out, a); });
  if (!r) co_return r.error();
  // Success means that the stream was opened with its Connect, not that the server reached the
  // target; a failure there can show only in later reads or writes.
  co_return ConnPtr(r->second);
}

awaitable<Result<PacketConnPtr>> clientImpl::ListenPacket(Context ctx, constant::Metadata metadata) {
  (void)metadata;
  auto self = shared_from_this();
  auto conn = co_await getQuicConn(ctx);
  if (!conn) co_return conn.error();
  // Follows getQuicConn, so nothing has been acquired when no connection could be had.
  if (auto a = Acquire(); !a) co_return a.error();
  uint16_t id = 0;
  // An id must be unique among the open associations, or two of them would share a queue. With no
  // co_await before newAssociation, a free id stays free until it is used.
  do {
    id = uint16_t(common::utils::FastRandN(65535));
  } while (udpInputMap_.contains(id));
  co_return newAssociation<quicStreamPacketConn>(*conn, udpInputMap_, id, option_->UdpRelayMode,
                                                 option_->MaxUdpRelayPacketSize);
}

}  // namespace engine::transport::tuic::v5
