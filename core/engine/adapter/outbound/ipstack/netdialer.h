#pragma once
// The net dialer through which the engine dialer opens a tunnel stack's sockets: it is given
// one literal "ip:port" per candidate address (names are resolved before it).

#include "core/engine/adapter/outbound/ipstack/stack.h"
#include "core/engine/component/dialer/dialer.h"

namespace engine::adapter::outbound::ipstack {

class ipStackNetDialer final : public component::dialer::NetDialer {
 public:
  explicit ipStackNetDialer(std::shared_ptr<Stack> stack) : stack(std::move(stack)) {}
  // "tcp*" dials the stack's TCP, "udp*" its connected UDP; the network goes on unchanged.
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;

  std::shared_ptr<Stack> stack;
};

}  // namespace engine::adapter::outbound::ipstack
