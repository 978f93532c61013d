#pragma once
// The Mux.Cool server: the sub-sessions a client multiplexes over one stream (the VMess and
// VLESS "v1.mux.cool" carrier), each a TCP stream or a UDP flow, handed to a ServerHandler.
//
// Every frame is a 2-byte metadata length, the metadata (session id, status New 1, Keep 2,
// End 3 or KeepAlive 4, option bit 1 for data), on New the network (1 TCP, 2 UDP) and the
// address port first, on a UDP New the flow's 8-byte global id when the client sends one,
// and with the data option a 2-byte length and the data. On a UDP sub-session each Keep frame
// may name its own address: the datagram's target from the client, its source from us.
//
// Frames go out one per write, one write at a time on the carrier. A sub-session ends by an
// End frame either way; the carrier's end ends every sub-session.

#include <cstddef>
#include <memory>
#include <optional>

#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/xudp/xudp.h"

namespace engine::transport::xudp {

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  // A TCP sub-session to dest.
  virtual awaitable<void> NewConnection(ConnPtr conn, NetAddr dest) = 0;
  // A UDP sub-session whose datagrams go to dest unless a frame names another target; gid is
  // the client's global id for the flow. Runs until the sub-session's reads fail.
  virtual awaitable<void> NewPacketConnection(PacketConnPtr conn, NetAddr dest, std::optional<GlobalID> gid) = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// Sub-sessions a carrier holds at once; a further New is answered with End.
inline constexpr size_t kMaxSubSessions = 1024;
// Bytes a TCP sub-session may hold unread before the carrier stops being read, and bytes of
// datagrams a UDP sub-session queues before further ones are dropped.
inline constexpr size_t kSubSessionBuffer = 1 << 20;

// Serves the Mux.Cool session on carrier until the carrier ends or a frame cannot be read;
// then every sub-session is closed, and the carrier too. The error is why the carrier ended
// (ErrEOF after the client's clean end).
awaitable<Result<void>> ServeMuxCool(ConnPtr carrier, ServerHandlerPtr handler);

}  // namespace engine::transport::xudp
