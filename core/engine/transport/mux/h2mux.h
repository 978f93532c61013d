#pragma once
// The "h2mux" session: every stream is an HTTP/2 CONNECT request to "localhost" on the carrier,
// its request body one direction and its response body (after a 200 head) the other. Runs on
// the engine's HTTP/2 client; stream ids are HTTP/2's (odd, 31 bits, never reused), so a
// connection past its last id takes no more streams. Client side only.

#include "core/engine/transport/mux/session.h"

namespace engine::transport::mux {

Result<SessionPtr> NewH2MuxSession(ConnPtr carrier, SessionOptions opts);

}  // namespace engine::transport::mux
