#pragma once
// The HTTP round trippers of the XHTTP client, chosen by the proxy entry's ALPN list: exactly
// ["http/1.1"] speaks HTTP/1.1, exactly ["h3"] HTTP/3, anything else HTTP/2 with prior
// knowledge on the connection the dial hooks return. Connections come from the adapter's
// callbacks: a raw dial to the server and the entry's TLS layer over it, or for HTTP/3 a QUIC
// connection.
//
//   RoundTripperPtr rt = NewTransport(dialRaw, wrapTLS, nullptr, {"h2"}, 0s);
//   auto resp = co_await rt->RoundTrip(ctx, req, upload);

#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/xhttp/reuse.h"

namespace engine::transport::xhttp {

using DialRawFunc = std::function<awaitable<Result<ConnPtr>>(Context ctx)>;
// Puts the entry's TLS layer over c, offering ALPN "h2" when h2 is true; c unchanged when
// the entry has no TLS.
using WrapTLSFunc = std::function<awaitable<Result<ConnPtr>>(Context ctx, ConnPtr c, bool h2)>;
// Opens the QUIC connection of HTTP/3 to the server with the given QUIC settings and the
// entry's TLS settings (ALPN "h3").
using DialQUICFunc =
    std::function<awaitable<Result<component::quic::ConnectionPtr>>(Context ctx, component::quic::Config cfg)>;

enum class HTTPVersion { kHTTP11, kHTTP2, kHTTP3 };
HTTPVersion VersionForALPN(const std::vector<std::string>& alpn);

// The health-check ping period of HTTP/2 for a keep-alive argument: 45 s for 0, none (zero)
// for a negative one. The QUIC keep-alive: 10 s for 0, none for a negative one.
Duration H2PingPeriod(Duration keepAlive);
Duration QUICKeepAlivePeriod(Duration keepAlive);
inline constexpr Duration kTransportIdleTimeout = std::chrono::seconds(300);
// The QUIC settings of HTTP/3: the server may open no request stream, the keep-alive above,
// and the idle time-out of the other transports.
component::quic::Config HTTP3QUICConfig(Duration keepAlive);

// HTTP/1.1 only: both dial hooks run dialRaw, then wrapTLS without "h2".
RoundTripperPtr NewH1Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS);

RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             std::vector<std::string> alpn, Duration keepAlive);

}  // namespace engine::transport::xhttp
