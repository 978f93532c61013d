/*
 * Accepts QUIC connections and treats each of their streams as one request, chosen by its first
 * byte. Serve spawns serveConn for a connection, which spawns serveStream for a stream; that hands
 * a connect stream to HandleTcpFn, starts an associationLoop that feeds packets to HandleUdpFn, or
 * answers an extension request and closes the stream. These coroutines are static and hold the
 * Server by shared_ptr, so the options they read live as long as they do. NewServer has to put the
 * JLS hook into the QUIC settings before the listener is made from them.
 */
#include "core/engine/transport/shadowquic/server.h"

#include <cstdio>

#include "core/engine/transport/shadowquic/client.h"

namespace engine::transport::shadowquic {

namespace {

// One packet of an association as the engine's UDP packet: replies go back through it.
class serverUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  serverUDPPacket(associationPtr a, receivedPacket p, NetAddr rAddr)
      : assoc_(std::move(a)), p_(std::move(p)), rAddr_(std::move(rAddr)) {}
  std::span<const uint8_t> Data() const override { return p_.Data(); }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    co_return co_await assoc_->WriteTo(b, std::move(addr));
  }
  // Frees the payload early; the offset goes back to 0 with it, since it belongs to the old
  // buffer.
  void Drop() override {
    p_.buf = {};
    p_.off = 0;
  }
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return assoc_->LocalAddr(); }

 private:
  associationPtr assoc_;
  receivedPacket p_;
  NetAddr rAddr_;
};

}  // namespace

// The refusal has to be tested first: a client rate of 0 with receiveBPS 500 and ignoreClient
// would otherwise match the BBR line and get a reply. With receiveBPS 0 and ignoreClient, even a
// client at 100 is told to do without Brutal.
ServerBrutalChoice serverBrutalChoice(uint64_t rate, uint64_t sendBPS, uint64_t receiveBPS, bool ignoreClient) {
  if (receiveBPS != 0 && ignoreClient && rate == 0) return ServerBrutalChoice{.refused = true};
  if ((receiveBPS == 0 && ignoreClient) || rate == 0) return ServerBrutalChoice{.bbr = true, .flags = kBrutalFlagNoBrutal};
  // A sendBPS of 0 means no cap: a client at 100 gets 60 when sendBPS is 60, and 100 when it is
  // 200 or 0.
  const uint64_t r = sendBPS != 0 && sendBPS < rate ? sendBPS : rate;
  return ServerBrutalChoice{.rate = r, .flags = 0};
}

listener::inbound::Additions jlsAdditions(const quic::Connection& conn) {
  const std::string& user = conn.HelloUser();
  if (user.empty()) return {};
  return {listener::inbound::WithInUser(user)};
}

Server::Server(ServerOption option, quic::ListenerPtr listener, std::shared_ptr<jlsForwarder> forwarder)
    : option_(std::move(option)), listener_(std::move(listener)), forwarder_(std::move(forwarder)) {}

Result<void> Server::Close() {
  (void)listener_->Close();
  return Ok();
}

awaitable<Result<void>> Server::Serve() {
  // Needs a Server already owned by a shared_ptr; on any other, shared_from_this throws.
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await listener_->Accept(Context());
    if (!c) co_return c.error();
    // Set before the first stream is served; a Brutal negotiation may replace the controller
    // later.
    SetCongestionController(**c, option_.CongestionController, option_.CWND, option_.BBRProfile);
    auto st = connState::newConnState(*c);
    Spawn(serveConn(self, st));
  }
}

awaitable<void> Server::serveConn(std::shared_ptr<Server> self, connStatePtr st) {
  for (;;) {
    auto s = co_await st->quicConn()->AcceptStream(st->ctx());
    if (!s) break;
    // Spawned, not awaited, so a slow request does not hold up the streams behind it.
    Spawn(st->ctx(), serveStream(self, st, *s));
  }
  (void)st->closeWithError(0, "");
}

awaitable<void> Server::serveStream(std::shared_ptr<Server> self, connStatePtr st, quic::StreamPtr s) {
  auto conn = std::make_shared<quicStreamConn>(s, st->quicConn()->LocalAddr(), st->quicConn()->RemoteAddr());
  uint8_t cmd[1];
  if (auto r = co_await ReadFull(*conn, cmd); !r) {
    (void)conn->Close();
    co_return;
  }
  switch (cmd[0]) {
    case kCmdConnect: {
      auto target = co_await socks5::ReadAddr0(*conn);
      if (!target || !self->option_.HandleTcpFn) {
        (void)conn->Close();
        co_return;
      }
      // On success the handler has taken the stream over, so it is closed here only when the
      // handler fails.
      if (auto r = self->option_.HandleTcpFn(conn, std::move(*target), jlsAdditions(*st->quicConn())); !r) {
        (void)conn->Close();
      }
      co_return;
    }
    case kCmdAssociateDatagram:
    case kCmdAssociateStream: {
      // The value is unused, but its bytes must be taken off the stream, because the association
      // reads on from there.
      auto ignored = co_await socks5::ReadAddr0(*conn);
      if (!ignored || !self->option_.HandleUdpFn) {
        (void)conn->Close();
        co_return;
      }
      auto a = association::newAssociation(st, s, cmd[0] == kCmdAssociateStream);
      Spawn(st->ctx(), associationLoop(self, a, jlsAdditions(*st->quicConn())));
      co_return;
    }
    case kCmdExtension: co_await serveExtension(self, st, conn); co_return;
    default: (void)conn->Close(); co_return;
  }
}

