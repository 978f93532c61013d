#pragma once
// The CONNECT-IP tunnel (RFC 9484) as a MASQUE provider runs it: over HTTP/3 on a QUIC
// connection, IP packets in HTTP datagrams of context 0; or over HTTP/2, IP packets in
// DATAGRAM capsules of the CONNECT request's body and response body.
//
//   auto t = co_await masque::ConnectTunnel(ctx, quic_conn, "https://vpn.example/");
//   auto n = co_await t->ip->ReadPacket(buf);        // one IP packet for the stack
//   co_await t->ip->WritePacket(packet, icmp);        // one from the stack; icmp: an answer
//
// Everything runs on the engine loop.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/http3/client.h"
#include "core/engine/transport/masque/wire.h"

namespace engine::transport::masque {

namespace quic = component::quic;

// "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare
// Access service": the server refused our certificate (a remote TLS access_denied alert).
extern const Error ErrLoginFailed;
// A QUIC close with CRYPTO_ERROR 0x131 from the server, or a TLS access_denied (49) alert
// it sent over TCP.
bool IsAccessDenied(const Error& e);

class IpConn {
 public:
  virtual ~IpConn() = default;
  // Ends the tunnel; reads and writes fail with "use of closed network connection" after.
  virtual Result<void> Close() = 0;
  // The next IP packet from the tunnel, copied into b; its length. Malformed packets are
  // dropped with a debug line.
  virtual awaitable<Result<size_t>> ReadPacket(std::span<uint8_t> b) = 0;
  // One IP packet into the tunnel, changed in place (TTL, hop limit). A packet the rules
  // refuse is dropped with a debug line and the write succeeds. icmp is cleared, and
  // filled with an ICMP answer for the sender when the packet does not fit the tunnel.
  virtual awaitable<Result<void>> WritePacket(std::span<uint8_t> packet, std::vector<uint8_t>& icmp) = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

struct H3Tunnel {
  http3::ClientConnPtr client;
  IpConnPtr ip;
  // Closes the tunnel, then the QUIC connection with application code 0.
  void Close();
};

// Opens the CONNECT-IP request of `uri` (a template without variables) on conn and
// advertises the full IPv4 and IPv6 routes. Only status 200 opens the tunnel. On failure the
// QUIC connection is closed with application code 0.
awaitable<Result<H3Tunnel>> ConnectTunnel(Context ctx, quic::ConnectionPtr conn, std::string uri);

// The settings our HTTP/3 connection sends for the tunnel (after QPACK's).
std::vector<http3::Setting> TunnelSettings();
// The request head of ConnectTunnel for a target.
http3::Request TunnelRequest(const Target& t);

struct H2Tunnel {
  http2::ClientConnPtr client;
  IpConnPtr ip;
  void Close();
};
// A new TLS connection (ALPN h2) for each tunnel.
using H2DialFunc = std::function<awaitable<Result<ConnPtr>>(Context)>;
// The plain CONNECT to `uri` on a new HTTP/2 connection from dial, with the provider's
// headers; the tunnel is the request and response bodies. ctx bounds the request's round
// trip. Only status 200 opens it.
awaitable<Result<H2Tunnel>> ConnectTunnelH2(Context ctx, H2DialFunc dial, std::string uri,
                                            http2::ClientOptions opts = {});
// The request head of ConnectTunnelH2 for a target (the authority with ":443" when portless).
http2::Request TunnelRequestH2(const Target& t);

}  // namespace engine::transport::masque
