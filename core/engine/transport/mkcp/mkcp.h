#pragma once
// Dialling and listening over datagram carriers. Dial makes one client connection over a
// connected carrier (one datagram per read and per write); a Listener serves many over a
// packet connection, keyed by sender address and conversation id. Loop-only.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/mkcp/conn.h"

namespace engine::transport::mkcp {

// The next conversation id of the process-wide counter (started at a random 16-bit value).
uint16_t NextConversation();

// A client connection over c, which it closes when the connection ends. Fails on a tti above
// 1000 or when the protection cannot be set up (c stays open then).
Result<ConnPtr> Dial(Context ctx, engine::ConnPtr c, const Config& cfg);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Serves connections over pc; a done ctx closes the listener.
  static Result<std::shared_ptr<Listener>> Listen(Context ctx, PacketConnPtr pc, const Config& cfg);
  ~Listener();

  // The next new connection; ErrNetClosing once closed.
  awaitable<Result<ConnPtr>> Accept();
  // Closes the packet connection and terminates every connection at once.
  void Close();
  NetAddr Addr() const { return pc_->LocalAddr(); }
  bool Closed() const { return closed_; }
  size_t Sessions() const { return sessions_.size(); }

 private:
  struct Packet {
    std::vector<uint8_t> payload;
    NetAddr addr;
  };
  using SessionID = std::pair<std::string, uint16_t>;

  Listener(PacketConnPtr pc, Config cfg, SecurityPtr security);
  static awaitable<void> ReadLoop(std::shared_ptr<Listener> self);
  static awaitable<void> PacketLoop(std::shared_ptr<Listener> self);
  awaitable<void> OnReceive(Packet& p);
  void Remove(const SessionID& id, const Conn* c);

  PacketConnPtr pc_;
  Config cfg_;
  SecurityPtr security_;
  PacketReader reader_;
  std::map<SessionID, ConnPtr> sessions_;
  Channel<Packet> packets_{1024};
  Channel<ConnPtr> accept_{1024};
  Context closedCtx_;
  CancelFunc fireClosed_;
  Registration watch_;
  bool closed_ = false;
  std::vector<Segment> segs_;
  std::vector<std::vector<uint8_t>> spare_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace engine::transport::mkcp
