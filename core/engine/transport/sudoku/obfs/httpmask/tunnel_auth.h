#pragma once
// The short-lived token that lets the WebSocket tunnel's server refuse an upgrade from anyone
// without the Sudoku key before any Sudoku byte moves: the issue time (8 bytes) and the first
// 16 bytes of an HMAC-SHA-256 over the mode, the method, the path and that time, sent as 32
// URL-safe Base64 characters. Both ends build it from the same AEAD seed text of the key.
//
// Tokens are not remembered: a client makes the same token for every request of one second,
// so refusing a second use would refuse its concurrent dials.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::transport::sudoku::httpmask {

// The key derivation's domain-separation label (24 bytes) and the byte between the tag's fields.
inline constexpr std::string_view kTunnelAuthLabel = "zup-sudoku-tunnel-auth-1";
inline constexpr uint8_t kTunnelAuthSeparator = 0x00;
inline constexpr Duration kTunnelAuthDefaultSkew = std::chrono::seconds(60);
inline constexpr size_t kTunnelTokenBytes = 24;

using TunnelAuthClock = std::chrono::system_clock;

class tunnelAuth {
 public:
  tunnelAuth(std::array<uint8_t, 32> key, Duration skew) : key_(key), skew_(skew) {}

  std::string token(std::string_view mode, std::string_view method, std::string_view path,
                    TunnelAuthClock::time_point now) const;
  // The presented value (a token, or "Bearer " and a token in any case) against the request.
  bool verifyValue(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
                   TunnelAuthClock::time_point now) const;
  std::array<uint8_t, 16> sign(std::string_view mode, std::string_view method, std::string_view path,
                               uint64_t issued) const;
  Duration skew() const { return skew_; }

 private:
  std::array<uint8_t, 32> key_;
  Duration skew_;
};
using TunnelAuthPtr = std::shared_ptr<const tunnelAuth>;

// None when the key text is empty after trimming; a skew of 0 or less is 60 s.
TunnelAuthPtr newTunnelAuth(std::string_view key, Duration skew = Duration::zero());

// Without a checker there is no token to send and every request passes.
std::string tunnelToken(const tunnelAuth* auth, std::string_view mode, std::string_view method,
                        std::string_view path, TunnelAuthClock::time_point now);
bool verifyTunnelValue(const tunnelAuth* auth, std::string_view value, std::string_view mode,
                       std::string_view method, std::string_view path, TunnelAuthClock::time_point now);

}  // namespace engine::transport::sudoku::httpmask
