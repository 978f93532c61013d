#pragma once
// The SOCKS4 and SOCKS4a server handshake.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/engine/common/socket/conn.h"

namespace engine::transport::socks4 {

inline constexpr uint8_t kCmdConnect = 1;

// Checks a user id (SOCKS4 carries no password); empty means no authentication.
using Verifier = std::function<bool(std::string_view user, std::string_view password)>;

struct ServerHandshakeResult {
  std::string addr;  // host:port
  uint8_t command = 0;
  std::string user;
  Error err;
};
// The reply has been written when the command was CONNECT.
awaitable<ServerHandshakeResult> ServerHandshake(Conn& rw, Verifier verify);

}  // namespace engine::transport::socks4
