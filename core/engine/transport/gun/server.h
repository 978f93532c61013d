#pragma once
// The server side of the gRPC carrier: an HTTP handler (for the HTTP/2 server of
// component/httpserver) that takes every tunnel request as a gun stream and hands it on,
// and passes every other request to the handler behind it.
//
//   auto h = gun::NewServerHandler("abc", [](ConnPtr c) -> awaitable<void> { ... }, router);
//   ServeOptions o; o.stream_bodies = true; o.h2c = true; o.http1 = false;
//   co_await httpserver::Serve(ctx, conn, h, o, alpn);

#include <functional>
#include <string>
#include <string_view>

#include "core/engine/component/httpserver/httpserver.h"

namespace engine::transport::gun {

namespace httpserver = component::httpserver;

// Serves one tunnel, or hands it on to an owner (the tunnel) that closes it at its end; the
// HTTP/2 stream lasts until the stream is closed, and refuses writes from then on.
using StreamHandler = std::function<awaitable<void>(::engine::ConnPtr conn)>;

// A request is a tunnel when its path is ServicePath(service_name) exactly (the name itself
// when it begins with "/", else "/<name>/Tun"), its method is
// "POST" and its "Content-Type" begins with "application/grpc": it is answered 200 with
// "Content-Type: application/grpc" and "TE: trailers" at once, and its body and response
// become the stream that goes to handle. Any other request goes to next (none: 404).
httpserver::Handler NewServerHandler(std::string service_name, StreamHandler handle, httpserver::Handler next);

}  // namespace engine::transport::gun
