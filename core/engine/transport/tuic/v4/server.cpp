/*
 * Serves the commands one client sends over its QUIC connection and hands the traffic to the
 * option's callbacks. Connect streams and Packets may arrive before the token, so HandleStream and
 * parsePacket parse first and then wait on auth_, which an Authenticate command, the timeout or
 * Release decides. Each UDP association has a shared flag in udpInputMap_; a Dissociate sets it,
 * which reaches the reply connections already given out.
 */
#include "core/engine/transport/tuic/v4/server.h"

#include <openssl/crypto.h>

namespace engine::transport::tuic::v4 {

// Longest Connect: 2 bytes of head, 1 of address type, 256 for a name with its length byte and 2
// of port, 261 in all. It bounds what HandleStream peeks for.
inline constexpr size_t kMaxConnect = 2 + 1 + 256 + 2;

using serverUDPPacket = types::ServerUDPPacket<Packet>;

namespace {

// The stream as the engine gets it: its writes wait until the Response has gone out, so that
// a relay the callback started cannot put the target's bytes in front of it.
class responseGate final : public common::buf::WrapperConn<> {
 public:
  using WrapperConn::WrapperConn;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_await Opened();
    co_return co_await c_->Write(b);
  }
  awaitable<Result<void>> WriteBuffer(common::buf::Buffer b) override {
    co_await Opened();
    co_return co_await c_->WriteBuffer(std::move(b));
  }
  // Until the gate opens, a caller that wrote to the inner connection directly would get past the
  // wait; afterwards the wrapper adds nothing and may be bypassed.
  bool WriterReplaceable() const override { return open_; }
  bool WriterPossiblyReplaceable() const override { return !open_; }
  void Open() {
    // Set before the wake-up, because woken writers test the flag again in Opened.
    open_ = true;
    waiters_.NotifyAll();
  }

 private:
  awaitable<void> Opened() {
    while (!open_) {
      auto w = co_await waiters_.Wait();
      if (!w) break;
    }
  }
  bool open_ = false;
  WaitQueue waiters_;
};

}  // namespace

void serverHandler::HandleTimeout() {
  auth_.Decide(quicConn_, false, types::kAuthenticationTimeout, types::kAuthenticationTimeoutReason, true);
}

// Settles the gate as refused, with no error code or reason, so that handlers still waiting on it
// can finish.
void serverHandler::Release() { auth_.Decide(quicConn_, false, 0, {}, false); }

awaitable<Result<void>> serverHandler::HandleUniStream(std::vector<uint8_t> stream) {
  auto self = shared_from_this();
  Reader r(stream);
  auto head = ReadCommandHead(r);
  if (!head) co_return head.error();
  switch (head->TYPE) {
    case AuthenticateType: {
      auto a = ReadAuthenticateWithHead(*head, r);
      if (!a) co_return a.error();
      bool ok = false;
      // Compares with every token, in constant time and without an early exit, so the time taken
      // does not tell which one matched. With no tokens configured ok stays false.
      for (const auto& t : option_->Tokens) ok |= CRYPTO_memcmp(t.data(), a->TKN.data(), t.size()) == 0;
      auth_.Decide(quicConn_, ok, types::kAuthenticationFailed, types::kAuthenticationFailedReason, true);
      co_return Ok();
    }
    case PacketType: {
      auto p = ReadPacketWithHead(*head, r);
      if (!p) co_return p.error();
      // Moving a vector hands over its heap buffer, so DATA stays valid. The bytes must travel
      // with the packet because parsePacket can suspend while it waits for authentication.
      p->storage = std::move(stream);
      co_return co_await parsePacket(std::move(*p), types::UdpRelayMode::Quic);
    }
    case DissociateType: {
      auto d = ReadDissociateWithHead(*head, r);
      if (!d) co_return d.error();
      // The flag is set before the entry goes: reply connections hold the same pointer and see it.
      // A later Packet with this id finds no entry and starts a new association.
      if (auto it = udpInputMap_.find(d->ASSOC_ID); it != udpInputMap_.end()) {
        *it->second = true;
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
  auto p = ReadPacket(r);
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
  // The order matters: the callback gets the gate, the Response goes out on conn itself (a write
  // through the gate would wait for its own opening), and then the gate opens.
  auto gate = std::make_shared<responseGate>(conn);
  auto handled = option_->HandleTcpFn(gate, connect.ADDR.SocksAddr(), {});
  std::vector<uint8_t> resp;
  WriteResponse(resp, handled ? kResponseSucceeded : kResponseFailed);
  auto w = co_await conn->Write(resp);
  // Opened even if the Response could not be written, or a relay already waiting to write would
  // hang.
  gate->Open();
  if (!w) {
    (void)conn->Close();
    co_return w.error();
  }
  if (!handled) (void)conn->Close();
  co_return Ok();
}

awaitable<Result<void>> serverHandler::parsePacket(Packet p, types::UdpRelayMode mode) {
  if (!co_await auth_.Wait()) co_return Ok();
  auto& flag = udpInputMap_[p.ASSOC_ID];
  // operator[] makes a null entry for an id seen for the first time; it becomes a new association,
  // open for writing.
  if (!flag) flag = std::make_shared<bool>(false);
  auto writeClosed = flag;
  if (*writeClosed) co_return Ok();
  // id and target are taken from p before p is moved into the packet below.
  const uint32_t id = p.ASSOC_ID;
  quicStreamPacketConn::Options o;
  o.quicConn = quicConn_;
  // Replies use the mode in which this packet came: Native for a datagram, Quic for a
  // unidirectional stream.
  o.mode = mode;
  o.maxUdpRelayPacketSize = option_->MaxUdpRelayPacketSize;
  o.writeClosed = writeClosed;
  auto pc = std::make_shared<quicStreamPacketConn>(id, std::move(o));
  auto target = p.ADDR.SocksAddr();
  // Associations of one client share its remote address, so the id and the handler's uuid go into
  // the source address as well.
  auto rAddr = types::ServerSourceAddr(uuid_, id, quicConn_->RemoteAddr());
  auto packet =
      std::make_shared<serverUDPPacket>(std::move(pc), std::move(p), std::move(rAddr), quicConn_->LocalAddr());
  co_return option_->HandleUdpFn(std::move(target), std::move(packet), {});
}

}  // namespace engine::transport::tuic::v4
