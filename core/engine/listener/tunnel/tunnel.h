#pragma once
// The fixed-target tunnel listener: everything arriving on a local TCP or UDP address goes to
// one configured destination, through the rules or through one named proxy.

#include <atomic>
#include <memory>
#include <string>

#include "core/engine/listener/inbound/running.h"

namespace engine::listener::tunnel {

using constant::TunnelPtr;
using inbound::Additions;

class Listener final : public inbound::RunningListener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
};

class PacketConn final : public inbound::RunningListener {
 public:
  struct State;
  explicit PacketConn(std::shared_ptr<State> s);
};

// "invalid target address %s" when the target has no SOCKS form.
Result<std::shared_ptr<Listener>> New(std::string address, std::string target, std::string proxy,
                                      const inbound::ListenConfig& lc, TunnelPtr tunnel, Additions additions = {});
Result<std::shared_ptr<PacketConn>> NewUDP(std::string address, std::string target, std::string proxy,
                                           const inbound::ListenConfig& lc, TunnelPtr tunnel, Additions additions = {});

}  // namespace engine::listener::tunnel
