/*
 * Opens TCP connections and UDP associations through a GOST relay server. Both paths run the same
 * sequence: dialRelayServer gives a stream to the relay (base dialer, then TLS, then mux, as the
 * options ask), one request goes out on it, and its response must report success before the stream
 * is handed on. TCP returns that stream as it is, while UDP wraps it in a relayPacketConn that
 * frames the datagrams.
 */
#include "core/engine/transport/gost/dialer.h"

#include "core/engine/common/netip/netip.h"
#include "core/engine/transport/gost/muxconn.h"
#include "core/engine/transport/vmess/tls.h"

namespace engine::transport::gost {

// With neither SNI nor Server set, the name comes from the dialled address: "t.test:443" gives
// "t.test", and text that does not split is used whole.
std::string relayDialer::serverName(const std::string& dialAddr) const {
  if (!option_.SNI.empty()) return option_.SNI;
  if (!option_.Server.empty()) return option_.Server;
  auto hp = SplitHostPort(dialAddr);
  return hp ? hp->first : dialAddr;
}

awaitable<Result<engine::ConnPtr>> relayDialer::dialRelayServer(Context ctx, std::string target) {
  std::string addr;
  if (!option_.Server.empty() && option_.Port > 0 && option_.Port <= 65535) {
    // The range test makes the narrowing lossless; 65536 would otherwise wrap to 0.
    addr = JoinHostPort(option_.Server, uint16_t(option_.Port));
  } else if (option_.Server.empty() && option_.Port == 0 && option_.Forward) {
    // The target itself is dialled as the relay. A half-filled pair, such as a port without a
    // server, matches neither branch and leaves addr empty for the error below.
    addr = target;
  }
  if (addr.empty()) co_return NewError("gost relay server and port are required");
  auto c = co_await base_->DialContext(ctx, "tcp", addr);
  if (!c) co_return c.error();
  engine::ConnPtr conn = *c;
  if (option_.TLS) {
    auto t = co_await withTLS(ctx, conn, addr);
    if (!t) {
      (void)conn->Close();
      co_return t.error();
    }
    // The mux session is built on this connection, so it runs inside TLS.
    conn = *t;
  }
  if (!option_.Mux) co_return conn;
  auto m = co_await NewMuxConn(conn);
  if (!m) {
    (void)conn->Close();
    co_return m.error();
  }
  co_return *m;
}

awaitable<Result<engine::ConnPtr>> relayDialer::withTLS(Context ctx, engine::ConnPtr c, std::string addr) {
  vmess::TLSConfig cfg;
  cfg.Host = serverName(addr);
  cfg.SkipCertVerify = option_.SkipCertVerify;
  cfg.NameCertVerify = option_.NameCertVerify;
  cfg.FingerPrint = option_.Fingerprint;
  cfg.Certificate = option_.Certificate;
  cfg.PrivateKey = option_.PrivateKey;
  cfg.ClientFingerprint = option_.ClientFingerprint;
  co_return co_await vmess::StreamTLSConn(ctx, c, std::move(cfg));
}

awaitable<Result<engine::ConnPtr>> relayDialer::DialContext(Context ctx, std::string network, std::string address) {
  if (!network.starts_with("tcp")) co_return Errorf("gost relay only supports tcp dial, got %s", network);
  auto c = co_await dialRelayServer(ctx, address);
  if (!c) co_return c.error();
  // Named first: a temporary inside a co_await expression is not safe with every compiler.
  std::string named = option_.Forward ? std::string() : address;
  auto w = co_await writeRelayRequest(**c, kCmdConnect, std::move(named), kNetworkTCP, option_.Username,
                                      option_.Password);
  // The response is read only after a successful write, so w holds the first error of the two
  // steps.
  if (w) w = co_await readRelayConnectResponse(**c);
  if (!w) {
    (void)(*c)->Close();
    co_return w.error();
  }
  co_return *c;
}

awaitable<Result<engine::PacketConnPtr>> relayDialer::ListenPacket(Context ctx, std::string network, std::string,
                                                                    AddrPort rAddrPort) {
  if (!network.starts_with("udp")) co_return Errorf("gost relay only supports udp packet dial, got %s", network);
  if (!rAddrPort.IsValid()) co_return NewError("gost relay udp target address is required");
  NetAddr target("udp", AddrPort(rAddrPort.Addr().Unmap(), rAddrPort.Port()));
  const std::string text = target.String();
  auto c = co_await dialRelayServer(ctx, text);
  if (!c) co_return c.error();
  std::string named = option_.Forward ? std::string() : text;
  // The command byte is 0x01 | 0x80 = 0x81.
  auto w = co_await writeRelayRequest(**c, kCmdConnect | kCmdUDP, std::move(named), kNetworkUDP, option_.Username,
                                      option_.Password);
  if (w) w = co_await readRelayConnectResponse(**c);
  if (!w) {
    (void)(*c)->Close();
    co_return w.error();
  }
  co_return engine::PacketConnPtr(std::make_shared<relayPacketConn>(*c, std::move(target)));
}

}  // namespace engine::transport::gost