awaitable<void> Server::serveExtension(std::shared_ptr<Server> self, connStatePtr st, std::shared_ptr<Conn> c) {
  // Closes the stream on each way out. After a failed read or a refusal nothing was written, so
  // the client sees the stream end without a reply.
  struct Closer {
    std::shared_ptr<Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{c};
  auto op = co_await ReadExtensionOpcode(*c);
  if (!op) co_return;
  if (*op == kOpConnStats) {
    auto sub = co_await readExtensionSubcommand(*c);
    if (!sub) co_return;
    if (*sub != 0) {
      (void)co_await WriteExtensionErrorResult(*c, 0, "");
      co_return;
    }
    auto& conn = *st->quicConn();
    const auto stats = conn.GetStats();
    auto& rtt = conn.RTT();
    // The latest sample stands in until there is a smoothed one. The reply carries milliseconds:
    // 12500000 ns become 12.5.
    const int64_t ns = rtt.SmoothedRTT() != 0 ? rtt.SmoothedRTT() : rtt.LatestRTT();
    (void)co_await WriteExtensionConnStatsResult(*c, stats.packets_lost, stats.packets_sent, uint16_t(stats.packet_size),
                                                 double(ns) / 1e6);
    co_return;
  }
  if (*op == kOpReserved) {
    if (auto sub = co_await readExtensionSubcommand(*c); !sub) co_return;
    (void)co_await WriteExtensionErrorResult(*c, 0, "");
    co_return;
  }
  if (*op == kOpBrutal) {
    auto f = co_await readBrutalNegotiationFrame(*c);
    if (!f) co_return;
    const auto& o = self->option_;
    const auto choice = serverBrutalChoice(f->rate, o.SendBPS, o.ReceiveBPS, o.IgnoreClientBandwidth);
    if (choice.refused) co_return;
    // The controller is changed before the reply is written. The reply carries our ReceiveBPS, not
    // the chosen rate.
    if (choice.bbr) {
      SetCongestionController(*st->quicConn(), "bbr", o.CWND, o.BBRProfile);
    } else {
      setBrutalCongestionController(*st->quicConn(), choice.rate);
    }
    (void)co_await WriteBrutalNegotiationResponse(*c, o.ReceiveBPS, choice.flags);
    co_return;
  }
  // Nothing after an unknown opcode is read.
  (void)co_await WriteExtensionErrorResult(*c, 0, "");
}

awaitable<void> Server::associationLoop(std::shared_ptr<Server> self, associationPtr a,
                                        listener::inbound::Additions adds) {
  char text[48];
  // The association's address keeps the source names of associations that are alive together
  // apart.
  std::snprintf(text, sizeof text, "shadowquic-%p", static_cast<const void*>(a.get()));
  const NetAddr rAddr = NetAddr::Host("shadowquic", text, 0).WithRaw(a->parent()->quicConn()->RemoteAddr());
  for (;;) {
    auto p = co_await a->next();
    if (!p) break;
    // Copied out first, because the next line moves the whole packet away.
    shadowquic::Addr target = p->from->addr;
    auto packet = std::make_shared<serverUDPPacket>(a, std::move(*p), rAddr);
    (void)self->option_.HandleUdpFn(std::move(target), std::move(packet), adds);
  }
  (void)a->Close();
}

Result<ServerPtr> NewServer(ServerOption option, PacketConnPtr pc) {
  if (!option.TLSConfig) return NewError("shadowquic: no TLS configuration");
  // A copy takes the hook, so the option kept by the Server still has the caller's QUIC settings.
  auto cfg = option.QUICConfig;
  auto fwd = EnableJLSServer(cfg, option.JLS, pc);
  auto l = quic::ListenEarly(pc, option.TLSConfig, std::move(cfg));
  if (!l) {
    // No Server will own the forwarder on this path, so it is shut down here.
    fwd->closeAll();
    return l.error();
  }
  return std::make_shared<Server>(std::move(option), std::move(*l), std::move(fwd));
}

}  // namespace engine::transport::shadowquic
