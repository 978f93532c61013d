#pragma once
// coturn's turnserver as a STUN-only server on a free loopback port, for the realm tests.

#include <memory>
#include <string>

#include "tests/interop/dialer/peer.h"

namespace engine::transport::hysteria2::realm::testing {

struct StunPeer {
  std::unique_ptr<zup::interop::dialer::Peer> peer;
  uint16_t port = 0;
  std::string why;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Null peer with the reason in why when turnserver is missing or does not come up.
inline StunPeer StartStunPeer(const std::string& logDir) {
  namespace d = zup::interop::dialer;
  StunPeer s;
  s.port = d::FreePort();
  const std::string port = std::to_string(s.port);
  s.peer = d::Peer::Start({d::ProgramPath("turnserver"), "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                           "-L", "127.0.0.1", "-p", port, "--log-file", "stdout", "--simple-log",
                           "--userdb", logDir + "/turndb"},
                          "127.0.0.1", s.port, logDir + "/turnserver.log", &s.why);
  return s;
}

}  // namespace engine::transport::hysteria2::realm::testing
