#pragma once
// The TPROXY listener. On Linux the listening sockets are transparent (IP_TRANSPARENT): a TCP
// stream's local address is the destination the client addressed, and a datagram's original
// destination comes with it (IP_RECVORIGDSTADDR); replies leave from a transparent socket bound
// to that destination, so the client sees the answer come from where it sent. Where the kernel
// refuses the option (no CAP_NET_ADMIN) the constructors fail with "not supported on current
// platform".

#include <memory>
#include <string>

#include "core/engine/listener/inbound/running.h"

namespace engine::listener::tproxy {

using constant::TunnelPtr;
using inbound::Additions;

class Listener final : public inbound::RunningListener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
};

class UDPListener final : public inbound::RunningListener {
 public:
  struct State;
  explicit UDPListener(std::shared_ptr<State> s);
};

Result<std::shared_ptr<Listener>> New(std::string address, TunnelPtr tunnel, Additions additions = {});
Result<std::shared_ptr<UDPListener>> NewUDP(std::string address, TunnelPtr tunnel, Additions additions = {});

}  // namespace engine::listener::tproxy
