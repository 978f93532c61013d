#pragma once
// A QUIC server test's restart on the same port: once every connection of the old listener
// has ended (its socket closed ends them), the port is bound again, retried while it is not
// free yet.

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"

namespace engine::component::quic::serve_test {

inline awaitable<Result<UDPConnPtr>> RebindOnceEnded(const std::vector<ConnectionPtr>* conns, AddrPort addr) {
  for (int i = 0; i < 1000; i++) {
    if (std::all_of(conns->begin(), conns->end(), [](const ConnectionPtr& c) { return bool(c->CloseReason()); })) break;
    co_await SleepFor(std::chrono::milliseconds(10));
  }
  auto u = ListenUDP(addr);
  for (int i = 0; i < 100 && !u; i++) {
    co_await SleepFor(std::chrono::milliseconds(50));
    u = ListenUDP(addr);
  }
  co_return u;
}

}  // namespace engine::component::quic::serve_test
