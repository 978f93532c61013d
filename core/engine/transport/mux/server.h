#pragma once
// The multiplexing protocol's server side: a carrier's preface (protocol, version, padding),
// the session as its server, and per stream the stream request: TCP streams and UDP streams
// (with or without per-datagram addresses) go to a ServerHandler, the Brutal exchange is
// answered here. A served stream sends the success status in front of its first write, or the
// error text when the tunnel reports its dial failed (common::net::HandshakeReporter).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/mux/client.h"

namespace engine::transport::mux {

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual awaitable<void> NewConnection(ConnPtr stream, NetAddr dest) = 0;
  // Runs until the stream's reads fail.
  virtual awaitable<void> NewPacketConnection(PacketConnPtr conn, NetAddr dest) = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// Streams a session holds open at once; a further one is answered with an error status.
inline constexpr size_t kMaxServerStreams = 1024;

struct ServerOptions {
  // Carriers must pad: one whose preface asks for no padding is refused.
  bool padding = false;
  // send_bps: our `up`; receive_bps: what we tell the client it may send.
  BrutalOptions brutal;
  BrutalSetter set_brutal = SetBrutalOptions;  // test hook
  size_t max_streams = kMaxServerStreams;
};

// Serves one carrier until its session ends; the carrier is closed then.
awaitable<Result<void>> ServeCarrier(ConnPtr carrier, ServerOptions opts, ServerHandlerPtr handler);

}  // namespace engine::transport::mux
