#pragma once
// The QUIC settings of a DNS upstream over QUIC (DNS over QUIC, DNS over HTTPS on HTTP/3):
// a 20 s keep-alive and a token store for 1 server and 10 tokens, least recently used out.
// A reset after a refused 0-RTT gives later connections a new, empty token store; connections
// made before keep the settings they were given.

#include <mutex>

#include "core/engine/component/quic/connection.h"

namespace engine::dns {

class QUICSettings {
 public:
  static constexpr auto kKeepAlive = std::chrono::seconds(20);
  static constexpr size_t kTokenServers = 1, kTokensPerServer = 10;

  QUICSettings() {
    cfg_.keep_alive_period = kKeepAlive;
    cfg_.token_store = component::quic::NewLRUTokenStore(kTokenServers, kTokensPerServer);
  }
  component::quic::Config Get() const {
    std::lock_guard lk(mu_);
    return cfg_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    component::quic::Config copy = cfg_;
    copy.token_store = component::quic::NewLRUTokenStore(kTokenServers, kTokensPerServer);
    cfg_ = std::move(copy);
  }
  // Test seam: a longer handshake limit on a loaded machine.
  void SetHandshakeTimeout(Duration d) {
    std::lock_guard lk(mu_);
    cfg_.handshake_idle_timeout = d;
  }

 private:
  mutable std::mutex mu_;
  component::quic::Config cfg_;
};

}  // namespace engine::dns
