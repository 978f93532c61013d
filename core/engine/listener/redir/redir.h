#pragma once
// The transparent redirect listener. On Linux a connection that a REDIRECT rule sent here is
// read for the destination it was first addressed to (SO_ORIGINAL_DST, IPv4 and IPv6) and
// handed to the tunnel with it; a connection without one (made to the port directly) is closed.

#include <memory>
#include <string>

#include "core/engine/listener/inbound/running.h"

namespace engine::listener::redir {

using constant::TunnelPtr;
using inbound::Additions;

class Listener final : public inbound::RunningListener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
};

// The plain listen of the platform: no fast open, multipath, keep-alive, mark or "localhost".
Result<std::shared_ptr<Listener>> New(std::string address, TunnelPtr tunnel, Additions additions = {});

// The destination a redirected stream was first addressed to; an error when there is none.
Result<AddrPort> OriginalDestination(const Conn& conn);

}  // namespace engine::listener::redir
