#pragma once
// The control API over HTTP/2 (component/httpserver's nghttp2 session), for TLS clients that
// chose "h2": every stream runs the route tree in a task of its own; a handler's flushes go
// out as DATA frames while it runs, so the plain status streams work here too. Taking the
// connection over (WebSocket) is HTTP/1.1 only.

#include "core/engine/hub/route/http_server.h"

namespace engine::hub::route {

using httpserver::ServeH2;

}  // namespace engine::hub::route
