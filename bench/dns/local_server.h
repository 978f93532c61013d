#pragma once
// The local DNS server as the engine starts it, for the DNS benchmarks: the resolver alone in
// its chain (normal mode, no hosts table), listening on a free loopback port.

#include <memory>

#include "core/engine/dns/interop/peer.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"

namespace zup::bench {

// Starts the server on the loop and returns its port once its UDP socket is up.
inline uint16_t StartLocalDNSServer(std::shared_ptr<engine::dns::Resolvers> resolvers) {
  using namespace engine;
  using namespace engine::dns;
  auto enhancer = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  const uint16_t port = engine::dns::interop::FreePort();
  RunUntilComplete([&]() -> awaitable<void> {
    ReCreateServer("127.0.0.1:" + std::to_string(port), std::make_shared<InboundListenConfig>(),
                   NewService(newHandler(resolvers, enhancer), newCachedHandler(resolvers, enhancer)));
    for (int i = 0; i < 200 && !(CurrentServer() && CurrentServer()->UDPAddr()); i++)
      co_await SleepFor(std::chrono::milliseconds(10));
  });
  return port;
}

}  // namespace zup::bench
