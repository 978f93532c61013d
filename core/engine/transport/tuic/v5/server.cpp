/*
 * Handles the server side of one client connection, where commands arrive as whole unidirectional
 * streams, as datagrams or at the head of bidirectional streams. An Authenticate command settles
 * auth_, and both TCP streams and UDP packets wait on that gate before they reach the handlers in
 * option_. UDP state lives in udpInputMap_, one entry per association id, created by the first
 * packet let through and dropped by Dissociate. Both packet routes meet in parsePacket, which
 * reassembles fragments and remembers the arrival mode for the replies.
 */
#include "core/engine/transport/tuic/v5/server.h"

#include <openssl/crypto.h>

#include "core/engine/common/utils/uuid.h"

namespace engine::transport::tuic::v5 {

// The longest Connect: its head, a 255-byte name with its length byte, the type and the port.
inline constexpr size_t kMaxConnect = 2 + 1 + 256 + 2;

using serverUDPPacket = types::ServerUDPPacket<Packet>;

void serverHandler::HandleTimeout() {
  auth_.Decide(quicConn_, false, types::kAuthenticationTimeout, types::kAuthenticationTimeoutReason, true);
}

void serverHandler::Release() { auth_.Decide(quicConn_, false, 0, {}, false); }

awaitable<Result<void>> serverHandler::HandleUniStream(std::vector<uint8_t> stream) {
  // Holding a reference to itself keeps the handler alive while the coroutine is suspended.
  auto self = shared_from_this();
  Reader r(stream);
  auto head = ReadCommandHead(r);
  if (!head) co_return head.error();
  switch (head->TYPE) {
    case AuthenticateType: {
      auto a = ReadAuthenticateWithHead(*head, r);
      if (!a) co_return a.error();
      bool ok = false;
      auto it = option_->Users.find(a->UUID);
      if (it != option_->Users.end()) {
        auto token = GenToken(quicConn_->TLSState(), a->UUID, it->second);
        if (!token) co_return token.error();  // undecided: the time-out decides
        // CRYPTO_memcmp takes the same time wherever the bytes differ. An unknown UUID leaves ok
        // false and ends in the same refusal as a wrong token.
        ok = CRYPTO_memcmp(token->data(), a->TOKEN.data(), token->size()) == 0;
      }
      // The user name is stored before Decide, so a stream or packet that gets past the gate finds
      // it filled in. Once the gate is decided, a later Authenticate cannot change it.
      if (ok && !auth_.Decided()) {
        common::utils::UUID u;
        u.bytes = a->UUID;
        authUUID_ = u.String();
      }
      auth_.Decide(quicConn_, ok, types::kAuthenticationFailed, types::kAuthenticationFailedReason, true);
      co_return Ok();
    }
    case PacketType: {
      auto p = ReadPacketWithHead(*head, r);
      if (!p) co_return p.error();
      // Moving a vector keeps its heap buffer, so anything in p that points into stream stays
      // valid.
      p->storage = std::move(stream);
      co_return co_await parsePacket(std::move(*p), types::UdpRelayMode::Quic);
    }
    case DissociateType: {
      auto d = ReadDissociateWithHead(*head, r);
      if (!d) co_return d.error();
      // Connections already handed out share this flag, so it is set before the entry goes. A
      // later packet with the same id starts with a fresh flag and defragmenter.
      if (auto it = udpInputMap_.find(d->ASSOC_ID); it != udpInputMap_.end()) {
        *it->second->writeClosed = true;
        udpInputMap_.erase(it);
      }
      co_return Ok();
    }
    default: co_return Ok();
  }
}

awaitable<Result<void>> serverHandler::HandleMessage(std::vector<uint8_t> datagram) {
  auto self = shared_from_this();
  Reader r(datagram);
  auto head = ReadCommandHead(r);
  if (!head) co_return head.error();
  if (head->TYPE != PacketType) co_return Ok();
  auto p = ReadPacketWithHead(*head, r);
  if (!p) co_return p.error();
  p->storage = std::move(datagram);
  co_return co_await parsePacket(std::move(*p), types::UdpRelayMode::Native);
}

awaitable<Result<void>> serverHandler::HandleStream(std::shared_ptr<common::net::BufferedConn> conn) {
  auto self = shared_from_this();
  Connect connect;
  auto n = co_await types::PeekCommand(
      *conn,
      [&connect](Reader& r) -> Result<void> {
        auto c = ReadConnect(r);
        if (!c) return c.error();
        connect = std::move(*c);
        return Ok();
      },
      kMaxConnect);
  if (!n) {
    (void)conn->Close();
    co_return n.error();
  }
  if (!co_await auth_.Wait()) co_return conn->Close();
  auto r = option_->HandleTcpFn(conn, connect.ADDR.SocksAddr(), {listener::inbound::WithInUser(authUUID_)});
  if (!r) (void)conn->Close();
  co_return r;
}

awaitable<Result<void>> serverHandler::parsePacket(Packet p, types::UdpRelayMode mode) {
  if (!co_await auth_.Wait()) co_return Ok();
  // The slot is looked up after the wait, so no map reference is held across a suspension.
  auto& slot = udpInputMap_[p.ASSOC_ID];
  if (!slot) {
    slot = std::make_shared<serverUDPInput>();
    slot->defrag = deFragger(option_->Clock);
  }
  auto input = slot;
  if (*input->writeClosed) co_return Ok();
  // The id is copied out because p is moved into the defragmenter on the next line.
  const uint16_t id = p.ASSOC_ID;
  auto whole = input->defrag.Feed(std::move(p));
  // No result means that there is no whole packet to hand over yet, which is not an error.
  if (!whole) co_return Ok();
  quicStreamPacketConn::Options o;
  o.quicConn = quicConn_;
  o.mode = mode;
  o.maxUdpRelayPacketSize = option_->MaxUdpRelayPacketSize;
  o.writeClosed = input->writeClosed;
  auto pc = std::make_shared<quicStreamPacketConn>(id, std::move(o));
  // The target is taken from the packet before it is moved into the UDP wrapper below.
  auto target = whole->ADDR.SocksAddr();
  auto rAddr = types::ServerSourceAddr(uuid_, id, quicConn_->RemoteAddr());
  auto packet = std::make_shared<serverUDPPacket>(std::move(pc), std::move(*whole), std::move(rAddr),
                                                  quicConn_->LocalAddr());
  co_return option_->HandleUdpFn(std::move(target), std::move(packet), {listener::inbound::WithInUser(authUUID_)});
}

}  // namespace engine::transport::tuic::v5
