/*
 * Carries TCP and UDP through a SOCKS5 server, with TLS around the TCP side when configured.
 * DialContext leaves the dialing to DialStream and has StreamConnContext secure the stream and
 * request the target. ListenPacketContext does the same dial and securing, asks for a UDP
 * association, then opens a local socket towards the relay address the server returned. From then
 * on the control connection and the socket share one lifetime: closing the SocksPacketConn closes
 * both, and WatchControl closes both when the server drops the control side.
 */
#include "core/engine/adapter/outbound/socks5.h"

#include <cstring>

#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/component/ca/ca.h"

namespace engine::adapter::outbound {

namespace s5 = transport::socks5;

namespace {

// Runs the client handshake with the stream closed (on the loop) if the context ends
// meanwhile; the context's error then stands for the handshake's.
awaitable<Result<s5::Addr>> ClientHandshakeContext(Context ctx, ConnPtr c, s5::AddrView addr, uint8_t command,
                                                   std::optional<s5::Credentials> auth) {
  auto done = common::net::SetupContextForConn(ctx, c);
  auto r = co_await s5::ClientHandshake(*c, addr, command, std::move(auth));
  // Copied out of the result so that done can replace it with the context's error; a handshake
  // that succeeded is still reported as failed if done sets one.
  Error err = r ? Error() : r.error();
  co_await done(&err);
  if (err) co_return err;
  co_return r;
}

// One UDP flow: datagrams go to the relay; only the relay's datagrams are taken in.
class SocksPacketConn final : public engine::PacketConn {
 public:
  SocksPacketConn(engine::PacketConnPtr pc, AddrPort rAddr, ConnPtr tcp)
      : pc_(std::move(pc)), rAddr_(rAddr), tcp_(std::move(tcp)) {}
  // Reports the caller's payload size, not the bytes sent: a 100-byte payload to an IPv4 address
  // leaves as 110 bytes, with 3 header bytes and a 7-byte address in front.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    auto packet = s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(addr), b);
    if (!packet) co_return packet.error();
    auto w = co_await pc_->WriteTo(*packet, NetAddr("udp", rAddr_));
    if (!w) co_return w.error();
    co_return b.size();
  }
  // The caller's buffer also receives the SOCKS header, so it needs room for header and payload
  // together, although only the payload is left in it on return.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(b);
      if (!r) co_return r.error();
      // Anyone can send to our socket; what does not come from the relay is not the server's.
      if (!FromRelay(r->addr)) continue;
      auto d = s5::DecodeUDPPacket(std::span<const uint8_t>(b.data(), r->n));
      // A malformed packet from the relay is returned as an error, unlike a stranger's packet,
      // which is skipped and the wait goes on.
      if (d.err) co_return d.err;
      auto src = s5::AddrUDPAddr(d.addr);
      if (!src) co_return NewError("parse udp addr error");
      size_t n = d.payload.size();
      // The payload lies further along in the same buffer, so source and destination can overlap,
      // which memcpy does not allow. The source address is worked out first, before the move
      // overwrites the header.
      std::memmove(b.data(), d.payload.data(), n);
      co_return Datagram{n, NetAddr("udp", *src)};
    }
  }
  Result<void> Close() override {
    (void)tcp_->Close();
    return pc_->Close();
  }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return pc_->SetWriteDeadline(t); }

 private:
  bool FromRelay(const NetAddr& a) const {
    if (!a.IsIP()) return true;  // a layer that does not report sources
    return a.AddrPortValue().Addr().Unmap() == rAddr_.Addr().Unmap() && a.Port() == rAddr_.Port();
  }
  engine::PacketConnPtr pc_;
  AddrPort rAddr_;
  // Held for as long as the flow, because under SOCKS5 the association ends when its control
  // connection does.
  ConnPtr tcp_;
};

// Reads the control connection until it ends, then ends the flow with it.
awaitable<void> WatchControl(ConnPtr tcp, engine::PacketConnPtr pc) {
  // Whatever arrives is discarded; the reads serve only to notice the end of the connection.
  // Closing the socket afterwards makes a pending ReadFrom fail instead of waiting for a relay
  // that is gone.
  uint8_t buf[512];
  while (co_await tcp->Read(buf)) {
  }
  (void)tcp->Close();
  (void)pc->Close();
}

}  // namespace

std::optional<s5::Credentials> Socks5::Auth() const {
  // The user name alone decides: a password without one is not offered to the server.
  if (option_.UserName.empty()) return std::nullopt;
  return s5::Credentials{option_.UserName, option_.Password};
}

constant::ProxyInfo Socks5::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

awaitable<Result<ConnPtr>> Socks5::WithTLS(Context ctx, ConnPtr c) {
  // Without a TLS configuration the same stream comes back, so callers can use the result without
  // asking which case applied.
  if (!tlsConfig_) co_return c;
  auto t = co_await component::tls::stdtls::ClientTLS(std::move(ctx), c, tlsConfig_);
  if (!t) co_return Errorf("%s connect error: %w", base_.Addr(), t.error());
  co_return ConnPtr(*t);
}

awaitable<Result<ConnPtr>> Socks5::StreamConnContext(Context ctx, ConnPtr raw, const Metadata& metadata) {
  auto c = co_await WithTLS(ctx, std::move(raw));
  if (!c) co_return c.error();
  // The target is sent as the metadata gives it; nothing is resolved in this function before the
  // request.
  auto addr = SerializesSocksAddr(metadata);
  if (!addr) co_return addr.error();
  auto r = co_await ClientHandshakeContext(ctx, *c, *addr, s5::kCmdConnect, Auth());
  if (!r) co_return r.error();
  co_return *c;
}

awaitable<Result<constant::ConnPtr>> Socks5::DialContext(Context ctx, MetadataPtr metadata) {
  // The bound member holds a plain pointer to this adapter, which must therefore stay alive until
  // the dial has finished.
  return DialStream(std::move(ctx), std::move(metadata), std::bind_front(&Socks5::StreamConnContext, this));
}

awaitable<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return r.error();
  auto c = co_await base_.dialer->DialContext(ctx, "tcp", base_.Addr());
  if (!c) co_return Errorf("%s connect error: %w", base_.Addr(), c.error());
  ConnPtr tcp = *c;
  // Closes the control connection on each early return below, and is disarmed once the local
  // socket is open.
  struct CloseOnFail {
    ConnPtr c;
    bool armed = true;
    ~CloseOnFail() {
      if (armed) (void)c->Close();
    }
  } guard{tcp};
  auto secured = co_await WithTLS(ctx, tcp);
  if (!secured) co_return secured.error();
  tcp = *secured;
  // From here the guard closes the secured stream rather than the raw one beneath it; until this
  // line it still covers a failed TLS handshake.
  guard.c = tcp;
  // The address type, four zero address bytes and two zero port bytes. The local socket is not
  // open yet, so there is no sending address to announce.
  static const uint8_t kAny[] = {s5::kAtypIPv4, 0, 0, 0, 0, 0, 0};
  auto bound = co_await ClientHandshakeContext(ctx, tcp, kAny, s5::kCmdUDPAssociate, Auth());
  if (!bound) co_return Errorf("client hanshake error: %w", bound.error());
  // The relay must be given as an IP, so a domain name is refused here. The emptiness test has to
  // come first, as the type is read from the first byte.
  if (bound->empty() || (*bound)[0] == s5::kAtypDomainName) co_return NewError("invalid UDP bind address");
  auto relay = s5::AddrUDPAddr(*bound);
  if (!relay) co_return NewError("invalid UDP bind address");
  if (relay->Addr().IsUnspecified()) {
    auto server = co_await ResolveUDPAddr(ctx, base_.Addr(), DNSPrefer::IPv4Prefer);
    if (!server) co_return server.error();
    relay = AddrPort(server->Addr(), relay->Port());
  }
  auto pc = co_await base_.dialer->ListenPacket(ctx, "udp", "", *relay);
  if (!pc) co_return pc.error();
  // Ownership passes on here: the watcher and the packet connection each hold the control
  // connection, and a guard left armed would close it on return.
  guard.armed = false;
  Spawn(WatchControl(tcp, *pc));
  co_return NewPacketConn(std::make_shared<SocksPacketConn>(*pc, *relay, tcp),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option o) {
  // Stays null when TLS is off, and that null is what WithTLS tests.
  std::shared_ptr<const component::tls::stdtls::Config> tlsConfig;
  if (o.TLS) {
    auto cfg = std::make_shared<component::tls::stdtls::Config>();
    cfg->server_name = o.Server;
    cfg->insecure_skip_verify = o.SkipCertVerify;
    auto done = component::ca::GetTLSConfig(
        {cfg, o.Fingerprint, o.NameCertVerify, false, o.Certificate, o.PrivateKey});
    if (!done) return done.error();
    // The configuration kept is the one GetTLSConfig returns, not the cfg passed in.
    tlsConfig = *done;
  }
  std::string addr = JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Socks5, b.ProviderName, o.UDP, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  // Set before the base is moved into the adapter, as both the stream and the UDP path dial
  // through it.
  base.dialer = b.NewDialer(base.GetDialOptions());
  return std::make_shared<Socks5>(std::move(base), std::move(o), std::move(tlsConfig));
}

}  // namespace engine::adapter::outbound
